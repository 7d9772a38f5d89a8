// The engine's state on the current machine: the connection table, and the
// device lookup until the kernel binding supplies its device list.
#pragma once

#include "../include/EXC_ModuleSlots.h"
#include "EXC_ConnectionTable.h"
#include "EXC_DeviceLookup.h"

struct EXC_EngineState {
    EXC_ConnectionTable ctTable;
    EXC_DeviceForTargetFn pfnDeviceForTarget;  // null finds no device
};

inline EXC_EngineState& EXC_EngineSlot() { return EXC_SlotRecord<EXC_EngineState, EXC_SLOT_ENGINE>(); }

#define ctTheVXConnectionTable (EXC_EngineSlot().ctTable)
#define pctTheVXConnectionTable (&EXC_EngineSlot().ctTable)
