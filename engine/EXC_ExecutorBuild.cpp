#include "EXC_ExecutorBuild.h"

#include "../include/EXC_ExecutorState.h"
#include "../model/EXC_ClusterSet.h"
#include "../model/EXC_ModelState.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_PatternNode.h"
#include "../model/EXC_ReturnAddressTable.h"
#include "../runtime/EXC_Allocation.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "../runtime/EXC_qm_queue.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EngineState.h"
#include "EXC_ExecutorSetup.h"
#include "EXC_FragmentTable.h"

namespace {

struct PoolSpec {
    EXC_MemoryPool EXC_Executor::*pmp;
    u32 ulElementSize;
    u32 ulPerChunk;
};

constexpr u32 kConnectionRecordsPerChunk = 177;
constexpr u32 kSpareElementSize = 40;

// The eleven pools, built and freed in this order.
constexpr PoolSpec kPools[] = {
    {&EXC_Executor::mpClusterSets, static_cast<u32>(sizeof(EXC_ClusterSet)), 2},
    {&EXC_Executor::mpClusters, static_cast<u32>(sizeof(EXC_Cluster)), 19},
    {&EXC_Executor::mpPorts, static_cast<u32>(sizeof(EXC_Port)), 23},
    {&EXC_Executor::mpServers, static_cast<u32>(sizeof(EXC_Server)), 1},
    {&EXC_Executor::mpConnectionRecords, static_cast<u32>(sizeof(EXC_ConnectionRecord)), kConnectionRecordsPerChunk},
    {&EXC_Executor::mpAffinityRecords, static_cast<u32>(sizeof(EXC_AffinityRecord)), 909},
    {&EXC_Executor::mpPatternNodes, static_cast<u32>(sizeof(EXC_PatternNode)), 24},
    {&EXC_Executor::mpRules, static_cast<u32>(sizeof(EXC_Rule)), 8},
    {&EXC_Executor::mpServerLinks, static_cast<u32>(sizeof(EXC_ServerLink)), 255},
    {&EXC_Executor::mpSpare, kSpareElementSize, 101},
    {&EXC_Executor::mpFragments, EXC_FT_POOL_ELEMENT_SIZE, 52},
};

}  // namespace

int EXC_EInitPools(EXC_Executor* pe, u32 ulConnectionChunks) {
    for (const PoolSpec& s : kPools) {
        const u32 chunks = (s.pmp == &EXC_Executor::mpConnectionRecords) ? ulConnectionChunks : 2;
        if (EXC_iMPInitNew(&(pe->*s.pmp), s.ulElementSize, s.ulPerChunk, chunks) != 0) {
            EXC_EFreePools(pe);
            return -12;
        }
    }
    return 0;
}

void EXC_EFreePools(EXC_Executor* pe) {
    for (const PoolSpec& s : kPools) EXC_MPFree(&(pe->*s.pmp));
}

int EXC_EBuild(const EXC_BuildOptions& opt) {
    EXC_Executor* pe = &eTheVXExecutor;
    EXC_EInitLocks(pe);
    EXC_ESetDefaults(pe);
    if (opt.bPools && EXC_EInitPools(pe, opt.ulConnectionChunks) != 0) return -12;
    if (opt.bQueues) f_initQ();
    if (opt.bLog) EXC_LogAllocBuffers();
    peTheVXExecutor = pe;
    (void)EXC_CTInit(pctTheVXConnectionTable, pe);
    (void)EXC_RATInit(pratTheVXReturnAddressTable);
    if (opt.bPateTable) EXC_FillPateTable();
    (void)EXC_FTInit(&pe->ftFragments);
    if (opt.bClusterSet && EXC_EBuildClusterSet(pe) != 0) return -12;
    return 0;
}

int EXC_EBuildClusterSet(EXC_Executor* pe) {
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&pe->mpClusterSets);
    if (pmpe == nullptr) return -12;
    pe->pcs = EXC_MPData<EXC_ClusterSet>(pmpe);
    return EXC_iCSInit(pe->pcs, pe, EXC_CS_DEFAULT_MAX_CLUSTERS, EXC_CS_DEFAULT_MAX_PORTS, EXC_CS_DEFAULT_MAX_SERVERS,
                       EXC_CS_DEFAULT_STALE_TIMEOUT, EXC_CS_DEFAULT_STICKY_TIME, EXC_CS_DEFAULT_AFFINITY_KIND,
                       EXC_CS_DEFAULT_WEIGHT_BOUND, EXC_CS_DEFAULT_TYPE, EXC_CS_DEFAULT_REPLICATE);
}

void EXC_ERelease() {
    EXC_Executor* pe = &eTheVXExecutor;
    // What pool objects hold goes back before the pools: the clusters' ports
    // with their affinity blocks and SSL ids, then the held fragments and
    // the records' buffered chains.
    if (pe->pcs != nullptr) (void)EXC_CSDelete(pe->pcs);
    if (peTheVXExecutor != nullptr) {
        (void)EXC_FTDelete(&pe->ftFragments);
        EXC_LockGuard g(pe->lockConnectionTable);
        for (EXC_MemoryPoolElement* pmpe : pctTheVXConnectionTable->apmpeBucket) {
            for (; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                EXC_CRFreeBuffers(EXC_MPData<EXC_ConnectionRecord>(pmpe));
            }
        }
    }
    EXC_LogFreeBuffers();
    EXC_EFreePools(pe);
    EXC_EFreePateTable(pe);
    pe->pcs = nullptr;
    peTheVXExecutor = nullptr;
}
