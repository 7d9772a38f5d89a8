/*
 * Passes address queries to the engine slot's installed lookup.
 */
#include "EXC_DeviceLookup.h"

#include "EXC_EngineState.h"

EXC_NetDevice* EXC_get_ia(u32 ulAddr) {
    // One copy serves both test and call.
    const EXC_DeviceForTargetFn pfn = EXC_EngineSlot().pfnDeviceForTarget;
    return pfn != nullptr ? pfn(ulAddr) : nullptr;
}
