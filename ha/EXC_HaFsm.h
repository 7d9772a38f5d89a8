// The HA state machines' set-up at start-up.
#pragma once

#include "../include/EXC_HaTypes.h"

// An idle machine in single mode for the executor, at ulAddr (network
// order); every timer, list, queue and counter cleared.
void EXC_hafsmInit(HaFsm* pfsm, EXC_Executor* pe, u32 ulAddr);
