#include "EXC_Receive.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "../../engine/EXC_Dispatcher.h"
#include "../../engine/EXC_FragmentTable.h"
#include "../../ha/EXC_HaReceive.h"
#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../model/EXC_ClusterSet.h"
#include "../../model/EXC_ModelState.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../runtime/EXC_IPDataPacket.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../../runtime/EXC_PacketRewrite.h"
#include "../kernel/console.h"
#include "../kernel/net.h"
#include "EXC_BindingState.h"
#include "EXC_Linux.h"
#include "EXC_Transmit.h"
#include "EXC_unipacket.h"

namespace {

// ---------------------------------------------------------------- shared steps

// The receive handler's road, or the local-output hook's.
enum class prv_Road : u8 { Receive, LocalOut };

u32 prv_Low32(const void* p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p)); }

void prv_WarnIfListed(const EXC_NetworkPacketStorage* pnps, prv_Road eRoad) {
    if (pnps->list == nullptr) return;
    if (eRoad == prv_Road::Receive)
        printk("ip_input: next %x prev %x list %x\n", prv_Low32(pnps->next), prv_Low32(pnps->prev),
               prv_Low32(pnps->list));
    else
        printk("(NF)ip_input: next %x prev %x list %x\n", prv_Low32(pnps->next), prv_Low32(pnps->prev),
               prv_Low32(pnps->list));
}

// Frees a buffer with every buffer linked behind it, each counted in word 18.
void prv_Free(EXC_NetworkPacketStorage* pnps) { (void)EXC_PHFreeNetworkPacketStorage(pnps); }

bool prv_IsTransportWeCarry(u8 ucProtocol) {
    return ucProtocol == EXC_IPPROTO_TCP || ucProtocol == EXC_IPPROTO_UDP || ucProtocol == EXC_IPPROTO_GRE;
}

u16 prv_TotalLength(const u8* ip) { return EXC_LdBe16(ip, EXC_IP_OFF_TOTLEN); }
u32 prv_Dst(const u8* ip) { return EXC_Ld32(ip, EXC_IP_OFF_DADDR); }
u32 prv_Src(const u8* ip) { return EXC_Ld32(ip, EXC_IP_OFF_SADDR); }
u16 prv_FragOffset(const u8* ip) { return EXC_LdBe16(ip, EXC_IP_OFF_FRAG) & EXC_IP_FRAG_OFFSET_MASK; }

// Hands the buffer to the kernel's IPv4 handler, which owns it from then on.
int prv_ToKernel(EXC_NetworkPacketStorage* pnps, net_device* dev) {
    packet_type* ppt = EXC_BindingSlot().psysip_packet_type;
    if (ppt == nullptr) {
        prv_Free(pnps);
        return 0;
    }
    return ppt->func(pnps, dev, ppt);
}

// Sends with no module lock held: the send may loop back into a handler.
int prv_Send(EXC_NetworkPacketStorage* pnps, u32 ulTarget) {
    kern::AssertNoLockHeld("sending a packet of the receive path");
    return EXC_send_packet(pnps, ulTarget);
}

// Under lockExecutor: the address is a cluster (the default cluster counts)
// or a return address.
bool prv_IsClusterLocked(u32 ulAddr) {
    EXC_ClusterSet* pcs = peTheVXExecutor->pcs;
    EXC_Cluster* pclus = nullptr;
    return pcs != nullptr && EXC_CSSelectCluster(pcs, ulAddr, &pclus) == 0;
}
bool prv_IsReturnAddressLocked(u32 ulAddr) {
    EXC_ReturnAddressRecord* prar = nullptr;
    return EXC_RATSelectRecord(pratTheVXReturnAddressTable, ulAddr, &prar) == 0;
}
bool prv_IsClusterOrReturnAddress(u32 ulAddr) {
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    return prv_IsClusterLocked(ulAddr) || prv_IsReturnAddressLocked(ulAddr);
}

// The descriptor of the packet in the buffer; EXC_OSSetTcpIpdp and
// EXC_OSSetUdpIpdp are this one function. A packet whose headers do not
// hold together is not described, and never dispatched.
int prv_OSSetIpdp(EXC_NetworkPacketStorage* pnps, IPDP* pipdp) { return EXC_IPDPFill(pipdp, pnps); }

enum class prv_Shape : u8 { Sound, Malformed };

