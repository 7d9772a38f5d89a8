// Executor commands: settings and their report, status, the controller's
// own words and the pushed connection rate.
#include <cstring>

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_Settings.h"
#include "../include/EXC_Version.h"
#include "../model/EXC_ClusterSet.h"
#include "EXC_Commands.h"

namespace {

// Executor settings (commands 1 and 2), record offsets.
constexpr std::size_t kNFA = 0x10;                  // u32, network order
constexpr std::size_t kDebugLevel = 0x14;           // i32
constexpr std::size_t kDebugMask = 0x18;            // u32
constexpr std::size_t kMaxPorts = 0x1C;             // u32, cluster-set default
constexpr std::size_t kMaxFinConnections = 0x20;    // u32
// Eight bytes wide, but at an offset that is not a multiple of eight, which is why the next field
// starts at 0x2C. Keep to the load and store helpers here instead of laying a struct over the
// record.
constexpr std::size_t kFinTimeout = 0x24;           // i64
constexpr std::size_t kMaxServers = 0x2C;           // u32, cluster-set default
constexpr std::size_t kStaleTimeout = 0x30;         // i64, cluster-set default
constexpr std::size_t kStickyTime = 0x38;           // i64, cluster-set default
constexpr std::size_t kAffinityKind = 0x40;         // u16, cluster-set default
constexpr std::size_t kWeightBound = 0x42;          // i16, cluster-set default
constexpr std::size_t kType = 0x44;                 // u8, cluster-set default
constexpr std::size_t kReplicate = 0x45;            // u8, cluster-set default
constexpr std::size_t kControllerText1 = 0x46;      // char[256]
constexpr std::size_t kControllerText2 = 0x146;     // char[256]
constexpr std::size_t kClientRouterAddr = 0x248;    // u32, network order
constexpr std::size_t kMaxClusters = 0x24C;         // u32
constexpr std::size_t kControllerWord1 = 0x250;     // u32
// The get does not write this field, so its reply keeps whatever bytes the caller sent here.
constexpr std::size_t kTimeOffset = 0x254;          // u32, set only
constexpr std::size_t kBandwidthLimit = 0x25C;      // u32
constexpr std::size_t kNumClusters = 0x274;         // u32, reported only
constexpr std::size_t kClientRouterMac = 0x279;     // 6 bytes
constexpr std::size_t kControllerWord4 = 0x280;     // u32, set only

// Set flags, one byte each.
constexpr std::size_t kF_NFA = 0x260;
constexpr std::size_t kF_DebugLevel = 0x261;
constexpr std::size_t kF_DebugMask = 0x262;
constexpr std::size_t kF_MaxPorts = 0x263;
constexpr std::size_t kF_MaxFinConnections = 0x264;
constexpr std::size_t kF_FinTimeout = 0x265;
// One flag covers two fields, the router's address at 0x248 and its MAC at 0x279.
constexpr std::size_t kF_ClientRouter = 0x266;
constexpr std::size_t kF_MaxServers = 0x267;
constexpr std::size_t kF_StaleTimeout = 0x268;
constexpr std::size_t kF_StickyTime = 0x269;
constexpr std::size_t kF_AffinityKind = 0x26A;
constexpr std::size_t kF_WeightBound = 0x26B;
constexpr std::size_t kF_Type = 0x26C;
constexpr std::size_t kF_Replicate = 0x26D;
constexpr std::size_t kF_MaxClusters = 0x26E;
constexpr std::size_t kF_ControllerWord1 = 0x26F;
constexpr std::size_t kF_TimeOffset = 0x270;
constexpr std::size_t kF_ControllerText1 = 0x271;
constexpr std::size_t kF_ControllerText2 = 0x272;
constexpr std::size_t kF_BandwidthLimit = 0x273;
// Lies outside the run 0x260 to 0x273 that holds the other flags, between the cluster count and
// the router's MAC.
constexpr std::size_t kF_ControllerWord4 = 0x278;  // stays set

// Executor status (command 3; command 71 writes one field of it).
constexpr std::size_t kStNFA = 0x10;
constexpr std::size_t kStVersion = 0x14;            // char[100]
constexpr std::size_t kStStartTime = 0x78;          // i64
// Eleven counters take 88 bytes, from 0x80 up to 0xD8, where kStSpare begins.
constexpr std::size_t kStCounters = 0x80;           // 11 x u64
constexpr std::size_t kStSpare = 0xD8;
constexpr std::size_t kStNumClusters = 0xDC;
constexpr std::size_t kStBytesTransferred = 0xE0;
constexpr std::size_t kStBytesPerSecond = 0xE4;
constexpr std::size_t kStConnectionsPerSecond = 0xE8;

// Commands 57 and 58.
constexpr std::size_t kControllerWord2 = 0x10;
constexpr std::size_t kControllerWord3 = 0x14;

// The own address asked for is a cluster's.
constexpr int kNFAIsCluster = -35;

// Stored up to the first zero, at most 255 characters, always terminated.
void prv_StoreText(char* pszDst, const u8* pucSrc) {
    // The limit is one less than the field, which leaves room for the terminator. A field of 256
    // non-zero bytes is stored as its first 255 and a zero. prv_GetExecutor later copies out the
    // whole array, so the terminator reaches the reader too.
    EXC_CopyTextField(pszDst, reinterpret_cast<const char*>(pucSrc), EXC_CONTROLLER_TEXT_SIZE - 1);
    pszDst[EXC_CONTROLLER_TEXT_SIZE - 1] = 0;
}

// Gathers the reply from two places: the executor's own values and the defaults kept in the
// cluster set. It neither reads nor changes the set flags.
int prv_GetExecutor(u8* puc) {
    const EXC_Executor* pe = peTheVXExecutor;
    const EXC_ClusterSet* pcs = pe->pcs;
    EXC_St32(puc, kNFA, pe->ulNFA);
    EXC_St32(puc, kDebugLevel, static_cast<u32>(pe->iDebugLevel.load()));
    EXC_St32(puc, kDebugMask, pe->ulDebugMask.load());
    EXC_St32(puc, kMaxPorts, pcs->ulMaxNumberOfPorts);
    EXC_St32(puc, kMaxFinConnections, pe->ulMaxFinConnections);
    // Sign-extended to fill the eight-byte field, although the executor holds 32 bits: a stored
    // 0x80000000 goes out as 0xFFFFFFFF80000000.
    EXC_UIStTimeSigned(puc, kFinTimeout, pe->ulFinTimeout);
    EXC_St32(puc, kMaxServers, pcs->ulMaxNumberOfServers);
    EXC_UIStTimeSigned(puc, kStaleTimeout, pcs->ulStaleTimeout);
    EXC_UIStTimeSigned(puc, kStickyTime, pcs->ulStickyTime);
    EXC_St16(puc, kAffinityKind, pcs->usAffinityKind);
    EXC_St16(puc, kWeightBound, static_cast<u16>(pcs->sWeightBound));
    EXC_St8(puc, kType, pcs->ucType);
    EXC_St8(puc, kReplicate, pcs->ucReplicate);
    std::memcpy(puc + kControllerText1, pe->szControllerText1, EXC_CONTROLLER_TEXT_SIZE);
    std::memcpy(puc + kControllerText2, pe->szControllerText2, EXC_CONTROLLER_TEXT_SIZE);
    EXC_St32(puc, kClientRouterAddr, pe->ulClientRouterAddr);
    EXC_St32(puc, kMaxClusters, pcs->ulMaxNumberOfClusters);
    EXC_St32(puc, kControllerWord1, pe->ulControllerWord1);
    EXC_St32(puc, kBandwidthLimit, pe->ulBandwidthLimit);
    EXC_St32(puc, kNumClusters, pcs->ulNumClusters);
    std::memcpy(puc + kClientRouterMac, pe->ucClientRouterMac, sizeof pe->ucClientRouterMac);
    return 0;
}

// Applies just the fields whose flag is set and lowers each flag as it goes, so a flag still up
// afterwards marks the refused address, apart from the one exception at the end. A refusal does
// not stop the rest: with the own address refused and kF_MaxPorts set, the port limit is stored
// and the answer is -35.
int prv_SetExecutor(u8* puc) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_ClusterSet* pcs = pe->pcs;
    int iRc = 0;

