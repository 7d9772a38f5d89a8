/*
 * Allocates one block holding the subsystems' records and publishes their addresses in the
 * machine's slots, so creation must precede slot lookups and destruction must follow the last one.
 */
#include "EXC_ModuleState.h"

#include <new>

#include "../../ha/EXC_HaFsm.h"
#include "../../ha/EXC_HaTimers.h"

EXC_ModuleState* EXC_ModuleStateCreate(kern::Machine& m) {
    // Value-initialised: the state starts zeroed, as static storage would.
    auto* pms = new EXC_ModuleState();
    EXC_RuntimeStateInit(&pms->runtime);
    // Zeroing left both callbacks null, so they are set here.
    pms->engine.pfnHaTimers = &check_hafsm_timers;
    pms->engine.pfnHaFsmInit = &EXC_hafsmInit;
    void** slot = m.apModuleSlot;
    slot[EXC_SLOT_EXECUTOR] = &pms->executor;
    slot[EXC_SLOT_RUNTIME] = &pms->runtime;
    slot[EXC_SLOT_MODEL] = &pms->model;
    slot[EXC_SLOT_ENGINE] = &pms->engine;
    slot[EXC_SLOT_CONTROL] = &pms->control;
    slot[EXC_SLOT_HA] = &pms->ha;
    slot[EXC_SLOT_BINDING] = &pms->binding;
    // The only slot deleted through; the others point inside this same allocation.
    slot[EXC_SLOT_WHOLE] = pms;
    return pms;
}

EXC_ModuleState* EXC_ModuleStateOf(kern::Machine& m) {
    return static_cast<EXC_ModuleState*>(m.apModuleSlot[EXC_SLOT_WHOLE]);
}

void EXC_ModuleStateDestroy(kern::Machine& m) {
    // Must precede the clearing, which wipes the pointer read here; with no state this deletes
    // null, which does nothing.
    delete EXC_ModuleStateOf(m);
    for (void*& p : m.apModuleSlot) p = nullptr;
}

void EXC_ModulePointGlobals() {
    peTheVXExecutor = &eTheVXExecutor;
    EXC_RuntimeStateInit(&EXC_RuntimeSlot());
}
