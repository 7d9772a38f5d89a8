// Which local network device reaches an address directly. The engine asks
// only to decide whether a client is sent to itself or to the client
// router.
#pragma once

#include "../include/EXC_Types.h"

// The kernel's device; the engine only tests it for null.
struct net_device;
using EXC_NetDevice = net_device;

// The device through which the address (network order) is directly
// reachable, or null. The kernel binding installs its device lookup at load
// (pfnDeviceForTarget of the engine's state); without one the answer is null.
EXC_NetDevice* EXC_get_ia(u32 ulAddr);

// Seam of the kernel binding's device lookup.
using EXC_DeviceForTargetFn = EXC_NetDevice* (*)(u32 ulAddr);
