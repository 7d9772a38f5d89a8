// The kernel binding's state on the current machine: the records the kernel
// holds while the module is loaded, and the kernel's own handlers the
// module stands in front of.
#pragma once

#include <atomic>

#include "../../include/EXC_ModuleSlots.h"
#include "../kernel/fs.h"
#include "../kernel/netdevice.h"
#include "../kernel/netfilter.h"
#include "../kernel/semaphore.h"
#include "../kernel/time.h"
#include "EXC_unipacket.h"

struct EXC_BindingState {
    EXC_GreState gre;

    // The control device.
    file_operations fopsOstvx;
    int iOstvxMajor;
    semaphore semCommand;  // one caller at a time through the command record

    // The half-second tick.
    timer_list tlTick;
    std::atomic<bool> bStopping;  // read by the tick before it re-arms

    // The handler records in the kernel's chains, and the kernel's records
    // the load cut off behind them, to which the module hands the kernel's
    // frames. The pointers are stored before the chains show the module's
    // records, and cleared only after no call of them runs.
    packet_type ptIp;
    packet_type ptArp;
    packet_type* psysip_packet_type;   // the kernel's IPv4 handler
    packet_type* psysarp_packet_type;  // the kernel's ARP handler; null: unanswered ARP is freed

    nf_hook_ops nfoLocalOut;
    bool bHookRegistered;
};

inline EXC_BindingState& EXC_BindingSlot() { return EXC_SlotRecord<EXC_BindingState, EXC_SLOT_BINDING>(); }

#define ostvx_fops (EXC_BindingSlot().fopsOstvx)
#define iOstvxMajor (EXC_BindingSlot().iOstvxMajor)
#define vx_linux_timer (EXC_BindingSlot().tlTick)
#define vxip_packet_type (EXC_BindingSlot().ptIp)
#define arp_packet_type (EXC_BindingSlot().ptArp)
#define local_ip_out_ops (EXC_BindingSlot().nfoLocalOut)
