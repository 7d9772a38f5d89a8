// Stand-in network devices: the fields the module reads so far.
#pragma once

constexpr int IFNAMSIZ = 16;

struct net_device {
    char name[IFNAMSIZ];
    // Bytes of the link header the device builds in front of the IPv4 header.
    unsigned short hard_header_len;
};