    if (EXC_TakeSetFlag(puc, kF_NFA)) {
        const u32 ulNFA = EXC_Ld32(puc, kNFA);
        EXC_Cluster* pclus = nullptr;
        // Here a result of 0 means a cluster has this address, so success of the lookup is the
        // refusal case. Adding a cluster also needs lockExecutor, which this command holds, so no
        // add command can come between the check and the store.
        if (EXC_CSFindCluster(pcs, ulNFA, &pclus) == 0) {
            // The own address may not be a cluster's: refused, flag back up.
            EXC_St8(puc, kF_NFA, 1);
            iRc = kNFAIsCluster;
        } else {
            pe->ulNFA = ulNFA;
        }
    }
    // Values written through pcs are the cluster set's defaults. No existing cluster is visited
    // here.
    if (EXC_TakeSetFlag(puc, kF_MaxPorts)) pcs->ulMaxNumberOfPorts = EXC_Ld32(puc, kMaxPorts);
    if (EXC_TakeSetFlag(puc, kF_MaxFinConnections)) pe->ulMaxFinConnections = EXC_Ld32(puc, kMaxFinConnections);
    // The field is eight bytes wide, but just its first four are read, as for the stale and sticky
    // times below. The get widens the stored value again.
    if (EXC_TakeSetFlag(puc, kF_FinTimeout)) pe->ulFinTimeout = EXC_Ld32(puc, kFinTimeout);
    if (EXC_TakeSetFlag(puc, kF_MaxServers)) pcs->ulMaxNumberOfServers = EXC_Ld32(puc, kMaxServers);
    if (EXC_TakeSetFlag(puc, kF_StaleTimeout)) pcs->ulStaleTimeout = EXC_Ld32(puc, kStaleTimeout);
    if (EXC_TakeSetFlag(puc, kF_BandwidthLimit)) pe->ulBandwidthLimit = EXC_Ld32(puc, kBandwidthLimit);
    if (EXC_TakeSetFlag(puc, kF_StickyTime)) pcs->ulStickyTime = EXC_Ld32(puc, kStickyTime);
    if (EXC_TakeSetFlag(puc, kF_AffinityKind)) pcs->usAffinityKind = EXC_Ld16(puc, kAffinityKind);
    // Stored unchecked: a new port meets the bound through its own settings.
    if (EXC_TakeSetFlag(puc, kF_WeightBound)) pcs->sWeightBound = static_cast<i16>(EXC_Ld16(puc, kWeightBound));
    if (EXC_TakeSetFlag(puc, kF_Type)) pcs->ucType = EXC_Ld8(puc, kType);
    if (EXC_TakeSetFlag(puc, kF_Replicate)) pcs->ucReplicate = EXC_Ld8(puc, kReplicate);
    // Lowering the limit removes no cluster here; the current number is kept apart in
    // ulNumClusters.
    if (EXC_TakeSetFlag(puc, kF_MaxClusters)) pcs->ulMaxNumberOfClusters = EXC_Ld32(puc, kMaxClusters);
    if (EXC_TakeSetFlag(puc, kF_ControllerWord1)) pe->ulControllerWord1 = EXC_Ld32(puc, kControllerWord1);
    if (EXC_TakeSetFlag(puc, kF_TimeOffset)) pe->ulTimeOffset = EXC_Ld32(puc, kTimeOffset);
    // The word is loaded unsigned and then taken as signed, so 0xFFFFFFFF is stored as -1. The get
    // makes the reverse conversion.
    if (EXC_TakeSetFlag(puc, kF_DebugLevel)) pe->iDebugLevel = static_cast<i32>(EXC_Ld32(puc, kDebugLevel));
    if (EXC_TakeSetFlag(puc, kF_DebugMask)) pe->ulDebugMask = EXC_Ld32(puc, kDebugMask);
    if (EXC_TakeSetFlag(puc, kF_ControllerText1)) prv_StoreText(pe->szControllerText1, puc + kControllerText1);
    if (EXC_TakeSetFlag(puc, kF_ControllerText2)) prv_StoreText(pe->szControllerText2, puc + kControllerText2);
    if (EXC_TakeSetFlag(puc, kF_ClientRouter)) {
        // Address and MAC are replaced together, so a caller changing one must send the current
        // value of the other as well.
        pe->ulClientRouterAddr = EXC_Ld32(puc, kClientRouterAddr);
        std::memcpy(pe->ucClientRouterMac, puc + kClientRouterMac, sizeof pe->ucClientRouterMac);
    }
    // This flag alone comes back as sent.
    if (EXC_Ld8(puc, kF_ControllerWord4) != 0) pe->ulControllerWord4 = EXC_Ld32(puc, kControllerWord4);
    // Either 0 or the -35 from the own address; no other field can fail.
    return iRc;
}

