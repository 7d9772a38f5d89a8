// The engine's state on the current machine: the connection table, and the
// services the build, the tick and the packet path take from beside and
// above the engine, installed with the state: the HA machines' set-up and
// timers, and the device lookup.
#pragma once

#include "../include/EXC_HaTypes.h"
#include "../include/EXC_ModuleSlots.h"
#include "EXC_ConnectionTable.h"
#include "EXC_DeviceLookup.h"

struct EXC_EngineState {
    EXC_ConnectionTable ctTable;
    EXC_DeviceForTargetFn pfnDeviceForTarget;  // null finds no device
    void (*pfnHaTimers)(HaFsm* pfsm);          // null runs no HA timer
    void (*pfnHaFsmInit)(HaFsm* pfsm, EXC_Executor* pe, u32 ulAddr);  // null sets up no HA machine
};

inline EXC_EngineState& EXC_EngineSlot() { return EXC_SlotRecord<EXC_EngineState, EXC_SLOT_ENGINE>(); }

#define ctTheVXConnectionTable (EXC_EngineSlot().ctTable)
#define pctTheVXConnectionTable (&EXC_EngineSlot().ctTable)
