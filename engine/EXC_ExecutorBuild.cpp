#include "EXC_ExecutorBuild.h"

#include "../include/EXC_ExecutorState.h"
#include "../model/EXC_ClusterSet.h"
#include "../model/EXC_ModelState.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_PatternNode.h"
#include "../model/EXC_ReturnAddressTable.h"
#include "../platform/kernel/random.h"
#include "../runtime/EXC_Allocation.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "../runtime/EXC_Time.h"
#include "../runtime/EXC_qm_queue.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EngineState.h"
#include "EXC_ExecutorSetup.h"
#include "EXC_FragmentTable.h"
#include "EXC_Proxy.h"

namespace {

// The member pointer lets one loop reach each pool of whichever executor it is given.
struct PoolSpec {
    EXC_MemoryPool EXC_Executor::*pmp;
    u32 ulElementSize;
    u32 ulPerChunk;
};

constexpr u32 kConnectionRecordsPerChunk = 177;
constexpr u32 kSpareElementSize = 40;

// The record pool, built first with its many chunks.
constexpr PoolSpec kRecordPool = {&EXC_Executor::mpConnectionRecords, EXC_CR_POOL_DATA_SIZE,
                                  kConnectionRecordsPerChunk};
// The other ten, two chunks each, in the order they are built.
constexpr PoolSpec kOtherPools[] = {
    {&EXC_Executor::mpAffinityRecords, static_cast<u32>(sizeof(EXC_AffinityRecord)), 909},
    {&EXC_Executor::mpFragments, EXC_FT_POOL_ELEMENT_SIZE, 52},
    {&EXC_Executor::mpPatternNodes, static_cast<u32>(sizeof(EXC_PatternNode)), 24},
    {&EXC_Executor::mpClusterSets, static_cast<u32>(sizeof(EXC_ClusterSet)), 2},
    {&EXC_Executor::mpClusters, static_cast<u32>(sizeof(EXC_Cluster)), 19},
    {&EXC_Executor::mpPorts, static_cast<u32>(sizeof(EXC_Port)), 23},
    {&EXC_Executor::mpRules, static_cast<u32>(sizeof(EXC_Rule)), 8},
    {&EXC_Executor::mpServerLinks, static_cast<u32>(sizeof(EXC_ServerLink)), 255},
    {&EXC_Executor::mpServers, static_cast<u32>(sizeof(EXC_Server)), 1},
    {&EXC_Executor::mpSpare, kSpareElementSize, 101},
};

// No cluster-set element although its pool was built.
constexpr int kNoClusterSetElement = -16;

void prv_FreePools(EXC_Executor* pe) {
    EXC_MPFree(&(pe->*kRecordPool.pmp));
    for (const PoolSpec& s : kOtherPools) EXC_MPFree(&(pe->*s.pmp));
}

// The pools, the cluster set and the connection table; the first failure
// ends it.
int prv_BuildPoolsAndTables(EXC_Executor* pe, u32 ulRecordChunks) {
    int rc = EXC_iMPInitNew(&(pe->*kRecordPool.pmp), kRecordPool.ulElementSize, kRecordPool.ulPerChunk, ulRecordChunks);
    for (const PoolSpec& s : kOtherPools) {
        if (rc != 0) return rc;
        rc = EXC_iMPInit(&(pe->*s.pmp), s.ulElementSize, s.ulPerChunk);
    }
    if (rc != 0) return rc;
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&pe->mpClusterSets);
    if (pmpe == nullptr) return kNoClusterSetElement;
    pe->pcs = EXC_MPData<EXC_ClusterSet>(pmpe);
    rc = EXC_iCSInit(pe->pcs, pe, EXC_CS_DEFAULT_MAX_CLUSTERS, EXC_CS_DEFAULT_MAX_PORTS, EXC_CS_DEFAULT_MAX_SERVERS,
                     EXC_CS_DEFAULT_STALE_TIMEOUT, EXC_CS_DEFAULT_STICKY_TIME, EXC_CS_DEFAULT_AFFINITY_KIND,
                     EXC_CS_DEFAULT_WEIGHT_BOUND, EXC_CS_DEFAULT_TYPE, EXC_CS_DEFAULT_REPLICATE);
    if (rc != 0) return rc;
    return EXC_CTInit(pctTheVXConnectionTable, pe);
}

void prv_SetUpHaMachines(EXC_Executor* pe) {
    auto* pfnInit = EXC_EngineSlot().pfnHaFsmInit;
    if (pfnInit == nullptr) return;
    pfnInit(&pe->fsmPri, pe, EXC_VXR_FSM_ADDR_PRI_V6);
    pfnInit(&pe->fsmBkp, pe, EXC_VXR_FSM_ADDR_BKP_V6);
}

// Initial sequence numbers of the proxy start from a seed no client can
// guess from the load time.
u32 prv_RandomSeed() {
    u32 ulSeed = 0;
    get_random_bytes(&ulSeed, sizeof ulSeed);
    return ulSeed;
}

// What pool objects hold beyond their elements goes back before the pools:
// the clusters' ports with their affinity blocks and SSL ids, the held
// fragments, and the records' buffered chains and saved requests.
void prv_GiveBackHeld(EXC_Executor* pe) {
    if (pe->pcs != nullptr) (void)EXC_CSDelete(pe->pcs);
    (void)EXC_FTDelete(&pe->ftFragments);
    EXC_LockGuard g(pe->lockConnectionTable);
    for (EXC_MemoryPoolElement* pmpe : pctTheVXConnectionTable->apmpeBucket) {
        for (; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            EXC_CRFreeBuffers(EXC_MPData<EXC_ConnectionRecord>(pmpe));
        }
    }
}

}  // namespace

int EXC_EInit(EXC_Executor* pe) { return EXC_EInitWithRecordChunks(pe, EXC_RECORD_CHUNKS_AT_LOAD); }

int EXC_EInitWithRecordChunks(EXC_Executor* pe, u32 ulRecordChunks) {
    pe->usFtpControlPort = EXC_htons(EXC_FTP_CONTROL_PORT);
    pe->usFtpDataPort = EXC_htons(EXC_FTP_DATA_PORT);
    EXC_EInitLocks(pe);

    const int rc = prv_BuildPoolsAndTables(pe, ulRecordChunks);
    if (rc != 0) {
        prv_FreePools(pe);
        pe->pcs = nullptr;
    } else {
        EXC_ESetDefaults(pe);
        prv_SetUpHaMachines(pe);
        f_initQ();
        EXC_LogAllocBuffers();
        pe->PateTable.iCount = 0;
        EXC_FillPateTable();
    }

    const u32 now = getVxTime();
    EXC_DbgSet(EXC_DBGW_LAST_TICK, now);
    if (rc == 0) {
        (void)EXC_RATInit(pratTheVXReturnAddressTable);
        EXC_CRSeedProxySequence(pe, prv_RandomSeed());
        pe->usNextIpId.store(static_cast<u16>(now), std::memory_order_relaxed);
        EXC_vPHInitTcpIpHdrDefault(&pe->hdrDefault);
        EXC_vPHLogTcpIpHdrDefault(&pe->hdrDefault);
        (void)EXC_FTInit(&pe->ftFragments);
    }
    pe->usMSS = EXC_DEFAULT_MSS;
    return rc;
}

void EXC_EDelete(EXC_Executor* pe) {
    prv_GiveBackHeld(pe);
    prv_FreePools(pe);
    // The cluster set lay in a pool element.
    pe->pcs = nullptr;
    EXC_LogFreeBuffers();
    EXC_EFreePateTable(pe);
}