// Fills a fixed layout and reads nothing from the request, so the caller needs to send no
// selector.
int prv_GetExecutorStatus(u8* puc) {
    const EXC_Executor* pe = peTheVXExecutor;
    EXC_St32(puc, kStNFA, pe->ulNFA);
    EXC_CopyTextField(puc + kStVersion, szVXVersion, EXC_VERSION_TEXT_SIZE);
    EXC_UIStTimeSigned(puc, kStStartTime, pe->ulStartTime);
    // The order of this list is the order in the reply. ullColocated, for example, has index 6 and
    // goes to 0x80 + 48 = 0xB0. Moving an entry would change what readers find at each offset.
    const u64 aullCounters[] = {
        pe->ullPackets.load(),    pe->ullShortDropped.load(), pe->ullLocalDelivered.load(),
        pe->ullNoServer.load(),   pe->ullInsertFailed.load(), pe->ullNotForwarded.load(),
        pe->ullColocated.load(),  pe->ullForwardedLan.load(), pe->ullSendFailed.load(),
        pe->ullNoCluster.load(),  pe->ullSpare,
    };
    // The loop follows the size of the list, but the layout does not: a twelfth counter would land
    // on 0xD8 and be overwritten by the spare word and the cluster count stored next.
    for (std::size_t i = 0; i < sizeof aullCounters / sizeof aullCounters[0]; ++i) {
        EXC_St64(puc, kStCounters + 8 * i, aullCounters[i]);
    }
    EXC_St32(puc, kStSpare, pe->ulSpare);
    EXC_St32(puc, kStNumClusters, pe->pcs->ulNumClusters);
    EXC_St32(puc, kStBytesTransferred, pe->ulBytesTransferred);
    EXC_St32(puc, kStBytesPerSecond, pe->ulBytesPerSecond);
    EXC_St32(puc, kStConnectionsPerSecond, pe->ulConnectionsPerSecond);
    return 0;
}

