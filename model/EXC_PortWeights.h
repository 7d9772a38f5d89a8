// Weight figures of a port, marking servers down and up, cross-port
// affinity and the sticky-mask conversion.
#pragma once

#include "EXC_ModelTypes.h"

// Codes of the weight bound and of cross-port affinity.
constexpr int EXC_PW_BOUND_REFUSED = 16;
constexpr int EXC_CPA_NOT_SLAVE = -52;        // not a slave, or not in its master's chain
constexpr int EXC_CPA_IS_MASTER = -53;
constexpr int EXC_CPA_NO_MASTER = -54;
constexpr int EXC_CPA_STICKY_DIFFERS = -55;   // times or masks differ, or one time is 0
constexpr int EXC_CPA_SERVERS_DIFFER = -56;
constexpr int EXC_CPA_MASTER_IS_SLAVE = -61;
constexpr int EXC_CPA_NOT_STICKY = -62;       // both sticky times are 0
constexpr int EXC_CPA_NO_OWN_TABLE = -87;     // no table of its own, or a slave already

// The largest weight of a port or set with no server above 0: bound / 2 as
// a 16-bit signed division, at least 1 (a bound inherited from the cluster's
// defaults may be below 1).
inline i32 EXC_PIdleMaxWeight(i16 sWeightBound) {
    const i16 sHalf = static_cast<i16>(sWeightBound / 2);
    return sHalf < 1 ? 1 : sHalf;
}

// Recomputes the port's figures and those of both server sets of each rule.
// Caller holds lockExecutor.
void EXC_PSetMaxWeight(EXC_Port* pport);
// 0, or 16 for a bound outside 1..100 (nothing changed). Caller holds
// lockExecutor.
int EXC_PSetWeightBound(EXC_Port* pport, i16 sBound);

// Both return 0. Caller holds lockExecutor and neither lockConnectionTable
// nor lockAffinity (mark-down takes both itself).
int EXC_PMarkServerDown(EXC_Port* pport, EXC_Server* pserver);
int EXC_PMarkServerUp(EXC_Port* pport, EXC_Server* pserver);

// Prefix length 1..32 to a network-order mask; 0 for any other length.
u32 EXC_PStickyBitsToMask(u32 ulBits);
// Network-order mask back to its prefix length; 0 when not a prefix of
// 1..32 ones.
u32 EXC_PMaskToStickyBits(u32 ulMask);
