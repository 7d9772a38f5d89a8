// Server commands: weights in a batch, lists, add, remove, marks in a
// batch, get, set, status and the pushed connection rate.
#include "../include/EXC_ExecutorState.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ClusterSet.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_PortWeights.h"
#include "../model/EXC_Server.h"
#include "EXC_Commands.h"

namespace {

// The server settings record lies at the payload; the selector and the
// fields the commands read themselves, at record offsets.
constexpr std::size_t kName = EXC_UCBRecordOffset(EXC_SSET_NAME);
constexpr std::size_t kServerKey = EXC_UCBRecordOffset(EXC_SSET_SERVER_KEY);
constexpr std::size_t kClusterKey = EXC_UCBRecordOffset(EXC_SSET_CLUSTER_KEY);
constexpr std::size_t kPort = EXC_UCBRecordOffset(EXC_SSET_PORT);
constexpr std::size_t kListenerAddress = EXC_UCBRecordOffset(EXC_SSET_LISTENERS + EXC_LSET_ADDRESS);
constexpr std::size_t kListenerMapPort = EXC_UCBRecordOffset(EXC_SSET_LISTENERS + EXC_LSET_MAP_PORT);
constexpr std::size_t kMac = EXC_UCBRecordOffset(EXC_SSET_MAC);
constexpr std::size_t kCookieValue = EXC_UCBRecordOffset(EXC_SSET_COOKIE_VALUE);
constexpr std::size_t kCloneID = EXC_UCBRecordOffset(EXC_SSET_CLONE_ID);
static_assert(kServerKey == 0x54 && kClusterKey == 0x58 && kPort == 0x5C && kListenerAddress == 0x78);

// Weight entries (commands 16 and 17).
constexpr std::size_t kWeCount = 0x18;
constexpr std::size_t kWeEntries = 0x1C;
constexpr std::size_t kWeSize = 96;
constexpr u32 kWeMax = (EXC_UCB_SIZE - kWeEntries) / kWeSize;
// (64016 - 28) / 96 gives 666 whole entries; the 52 bytes left over at the end of the record stay
// unused.
static_assert(kWeMax == 666);
constexpr std::size_t kWeKey = 0x00;
constexpr std::size_t kWeName = 0x04;  // char[68]
constexpr std::size_t kWeAddress = 0x48;
constexpr std::size_t kWeWeight = 0x4E;
constexpr std::size_t kWeTotal = 0x50;
constexpr std::size_t kWeActive = 0x54;
constexpr std::size_t kWeResult = 0x58;
constexpr std::size_t kWeFixedWeight = 0x5C;

// Server status (command 33; command 83 reads one field of it).
constexpr std::size_t kStServerKey = 0x2C;
constexpr std::size_t kStTotal = 0x38;
constexpr std::size_t kStTotalTCP = 0x3C;
constexpr std::size_t kStTotalUDP = 0x40;
constexpr std::size_t kStActive = 0x44;
constexpr std::size_t kStFinished = 0x48;
constexpr std::size_t kStComplete = 0x4C;
constexpr std::size_t kStSavedWeight = 0x50;
// From here the status layout reuses 0x54, 0x58 and 0x5C, where the settings layout has the server
// key, cluster key and port. The status commands therefore go through prv_FindStatusServer;
// prv_FindServer would read these fields as its selector.
constexpr std::size_t kStBytesTransferred = 0x54;
constexpr std::size_t kStBytesPerSecond = 0x58;
constexpr std::size_t kStConnectionsPerSecond = 0x5C;

// Command 27 with a first listener on a cluster address.
constexpr int kListenerIsCluster = -43;
// An entry of a batch failed.
constexpr int kEntryFailed = -1;

// Does no range check, so callers keep i below the limit of their entry kind. For weight entries,
// i = 2 lies at 0x1C + 96 * 2 = 0xDC.
u8* prv_Entry(u8* puc, std::size_t ulEntries, std::size_t ulSize, u32 i) { return puc + ulEntries + ulSize * i; }

// Cluster and port from the server selector, then the server by its key.
int prv_FindServer(u8* puc, EXC_Port** ppport, EXC_Server** ppserver) {
    *ppserver = nullptr;
    const int iRc = EXC_UIFindPort(puc, kClusterKey, kPort, ppport);
    if (iRc != 0) return iRc;
    // Needs the port from the step before; if that lookup fails, both outputs are null.
    return EXC_PSelectServer(*ppport, EXC_Ld32(puc, kServerKey), ppserver);
}

// Applies the entries one by one without rollback: a bad entry gets its own result and the loop
// goes on, so after a return of -1 the good entries are in force. The caller reads the entry
// results to learn which failed. With a bound of 20, a weight of 25 is refused and fails the
// batch, while 20 and 0 are accepted.
int prv_SetServerWeights(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    int iResult = 0;
    const u32 n = EXC_Ld32(puc, kWeCount);
    for (u32 i = 0; i < n && i < kWeMax; ++i) {
        u8* pe = prv_Entry(puc, kWeEntries, kWeSize, i);
        EXC_Server* pserver = nullptr;
        const int iSel = EXC_PSelectServer(pport, EXC_Ld32(pe, kWeKey), &pserver);
        // Stored before the weight is looked at: an accepted entry keeps 0, a refused one is
        // overwritten below.
        EXC_St32(pe, kWeResult, static_cast<u32>(iSel));
        if (iSel != 0) {
            iResult = kEntryFailed;
            continue;
        }
        // The 16-bit field is read as signed, so 0xFFFF becomes -1, which the range check then
        // refuses.
        const i16 sWeight = static_cast<i16>(EXC_Ld16(pe, kWeWeight));
        // Asked before the weight is validated, refused weights included.
        if (pserver->sWeight > 0 && sWeight <= 0) peTheVXExecutor->rlResets.bScanRequested = 1;
        if (sWeight >= 0 && sWeight <= pport->sWeightBound) {
            // A current weight of -1 is not replaced; the new one waits in sSavedWeight, so this
            // command cannot take a server out of that state. With -1 in place, an entry of 7
            // leaves sWeight at -1 and sets sSavedWeight to 7.
            if (pserver->sWeight == -1) {
                pserver->sSavedWeight = sWeight;
            } else {
                pserver->sWeight = sWeight;
            }
            pserver->ucFixedWeight = EXC_Ld8(pe, kWeFixedWeight);
        } else {
            EXC_St32(pe, kWeResult, static_cast<u32>(EXC_S_WEIGHT_REFUSED));
            // -1 is reported in the entry alone.
            if (sWeight != -1) iResult = kEntryFailed;
        }
    }
    // Runs once after the loop, since any entry may have moved the port's highest weight, and also
    // after failures, because other entries may have been applied.
    EXC_PSetMaxWeight(pport);
    return iResult;
}

// Besides filling the reply, this refreshes a count in every rule of the port. It is therefore not
// a pure read, and does that work even when zero entries are wanted.
int prv_ListServers(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    const u32 ulWanted = EXC_Ld32(puc, kWeCount);
    u32 n = 0;
    for (const EXC_Server* ps = pport->pserverHead; ps != nullptr && n < ulWanted && n < kWeMax;
         ps = ps->pserverNext, ++n) {
        u8* pe = prv_Entry(puc, kWeEntries, kWeSize, n);
        EXC_UICopyNameOut(pe + kWeName, ps->szName, EXC_NAME_SIZE);
        EXC_St32(pe, kWeAddress, ps->Listeners[0].ipaListenerAddress);
        EXC_St16(pe, kWeWeight, static_cast<u16>(ps->sWeight));
        EXC_St32(pe, kWeTotal, ps->ulTotalConnections);
        EXC_St32(pe, kWeActive, ps->ulActiveConnections);
        EXC_St8(pe, kWeFixedWeight, ps->ucFixedWeight);
    }
    EXC_St32(puc, kWeCount, n);
    // Each rule's active count follows its set 0.
    for (EXC_Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
        u32 ulActive = 0;
        // Summed anew from the links, whether or not the reply was cut short. A server linked to
        // two rules counts in both: its 4 active connections add 4 to each. prv_GetRuleStatus
        // reports this field.
        for (const EXC_ServerLink* psl = prule->assSets[0].pslHead; psl != nullptr; psl = psl->pslNext) {
            ulActive += psl->pserver->ulActiveConnections;
        }
        prule->ulActiveConnections = ulActive;
    }
    return 0;
}

int prv_AddServer(u8* puc) {
    EXC_Port* pport = nullptr;
    int iRc = EXC_UIFindPort(puc, kClusterKey, kPort, &pport);
    if (iRc != 0) return iRc;
    const u32 ulAddress = EXC_Ld32(puc, kListenerAddress);
    EXC_Cluster* pclus = nullptr;
    // A return of 0 means a cluster was found at the address, so a successful search is the
    // refusal here. It comes before the insertion, so that a refused server leaves nothing behind
    // in the port.
    if (EXC_CSFindCluster(peTheVXExecutor->pcs, ulAddress, &pclus) == 0) return kListenerIsCluster;
    EXC_Server* pserver = nullptr;
    iRc = EXC_PInsertServer(pport, reinterpret_cast<const char*>(puc + kName), EXC_Ld32(puc, kServerKey),
                            ulAddress, EXC_Ld16(puc, kListenerMapPort), puc + kMac,
                            reinterpret_cast<const char*>(puc + kCookieValue),
                            reinterpret_cast<const char*>(puc + kCloneID), &pserver);
    if (iRc != 0) return iRc;
    // A server whose settings are refused stays; the flags tell which.
    return EXC_SUpdateServer(pserver, EXC_UCBSettings(puc));
}

int prv_RemoveServer(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Server* pserver = nullptr;
    const int iRc = prv_FindServer(puc, &pport, &pserver);
    if (iRc != 0) return iRc;
    return EXC_PDeleteServer(pport, pserver);
}

// Shared loop of commands 29 and 30, which differ only in pfnMark. An unknown key never reaches
// pfnMark, since pserver may be used only after a zero code. As with the weights, a failed entry
// does not stop the rest, and its result holds the code of the step that failed.
int prv_MarkServers(u8* puc, int (*pfnMark)(EXC_Port*, EXC_Server*)) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    int iResult = 0;
    const u32 n = EXC_Ld32(puc, EXC_UCB_SL_COUNT);
    for (u32 i = 0; i < n && i < EXC_UCB_SL_MAX; ++i) {
        u8* pe = prv_Entry(puc, EXC_UCB_SL_ENTRIES, EXC_UCB_SL_SIZE, i);
        EXC_Server* pserver = nullptr;
        int iEntry = EXC_PSelectServer(pport, EXC_Ld32(pe, EXC_UCB_SL_KEY), &pserver);
        if (iEntry == 0) iEntry = pfnMark(pport, pserver);
        EXC_St32(pe, EXC_UCB_SL_RESULT, static_cast<u32>(iEntry));
        if (iEntry != 0) iResult = kEntryFailed;
    }
    return iResult;
}