// The IPv4 header at data (the buffer holds at least 20 bytes) against the
// buffer: an IHL below 5, a header past the total length or a total length
// past the buffer is malformed, and the buffer stays as it is. Bytes past
// the total length (link padding) are trimmed off; a buffer is never grown
// over storage that did not arrive.
prv_Shape prv_CheckLength(EXC_NetworkPacketStorage* pnps, prv_Road eRoad) {
    const u8* ip = pnps->data;
    const u32 ulHdr = static_cast<u32>(EXC_IpHdrLen(ip));
    const u32 ulTot = prv_TotalLength(ip);
    if (ulTot > pnps->len) {
        if (eRoad == prv_Road::Receive)
            EXC_LOG(9, EXC_DBG_PACKET, "ip_input: skbuff or ip->length inconsistent.\n");
        else
            EXC_LOG(9, EXC_DBG_PACKET, "nf_hook: skbuff or ip->length inconsistent.\n");
        return prv_Shape::Malformed;
    }
    if (ulHdr < EXC_IP_HDR_MIN || ulHdr > ulTot) return prv_Shape::Malformed;
    if (pnps->len != ulTot || pnps->tail != pnps->data + ulTot) {
        pnps->len = ulTot;
        pnps->tail = pnps->data + ulTot;
        if (eRoad == prv_Road::Receive)
            EXC_LOG(9, EXC_DBG_PACKET, "ip_input: skb->len & ip->ip_len inconsistent, fixing skb.\n");
        else
            EXC_LOG(9, EXC_DBG_PACKET, "nf_hook: skb->len & ip->ip_len inconsistent, fixing skb.\n");
    }
    return prv_Shape::Sound;
}

// Shorter than its IP header and a transport header without options.
bool prv_IsShort(const u8* ip) {
    const u32 ulHdr = static_cast<u32>(EXC_IpHdrLen(ip));
    const u32 ulTot = prv_TotalLength(ip);
    const u8 ucProtocol = ip[EXC_IP_OFF_PROTOCOL];
    return (ucProtocol == EXC_IPPROTO_UDP && ulTot < ulHdr + EXC_UDP_HDR_LEN) ||
           (ucProtocol == EXC_IPPROTO_TCP && ulTot < ulHdr + EXC_TCP_HDR_MIN);
}

bool prv_IsLocalDestination(u32 ulDst) { return ulDst == peTheVXExecutor->ulNFA || ulDst == EXC_LOCAL_HOST; }

u8 prv_DispatchProtocol(const u8* ip) {
    return ip[EXC_IP_OFF_PROTOCOL] == EXC_IPPROTO_TCP ? EXC_IPDP_TCP : EXC_IPDP_UDP;
}

// ---------------------------------------------------------------- execution

// Who holds the received buffer.
enum class prv_Orig : u8 {
    Held,      // the execution; the end frees it unless an operation released it
    Released,  // sent, handed over or freed: never touched again
    Record,    // its connection record (bBuffered)
};

// What an operation's working slot holds.
enum class prv_Kind : u8 {
    None,
    Orig,   // the received buffer, still held
    Owned,  // a buffer or chain the operation brought: sent, delivered or freed before the operation ends
};

struct prv_Work {
    EXC_NetworkPacketStorage* pnps;
    prv_Kind eKind;
};

enum class prv_Ending : u8 { Normal, ModificationError, DestinationError };

struct prv_Exec {
    EXC_Executor* pe;
    const HPRC* phprc;
    IPDP* pipdp;
    EXC_NetworkPacketStorage* pnpsOrig;
    net_device* dev;
    const EXC_Server* pserver;
    prv_Road eRoad;
    u8 bGre;
    prv_Orig eOrig;
    bool bFreeOrig;
    bool bDelivered;
    int iDelivery;
    bool bLetThrough;  // hook: the received buffer goes on through the kernel's output
    int iStatus;       // of the send that ended the execution
};

