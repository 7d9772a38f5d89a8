/*
 * Resolves addresses to pointers into the executor's own two state machines, giving null as well
 * while no executor exists.
 */
#include "EXC_HaFsmLookup.h"

#include "../include/EXC_ExecutorState.h"

HaFsm* EXC_getFsm(u32 ulAddr) {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return nullptr;
    if (ulAddr == EXC_VXR_FSM_ADDR_PRI_V6 || ulAddr == pe->fsmPri.addr.load()) return &pe->fsmPri;
    if (ulAddr == EXC_VXR_FSM_ADDR_BKP_V6 || ulAddr == pe->fsmBkp.addr.load()) return &pe->fsmBkp;
    return nullptr;
}

HaFsm* EXC_getOwnerFsm(u32 ulFsmAddr) {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return nullptr;
    // Single mode is tested first, so even an address equal to fsmBkp's yields fsmPri.
    if (pe->fsmPri.mode.load() == HA_MODE_SINGLE || ulFsmAddr == pe->fsmPri.addr.load()) return &pe->fsmPri;
    if (ulFsmAddr == pe->fsmBkp.addr.load()) return &pe->fsmBkp;
    return nullptr;
}