int prv_MarkServersDown(u8* puc) { return prv_MarkServers(puc, EXC_PMarkServerDown); }
int prv_MarkServersUp(u8* puc) { return prv_MarkServers(puc, EXC_PMarkServerUp); }

// Writes the count and keys where the mark commands read them, so a reply can serve as their
// request once the command code is changed.
int prv_ListServerAddresses(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    const u32 ulWanted = EXC_Ld32(puc, EXC_UCB_SL_COUNT);
    u32 n = 0;
    for (const EXC_Server* ps = pport->pserverHead; ps != nullptr && n < ulWanted && n < EXC_UCB_SL_MAX;
         ps = ps->pserverNext, ++n) {
        u8* pe = prv_Entry(puc, EXC_UCB_SL_ENTRIES, EXC_UCB_SL_SIZE, n);
        EXC_St32(pe, EXC_UCB_SL_KEY, ps->ulServerIdKey);
        EXC_UICopyNameOut(pe + EXC_UCB_SL_NAME, ps->szName, EXC_NAME_SIZE);
    }
    EXC_St32(puc, EXC_UCB_SL_COUNT, n);
    return 0;
}

int prv_SetServer(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Server* pserver = nullptr;
    const int iRc = prv_FindServer(puc, &pport, &pserver);
    if (iRc != 0) return iRc;
    // The same update as the second step of prv_AddServer, but an unknown key has already returned
    // an error and creates nothing.
    return EXC_SUpdateServer(pserver, EXC_UCBSettings(puc));
}

