// The steps that build and release the executor's parts. Start-up runs them
// in its fixed order; tests build machines with the same functions.
#pragma once

#include "../include/EXC_Executor.h"

// The eleven pools with their compiled-in sizes. 0, or -12 after freeing
// every pool when one cannot be built.
[[nodiscard]] int EXC_EInitPools(EXC_Executor* pe, u32 ulConnectionChunks);
void EXC_EFreePools(EXC_Executor* pe);

// What a build makes. Start-up makes everything with 400 record chunks;
// tests leave out what they do not need.
struct EXC_BuildOptions {
    bool bPools = true;
    bool bLog = true;
    bool bQueues = true;
    bool bPateTable = true;
    bool bClusterSet = false;
    u32 ulConnectionChunks = 400;
};

// Builds the executor of the current machine in start-up's order and sets
// peTheVXExecutor. 0, or the first failing step's code.
[[nodiscard]] int EXC_EBuild(const EXC_BuildOptions& opt);
// The cluster set with its compiled-in defaults, from the cluster-set pool.
[[nodiscard]] int EXC_EBuildClusterSet(EXC_Executor* pe);
// Releases what EXC_EBuild made and clears peTheVXExecutor.
void EXC_ERelease();

// Element sizes of the pools whose object kinds are not built yet.
constexpr u32 EXC_POOL_PENDING_ELEMENT_SIZE = 512;
