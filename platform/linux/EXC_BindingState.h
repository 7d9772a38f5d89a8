// The kernel binding's state on the current machine.
#pragma once

#include "../../include/EXC_ModuleSlots.h"
#include "EXC_unipacket.h"

struct EXC_BindingState {
    EXC_GreState gre;
};

inline EXC_BindingState& EXC_BindingSlot() { return EXC_SlotRecord<EXC_BindingState, EXC_SLOT_BINDING>(); }
