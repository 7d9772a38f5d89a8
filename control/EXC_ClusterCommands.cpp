// Cluster commands: add, remove, list, get, set, status and the pushed
// connection rate.
#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_Settings.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ClusterSet.h"
#include "EXC_Commands.h"

namespace {

// The cluster settings record lies at the payload; its fields at record
// offsets.
constexpr std::size_t kAddress = EXC_UCBRecordOffset(EXC_CSET_ADDRESS);
constexpr std::size_t kMaxPorts = EXC_UCBRecordOffset(EXC_CSET_MAX_PORTS);
constexpr std::size_t kMaxServers = EXC_UCBRecordOffset(EXC_CSET_MAX_SERVERS);
constexpr std::size_t kStickyTime = EXC_UCBRecordOffset(EXC_CSET_STICKY_TIME);
constexpr std::size_t kWeightBound = EXC_UCBRecordOffset(EXC_CSET_WEIGHT_BOUND);
constexpr std::size_t kType = EXC_UCBRecordOffset(EXC_CSET_TYPE);
constexpr std::size_t kReplicate = EXC_UCBRecordOffset(EXC_CSET_REPLICATE);
constexpr std::size_t kStaleTimeout = EXC_UCBRecordOffset(EXC_CSET_STALE_TIMEOUT);
constexpr std::size_t kSharedBandwidth = EXC_UCBRecordOffset(EXC_CSET_SHARED_BW);
constexpr std::size_t kProportions = EXC_UCBRecordOffset(EXC_CSET_PROPORTIONS);
constexpr std::size_t kFsmAddr = EXC_UCBRecordOffset(EXC_CSET_FSM_ADDR);
constexpr std::size_t kNumPorts = EXC_UCBRecordOffset(EXC_CSET_NUM_PORTS);
constexpr std::size_t kKey = EXC_UCBRecordOffset(EXC_CSET_KEY);
constexpr std::size_t kName = EXC_UCBRecordOffset(EXC_CSET_NAME);
// The name starts straight after the four-byte key: 0x60 + 4 = 0x64. The build stops if either
// offset moves, because every command that reads or writes a settings record goes by these
// positions.
static_assert(kKey == 0x60 && kName == 0x64);

// Cluster list (command 6).
constexpr std::size_t kListCount = 0x10;
constexpr std::size_t kListEntries = 0x14;
constexpr std::size_t kListEntrySize = 72;
// Rounds down to whole entries: 888 * 72 = 63936 bytes, which end at offset 63956. What is left of
// the record is too short for another entry.
constexpr u32 kListMax = (EXC_UCB_SIZE - kListEntries) / kListEntrySize;
static_assert(kListMax == 888);

// Cluster status (command 9; command 72 writes one field of it).
constexpr std::size_t kStKey = 0x10;
// Status has its own layout, with the key at 0x10 instead of 0x60, so kKey and kStKey are not
// interchangeable.
constexpr std::size_t kStAddress = 0x14;
constexpr std::size_t kStNumPorts = 0x18;
constexpr std::size_t kStPacketCounts = 0x1C;  // 8 x u32
constexpr std::size_t kStBytesTransferred = 0x3C;
constexpr std::size_t kStBytesPerSecond = 0x40;
constexpr std::size_t kStConnectionsPerSecond = 0x44;

// The insert makes the cluster from address, key and name; the update then applies the settings
// from the same payload, through the call prv_SetCluster uses. A non-zero answer may come from
// either step.
int prv_AddCluster(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = EXC_CSInsertCluster(peTheVXExecutor->pcs, EXC_Ld32(puc, kAddress), EXC_Ld32(puc, kKey),
                                        reinterpret_cast<const char*>(puc + kName), &pclus);
    if (iRc != 0) return iRc;
    return EXC_CUpdateCluster(pclus, EXC_UCBSettings(puc));
}

// Registered with lockCommand alone, because the model's delete takes lockExecutor itself.
int prv_RemoveCluster(u8* puc) { return EXC_CSDeleteClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, kKey)); }

// The count field is read as the caller's limit and rewritten as the number of names returned.
// With 1000 asked for and three clusters present, names land at 0x14, 0x5C and 0xA4 and the count
// becomes 3. A limit of 0 writes no entry.
int prv_ListClusters(u8* puc) {
    const u32 ulWanted = EXC_Ld32(puc, kListCount);
    u32 n = 0;
    // The kListMax test keeps the copy inside the record however large the caller's limit is.
    // Clusters beyond either limit are left out and the result is still 0.
    for (const EXC_Cluster* pclus = peTheVXExecutor->pcs->pclusHead; pclus != nullptr && n < ulWanted && n < kListMax;
         pclus = pclus->pclusNext, ++n) {
        // The whole name field; the entry's last 7 bytes keep what was sent.
        std::memcpy(puc + kListEntries + kListEntrySize * n, pclus->szName, EXC_NAME_SIZE);
    }
    EXC_St32(puc, kListCount, n);
    return 0;
}

