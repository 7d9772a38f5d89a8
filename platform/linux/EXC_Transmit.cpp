#include "EXC_Transmit.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "../../engine/EXC_EngineState.h"
#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../model/EXC_ModelTypes.h"
#include "../../runtime/EXC_Checksum.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../kernel/net.h"
#include "EXC_Linux.h"

namespace {

constexpr u32 prv_LOOPBACK_ADDR = EXC_IpAddr(127, 0, 0, 1);

// Room in front of the IPv4 header: the link header rounded up to 16, and 16.
u32 prv_AlignedLinkLen(const net_device* dev) { return (dev->hard_header_len + 15u) & ~15u; }

bool prv_IsPrimary(const in_ifaddr* ifa) { return (ifa->ifa_flags & IFA_F_SECONDARY) == 0; }

// Walks the devices in list order, and each one's primary addresses, under
// the kernel's read locks; the first device for which match(ifa) holds is
// the answer. An address of 127.0.0.1 ends the walk of its device.
template <typename Match>
net_device* prv_FindDevice(Match match) {
    net_device* found = nullptr;
    read_lock_bh(&dev_base_lock);
    read_lock_bh(&inetdev_lock);
    for (net_device* dev = dev_base; dev != nullptr && found == nullptr; dev = dev->next) {
        const in_device* in = __in_dev_get(dev);
        if (dev->flags == 0 || in == nullptr) continue;
        for (const in_ifaddr* ifa = in->ifa_list; ifa != nullptr && prv_IsPrimary(ifa); ifa = ifa->ifa_next) {
            if (ifa->ifa_address == prv_LOOPBACK_ADDR) break;
            if (match(dev, ifa)) {
                found = dev;
                break;
            }
        }
    }
    read_unlock_bh(&inetdev_lock);
    read_unlock_bh(&dev_base_lock);
    return found;
}

// The 40-byte segment of the two test senders.
int prv_SendTestSegment(u32 ulSrc, u32 ulDst, u16 usSport, u16 usDport, u8 ucFlags, u16 usIpId, u32 ulTarget) {
    constexpr u32 kLen = EXC_IP_HDR_MIN + EXC_TCP_HDR_MIN;
    net_device* dev = EXC_getDeviceForTarget(ulTarget);
    if (dev == nullptr) return -1;
    EXC_NetworkPacketStorage* pnps = EXC_OSNewPacketBuffer(dev, kLen);
    if (pnps == nullptr) return -1;
    u8* ip = pnps->data;
    std::memset(ip, 0, kLen);
    EXC_St8(ip, EXC_IP_OFF_VER_IHL, 0x45);
    EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, static_cast<u16>(kLen));
    EXC_StBe16(ip, EXC_IP_OFF_ID, usIpId);
    EXC_St8(ip, EXC_IP_OFF_TTL, 32);
    EXC_St8(ip, EXC_IP_OFF_PROTOCOL, EXC_IPPROTO_TCP);
    EXC_St32(ip, EXC_IP_OFF_SADDR, ulSrc);
    EXC_St32(ip, EXC_IP_OFF_DADDR, ulDst);
    u8* th = ip + EXC_IP_HDR_MIN;
    EXC_St16(th, EXC_TCP_OFF_SPORT, usSport);
    EXC_St16(th, EXC_TCP_OFF_DPORT, usDport);
    EXC_St8(th, EXC_TCP_OFF_DOFF, 0x50);
    EXC_St8(th, EXC_TCP_OFF_FLAGS, ucFlags);
    (void)EXC_CKCalculateTcpCkSum(ip, nullptr, 0);
    (void)EXC_set_ipcksum(ip);
    if (EXC_send_packet(pnps, ulTarget) != 0) {
        kfree_skb(pnps);
        return -1;
    }
    return 0;
}

}  // namespace

net_device* EXC_getDeviceForTarget(u32 ulTarget) {
    net_device* dev = prv_FindDevice([ulTarget](const net_device*, const in_ifaddr* ifa) {
        return (ifa->ifa_address & ifa->ifa_mask) == (ulTarget & ifa->ifa_mask);
    });
    EXC_LOG(9, EXC_DBG_PACKET, "EXC_gdft: exit dev=0x%X\n", dev);
    return dev;
}

u32 EXC_getAddressForDevice(const net_device* dev) {
    u32 ulAddr = EXC_NULL_ADDRESS;
    read_lock_bh(&inetdev_lock);
    if (const in_device* in = __in_dev_get(dev);
        in != nullptr && in->ifa_list != nullptr && prv_IsPrimary(in->ifa_list))
        ulAddr = in->ifa_list->ifa_local;
    read_unlock_bh(&inetdev_lock);
    return ulAddr;
}

