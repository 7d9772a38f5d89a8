// The kernel binding's entry points as the kernel calls them: load and
// unload, the tick's timer callback, and the handlers the load puts in
// front of the kernel's, with what the records that register them hold.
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

// The IPv4 receive handler. Its packet-type record: type ETH_P_IP (network
// order), every device, private data null (the kernel runs it one packet at
// a time, never beside the tick, on a buffer of its own). Every IPv4 frame
// reaches it first; the kernel's handler (psysip_packet_type of the binding
// state) gets only what it passes on. Returns 1 when the module took the
// packet, 0 or the kernel's handler's result otherwise.
int EXC_ip_input(sk_buff* pnps, net_device* dev, packet_type* ppt);

// The ARP receive handler. Its packet-type record: type ETH_P_ARP, every
// device, private data non-null (1: it may run on several processors at
// once, on a buffer other handlers share, which it only reads). Answers
// requests for active return addresses; hands every other frame to
// psysarp_packet_type of the binding state, or frees it when the kernel has
// no ARP handler. Returns 0.
int EXC_arphandler(sk_buff* pnps, net_device* dev, packet_type* ppt);

// The local-output hook: PF_INET, NF_IP_LOCAL_OUT, priority
// EXC_LOCAL_OUT_PRIORITY. Dispatches what the machine sends from its own
// address to a cluster or return address; NF_ACCEPT or NF_STOLEN.
unsigned int local_ip_out_hook(unsigned int uiHook, sk_buff** ppnps, const net_device* pdevIn,
                               const net_device* pdevOut, int (*okfn)(sk_buff*));
constexpr int EXC_LOCAL_OUT_PRIORITY = 0;

// Gives the engine the binding's device lookup on the current machine; the
// loader calls it before the handlers are in place.
void EXC_OSInstallDeviceLookup();
