#include "EXC_ExecutorBuild.h"

#include "../model/EXC_ModelTypes.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_ConnectionRecord.h"

namespace {

struct PoolSpec {
    EXC_MemoryPool EXC_Executor::*pmp;
    u32 ulElementSize;
    u32 ulPerChunk;
};

constexpr u32 kConnectionRecordsPerChunk = 177;
constexpr u32 kSpareElementSize = 40;

}  // namespace

int EXC_EInitPools(EXC_Executor* pe, u32 ulConnectionChunks) {
    const PoolSpec specs[] = {
        {&EXC_Executor::mpClusterSets, static_cast<u32>(sizeof(EXC_ClusterSet)), 2},
        {&EXC_Executor::mpClusters, static_cast<u32>(sizeof(EXC_Cluster)), 19},
        {&EXC_Executor::mpPorts, static_cast<u32>(sizeof(EXC_Port)), 23},
        {&EXC_Executor::mpServers, static_cast<u32>(sizeof(EXC_Server)), 1},
        {&EXC_Executor::mpConnectionRecords, static_cast<u32>(sizeof(EXC_ConnectionRecord)), kConnectionRecordsPerChunk},
        {&EXC_Executor::mpAffinityRecords, static_cast<u32>(sizeof(EXC_AffinityRecord)), 909},
        {&EXC_Executor::mpPatternNodes, EXC_POOL_PENDING_ELEMENT_SIZE, 24},
        {&EXC_Executor::mpRules, static_cast<u32>(sizeof(EXC_Rule)), 8},
        {&EXC_Executor::mpServerLinks, static_cast<u32>(sizeof(EXC_ServerLink)), 255},
        {&EXC_Executor::mpSpare, kSpareElementSize, 101},
        {&EXC_Executor::mpFragments, EXC_POOL_PENDING_ELEMENT_SIZE, 52},
    };
    for (const PoolSpec& s : specs) {
        const u32 chunks = (s.pmp == &EXC_Executor::mpConnectionRecords) ? ulConnectionChunks : 2;
        if (EXC_iMPInitNew(&(pe->*s.pmp), s.ulElementSize, s.ulPerChunk, chunks) != 0) {
            EXC_EFreePools(pe);
            return -12;
        }
    }
    return 0;
}

void EXC_EFreePools(EXC_Executor* pe) {
    EXC_MemoryPool* pools[] = {&pe->mpClusterSets,       &pe->mpClusters,        &pe->mpPorts,
                               &pe->mpServers,           &pe->mpConnectionRecords, &pe->mpAffinityRecords,
                               &pe->mpPatternNodes,      &pe->mpRules,           &pe->mpServerLinks,
                               &pe->mpSpare,             &pe->mpFragments};
    for (EXC_MemoryPool* pmp : pools) EXC_MPFree(pmp);
}
