// Until the receive path, the ARP handler and the output hook are built,
// the module's handlers hand every frame to the kernel's records they stand
// in front of, and the hook lets every packet continue. Delete this unit
// when the real handlers arrive.
#include "../../platform/kernel/skbuff.h"
#include "../../platform/linux/EXC_BindingState.h"
#include "../../platform/linux/EXC_Linux.h"

namespace {

int HandOn(sk_buff* skb, net_device* dev, packet_type* ppt) {
    if (ppt == nullptr) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return ppt->func(skb, dev, ppt);
}

}  // namespace

int EXC_ip_input(sk_buff* skb, net_device* dev, packet_type*) {
    return HandOn(skb, dev, EXC_BindingSlot().psysip_packet_type);
}
int EXC_arphandler(sk_buff* skb, net_device* dev, packet_type*) {
    return HandOn(skb, dev, EXC_BindingSlot().psysarp_packet_type);
}
unsigned int local_ip_out_hook(unsigned int, sk_buff**, const net_device*, const net_device*, int (*)(sk_buff*)) {
    return NF_ACCEPT;
}