int prv_GetCluster(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = EXC_CSSelectClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, kKey), &pclus);
    if (iRc != 0) return iRc;
    EXC_St32(puc, kAddress, pclus->ulAddress);
    EXC_St32(puc, kMaxPorts, pclus->ulMaxNumberOfPorts);
    EXC_St32(puc, kMaxServers, pclus->ulMaxNumberOfServers);
    // The 32-bit time fills eight bytes with its sign kept, so a stored 0xFFFFFFFF is reported as
    // -1.
    EXC_UIStTimeSigned(puc, kStickyTime, pclus->ulStickyTime);
    EXC_St16(puc, kWeightBound, static_cast<u16>(pclus->sWeightBound));
    EXC_St8(puc, kType, pclus->ucType);
    EXC_St8(puc, kReplicate, pclus->ucReplicate);
    EXC_UIStTimeSigned(puc, kStaleTimeout, pclus->ulStaleTimeout);
    EXC_St32(puc, kSharedBandwidth, pclus->ulSharedBandwidth);
    for (std::size_t i = 0; i < 4; ++i) EXC_St32(puc, kProportions + 4 * i, pclus->aulProportions[i]);
    EXC_St32(puc, kFsmAddr, pclus->ulFsmAddr);
    EXC_St32(puc, kNumPorts, pclus->ulNumPorts);
    EXC_St32(puc, kKey, pclus->ulKey);
    EXC_CopyTextField(puc + kName, pclus->szName, EXC_NAME_SIZE);
    return 0;
}

// Changes a cluster that already exists; an unknown key returns the lookup's error before any
// setting is touched.
int prv_SetCluster(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = EXC_CSSelectClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, kKey), &pclus);
    if (iRc != 0) return iRc;
    return EXC_CUpdateCluster(pclus, EXC_UCBSettings(puc));
}

int prv_GetClusterStatus(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = EXC_CSSelectClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, kStKey), &pclus);
    if (iRc != 0) return iRc;
    EXC_St32(puc, kStAddress, pclus->ulAddress);
    EXC_St32(puc, kStNumPorts, pclus->ulNumPorts);
    // Eight atomic loads, one after the other. Index 7 goes to 0x1C + 28 = 0x38, so the run ends
    // exactly where kStBytesTransferred begins.
    for (std::size_t i = 0; i < 8; ++i) EXC_St32(puc, kStPacketCounts + 4 * i, pclus->aulPacketCounts[i].load());
    EXC_St32(puc, kStBytesTransferred, pclus->ulBytesTransferred);
    EXC_St32(puc, kStBytesPerSecond, pclus->ulBytesPerSecond);
    EXC_St32(puc, kStConnectionsPerSecond, pclus->ulConnectionsPerSecond);
    return 0;
}

// Takes the key and the rate at the offsets prv_GetClusterStatus uses, so a pushed value is what
// the next status reports until it is changed again.
int prv_SetClusterCPS(u8* puc) {
    EXC_Cluster* pclus = nullptr;
    const int iRc = EXC_CSSelectClusterByKey(peTheVXExecutor->pcs, EXC_Ld32(puc, kStKey), &pclus);
    if (iRc != 0) return iRc;
    pclus->ulConnectionsPerSecond = EXC_Ld32(puc, kStConnectionsPerSecond);
    return 0;
}

// Add is the one entry that creates a model object, hence its pool top-up and both locks. The
// entries with lockExecutor alone hold it from the lookup to their last use of pclus.
constexpr EXC_UICommandDef kCommands[] = {
    {EXC_COMMAND_AddCluster, prv_AddCluster, EXC_UIL_CMD_EXEC, true},
    {EXC_COMMAND_RemoveCluster, prv_RemoveCluster, EXC_UIL_CMD, false},
    {EXC_COMMAND_ListClusters, prv_ListClusters, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetCluster, prv_GetCluster, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetCluster, prv_SetCluster, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetClusterStatus, prv_GetClusterStatus, EXC_UIL_EXEC, false},
    {EXC_COMMAND_SetClusterCPS, prv_SetClusterCPS, EXC_UIL_EXEC, false},
};

}  // namespace

// The table has static storage, so the returned span stays valid after the call.
std::span<const EXC_UICommandDef> EXC_UIClusterCommands() { return kCommands; }
