// The executor record of the current machine. Every layer reaches it,
// the runtime's log gate included, through peTheVXExecutor.
#pragma once

#include "EXC_Executor.h"
#include "EXC_ModuleSlots.h"

struct EXC_ExecutorState {
    EXC_Executor eExecutor;
    EXC_Executor* peExecutor;  // null until the executor is built
};

inline EXC_ExecutorState& EXC_ExecutorSlot() { return EXC_SlotRecord<EXC_ExecutorState, EXC_SLOT_EXECUTOR>(); }

#define eTheVXExecutor (EXC_ExecutorSlot().eExecutor)
#define peTheVXExecutor (EXC_ExecutorSlot().peExecutor)
