// Port commands: add, remove, list, get, set, status and the pushed
// connection rate.
#include "../include/EXC_ExecutorState.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ClusterSet.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_PortWeights.h"
#include "EXC_Commands.h"

namespace {

// The port settings record lies at the payload; its fields at record
// offsets.
constexpr std::size_t kClusterKey = EXC_UCBRecordOffset(EXC_PSET_CLUSTER_KEY);
constexpr std::size_t kPort = EXC_UCBRecordOffset(EXC_PSET_PORT);
constexpr std::size_t kNumServers = EXC_UCBRecordOffset(EXC_PSET_NUM_SERVERS);
constexpr std::size_t kMaxServers = EXC_UCBRecordOffset(EXC_PSET_MAX_SERVERS);
constexpr std::size_t kStickyTime = EXC_UCBRecordOffset(EXC_PSET_STICKY_TIME);
constexpr std::size_t kStickyBits = EXC_UCBRecordOffset(EXC_PSET_STICKY_BITS);
constexpr std::size_t kStaleTimeout = EXC_UCBRecordOffset(EXC_PSET_STALE_TIMEOUT);
constexpr std::size_t kWeightBound = EXC_UCBRecordOffset(EXC_PSET_WEIGHT_BOUND);
constexpr std::size_t kType = EXC_UCBRecordOffset(EXC_PSET_TYPE);
constexpr std::size_t kMethod = EXC_UCBRecordOffset(EXC_PSET_METHOD);
constexpr std::size_t kReplicate = EXC_UCBRecordOffset(EXC_PSET_REPLICATE);
constexpr std::size_t kCPAMaster = EXC_UCBRecordOffset(EXC_PSET_CPA_MASTER);
constexpr std::size_t kMaxHalfOpen = EXC_UCBRecordOffset(EXC_PSET_MAX_HALF_OPEN);
constexpr std::size_t kResetOnDown = EXC_UCBRecordOffset(EXC_PSET_RESET_ON_DOWN);
// The port settings record carries its cluster key and port where the general selector has them,
// so a request finds its port through either pair of offsets. The build stops here if the layouts
// drift apart.
static_assert(kClusterKey == EXC_UCB_SEL_CLUSTER_KEY && kPort == EXC_UCB_SEL_PORT);

// Port list (command 12): the cluster key at 0x10, then the count.
constexpr std::size_t kListCount = 0x14;
constexpr std::size_t kListEntries = 0x18;
constexpr std::size_t kListEntrySize = 8;
// The division rounds down to whole entries: (64016 - 24) / 8 = 7999, and the last entry then ends
// exactly at the record's end.
constexpr u32 kListMax = (EXC_UCB_SIZE - kListEntries) / kListEntrySize;

// Port status (command 15; command 80 writes one field of it).
constexpr std::size_t kStConnectionsPerSecond = 0x18;
constexpr std::size_t kStActiveConnections = 0x1C;
constexpr std::size_t kStNumHalfOpen = 0x20;
constexpr std::size_t kStNumServers = 0x24;
constexpr std::size_t kStNumRules = 0x28;
constexpr std::size_t kStNumNodesDown = 0x2C;
constexpr std::size_t kStMaxWeight = 0x30;
constexpr std::size_t kStNumNodesLocal = 0x34;
constexpr std::size_t kStBytesTransferred = 0x38;
constexpr std::size_t kStBytesPerSecond = 0x3C;
constexpr std::size_t kStResetsSent = 0x40;
// Affinity kind and method are 16-bit fields that share the word at 0x44, so each needs EXC_St16;
// a 32-bit store of the first would overwrite the second.
constexpr std::size_t kStAffinityKind = 0x44;
constexpr std::size_t kStMethod = 0x46;

// Command 13 when the sticky mask has no prefix form.
constexpr int kMaskNotPrefix = -1;

int prv_FindCluster(u8* puc, EXC_Cluster** ppclus) {
    return EXC_CSFindClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, kClusterKey), ppclus);
}

// Insertion comes first because the settings are applied to the port it yields. A nonzero code
// from the lookup or the insertion means no settings were tried; one from the update means the
// port is already in the cluster.
int prv_AddPort(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    int iRc = prv_FindCluster(puc, &pclus);
    if (iRc != 0) return iRc;
    EXC_Port* pport = nullptr;
    iRc = EXC_CInsertPort(pclus, EXC_Ld16(puc, kPort), &pport);
    if (iRc != 0) return iRc;
    // A port whose settings are refused stays; the flags tell which.
    return EXC_PUpdatePort(pport, EXC_UCBSettings(puc));
}

// Runs under lockCommand only, so code added here cannot count on lockExecutor being held, as it
// is for the other commands of this table.
int prv_RemovePort(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = prv_FindCluster(puc, &pclus);
    if (iRc != 0) return iRc;
    return EXC_CDeletePort(pclus, EXC_Ld16(puc, kPort));
}

