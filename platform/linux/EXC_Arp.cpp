#include "EXC_Arp.h"

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../model/EXC_ModelState.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../kernel/net.h"
#include "EXC_BindingState.h"
#include "EXC_Linux.h"
#include "EXC_Transmit.h"

namespace {

// ARP header: hardware type, protocol type, their lengths, the operation;
// the addresses follow at 8.
constexpr std::size_t prv_ARP_OFF_HRD = 0;
constexpr std::size_t prv_ARP_OFF_PRO = 2;
constexpr std::size_t prv_ARP_OFF_HLN = 4;
constexpr std::size_t prv_ARP_OFF_PLN = 5;
constexpr std::size_t prv_ARP_OFF_OP = 6;
constexpr std::size_t prv_ARP_HDR_LEN = 8;
constexpr u8 prv_IPV4_ADDR_LEN = 4;

struct prv_ArpRequest {
    const u8* pucSha;  // the sender's hardware address, dev->addr_len bytes
    u32 ulSpa;         // network order
    u32 ulTpa;
};

// An IPv4 request of the device's hardware type whose every address lies in
// the frame; nothing beyond what was checked is read.
bool prv_ReadRequest(const EXC_NetworkPacketStorage* pnps, const net_device* dev, prv_ArpRequest* preq) {
    const u8* a = pnps->nh.raw;
    if (a == nullptr || a < pnps->data || a > pnps->tail) return false;
    const std::size_t len = static_cast<std::size_t>(pnps->tail - a);
    if (len < prv_ARP_HDR_LEN) return false;
    const std::size_t hln = EXC_Ld8(a, prv_ARP_OFF_HLN);
    if (EXC_LdBe16(a, prv_ARP_OFF_HRD) != dev->type || EXC_LdBe16(a, prv_ARP_OFF_PRO) != ETH_P_IP ||
        hln != dev->addr_len || EXC_Ld8(a, prv_ARP_OFF_PLN) != prv_IPV4_ADDR_LEN ||
        len < prv_ARP_HDR_LEN + 2 * (hln + prv_IPV4_ADDR_LEN) || EXC_LdBe16(a, prv_ARP_OFF_OP) != ARPOP_REQUEST)
        return false;
    preq->pucSha = a + prv_ARP_HDR_LEN;
    preq->ulSpa = EXC_Ld32(a, prv_ARP_HDR_LEN + hln);
    preq->ulTpa = EXC_Ld32(a, prv_ARP_HDR_LEN + 2 * hln + prv_IPV4_ADDR_LEN);
    return true;
}

}  // namespace

int EXC_arphandler(sk_buff* pnps, net_device* dev, packet_type*) {
    prv_ArpRequest req{};
    // The return-address table and the HA states are read without a lock.
    if (peTheVXExecutor != nullptr && prv_ReadRequest(pnps, dev, &req) &&
        EXC_RATisIPActive(pratTheVXReturnAddressTable, req.ulTpa) == 1) {
        arp_send(ARPOP_REPLY, ETH_P_ARP, req.ulSpa, dev, req.ulTpa, req.pucSha, dev->dev_addr, req.pucSha);
        kfree_skb(pnps);
        return 0;
    }
    packet_type* pptKernel = EXC_BindingSlot().psysarp_packet_type;
    if (pptKernel == nullptr) {
        kfree_skb(pnps);
        return 0;
    }
    (void)pptKernel->func(pnps, dev, pptKernel);
    return 0;
}

int gratuitous_arp(u32 ulAddress) {
    net_device* dev = EXC_getDeviceForTarget(ulAddress);
    if (dev == nullptr) return -1;
    arp_send(ARPOP_REQUEST, ETH_P_ARP, ulAddress, dev, ulAddress, nullptr, dev->dev_addr, nullptr);
    return 0;
}
