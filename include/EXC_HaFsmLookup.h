// Finding the HA state machine for an address. The engine, the model and
// the HA subsystem all ask; the answer reads only the executor record.
#pragma once

#include "EXC_ExecutorState.h"
#include "EXC_HaTypes.h"
#include "EXC_Types.h"

// The machine whose address this is: fsmPri for 0xFFFFFFFF or fsmPri's
// address, else fsmBkp for 0 or fsmBkp's address, else null.
inline HaFsm* EXC_getFsm(u32 ulAddr) {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return nullptr;
    if (ulAddr == EXC_VXR_FSM_ADDR_PRI_V6 || ulAddr == pe->fsmPri.addr.load()) return &pe->fsmPri;
    if (ulAddr == EXC_VXR_FSM_ADDR_BKP_V6 || ulAddr == pe->fsmBkp.addr.load()) return &pe->fsmBkp;
    return nullptr;
}

// The machine owning a cluster whose owner address is ulFsmAddr: fsmPri in
// single mode or when the address is fsmPri's, else fsmBkp when it is
// fsmBkp's, else null (no machine owns the cluster).
// The Of form is for a caller that holds the executor already.
inline HaFsm* EXC_getOwnerFsmOf(EXC_Executor* pe, u32 ulFsmAddr) {
    if (pe->fsmPri.mode.load() == HA_MODE_SINGLE || ulFsmAddr == pe->fsmPri.addr.load()) return &pe->fsmPri;
    if (ulFsmAddr == pe->fsmBkp.addr.load()) return &pe->fsmBkp;
    return nullptr;
}
inline HaFsm* EXC_getOwnerFsm(u32 ulFsmAddr) {
    EXC_Executor* pe = peTheVXExecutor;
    return pe == nullptr ? nullptr : EXC_getOwnerFsmOf(pe, ulFsmAddr);
}
