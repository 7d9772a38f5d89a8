// The HA subsystem's state on the current machine besides the two state
// machines the executor holds. The protocol's module-wide records join it
// as they are built.
#pragma once

#include "../include/EXC_ModuleSlots.h"
#include "../include/EXC_Types.h"

struct EXC_HaState {
    // Until the HA protocol is built, received messages are handed on here
    // (null: dropped).
    void (*pfnReceive)(const u8* pucPayload, u32 ulLength, u32 ulSource);
};

inline EXC_HaState& EXC_HaSlot() { return EXC_SlotRecord<EXC_HaState, EXC_SLOT_HA>(); }