net_device* EXC_getDeviceForSource(u32 ulAddress) {
    EXC_LOG(9, EXC_DBG_PACKET, "EXC_gdfs: Entry. ulSrcAddr=0x%X.\n", ulAddress);
    net_device* dev = prv_FindDevice([ulAddress](const net_device* d, const in_ifaddr* ifa) {
        EXC_LOG(9, EXC_DBG_PACKET, "EXC_gdfs: device: %s, dev->ip_ptr=0x%X\n", EXC_LogText{d->name, IFNAMSIZ},
                d->ip_ptr);
        EXC_LOG(9, EXC_DBG_PACKET, "EXC_gdfs: --> address = 0x%2X\n", ifa->ifa_local);
        if (ifa->ifa_local != ulAddress) return false;
        EXC_LOG(9, EXC_DBG_PACKET, "EXC_gdfs: ----> found device\n");
        return true;
    });
    EXC_LOG(9, EXC_DBG_PACKET, "EXC_gdfs: Exit. dev=0x%X\n", dev);
    return dev;
}

bool EXC_OSIsOwnAddress(u32 ulAddress) {
    bool bOwn = false;
    read_lock_bh(&dev_base_lock);
    read_lock_bh(&inetdev_lock);
    for (const net_device* dev = dev_base; dev != nullptr && !bOwn; dev = dev->next)
        if (const in_device* in = __in_dev_get(dev))
            for (const in_ifaddr* ifa = in->ifa_list; ifa != nullptr && !bOwn; ifa = ifa->ifa_next)
                bOwn = ifa->ifa_local == ulAddress;
    read_unlock_bh(&inetdev_lock);
    read_unlock_bh(&dev_base_lock);
    return bOwn;
}

void EXC_hard_header(net_device* dev, EXC_NetworkPacketStorage* pnps, u32 ulLength) {
    if (dev->hard_header == nullptr) return;
    u8* ip = pnps->data;
    (void)dev->hard_header(pnps, dev, ETH_P_IP, nullptr, dev->dev_addr, ulLength);
    pnps->mac.raw = pnps->data;
    (void)skb_pull(pnps, static_cast<unsigned int>(ip - pnps->data));
}

EXC_NetworkPacketStorage* EXC_OSNewPacketBuffer(net_device* dev, u32 ulLength) {
    const u32 ulLink = prv_AlignedLinkLen(dev);
    EXC_NetworkPacketStorage* pnps = alloc_skb(ulLength + ulLink + 16, GFP_ATOMIC);
    if (pnps == nullptr) return nullptr;
    skb_reserve(pnps, 16 + ulLink);
    EXC_hard_header(dev, pnps, ulLength);
    (void)skb_put(pnps, ulLength);
    pnps->dev = dev;
    pnps->h.raw = pnps->data;
    pnps->nh.raw = pnps->data;
    return pnps;
}

EXC_NetworkPacketStorage* EXC_OSGetNewNetworkPacketStorage(u32 ulTarget, u16 usIpTotLen, u8** ppucIpHdr) {
    if (usIpTotLen == 0) {
        EXC_LOG(9, EXC_DBG_PACKET, "EXC_OSGetNewNetworkPacketStorage(): Error.  usIpTotLen=%d\n", usIpTotLen);
        return nullptr;
    }
    if (peTheVXExecutor->ulNFA == EXC_NULL_ADDRESS) {
        EXC_LOG(9, EXC_DBG_PACKET, "EXC_OSGetNewNetworkPacketStorage(): Error.  NFA not set yet.\n");
        return nullptr;
    }
    net_device* dev = EXC_getDeviceForTarget(ulTarget);
    if (dev == nullptr) {
        EXC_LOG(9, EXC_DBG_PACKET, "EXC_OSGetNewNetworkPacketStorage(): Error. No device for target.\n");
        return nullptr;
    }
    EXC_NetworkPacketStorage* pnps = EXC_OSNewPacketBuffer(dev, usIpTotLen);
    if (pnps == nullptr) {
        EXC_LOG(1, EXC_DBG_PACKET, "EXC_OSGetNewNetworkPacketStorage(): can't get an sk_buff\n");
        EXC_DbgInc(EXC_DBGW_SKB_ALLOC_FAILED);
        return nullptr;
    }
    *ppucIpHdr = pnps->data;
    return pnps;
}

int EXC_send_packet(EXC_NetworkPacketStorage* pnps, u32 ulTarget) {
    net_device* dev = EXC_getDeviceForTarget(ulTarget);
    if (dev == nullptr) {
        EXC_LOG(9, EXC_DBG_PACKET, "send_packet: Error, no output device for 0x%X\n", ulTarget);
        return -1;
    }
    rt_key key{};
    key.dst = ulTarget;
    key.src = EXC_getAddressForDevice(dev);
    rtable* rt = nullptr;
    if (const int rc = ip_route_output_key(&rt, &key); rc != 0) {
        EXC_LOG(9, EXC_DBG_PACKET, "send_packet: unable to find route for packet rc=0x%x,%d\n", rc, rc);
        return -1;
    }
    // A buffer from the local-output hook still holds the kernel's route.
    dst_release(pnps->dst);
    pnps->dst = &rt->u.dst;
    if (pnps->ip_summed == CHECKSUM_HW) pnps->ip_summed = CHECKSUM_NONE;
    if (pnps->len > rt->u.dst.dev->mtu)
        (void)ip_fragment(pnps, rt->u.dst.output);
    else
        (void)rt->u.dst.output(pnps);
    return 0;
}

