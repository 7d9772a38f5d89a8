// The module's entry points: load and unload, the tick's timer callback,
// and the handlers it puts in front of the kernel's.
#pragma once

#include "../kernel/netdevice.h"
#include "../kernel/netfilter.h"

constexpr const char* EXC_MODULE_NAME = "ostvx";
// The tick's period (half a second at 100 Hz), counted from the end of the
// previous tick's housekeeping.
constexpr unsigned long EXC_TICK_JIFFIES = 50;

// Results of a load that fails after the device was registered.
constexpr int EXC_LOAD_NO_EXECUTOR = -12;
constexpr int EXC_LOAD_NO_KERNEL_IP = -19;

// 0 when the module runs; the device's registration code, or one of the
// two above, when nothing of it stays behind.
int init_module();
void cleanup_module();
void linux_slow_timeout(unsigned long data);

// Every IPv4 and ARP frame of every device, and the local stack's output.
int EXC_ip_input(sk_buff* skb, net_device* dev, packet_type* pt);
int EXC_arphandler(sk_buff* skb, net_device* dev, packet_type* pt);
unsigned int local_ip_out_hook(unsigned int hooknum, sk_buff** pskb, const net_device* in, const net_device* out,
                               int (*okfn)(sk_buff*));
