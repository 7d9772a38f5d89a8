// Room for a device's link header in front of the IPv4 header of a buffer
// the module builds itself.
#pragma once

#include "../include/EXC_Types.h"

struct net_device;

// The device's link-header length; 0 for no device.
u32 EXC_DeviceLinkHeaderLength(const net_device* pdev);

// Headroom of a linear buffer built for the device: 16 bytes, and the link
// header rounded up to 16.
inline u32 EXC_DeviceHeadroom(const net_device* pdev) { return 16u + ((EXC_DeviceLinkHeaderLength(pdev) + 15u) & ~15u); }
