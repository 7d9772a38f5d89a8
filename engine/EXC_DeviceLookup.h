// Which local network device reaches an address directly. The engine asks
// only to decide whether a client is sent to itself or to the client
// router.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_NetDevice;

// The device through which the address (network order) is directly
// reachable, or null. Until the kernel binding supplies its device list,
// the answer comes from the machine's installed lookup (pfnDeviceForTarget
// of the engine's state), and is null without one.
EXC_NetDevice* EXC_get_ia(u32 ulAddr);

// Seam of the kernel binding's device lookup.
using EXC_DeviceForTargetFn = EXC_NetDevice* (*)(u32 ulAddr);