prv_Exec prv_StartExecution(const HPRC* phprc, EXC_NetworkPacketStorage* pnps, net_device* dev,
                            const EXC_Server* pserver, u8 bGre, IPDP* pipdp, prv_Road eRoad) {
    prv_Exec ex{};
    ex.pe = peTheVXExecutor;
    ex.phprc = phprc;
    ex.pipdp = pipdp;
    ex.pnpsOrig = pnps;
    ex.dev = dev;
    ex.pserver = pserver;
    ex.eRoad = eRoad;
    ex.bGre = bGre;
    ex.eOrig = phprc->bBuffered != 0 ? prv_Orig::Record : prv_Orig::Held;
    // Records that answer or consume the received packet keep it to the end.
    if (phprc->bBuffered == 0) {
        for (int i = 0; i < phprc->iNumOperations; ++i) {
            const SPRC& s = phprc->sprc[i];
            if ((s.iMod == EXC_MOD_SENDSYNACK && s.iDst == EXC_DST_FORWARD_LAN) ||
                (s.iMod == EXC_MOD_SENDDATA && s.iDst == EXC_DST_FORWARD_LAN) ||
                (s.iMod == EXC_MOD_NONE && s.iDst == EXC_DST_NO_ACTION))
                ex.bFreeOrig = true;
        }
    }
    return ex;
}

// The slot for a buffer an operation names. bOperationOwns: the buffer is
// the operation's even when it is the received one that its record holds
// (a request chain handed to EXC_MOD_SENDDATA).
prv_Work prv_SlotFor(const prv_Exec& ex, EXC_NetworkPacketStorage* pnps, bool bOperationOwns) {
    if (pnps == nullptr) return {nullptr, prv_Kind::None};
    if (pnps != ex.pnpsOrig) return {pnps, prv_Kind::Owned};
    switch (ex.eOrig) {
        case prv_Orig::Held:
            return {pnps, prv_Kind::Orig};
        case prv_Orig::Record:
            return {pnps, bOperationOwns ? prv_Kind::Owned : prv_Kind::None};
        case prv_Orig::Released:
            break;
    }
    return {nullptr, prv_Kind::None};
}

void prv_FreeOrigIfHeld(prv_Exec& ex) {
    if (ex.eOrig != prv_Orig::Held) return;
    ex.eOrig = prv_Orig::Released;
    prv_Free(ex.pnpsOrig);
}

// The slot's buffers leave the execution (sent, handed over): the received
// buffer among them is released.
EXC_NetworkPacketStorage* prv_TakeFromSlot(prv_Exec& ex, prv_Work& w) {
    EXC_NetworkPacketStorage* pnps = w.pnps;
    if (w.eKind == prv_Kind::Orig) ex.eOrig = prv_Orig::Released;
    w = {nullptr, prv_Kind::None};
    return pnps;
}

// What the slot owns and nobody took is freed; the received buffer stays.
void prv_FreeUnconsumed(prv_Work& w) {
    if (w.eKind == prv_Kind::Owned) prv_Free(w.pnps);
    w = {nullptr, prv_Kind::None};
}

// Frees whatever the slot holds, the received buffer too.
void prv_FreeSlot(prv_Exec& ex, prv_Work& w) {
    if (w.eKind == prv_Kind::Orig)
        prv_FreeOrigIfHeld(ex);
    else
        prv_FreeUnconsumed(w);
    w = {nullptr, prv_Kind::None};
}

// The operations from iFrom on will not run: the request chains and the
// buffers to discard they brought are freed.
void prv_FreeUnrun(const prv_Exec& ex, int iFrom) {
    for (int i = iFrom; i < ex.phprc->iNumOperations; ++i) {
        const SPRC& s = ex.phprc->sprc[i];
        if (s.iMod != EXC_MOD_SENDDATA && s.iDst != EXC_DST_DISCARD) continue;
        prv_Work w = prv_SlotFor(ex, s.pnpsBufData, s.iMod == EXC_MOD_SENDDATA);
        prv_FreeUnconsumed(w);
    }
}

// A failed modification: what its slot holds and the buffer it was to
// discard (when that is not the slot's) are freed.
void prv_FreeFailed(const prv_Exec& ex, const SPRC* ps, prv_Work& w) {
    EXC_NetworkPacketStorage* pnpsSlot = w.pnps;
    prv_FreeUnconsumed(w);
    if (ps->iDst != EXC_DST_DISCARD || ps->pnpsBufData == pnpsSlot) return;
    prv_Work d = prv_SlotFor(ex, ps->pnpsBufData, false);
    prv_FreeUnconsumed(d);
}

struct prv_Addresses {
    u32 ulSrc;
    u32 ulDst;
};

