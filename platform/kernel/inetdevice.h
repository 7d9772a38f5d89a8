// Stand-in IPv4 configuration of a device: its address list, primary
// addresses first, then secondaries. Walk it under inetdev_lock (read).
#pragma once

#include <cstdint>

#include "netdevice.h"

constexpr unsigned char IFA_F_SECONDARY = 0x01;

struct in_device;

struct in_ifaddr {
    in_ifaddr* ifa_next;
    in_device* ifa_dev;
    std::uint32_t ifa_local;  // all four addresses in network order
    std::uint32_t ifa_address;
    std::uint32_t ifa_mask;
    std::uint32_t ifa_broadcast;
    unsigned char ifa_prefixlen;
    unsigned char ifa_flags;
    char ifa_label[IFNAMSIZ];
};

struct in_device {
    net_device* dev;
    in_ifaddr* ifa_list;
};

inline in_device* __in_dev_get(const net_device* dev) { return static_cast<in_device*>(dev->ip_ptr); }

#define inetdev_lock (kern::CurrentInetDevLock())

namespace kern {
rwlock_t& CurrentInetDevLock();
}
