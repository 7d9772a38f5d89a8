// The model's state on the current machine besides the executor's pools:
// the return-address table with its ephemeral ports.
#pragma once

#include "../include/EXC_ModuleSlots.h"
#include "EXC_ReturnAddressTable.h"

struct EXC_ModelState {
    EXC_ReturnAddressTable ratTable;
};

inline EXC_ModelState& EXC_ModelSlot() { return EXC_SlotRecord<EXC_ModelState, EXC_SLOT_MODEL>(); }

#define ratTheVXReturnAddressTable (EXC_ModelSlot().ratTable)
#define pratTheVXReturnAddressTable (&EXC_ModelSlot().ratTable)