// Re-reads a buffer an operation may have changed into the caller's
// descriptor; the addresses from the header when it cannot be described.
prv_Addresses prv_ReRead(const prv_Exec& ex, EXC_NetworkPacketStorage* pnps) {
    if (prv_OSSetIpdp(pnps, ex.pipdp) == EXC_IPDP_FILLED) return {ex.pipdp->sa, ex.pipdp->da};
    if (pnps->len < EXC_IP_HDR_MIN) return {EXC_NULL_ADDRESS, EXC_NULL_ADDRESS};
    return {prv_Src(pnps->data), prv_Dst(pnps->data)};
}

// Local delivery of one buffer: to the kernel's handler, or, for a packet
// from a cluster or return address to the own address that did not come
// in on a loopback device, out again through the loopback route.
int prv_DeliverLocally(const prv_Exec& ex, EXC_NetworkPacketStorage* pnps) {
    prv_WarnIfListed(pnps, prv_Road::Receive);
    const u32 ulNFA = ex.pe->ulNFA;
    const prv_Addresses a = prv_ReRead(ex, pnps);
    if (a.ulDst != ulNFA || !prv_IsClusterOrReturnAddress(a.ulSrc)) return prv_ToKernel(pnps, ex.dev);
    if (pnps->dev == nullptr || std::strncmp(pnps->dev->name, "lo", 2) == 0) return prv_ToKernel(pnps, ex.dev);
    if (prv_Send(pnps, ulNFA) != 0) {
        prv_Free(pnps);
        return -1;
    }
    return 0;
}

int prv_Modify(prv_Exec& ex, const SPRC* ps, prv_Work& w) {
    switch (ps->iMod) {
        case EXC_MOD_NONE:
            return 0;
        case EXC_MOD_GRE_ENCAP: {
            // The tunnel end was read under the engine's lock; the server may be gone now.
            if (w.eKind == prv_Kind::None || ps->ulTunnelAddr == EXC_NULL_ADDRESS) return -1;
            EXC_NetworkPacketStorage* pnps = w.pnps;
            if (EXC_iEncapsulatePacket(&pnps, ps->ulTunnelAddr, ps->ulNextHopAddr) != 0) return -1;
            prv_FreeSlot(ex, w);  // the packet travels on inside the new buffer
            w = {pnps, prv_Kind::Owned};
            return 0;
        }
        case EXC_MOD_NAT:
            return w.eKind == prv_Kind::None ? -1 : EXC_iPktModNatLx(w.pnps, ps);
        case EXC_MOD_PROXY:
            return w.eKind == prv_Kind::None ? -1 : EXC_OSPktModProxy(w.pnps, ps);
        case EXC_MOD_SENDSYNACK:
        case EXC_MOD_SENDRST:
        case EXC_MOD_SENDSYN:
        case EXC_MOD_SENDACK:
        case EXC_MOD_SENDFIN: {
            prv_FreeUnconsumed(w);
            EXC_NetworkPacketStorage* pnps = nullptr;
            const int rc = EXC_iPktModCbr(ex.pe, &pnps, ps);
            if (rc == 0) w = {pnps, prv_Kind::Owned};
            return rc;
        }
        case EXC_MOD_SENDDATA:
            prv_FreeUnconsumed(w);
            w = prv_SlotFor(ex, ps->pnpsBufData, true);
            return EXC_PHSendBufferedData(w.pnps, ps);
        default:
            return -1;
    }
}

void prv_Colocate(prv_Exec& ex, prv_Work& w) {
    if (w.eKind == prv_Kind::None) return;
    if (ex.eRoad == prv_Road::LocalOut) {
        // The hook lets only the kernel's own buffer go on.
        if (w.eKind == prv_Kind::Orig)
            ex.bLetThrough = true;
        else
            prv_FreeUnconsumed(w);
        w = {nullptr, prv_Kind::None};
        return;
    }
    // An inner packet of a wide-area tunnel reaches the local stack only
    // for a collocated server.
    if (ex.bGre != 0 && ex.pserver == nullptr) {
        prv_FreeSlot(ex, w);
        return;
    }
    // A request chain arrives whole and in order, each buffer on its own.
    EXC_NetworkPacketStorage* pnps = prv_TakeFromSlot(ex, w);
    while (pnps != nullptr) {
        EXC_NetworkPacketStorage* pnpsNext = pnps->next;
        pnps->next = nullptr;
        const int rc = prv_DeliverLocally(ex, pnps);
        if (!ex.bDelivered) {
            ex.bDelivered = true;
            ex.iDelivery = rc;
        }
        pnps = pnpsNext;
    }
}

