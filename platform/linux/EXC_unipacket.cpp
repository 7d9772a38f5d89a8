#include "EXC_unipacket.h"

#include <algorithm>
#include <array>

#include <cstring>

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../runtime/EXC_Checksum.h"
#include "../../runtime/EXC_Log.h"
#include "../kernel/skbuff.h"
#include "EXC_BindingState.h"
#include "EXC_Transmit.h"

namespace {

constexpr std::array<u8, 256> prv_MakeBitRev() {
    std::array<u8, 256> t{};
    for (unsigned v = 0; v < t.size(); ++v) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((v & (1u << bit)) != 0) r |= 0x80u >> bit;
        t[v] = static_cast<u8>(r);
    }
    return t;
}

constexpr std::array<u8, 256> bit_rev = prv_MakeBitRev();

// A new buffer on dev holding the payload behind the 28-byte header, or
// null.
EXC_NetworkPacketStorage* prv_BuildGre(net_device* dev, u32 ulSrc, u32 ulDst, u32 ulNextHop, u16 usProtocol,
                                       const u8* pucPayload, u32 ulPayloadLen, u32 ulKey) {
    EXC_NetworkPacketStorage* pnps = EXC_OSNewPacketBuffer(dev, ulPayloadLen + static_cast<u32>(EXC_GRE_HDR_LEN));
    if (pnps == nullptr) return nullptr;
    if (ulPayloadLen != 0) std::memcpy(pnps->data + EXC_GRE_HDR_LEN, pucPayload, ulPayloadLen);
    if (EXC_unipacket(pnps, ulSrc, ulDst, ulNextHop, usProtocol, static_cast<int>(ulPayloadLen), ulKey) != 0) {
        kfree_skb(pnps);
        return nullptr;
    }
    return pnps;
}

}  // namespace

EXC_GreState& EXC_GreStateOfMachine() { return EXC_BindingSlot().gre; }

u16 EXC_usGreNextIpId() {
    const u16 usTaken = EXC_GreStateOfMachine().usIpIdsTaken.fetch_add(1, std::memory_order_relaxed);
    return static_cast<u16>(EXC_GRE_FIRST_IPID + usTaken);
}

int EXC_unipacket(EXC_NetworkPacketStorage* pnps, u32 ulSrc, u32 ulDst, [[maybe_unused]] u32 ulNextHop,
                  u16 usProtocol, int iPayloadLen, u32 ulKey) {
    // A longer payload would wrap the total length into a malformed packet.
    if (iPayloadLen < 0 || iPayloadLen > EXC_GRE_MAX_PAYLOAD) return EXC_GRE_BAD_LENGTH;
    const auto ulTotal = static_cast<unsigned>(iPayloadLen) + static_cast<unsigned>(EXC_GRE_HDR_LEN);
    if (pnps == nullptr || pnps->data == nullptr || static_cast<std::size_t>(pnps->end - pnps->data) < ulTotal)
        return EXC_GRE_NO_ROOM;

    u8* ip = pnps->data;
    EXC_St8(ip, EXC_IP_OFF_VER_IHL, 0x45);
    EXC_St8(ip, EXC_IP_OFF_TOS, 0);
    EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, static_cast<u16>(ulTotal));
    EXC_StBe16(ip, EXC_IP_OFF_ID, EXC_usGreNextIpId());
    EXC_StBe16(ip, EXC_IP_OFF_FRAG, 0);
    EXC_St8(ip, EXC_IP_OFF_TTL, EXC_GRE_TTL);
    EXC_St8(ip, EXC_IP_OFF_PROTOCOL, EXC_IPPROTO_GRE);
    EXC_St32(ip, EXC_IP_OFF_SADDR, ulSrc);
    EXC_St32(ip, EXC_IP_OFF_DADDR, ulDst);
    EXC_StBe16(ip, EXC_GRE_OFF_FLAGS, EXC_GRE_FLAGS_KEY);
    EXC_StBe16(ip, EXC_GRE_OFF_PROTOCOL, usProtocol);
    EXC_StBe32(ip, EXC_GRE_OFF_KEY, ulKey);
    EXC_set_ipcksum(ip);

    pnps->protocol = EXC_htons(EXC_GRE_PROTO_IPV4);
    pnps->len = ulTotal;
    pnps->tail = pnps->data + ulTotal;
    pnps->nh.raw = pnps->data;
    return 0;
}

int EXC_iEncapsulatePacket(EXC_NetworkPacketStorage** ppnps, u32 ulTunnelEnd, u32 ulNextHop) {
    const EXC_NetworkPacketStorage* pnpsInner = *ppnps;
    // A longer packet would wrap the outer total length.
    if (pnpsInner->len > static_cast<u32>(EXC_GRE_MAX_PAYLOAD)) return -1;
    const u32 ulNFA = peTheVXExecutor->ulNFA;
    if (ulNFA == EXC_NULL_ADDRESS) {
        EXC_LOG(6, EXC_DBG_NONE, "iEncapsulatePacket: Returning; NFA has not yet been set.\n");
        return -1;
    }
    net_device* dev = EXC_getDeviceForTarget(ulNextHop);
    if (dev == nullptr) return -1;
    EXC_NetworkPacketStorage* pnps = prv_BuildGre(dev, ulNFA, ulTunnelEnd, ulNextHop, EXC_GRE_PROTO_IPV4,
                                                  pnpsInner->data, pnpsInner->len, EXC_GRE_KEY_WAVX_V6);
    if (pnps == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "iEncapsulatePacket: Could not get an sk_buff.\n");
        return -1;
    }
    *ppnps = pnps;
    EXC_DbgInc(EXC_DBGW_GRE_ENCAPSULATED);
    return 0;
}

void VxrHaXmit(u32 ulSrc, u32 ulDst, const u8* pucMessage, u16 usLength, u16 usProtocol) {
    if (peTheVXExecutor->ulNFA == EXC_NULL_ADDRESS) {
        EXC_LOG(6, EXC_DBG_NONE, "VxrHaXmit: Returning; NFA has not yet been set.\n");
        return;
    }
    net_device* dev = EXC_getDeviceForTarget(ulDst);
    if (dev == nullptr) return;
    EXC_NetworkPacketStorage* pnps =
        prv_BuildGre(dev, ulSrc, ulDst, ulDst, usProtocol, pucMessage, usLength, EXC_GRE_KEY_HA_V6);
    if (pnps == nullptr) {
        EXC_LOG(1, EXC_DBG_NONE, "VxrHaXmit: Could not get an sk_buff.\n");
        return;
    }
    if (EXC_send_packet(pnps, ulDst) != 0) kfree_skb(pnps);
}

void memcpy_rb(std::span<u8> dst, std::span<const u8> src) {
    const std::size_t n = std::min(dst.size(), src.size());
    for (std::size_t i = 0; i < n; ++i) dst[i] = bit_rev[src[i]];
}

void HA_register(u16) {}
void HA_unregister(u16) {}
void HaDisableArp() {}
void HaEnableArp() {}

int EXC_DOS_Attack(std::span<const u16, 8>) { return -1; }
