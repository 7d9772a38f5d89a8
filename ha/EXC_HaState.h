// The HA subsystem's state on the current machine besides the two state
// machines the executor holds. The protocol's module-wide records join it
// as they are built.
#pragma once

#include "../include/EXC_ModuleSlots.h"

struct EXC_HaState {};

inline EXC_HaState& EXC_HaSlot() { return EXC_SlotRecord<EXC_HaState, EXC_SLOT_HA>(); }