// Sends every buffer of the slot's chain; the last send's status.
int prv_ForwardLan(prv_Exec& ex, const SPRC* ps, prv_Work& w) {
    if (w.eKind == prv_Kind::None) return 0;
    EXC_NetworkPacketStorage* pnps = prv_TakeFromSlot(ex, w);
    int iStatus = 0;
    while (pnps != nullptr) {
        EXC_NetworkPacketStorage* pnpsNext = pnps->next;
        pnps->next = nullptr;
        u32 ulTarget = ps->ulNextHopAddr;
        if (ex.eRoad == prv_Road::Receive) {
            if (ex.pe->iDebugLevel >= 5) EXC_vPHSniff(pnps, 0, 5);
            if (prv_ReRead(ex, pnps).ulDst == ex.pe->ulNFA) ulTarget = ex.pe->ulNFA;
        }
        iStatus = prv_Send(pnps, ulTarget);
        if (iStatus != 0) {
            ++ex.pe->ullSendFailed;
            prv_Free(pnps);
        }
        pnps = pnpsNext;
    }
    return iStatus;
}

// The operation's buffer to free; the received one only while held and not
// kept for the end.
void prv_Discard(prv_Exec& ex, EXC_NetworkPacketStorage* pnps) {
    if (pnps == nullptr) return;
    if (pnps == ex.pnpsOrig) {
        if (!ex.bFreeOrig) prv_FreeOrigIfHeld(ex);
        return;
    }
    prv_Free(pnps);
}

// 0, or the status that ends the execution.
int prv_Destination(prv_Exec& ex, const SPRC* ps, prv_Work& w) {
    switch (ps->iDst) {
        case EXC_DST_NO_ACTION:
            prv_FreeUnconsumed(w);
            return 0;
        case EXC_DST_COLOCATE:
            prv_Colocate(ex, w);
            return 0;
        case EXC_DST_FORWARD_LAN:
            return prv_ForwardLan(ex, ps, w);
        case EXC_DST_DISCARD:
            prv_FreeUnconsumed(w);
            prv_Discard(ex, ps->pnpsBufData);
            return 0;
        default:
            if (ex.eRoad == prv_Road::Receive)
                EXC_LOG(1, EXC_DBG_NONE, "EXC_ip_input: error unknown dst %d.\n", ps->iDst);
            else
                EXC_LOG(1, EXC_DBG_NONE, "nf_hook: error unknown dst %d.\n", ps->iDst);
            prv_FreeUnconsumed(w);
            return -1;
    }
}

prv_Ending prv_RunOperations(prv_Exec& ex) {
    for (int i = 0; i < ex.phprc->iNumOperations; ++i) {
        const SPRC* ps = &ex.phprc->sprc[i];
        if (ex.eRoad == prv_Road::LocalOut) EXC_LOG(9, EXC_DBG_PACKET, "(NF)iMod=%d iDst=%d\n", ps->iMod, ps->iDst);
        prv_Work w =
            ps->bUseBufData != 0 ? prv_SlotFor(ex, ps->pnpsBufData, false) : prv_SlotFor(ex, ex.pnpsOrig, false);
        if (prv_Modify(ex, ps, w) != 0) {
            prv_FreeFailed(ex, ps, w);
            prv_FreeUnrun(ex, i + 1);
            return prv_Ending::ModificationError;
        }
        ex.iStatus = prv_Destination(ex, ps, w);
        if (ex.iStatus != 0) {
            prv_FreeUnrun(ex, i + 1);
            return prv_Ending::DestinationError;
        }
    }
    return prv_Ending::Normal;
}

int prv_ReceiveResult(const prv_Exec& ex) { return ex.bDelivered ? ex.iDelivery : EXC_PACKET_HANDLED; }

// ---------------------------------------------------------------- receive handler

// The remote address of a heartbeat pair of either HA machine. Caller holds
// lockExecutor.
bool prv_IsHaPartner(const EXC_Executor* pe, u32 ulSrc) {
    if (ulSrc == EXC_NULL_ADDRESS) return false;
    for (const HaFsm* pfsm : {&pe->fsmPri, &pe->fsmBkp}) {
        const int n = std::min<int>(pfsm->hbl.count, HA_MAX_LIST);
        for (int i = 0; i < n; ++i)
            if (pfsm->hbl.hb[i].raddr == ulSrc) return true;
    }
    return false;
}

