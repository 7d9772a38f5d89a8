// The command processor's state on the current machine: the one command
// record every command uses in turn.
#pragma once

#include "../include/EXC_ModuleSlots.h"
#include "EXC_UserInput.h"

struct EXC_ControlState {
    EXC_UserCommandBuffer ucbCommand;
};

inline EXC_ControlState& EXC_ControlSlot() { return EXC_SlotRecord<EXC_ControlState, EXC_SLOT_CONTROL>(); }

#define ucbInKernel (EXC_ControlSlot().ucbCommand)