int prv_GetServer(u8* puc) {
    EXC_Port* pport = nullptr;
    EXC_Server* pserver = nullptr;
    const int iRc = prv_FindServer(puc, &pport, &pserver);
    if (iRc != 0) return iRc;
    // The settings call gets the payload's address, not the record's, because its offsets are
    // payload-relative and so 16 lower than the ones used here.
    EXC_SGetServerSettings(pserver, EXC_UCBSettings(puc));
    return 0;
}

// Commands 33 and 83 name the server by the key at 0x2C.
int prv_FindStatusServer(u8* puc, EXC_Server** ppserver) {
    *ppserver = nullptr;
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, EXC_UCB_SEL_CLUSTER_KEY, EXC_UCB_SEL_PORT, &pport);
    if (iRc != 0) return iRc;
    return EXC_PSelectServer(pport, EXC_Ld32(puc, kStServerKey), ppserver);
}

int prv_GetServerStatus(u8* puc) {
    EXC_Server* ps = nullptr;
    const int iRc = prv_FindStatusServer(puc, &ps);
    if (iRc != 0) return iRc;
    EXC_St32(puc, kStTotal, ps->ulTotalConnections);
    EXC_St32(puc, kStTotalTCP, ps->ulTotalTCPConnections);
    EXC_St32(puc, kStTotalUDP, ps->ulTotalUDPConnections);
    EXC_St32(puc, kStActive, ps->ulActiveConnections);
    EXC_St32(puc, kStFinished, ps->ulFINishedConnections);
    // The reported complete count is capped by the total: 12 complete against 10 in total gives
    // 10. Only the reply is capped; the server's own counter keeps 12.
    const u32 ulComplete =
        ps->ulCompleteConnections > ps->ulTotalConnections ? ps->ulTotalConnections : ps->ulCompleteConnections;
    EXC_St32(puc, kStComplete, ulComplete);
    EXC_St16(puc, kStSavedWeight, static_cast<u16>(ps->sSavedWeight));
    EXC_St32(puc, kStBytesTransferred, ps->ulBytesTransferred);
    EXC_St32(puc, kStBytesPerSecond, ps->ulBytesPerSecond);
    return 0;
}