// An HA message on the HA port, from the partner to one of this machine's
// addresses, goes to the HA machines; anything else is dropped before a
// line is logged.
int prv_HandOnHaMessage(EXC_Executor* pe, EXC_NetworkPacketStorage* pnps, u32 ulGreHdr) {
    const u8* ip = pnps->data;
    const u32 ulSrc = prv_Src(ip);
    bool bTaken;
    {
        EXC_LockGuard g(pe->lockExecutor);
        bTaken = EXC_LdBe16(ip, ulGreHdr + 2) == pe->fsmPri.settings.port && prv_IsHaPartner(pe, ulSrc);
    }
    if (!bTaken || !EXC_OSIsOwnAddress(prv_Dst(ip))) {
        kfree_skb(pnps);
        return 0;
    }
    EXC_LOG(9, EXC_DBG_PACKET, "ip_input: received an HA packet\n");
    const u32 ulPayload = ulGreHdr + 8;
    VxrHaRcv(ip + ulPayload, prv_TotalLength(ip) - ulPayload, ulSrc);
    kfree_skb(pnps);
    EXC_LOG(9, EXC_DBG_PACKET, "ip_input: returning TRUE for HA packet\n");
    return EXC_PACKET_HANDLED;
}

// GRE with only the key bit: an HA message, or a wide-area packet whose
// inner packet becomes the packet in hand. A result when the packet's
// handling ends here.
std::optional<int> prv_DemuxGre(EXC_Executor* pe, EXC_NetworkPacketStorage* pnps, net_device* dev, u8* pbGre) {
    const u8* ip = pnps->data;
    const u32 ulGreHdr = static_cast<u32>(EXC_IpHdrLen(ip));
    const u32 ulOuter = ulGreHdr + 8;  // flags, protocol type, key
    if (prv_TotalLength(ip) < ulOuter) return prv_ToKernel(pnps, dev);
    if (EXC_LdBe16(ip, ulGreHdr) != EXC_GRE_FLAGS_KEY) return std::nullopt;  // not ours: an ordinary packet
    EXC_LOG(9, EXC_DBG_PACKET, "ip_input: GRE Flags correct\n");
    const u32 ulKey = EXC_LdBe32(ip, ulGreHdr + 4);
    if (ulKey == EXC_GRE_KEY_HA_V6) return prv_HandOnHaMessage(pe, pnps, ulGreHdr);
    if (ulKey != EXC_GRE_KEY_WAVX_V6) {
        EXC_LOG(9, EXC_DBG_PACKET, "ip_input: received GRE packet, but with unkinown key\n");
        kfree_skb(pnps);
        return 0;
    }
    EXC_LOG(9, EXC_DBG_PACKET, "ip_input: received WAVX packet\n");
    *pbGre = 1;
    (void)skb_pull(pnps, ulOuter);
    pnps->nh.raw = pnps->data;
    // The inner packet is judged like an arrived one, within what is left.
    if (pnps->len < EXC_IP_HDR_MIN || prv_CheckLength(pnps, prv_Road::Receive) != prv_Shape::Sound) {
        prv_Free(pnps);
        return EXC_PACKET_HANDLED;
    }
    return std::nullopt;
}

// To the local stack; an inner packet of the tunnel only ever through a
// collocated server, which the dispatcher names.
int prv_ToLocalStack(EXC_Executor* pe, EXC_NetworkPacketStorage* pnps, net_device* dev, u8 bGre) {
    if (bGre != 0) {
        prv_Free(pnps);
        return EXC_PACKET_HANDLED;
    }
    ++pe->ullLocalDelivered;
    return prv_ToKernel(pnps, dev);
}

