// Stand-in IPv4 routing: the subnets of each device's primary addresses,
// the machine's own addresses through "lo", and an optional default gateway.
// A lookup returns a route of its own with one reference for the caller.
#pragma once

#include <cstdint>

#include "skbuff.h"

constexpr unsigned short RTN_UNICAST = 1;
constexpr unsigned short RTN_LOCAL = 2;
constexpr unsigned int RTCF_LOCAL = 0x80000000u;

struct rt_key {
    std::uint32_t dst;  // addresses in network order
    std::uint32_t src;  // 0: the output device's address
    int iif;
    int oif;            // 0: any device
    std::uint32_t fwmark;
    std::uint8_t tos;
    std::uint8_t scope;
};

struct rtable {
    struct {
        dst_entry dst;
    } u;  // first, so a route and its dst_entry share an address
    std::uint32_t rt_dst;
    std::uint32_t rt_src;
    std::uint32_t rt_gateway;  // the next hop: the target itself on an attached subnet
    unsigned int rt_flags;
    unsigned short rt_type;
    rt_key key;
};

// 0 and *rp set, or a negative code (-ENETUNREACH: no route, -EINVAL: a
// source that is not the machine's).
int ip_route_output_key(rtable** rp, const rt_key* key);
inline void ip_rt_put(rtable* rt) {
    if (rt != nullptr) dst_release(&rt->u.dst);
}

// The output of a unicast route: resolves the next hop's hardware address,
// builds the link header in front of skb->data (the IPv4 header) and queues
// the frame. The buffer is consumed.
int ip_output(sk_buff* skb);
