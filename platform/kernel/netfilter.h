// Stand-in netfilter: hooks at the IPv4 points, called in priority order.
#pragma once

#include <climits>

#include "netdevice.h"

#ifndef PF_INET
#define PF_INET 2
#endif

constexpr unsigned int NF_DROP = 0;
constexpr unsigned int NF_ACCEPT = 1;
constexpr unsigned int NF_STOLEN = 2;

constexpr int NF_IP_PRE_ROUTING = 0;
constexpr int NF_IP_LOCAL_IN = 1;
constexpr int NF_IP_FORWARD = 2;
constexpr int NF_IP_LOCAL_OUT = 3;
constexpr int NF_IP_POST_ROUTING = 4;
constexpr int NF_IP_NUMHOOKS = 5;

constexpr int NF_IP_PRI_FIRST = INT_MIN;
constexpr int NF_IP_PRI_LAST = INT_MAX;

struct list_head {
    list_head* next;
    list_head* prev;
};

using nf_hookfn = unsigned int(unsigned int hooknum, sk_buff** pskb, const net_device* in, const net_device* out,
                               int (*okfn)(sk_buff*));

struct nf_hook_ops {
    list_head list;
    nf_hookfn* hook;
    int pf;
    int hooknum;
    int priority;  // lower runs first; equal ones in order of registration
};

int nf_register_hook(nf_hook_ops* ops);
// Waits for calls of the hook in progress on other threads.
void nf_unregister_hook(nf_hook_ops* ops);