// Short packets, the descriptor, the own source and the dispatch of the
// packet in hand (outer, or the tunnel's inner packet).
int prv_DispatchReceived(EXC_Executor* pe, EXC_NetworkPacketStorage* pnps, net_device* dev, u8 bGre) {
    const u8* ip = pnps->data;
    if (prv_IsShort(ip)) {
        if (prv_IsLocalDestination(prv_Dst(ip))) return prv_ToLocalStack(pe, pnps, dev, bGre);
        if (prv_FragOffset(ip) == 0) {
            ++pe->ullShortDropped;
            prv_Free(pnps);
            return EXC_PACKET_HANDLED;
        }
    }
    IPDP ipdp{};
    if (prv_OSSetIpdp(pnps, &ipdp) != EXC_IPDP_FILLED) {
        if (bGre != 0) {
            prv_Free(pnps);
            return EXC_PACKET_HANDLED;
        }
        return prv_ToKernel(pnps, dev);
    }
    const u8 ucProtocol = prv_DispatchProtocol(ip);
    if (pe->iDebugLevel >= 5) EXC_IPDPSniff(&ipdp, 1, 5);
    // What this machine sent to a cluster or return address was dispatched
    // by the local-output hook already.
    if (ipdp.sa == pe->ulNFA && prv_IsClusterOrReturnAddress(ipdp.da)) return prv_ToLocalStack(pe, pnps, dev, bGre);

    EXC_Cluster* pclus = nullptr;
    EXC_Server* pserver = nullptr;
    HPRC hprc;
    const int rc = EXC_EHandlePacket(pe, &ipdp, ucProtocol, bGre, &pclus, &pserver, &hprc);
    if (rc == EXC_PROCESS_PKT) return EXC_OSExecute(&hprc, pnps, dev, pserver, bGre, &ipdp);
    if (rc == EXC_DISCARD_PKT)
        EXC_LOG(5, EXC_DBG_PACKET, ">>> 120 EXC_DISCARD_PKT discarding pkt 0x%X\n", pnps);
    else
        EXC_LOG(5, EXC_DBG_PACKET, ">>> 140 error from eHandlePkt unknown iRC=%d skb=0x%X\n", rc, pnps);
    prv_Free(pnps);
    return EXC_PACKET_HANDLED;
}

}  // namespace

int EXC_OSExecute(const HPRC* phprc, EXC_NetworkPacketStorage* pnpsReceived, net_device* dev, const EXC_Server* pserver,
                  u8 bGre, IPDP* pipdp) {
    prv_Exec ex = prv_StartExecution(phprc, pnpsReceived, dev, pserver, bGre, pipdp, prv_Road::Receive);
    switch (prv_RunOperations(ex)) {
        case prv_Ending::ModificationError:
            EXC_LOG(1, EXC_DBG_PACKET, ">>> 410 iMOD ERROR. Testing pOriginalPnps=0x%X\n", ex.pnpsOrig);
            if (ex.eOrig == prv_Orig::Held) {
                EXC_LOG(5, EXC_DBG_PACKET, ">>> 420 iMOD ERROR. FREEING pOriginalPnps=0x%X\n", ex.pnpsOrig);
                prv_FreeOrigIfHeld(ex);
            }
            EXC_LOG(5, EXC_DBG_PACKET, ">>> 440 iMOD ERROR.  returning EXC_PACKET_HANDLED\n");
            return EXC_PACKET_HANDLED;
        case prv_Ending::DestinationError:
            EXC_LOG(1, EXC_DBG_NONE, "EXC_ip_input: error from pkt mods iRC=%d.\n", ex.iStatus);
            break;
        case prv_Ending::Normal:
            break;
    }
    prv_FreeOrigIfHeld(ex);
    return prv_ReceiveResult(ex);
}

unsigned int EXC_OSExecuteLocalOut(const HPRC* phprc, EXC_NetworkPacketStorage* pnpsSent, IPDP* pipdp) {
    prv_Exec ex = prv_StartExecution(phprc, pnpsSent, nullptr, nullptr, 0, pipdp, prv_Road::LocalOut);
    switch (prv_RunOperations(ex)) {
        case prv_Ending::ModificationError:
            EXC_LOG(1, EXC_DBG_PACKET, "(NF)>>> 410 iMOD ERROR. Testing pOriginalPnps=0x%X\n", ex.pnpsOrig);
            if (ex.eOrig == prv_Orig::Held) {
                EXC_LOG(5, EXC_DBG_PACKET, "(NF)>>> 420 iMOD ERROR. FREEING pOriginalPnps=0x%X\n", ex.pnpsOrig);
                prv_FreeOrigIfHeld(ex);
            }
            EXC_LOG(5, EXC_DBG_PACKET, "(NF)>>> 440 iMOD ERROR.  returning EXC_PACKET_HANDLED\n");
            return NF_STOLEN;
        case prv_Ending::DestinationError:
            EXC_LOG(1, EXC_DBG_NONE, "nf_hook: error from pkt mods iRC=%d.\n", ex.iStatus);
            break;
        case prv_Ending::Normal:
            break;
    }
    if (ex.bLetThrough && ex.eOrig == prv_Orig::Held) return NF_ACCEPT;
    prv_FreeOrigIfHeld(ex);
    return NF_STOLEN;
}

