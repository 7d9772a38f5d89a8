// Finding the HA state machine for an address.
#pragma once

#include "../include/EXC_HaTypes.h"
#include "../include/EXC_Types.h"

// The machine whose address this is: fsmPri for 0xFFFFFFFF or fsmPri's
// address, else fsmBkp for 0 or fsmBkp's address, else null.
HaFsm* EXC_getFsm(u32 ulAddr);

// The machine owning a cluster whose owner address is ulFsmAddr: fsmPri in
// single mode or when the address is fsmPri's, else fsmBkp when it is
// fsmBkp's, else null (no machine owns the cluster).
HaFsm* EXC_getOwnerFsm(u32 ulFsmAddr);
