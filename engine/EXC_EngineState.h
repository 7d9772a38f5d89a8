// The engine's state on the current machine: the connection table, and the
// services the tick and the packet path take from beside and above the
// engine, installed by start-up: the HA machines' timers and the device
// lookup.
#pragma once

#include "../include/EXC_HaTypes.h"
#include "../include/EXC_ModuleSlots.h"
#include "EXC_ConnectionTable.h"
#include "EXC_DeviceLookup.h"

struct EXC_EngineState {
    EXC_ConnectionTable ctTable;
    EXC_DeviceForTargetFn pfnDeviceForTarget;  // null finds no device
    void (*pfnHaTimers)(HaFsm* pfsm);          // null runs no HA timer
};

inline EXC_EngineState& EXC_EngineSlot() { return EXC_SlotRecord<EXC_EngineState, EXC_SLOT_ENGINE>(); }

#define ctTheVXConnectionTable (EXC_EngineSlot().ctTable)
#define pctTheVXConnectionTable (&EXC_EngineSlot().ctTable)
