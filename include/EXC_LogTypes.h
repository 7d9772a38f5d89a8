// The debug log ring and the shared debug counters.
#pragma once

#include "EXC_Atomic.h"
#include "EXC_Types.h"

constexpr u32 EXC_LOG_RING_SIZE = 102400;
constexpr u32 EXC_LOG_SCRATCH_SIZE = 1024;

struct EXC_LogBuffer {
    EXC_Relaxed<u32> ulSequence;  // callers advance it outside the lock
    u32 ulSize;
    u32 ulOffset;
    u32 bWrapped;
    u8* pucRing;
    u8* pucScratch;
};

constexpr int EXC_DEBUG_COUNTER_WORDS = 32;

// Statistics words written without a lock by every subsystem.
struct EXC_DebugCounters {
    EXC_Relaxed<u32> aulWord[EXC_DEBUG_COUNTER_WORDS];
};

// Words in use.
enum EXC_DebugWord : int {
    EXC_DBGW_GRE_ENCAPSULATED = 0,
    EXC_DBGW_CLOCK_BACK = 4,
    EXC_DBGW_TICK_LATE = 5,
    EXC_DBGW_AFFINITY_SERVER_GONE = 6,
    EXC_DBGW_LAST_TICK = 7,
    EXC_DBGW_NAT_NO_PORT = 8,
    EXC_DBGW_SKB_ALLOC_FAILED = 9,
    EXC_DBGW_INSERT_FAILED = 10,
    EXC_DBGW_SWEEP_KEPT = 11,
    EXC_DBGW_SWEEP_FREED = 12,
    EXC_DBGW_DISPATCH_RESETS = 13,
    EXC_DBGW_BUFFERS_FREED = 18,
    EXC_DBGW_REASSEMBLED = 19,
    EXC_DBGW_FRAGMENTS_USED = 20,
    EXC_DBGW_FRAGMENTS_EXPIRED = 21,
    EXC_DBGW_RESET_SCAN_START = 22,
    EXC_DBGW_RESET_SCAN_END = 23,
    EXC_DBGW_RESETS = 25,
    EXC_DBGW_BUFFERED_TRACE = 26,
    EXC_DBGW_HOST_FOLDED = 27,
};