int EXC_ip_input(sk_buff* pnps, net_device* dev, packet_type*) {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return prv_ToKernel(pnps, dev);
    prv_WarnIfListed(pnps, prv_Road::Receive);
    if (pnps->len < EXC_IP_HDR_MIN || !prv_IsTransportWeCarry(pnps->data[EXC_IP_OFF_PROTOCOL])) {
        (void)prv_ToKernel(pnps, dev);
        return 0;
    }
    // Never dispatched, and judged before fragments and tunnels see it.
    if (prv_CheckLength(pnps, prv_Road::Receive) != prv_Shape::Sound) return prv_ToKernel(pnps, dev);

    switch (const int rc = EXC_FTHandleFragmentIngress(&pe->ftFragments, &pnps); rc) {
        case EXC_FT_NOT_FRAGMENT:
        case EXC_FT_REASSEMBLED:  // the slot holds the whole datagram now
            break;
        case EXC_FT_HELD:
            return EXC_PACKET_HANDLED;
        default:
            if (pnps != nullptr) prv_Free(pnps);
            return EXC_PACKET_HANDLED;
    }

    u8 bGre = 0;
    if (pnps->data[EXC_IP_OFF_PROTOCOL] == EXC_IPPROTO_GRE) {
        if (const std::optional<int> done = prv_DemuxGre(pe, pnps, dev, &bGre)) return *done;
    }
    return prv_DispatchReceived(pe, pnps, dev, bGre);
}

unsigned int local_ip_out_hook(unsigned int, sk_buff** ppnps, const net_device*, const net_device*, int (*)(sk_buff*)) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_NetworkPacketStorage* pnps = *ppnps;
    if (pe == nullptr) return NF_ACCEPT;
    prv_WarnIfListed(pnps, prv_Road::LocalOut);
    if (pnps->len < EXC_IP_HDR_MIN || !prv_IsTransportWeCarry(pnps->data[EXC_IP_OFF_PROTOCOL])) return NF_ACCEPT;
    if (prv_CheckLength(pnps, prv_Road::LocalOut) != prv_Shape::Sound) return NF_ACCEPT;
    const u8* ip = pnps->data;
    if (prv_IsShort(ip)) {
        if (prv_IsLocalDestination(prv_Dst(ip))) {
            ++pe->ullLocalDelivered;
            return NF_ACCEPT;
        }
        if (prv_FragOffset(ip) == 0) return NF_ACCEPT;
    }
    IPDP ipdp{};
    if (prv_OSSetIpdp(pnps, &ipdp) != EXC_IPDP_FILLED) return NF_ACCEPT;
    const u8 ucProtocol = prv_DispatchProtocol(ip);
    if (pe->iDebugLevel >= 5) EXC_IPDPSniff(&ipdp, 1, 5);
    if (ipdp.sa != pe->ulNFA) return NF_ACCEPT;
    bool bOurs;
    {
        EXC_LockGuard g(pe->lockExecutor);
        bOurs = prv_IsClusterLocked(ipdp.da);
    }
    if (!bOurs) {
        EXC_LockGuard g(pe->lockExecutor);
        bOurs = prv_IsReturnAddressLocked(ipdp.da);
    }
    if (!bOurs) return NF_ACCEPT;

    EXC_Cluster* pclus = nullptr;
    EXC_Server* pserver = nullptr;
    HPRC hprc;
    const int rc = EXC_EHandlePacket(pe, &ipdp, ucProtocol, 0, &pclus, &pserver, &hprc);
    if (rc == EXC_PROCESS_PKT) return EXC_OSExecuteLocalOut(&hprc, pnps, &ipdp);
    if (rc == EXC_DISCARD_PKT)
        EXC_LOG(5, EXC_DBG_PACKET, "(NF)>>> 120 EXC_DISCARD_PKT discarding pkt 0x%X\n", pnps);
    else
        EXC_LOG(5, EXC_DBG_PACKET, "(NF)>>> 140 error from eHandlePkt unknown iRC=%d skb=0x%X\n", rc, pnps);
    prv_Free(pnps);
    return NF_STOLEN;
}
