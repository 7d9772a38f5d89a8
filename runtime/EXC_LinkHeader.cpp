#include "EXC_LinkHeader.h"

#include "../platform/kernel/netdevice.h"

u32 EXC_DeviceLinkHeaderLength(const net_device* pdev) { return pdev != nullptr ? pdev->hard_header_len : 0u; }