int EXC_iPktModCbr(EXC_Executor* pe, EXC_NetworkPacketStorage** ppnps, const SPRC* psprc) {
    *ppnps = nullptr;
    switch (psprc->iMod) {
        case EXC_MOD_SENDSYNACK:
        case EXC_MOD_SENDRST:
        case EXC_MOD_SENDSYN:
        case EXC_MOD_SENDACK:
        case EXC_MOD_SENDFIN:
            break;
        default:
            EXC_LOG(1, EXC_DBG_PACKET, "EXC_iPktModCbr() Error: unknown iMod %d.\n", psprc->iMod);
            return -1;
    }
    u8* ip = nullptr;
    EXC_NetworkPacketStorage* pnps =
        EXC_OSGetNewNetworkPacketStorage(psprc->ulNextHopAddr, static_cast<u16>(EXC_PH_GEN_SEGMENT_LEN), &ip);
    if (pnps == nullptr) {
        EXC_LOG(1, EXC_DBG_PACKET, "EXC_iPktModCbr() Error: unable to get new packet buffer.\n");
        return -1;
    }
    std::array<u8, EXC_PH_GEN_SEGMENT_LEN> hdrs{};
    (void)EXC_iPHGenNewCbrHdrs(&pe->hdrDefault, hdrs, &pe->usNextIpId, pe->usMSS, psprc);
    std::memcpy(ip, hdrs.data(), hdrs.size());
    *ppnps = pnps;
    return 0;
}

int EXC_send_reset(u32 ulClusterAddr, u16 usClusterPort, u32 ulClientAddr, u16 usClientPort,
                   const EXC_Server* pserver) {
    return prv_SendTestSegment(ulClientAddr, ulClusterAddr, usClientPort, usClusterPort, EXC_TCP_RST, 0xBEEF,
                               EXC_SListenerAddr(pserver));
}

int EXC_test_send_tos(u32 ulSrc, u32 ulDst, u32 ulTarget) {
    return prv_SendTestSegment(ulSrc, ulDst, 0, 0, EXC_TCP_SYN, 0xDEAD, ulTarget);
}

void EXC_show_hex_ascii(std::span<const u8> bytes) {
    constexpr std::size_t kPerLine = 16;
    for (std::size_t off = 0; off < bytes.size(); off += kPerLine) {
        const std::size_t n = std::min(kPerLine, bytes.size() - off);
        char line[8 + 3 * kPerLine + kPerLine + 1];
        int at = std::snprintf(line, sizeof line, "%05d ", static_cast<int>(off));
        for (std::size_t i = 0; i < kPerLine; ++i)
            at += i < n ? std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X ", bytes[off + i])
                        : std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "   ");
        for (std::size_t i = 0; i < n; ++i) {
            const u8 c = bytes[off + i];
            line[at++] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';  // xlat_table
        }
        line[at] = '\0';
        EXC_LOG(9, EXC_DBG_PACKET, "%s\n", line);
    }
}

void EXC_show_skbuff(const EXC_NetworkPacketStorage* pnps) {
    if (!EXC_LogGate(9, EXC_DBG_PACKET)) return;
    EXC_LOG(9, EXC_DBG_PACKET, "------start print sk_buff--------\n");
    EXC_LOG(9, EXC_DBG_PACKET, "skb=0x%X next=0x%X prev=0x%X list=0x%X\n", pnps, pnps->next, pnps->prev, pnps->list);
    EXC_LOG(9, EXC_DBG_PACKET, "dev=0x%X dst=0x%X h=0x%X nh=0x%X mac=0x%X\n", pnps->dev, pnps->dst, pnps->h.raw,
            pnps->nh.raw, pnps->mac.raw);
    EXC_LOG(9, EXC_DBG_PACKET, "len=%d data_len=%d truesize=%d ip_summed=%d pkt_type=%d protocol=0x%X users=%d\n",
            pnps->len, pnps->data_len, pnps->truesize, pnps->ip_summed, pnps->pkt_type, EXC_ntohs(pnps->protocol),
            atomic_read(&pnps->users));
    EXC_LOG(9, EXC_DBG_PACKET, "head=0x%X data=0x%X tail=0x%X end=0x%X\n", pnps->head, pnps->data, pnps->tail,
            pnps->end);
    EXC_LOG(9, EXC_DBG_PACKET, "--------end print sk_buff--------\n");
    if (pnps->mac.raw != nullptr && pnps->mac.raw >= pnps->head && pnps->end - pnps->mac.raw >= ETH_HLEN)
        EXC_show_hex_ascii({pnps->mac.raw, static_cast<std::size_t>(ETH_HLEN)});
    EXC_show_hex_ascii({pnps->head, static_cast<std::size_t>(pnps->end - pnps->head)});
}

void EXC_OSInstallDeviceLookup() { EXC_EngineSlot().pfnDeviceForTarget = &EXC_getDeviceForTarget; }
