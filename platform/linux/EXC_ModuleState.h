// The module's whole state on one machine: every subsystem's record,
// gathered here and nowhere below, and put in the machine's slots.
#pragma once

#include "../../control/EXC_ControlState.h"
#include "../../engine/EXC_EngineState.h"
#include "../../ha/EXC_HaState.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../model/EXC_ModelState.h"
#include "../../runtime/EXC_RuntimeState.h"
#include "../kernel/machine.h"
#include "EXC_BindingState.h"

struct EXC_ModuleState {
    EXC_ExecutorState executor;
    EXC_RuntimeState runtime;
    EXC_ModelState model;
    EXC_EngineState engine;
    EXC_ControlState control;
    EXC_HaState ha;
    EXC_BindingState binding;
};

// A fresh, zeroed state with its fixed pointers set, in the machine's
// slots; the machine holds it until EXC_ModuleStateDestroy.
EXC_ModuleState* EXC_ModuleStateCreate(kern::Machine& m);
// The machine's state, or null.
EXC_ModuleState* EXC_ModuleStateOf(kern::Machine& m);
void EXC_ModuleStateDestroy(kern::Machine& m);
// Points peTheVXExecutor, plogTheVXLog and pdbgTheVXDebug of the current
// machine at their instances, as the load does before the executor is
// built (the connection and return-address tables are reached directly).
void EXC_ModulePointGlobals();