// The count word works both ways: the request gives the most entries wanted, the reply the number
// written. With three ports, a request for 5 returns 3 and a request for 2 returns 2, which does
// not tell that a third exists.
int prv_ListPorts(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = prv_FindCluster(puc, &pclus);
    if (iRc != 0) return iRc;
    const u32 ulWanted = EXC_Ld32(puc, kListCount);
    u32 n = 0;
    // kListMax bounds the writes whatever count the request holds; without it a large count on a
    // long list would run past the record.
    for (const EXC_Port* pport = pclus->pportHead; pport != nullptr && n < ulWanted && n < kListMax;
         pport = pport->pportNext, ++n) {
        EXC_St16(puc, kListEntries + kListEntrySize * n, pport->usPort);
    }
    EXC_St32(puc, kListCount, n);
    return 0;
}

int prv_GetPort(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, kClusterKey, kPort, &pport);
    if (iRc != 0) return iRc;
    EXC_St32(puc, kNumServers, pport->ulNumServers);
    EXC_St32(puc, kMaxServers, pport->ulMaxNumberOfServers);
    EXC_UIStTimeUnsigned(puc, kStickyTime, pport->ulStickyTime);
    // A mask without a prefix form converts to 0 bits. The 0 is stored as it is and decides the
    // return value at the end.
    const u32 ulBits = EXC_PMaskToStickyBits(pport->ulStickyClientAddrMask);
    EXC_St32(puc, kStickyBits, ulBits);
    EXC_UIStTimeUnsigned(puc, kStaleTimeout, pport->ulStaleTimeout);
    EXC_St16(puc, kWeightBound, static_cast<u16>(pport->sWeightBound));
    EXC_St8(puc, kType, pport->ucType);
    u16 usCode = 0;
    // For a method without a code the field keeps what the record already held there.
    if (EXC_UIMethodCode(pport, &usCode)) EXC_St16(puc, kMethod, usCode);
    EXC_St8(puc, kReplicate, pport->ucReplicate);
    // A port without a master reports its own number, so the field names a port either way: 443
    // joined to 80 gives 80, an unjoined 443 gives 443.
    const EXC_Port* pportMaster = pport->pportCPAMaster != nullptr ? pport->pportCPAMaster : pport;
    EXC_St16(puc, kCPAMaster, pportMaster->usPort);
    EXC_St32(puc, kMaxHalfOpen, pport->ulMaxHalfOpen);
    EXC_St8(puc, kResetOnDown, pport->bResetOnServerDown);
    // All the fields are stored by now, so -1 comes with a filled reply. EXC_UserInput still marks
    // the record as failed, and a caller that drops the reply on any nonzero code loses these
    // settings.
    return ulBits == 0 ? kMaskNotPrefix : 0;
}

int prv_SetPort(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, kClusterKey, kPort, &pport);
    if (iRc != 0) return iRc;
    return EXC_PUpdatePort(pport, EXC_UCBSettings(puc));
}

int prv_GetPortStatus(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, kClusterKey, kPort, &pport);
    if (iRc != 0) return iRc;
    EXC_St32(puc, kStConnectionsPerSecond, pport->ulConnectionsPerSecond);
    EXC_St32(puc, kStActiveConnections, pport->ulActiveConnections);
    EXC_St32(puc, kStNumHalfOpen, pport->ulNumHalfOpen);
    EXC_St32(puc, kStNumServers, pport->ulNumServers);
    EXC_St32(puc, kStNumRules, pport->ulNumRules);
    EXC_St32(puc, kStNumNodesDown, pport->ulNumNodesDown);
    EXC_St32(puc, kStMaxWeight, static_cast<u32>(pport->lMaxWeight));
    EXC_St32(puc, kStNumNodesLocal, pport->ulNumNodesLocal);
    EXC_St32(puc, kStBytesTransferred, pport->ulBytesTransferred);
    EXC_St32(puc, kStBytesPerSecond, pport->ulBytesPerSecond);
    EXC_St32(puc, kStResetsSent, pport->ulResetsSent);
    EXC_St16(puc, kStAffinityKind, pport->usAffinityKind);
    u16 usCode = 0;
    if (EXC_UIMethodCode(pport, &usCode)) EXC_St16(puc, kStMethod, usCode);
    return 0;
}

int prv_SetPortCPS(u8* puc) {
    EXC_Port* pport = nullptr;
    const int iRc = EXC_UIFindPort(puc, kClusterKey, kPort, &pport);
    if (iRc != 0) return iRc;
    // Reads the offset at which command 15 answers and sets the field it reports, so a pushed rate
    // reads back unchanged until something else writes that field.
    pport->ulConnectionsPerSecond = EXC_Ld32(puc, kStConnectionsPerSecond);
    return 0;
}

// Adding a port takes lockCommand and lockExecutor only: a cross-port join
// in its settings flushes a table, which takes lockAffinity itself.
constexpr EXC_UICommandDef kCommands[] = {
    {EXC_COMMAND_AddPort, prv_AddPort, EXC_UIL_CMD_EXEC, true},
    {EXC_COMMAND_RemovePort, prv_RemovePort, EXC_UIL_CMD, false},
    {EXC_COMMAND_ListPorts, prv_ListPorts, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetPort, prv_GetPort, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetPort, prv_SetPort, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetPortStatus, prv_GetPortStatus, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetPortCPS, prv_SetPortCPS, EXC_UIL_EXEC, false},
};

}  // namespace

// The table has static storage, so the span stays valid after the return. A port command without a
// row in it is not found and answers -10.
std::span<const EXC_UICommandDef> EXC_UIPortCommands() { return kCommands; }
