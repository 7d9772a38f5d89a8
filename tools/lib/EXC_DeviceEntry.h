// The control device's entry on a machine, reached the way a controller
// process reaches it: open the character device, one ioctl on a buffer of
// the process's memory, close. The control socket of a live host runs its
// records through it.
#pragma once

#include <span>

#include "../../include/EXC_Types.h"

namespace kern {
struct Machine;
}

// The device's name, as the module registers it.
inline constexpr const char* EXC_CONTROL_DEVICE_NAME = "ostvx";

// Copies the record into the machine's user memory, runs the device's ioctl
// on it and copies the buffer back into the record. Returns the ioctl's
// result, or -ENODEV when no such device is registered. Each call opens
// the device anew, so an idle controller never pins the module.
int EXC_MachineDeviceIoctl(kern::Machine& m, std::span<u8> record, const char* pszDevice = EXC_CONTROL_DEVICE_NAME);
