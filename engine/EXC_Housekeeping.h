// The half-second housekeeping tick: resets for failed servers, collection
// of the connection table, pool growth, fragment expiry, the block reserve,
// the HA timers, affinity expiry and byte rates.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_Executor;

// Affinity expiry runs on the tick that finds its counter above this (once
// in 62 ticks).
constexpr u32 EXC_AFFINITY_SWEEP_AFTER = 60;
// Empty chunks the record pool keeps beyond its first.
constexpr int EXC_RECORD_POOL_SPARE_CHUNKS = 16;

// The tick, every half second from the kernel timer. Runs on the current
// machine; takes every lock it needs itself.
void EXC_slow_timeout();

// Byte rates of every cluster, its ports, rules and servers, and of the
// executor, over the last iSeconds. A period of 0 or below is refused. The
// caller holds lockExecutor.
void EXC_ECalculateBPS(EXC_Executor* pe, i32 iSeconds);

// Grows the model pools ahead of demand, before any lock: the tick and the
// commands that add objects.
void EXC_ETopUpModelPools();
