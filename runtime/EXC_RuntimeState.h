// The runtime's state on the current machine: the log ring, the debug
// counters, the queue library's tables and the address-text buffers.
#pragma once

#include <cstddef>

#include "../include/EXC_LogTypes.h"
#include "../include/EXC_ModuleSlots.h"
#include "../include/EXC_QueueTypes.h"

constexpr std::size_t EXC_INET_NTOA_SIZE = 18;

struct EXC_RuntimeState {
    EXC_LogBuffer logRing;
    EXC_LogBuffer* plogRing;  // &logRing from the start; cleared only by tests
    EXC_DebugCounters dbgCounters;
    EXC_DebugCounters* pdbgCounters;  // &dbgCounters from the start
    EXC_QueueTables qmTables;
    char szInetNtoa[EXC_INET_NTOA_SIZE];
    char szInet3Ntoa[EXC_INET_NTOA_SIZE];
};

// Points the fixed pointers at their records (the rest is zero).
inline void EXC_RuntimeStateInit(EXC_RuntimeState* prt) {
    prt->plogRing = &prt->logRing;
    prt->pdbgCounters = &prt->dbgCounters;
}

inline EXC_RuntimeState& EXC_RuntimeSlot() { return EXC_SlotRecord<EXC_RuntimeState, EXC_SLOT_RUNTIME>(); }

#define logTheVXLog (EXC_RuntimeSlot().logRing)
#define plogTheVXLog (EXC_RuntimeSlot().plogRing)
#define dbgTheVXDebug (EXC_RuntimeSlot().dbgCounters)
#define pdbgTheVXDebug (EXC_RuntimeSlot().pdbgCounters)
