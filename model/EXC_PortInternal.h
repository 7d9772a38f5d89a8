// Steps shared by the port settings, the mark-down and the port teardown.
// Callers hold lockExecutor and not lockAffinity.
#pragma once

#include "EXC_ModelTypes.h"

// Once the server's records are gone, so are the half-open counts they held:
// the server's count is taken off the port's (floored at 0) and cleared.
// Only ports whose guard counts (ulMaxHalfOpen not 0).
inline void EXC_PReleaseHalfOpen(EXC_Port* pport, EXC_Server* pserver) {
    if (pport->ulMaxHalfOpen == 0) return;
    pport->ulNumHalfOpen =
        pport->ulNumHalfOpen > pserver->ulNumHalfOpen ? pport->ulNumHalfOpen - pserver->ulNumHalfOpen : 0;
    pserver->ulNumHalfOpen = 0;
}

// Cross-port affinity.

// Port setting of the cross-port master (number in network order; the
// port's own number asks to leave). Caller holds lockExecutor, not
// lockAffinity.
int EXC_PSetAffinityTableCPA(EXC_Port* pport, u16 usMasterPort);

// 0, -54 (no master, or the master found is the port itself) or -56.
int EXC_PCompareAllServers(EXC_Port* pport, u16 usMasterPort);
// 0, -54, -55, -61 or -62.
int EXC_PAddPortToMaster(EXC_Port* pport, u16 usMasterPort);
// Detaches a slave from its master; its own table comes back empty, and
// the master's table keeps no record of the slave's servers. 0 or -52.
int EXC_PRemovePortFromMaster(EXC_Port* pport);
// Detaches every slave of a master; stops at the first failure.
void EXC_PRemoveSlavesFromPort(EXC_Port* pport);
