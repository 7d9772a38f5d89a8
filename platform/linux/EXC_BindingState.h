// The kernel binding's state on the current machine.
#pragma once

#include "../../include/EXC_ModuleSlots.h"
#include "EXC_unipacket.h"

struct packet_type;

struct EXC_BindingState {
    EXC_GreState gre;
    // The kernel's handler records the loader detached from the receive
    // chains; the module hands the kernel's frames to them. Written at load
    // before the chains are published, read by the handlers after.
    packet_type* psysip_packet_type;   // the kernel's IPv4 handler
    packet_type* psysarp_packet_type;  // the kernel's ARP handler; null: unanswered ARP is freed
};

inline EXC_BindingState& EXC_BindingSlot() { return EXC_SlotRecord<EXC_BindingState, EXC_SLOT_BINDING>(); }
