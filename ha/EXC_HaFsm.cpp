#include "EXC_HaFsm.h"

void EXC_hafsmInit(HaFsm* pfsm, EXC_Executor* pe, u32 ulAddr) {
    // The timers and the settings block get their defaults with the state
    // machine itself; until then a cleared machine is an idle one.
    *pfsm = HaFsm{};
    pfsm->pExecutor = pe;
    pfsm->mode = HA_MODE_SINGLE;
    pfsm->addr = ulAddr;
}