int prv_SetServerCPS(u8* puc) {
    EXC_Server* ps = nullptr;
    const int iRc = prv_FindStatusServer(puc, &ps);
    if (iRc != 0) return iRc;
    // Goes through EXC_SSetCPSCount, whereas port and rule rates are assigned to their fields
    // directly.
    EXC_SSetCPSCount(ps, EXC_Ld32(puc, kStConnectionsPerSecond));
    return 0;
}

// Adding a server is the one row that tops up the pools beforehand. Removal is dispatched with
// lockCommand only; every other row holds lockExecutor, which covers the walks over the server
// list and the rule counts written by prv_ListServers.
constexpr EXC_UICommandDef kCommands[] = {
    {EXC_COMMAND_SetServerWeights, prv_SetServerWeights, EXC_UIL_EXEC, false},
    {EXC_COMMAND_ListServers, prv_ListServers, EXC_UIL_EXEC, false},
    {EXC_COMMAND_AddServer, prv_AddServer, EXC_UIL_CMD_EXEC, true},
    {EXC_COMMAND_RemoveServer, prv_RemoveServer, EXC_UIL_CMD, false},
    {EXC_COMMAND_MarkServersDown, prv_MarkServersDown, EXC_UIL_CMD_EXEC, false},
    {EXC_COMMAND_MarkServersUp, prv_MarkServersUp, EXC_UIL_CMD_EXEC, false},
    {EXC_COMMAND_ListServerAddresses, prv_ListServerAddresses, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetServer, prv_SetServer, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetServerStatus, prv_GetServerStatus, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetServer, prv_GetServer, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetServerCPS, prv_SetServerCPS, EXC_UIL_EXEC, false},
};

}  // namespace

std::span<const EXC_UICommandDef> EXC_UIServerCommands() { return kCommands; }