int prv_GetExecutorExtra(u8* puc) {
    const EXC_Executor* pe = peTheVXExecutor;
    EXC_St32(puc, kControllerWord2, pe->ulControllerWord2);
    EXC_St32(puc, kControllerWord3, pe->ulControllerWord3);
    return 0;
}

// There are no set flags here, so both words are replaced each time. To change one, read the pair
// with prv_GetExecutorExtra and send the other back unchanged.
int prv_SetExecutorExtra(u8* puc) {
    EXC_Executor* pe = peTheVXExecutor;
    pe->ulControllerWord2 = EXC_Ld32(puc, kControllerWord2);
    pe->ulControllerWord3 = EXC_Ld32(puc, kControllerWord3);
    return 0;
}

// The rate is taken from 0xE8, the offset at which the status reports it; the rest of the record
// is ignored.
int prv_SetExecutorCPS(u8* puc) {
    peTheVXExecutor->ulConnectionsPerSecond = EXC_Ld32(puc, kStConnectionsPerSecond);
    return 0;
}

// No entry asks for a pool top-up, since none of these commands creates a model object or link.
constexpr EXC_UICommandDef kCommands[] = {
    {EXC_COMMAND_GetExecutor, prv_GetExecutor, EXC_UIL_NONE, false},
    {EXC_COMMAND_SetExecutor, prv_SetExecutor, EXC_UIL_EXEC, false},
    {EXC_COMMAND_GetExecutorStatus, prv_GetExecutorStatus, EXC_UIL_NONE, false},
    {EXC_COMMAND_GetExecutorExtra, prv_GetExecutorExtra, EXC_UIL_NONE, false},
    {EXC_COMMAND_SetExecutorExtra, prv_SetExecutorExtra, EXC_UIL_NONE, false},
    {EXC_COMMAND_SetExecutorCPS, prv_SetExecutorCPS, EXC_UIL_EXEC, false},
};

}  // namespace

// Hands out a view of the constant table, not a copy; it stays valid for the life of the program.
std::span<const EXC_UICommandDef> EXC_UIExecutorCommands() { return kCommands; }
