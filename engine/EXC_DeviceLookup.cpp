/*
 * Answers device lookups through one installable function pointer; with none installed, an address
 * gets null.
 */
#include "EXC_DeviceLookup.h"

EXC_DeviceForTargetFn EXC_pfnDeviceForTarget = nullptr;

EXC_NetDevice* EXC_get_ia(u32 ulAddr) {
    return EXC_pfnDeviceForTarget != nullptr ? EXC_pfnDeviceForTarget(ulAddr) : nullptr;
}
