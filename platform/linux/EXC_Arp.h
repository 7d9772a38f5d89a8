// The module's ARP duties: answering requests for active return addresses
// (EXC_arphandler, EXC_Linux.h) and announcing an address on takeover.
#pragma once

#include "../../include/EXC_Types.h"

// A gratuitous ARP request for the address (network order) on the device
// that reaches it: sender and target are both the address, broadcast on
// the link. 0 when handed to the kernel, -1 when no device reaches it.
// Takes no module lock: HA steps call it under their locks.
[[nodiscard]] int gratuitous_arp(u32 ulAddress);
