// Stand-in ARP transmission.
#pragma once

#include <cstdint>

#include "if_arp.h"
#include "netdevice.h"

// Builds an Ethernet ARP frame and queues it on dev. dest_hw null: the
// broadcast address; src_hw null: the device's own; target_hw null: zeros.
// Nothing is sent on a device without ARP.
void arp_send(int type, int ptype, std::uint32_t dest_ip, net_device* dev, std::uint32_t src_ip,
              const unsigned char* dest_hw, const unsigned char* src_hw, const unsigned char* target_hw);
