#include "EXC_ProxyRelay.h"

#include <cassert>
#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_SeqNum.h"
#include "../model/EXC_ClientData.h"
#include "../platform/kernel/skbuff.h"
#include "../runtime/EXC_Checksum.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "EXC_TcpStateMachine.h"

namespace {

// Moves a counter for one fill and puts it back, on every path.
class prv_Shift {
public:
    prv_Shift(u32& r, u32 ulBy) : r_(r), ulBy_(ulBy) { r_ += ulBy_; }
    ~prv_Shift() { r_ -= ulBy_; }
    prv_Shift(const prv_Shift&) = delete;
    prv_Shift& operator=(const prv_Shift&) = delete;

private:
    u32& r_;
    u32 ulBy_;
};

using prv_Fill = void (*)(HPRC*, EXC_ConnectionRecord*, i32, IPDP*);

// The traces of one direction; the texts are the log's own.
struct prv_Direction {
    prv_Fill fill;
    EXC_Fmt seqExpected, seqBelow, seqAbove;
    EXC_Fmt ackExpected, ackBelow, ackAbove;
};

constexpr prv_Direction kToServer{EXC_CRFillToServerHPRC,
                                  "ftssah() seq num expected.\n",
                                  "ftssah() seq num less than expected.\n",
                                  "ftssah() seq num greater than expected.\n",
                                  "ftsah() ack num expected.\n",
                                  "ftsah() ack num less than expected.\n",
                                  "ftsah() ack num greater than expected.\n"};
constexpr prv_Direction kToClient{EXC_CRFillToClientHPRC,
                                  "ftcsah() seq num expected.\n",
                                  "ftcsah() seq num less than expected.\n",
                                  "ftcsah() seq num greater than expected.\n",
                                  "ftcah() ack num expected.\n",
                                  "ftcah() ack num less than expected.\n",
                                  "ftcah() ack num greater than expected.\n"};

// The packet's ack against what the sender's half has sent; an ack off the
// mark moves what the other half expects, for the fill only.
void prv_fillAck(const prv_Direction& d, HPRC* phprc, EXC_ConnectionRecord* pcrFrom, EXC_ConnectionRecord* pcrTo,
                 i32 iMod, IPDP* pipdp) {
    const u32 ulSent = EXC_CRToPeer(pcrFrom);
    if (pipdp->ack == ulSent) {
        EXC_LOG(5, EXC_DBG_NONE, d.ackExpected);
        d.fill(phprc, pcrTo, iMod, pipdp);
        return;
    }
    if (EXC_SeqBefore(pipdp->ack, ulSent)) {
        EXC_LOG(5, EXC_DBG_NONE, d.ackBelow);
    } else {
        EXC_LOG(5, EXC_DBG_NONE, d.ackAbove);
    }
    prv_Shift s(EXC_CRFromPeer(pcrTo), pipdp->ack - ulSent);
    d.fill(phprc, pcrTo, iMod, pipdp);
}

// The packet's seq against what the sender's half expects: the expected
// packet advances both halves; a retransmission goes out at its own place
// and advances nothing; data after a gap move both halves past the gap.
void prv_relay(const prv_Direction& d, HPRC* phprc, EXC_ConnectionRecord* pcrTo, i32 iMod, IPDP* pipdp) {
    EXC_ConnectionRecord* pcrFrom = EXC_CRPartner(pcrTo);
    if (pcrFrom == nullptr) return;
    u32& rExpected = EXC_CRFromPeer(pcrFrom);
    u32& rToSend = EXC_CRToPeer(pcrTo);
    if (pipdp->seq == rExpected) {
        EXC_LOG(5, EXC_DBG_NONE, d.seqExpected);
        prv_fillAck(d, phprc, pcrFrom, pcrTo, iMod, pipdp);
    } else if (EXC_SeqBefore(pipdp->seq, rExpected)) {
        EXC_LOG(5, EXC_DBG_NONE, d.seqBelow);
        prv_Shift s(rToSend, pipdp->seq - rExpected);
        prv_fillAck(d, phprc, pcrFrom, pcrTo, iMod, pipdp);
        return;
    } else {
        EXC_LOG(5, EXC_DBG_NONE, d.seqAbove);
        rToSend += pipdp->seq - rExpected;
        rExpected = pipdp->seq;
        prv_fillAck(d, phprc, pcrFrom, pcrTo, iMod, pipdp);
    }
    rExpected += pipdp->dlen;
    rToSend += pipdp->dlen;
}

// Over a copy of the IP and TCP headers (the sum lays its pseudo-header
// over the header it is given) and the payload where it lies, bounded by
// the buffer: nothing is read past what the buffer holds.
bool prv_checksumIsOk(const EXC_NetworkPacketStorage* pnps) {
    constexpr std::size_t kHeadersMax = EXC_IP_HDR_MAX + EXC_TCP_HDR_MAX;
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return false;
    const std::size_t ulIpHdr = EXC_IpHdrLen(pnps->data);
    if (ulIpHdr < EXC_IP_HDR_MIN || ulIpHdr + EXC_TCP_HDR_MIN > pnps->len) return false;
    const std::size_t ulHdrs = ulIpHdr + EXC_TcpHdrLen(pnps->data + ulIpHdr);
    if (ulHdrs > pnps->len || ulHdrs > kHeadersMax) return false;
    u8 aucHeaders[kHeadersMax];
    std::memcpy(aucHeaders, pnps->data, ulHdrs);
    const std::span<u8> payload = EXC_CDTcpPayload(pnps);
    const u8* pData = payload.empty() ? nullptr : payload.data();
    return EXC_tcpcksum_is_ok(aucHeaders, pData, static_cast<u32>(payload.size())) == 1;
}

// Each buffered packet is charged its whole length, headers included, so
// a client sending tiny segments cannot pin a buffer per byte of the cap.
bool prv_overCap(const EXC_NetworkPacketStorage* pnpsChain, const EXC_NetworkPacketStorage* pnpsMore) {
    u64 ullHeld = pnpsMore->len;
    for (const EXC_NetworkPacketStorage* p = pnpsChain; p != nullptr; p = p->next) ullHeld += p->len;
    return ullHeld > EXC_CR_REQUEST_CAP;
}

// The packet goes behind the buffered packet that ends where it starts.
// Anything below the chain's head was acknowledged already: old data.
int prv_bufferInOrder(EXC_ConnectionRecord* pcr, IPDP* pipdp) {
    EXC_NetworkPacketStorage* pnps = pipdp->pnps;
    const u32 ulSeq = pipdp->seq;
    EXC_NetworkPacketStorage* pnpsBefore = nullptr;
    for (EXC_NetworkPacketStorage* p = pcr->pnpsBufData; p != nullptr; p = p->next) {
        const u32 ulAt = EXC_CRSegmentSeq(p);
        if (ulAt == ulSeq && EXC_PHGetTcpDataLen(p) == pipdp->dlen) return EXC_CR_NOT_BUFFERED;
        if (EXC_SeqBefore(ulSeq, ulAt)) break;
        pnpsBefore = p;
    }
    if (pnpsBefore == nullptr) return EXC_CR_NOT_BUFFERED;
    if (EXC_CRSegmentSeq(pnpsBefore) + EXC_PHGetTcpDataLen(pnpsBefore) != ulSeq) return EXC_CR_NOT_BUFFERED;
    if (prv_overCap(pcr->pnpsBufData, pnps)) return EXC_CR_OVER_CAP;
    pnps->next = pnpsBefore->next;
    pnpsBefore->next = pnps;
    EXC_DbgInc(EXC_DBGW_BUFFERED_TRACE);
    EXC_LOG(1, EXC_DBG_NONE, "pnpsCurrent  %d: %X \n", EXC_DbgGet(EXC_DBGW_BUFFERED_TRACE), pnpsBefore);
    EXC_DbgInc(EXC_DBGW_BUFFERED_TRACE);
    EXC_LOG(1, EXC_DBG_NONE, "pnpsLessThan %d: %X \n", EXC_DbgGet(EXC_DBGW_BUFFERED_TRACE), pnps->next);
    return EXC_CR_BUFFERED;
}

// The first packet of a chain must carry the number the half expects.
int prv_startChain(EXC_ConnectionRecord* pcr, IPDP* pipdp) {
    const u32 ulSeq = pipdp->seq;
    if (pcr->CLI_TO_VX == 0 || pcr->CLI_TO_VX == ulSeq) {
        if (prv_overCap(nullptr, pipdp->pnps)) return EXC_CR_OVER_CAP;
        pcr->pnpsBufData = pipdp->pnps;
        return EXC_CR_BUFFERED;
    }
    return EXC_SeqBefore(ulSeq, pcr->CLI_TO_VX) ? EXC_CR_NOT_BUFFERED : EXC_CR_REFUSED;
}

}  // namespace

void EXC_CRFillToServerSeqAckHPRC(HPRC* phprc, EXC_ConnectionRecord* pcrServer, i32 iMod, IPDP* pipdp) {
    prv_relay(kToServer, phprc, pcrServer, iMod, pipdp);
}

void EXC_CRFillToClientSeqAckHPRC(HPRC* phprc, EXC_ConnectionRecord* pcrClient, i32 iMod, IPDP* pipdp) {
    prv_relay(kToClient, phprc, pcrClient, iMod, pipdp);
}

void EXC_CRFillToClientHPRCOld(HPRC* phprc, const EXC_ConnectionRecord* pcr) {
    EXC_LOG(5, EXC_DBG_NONE, "Old CRFillToClient\n");
    const i32 n = phprc->iNumOperations;
    if (n < 1 || n > EXC_HPRC_MAX_OPERATIONS) return;
    phprc->sprc[n - 1].seq = pcr->VX_TO_CLI;
    phprc->sprc[n - 1].ack = pcr->CLI_TO_VX;
}

u32 EXC_CRSegmentSeq(const EXC_NetworkPacketStorage* pnps) {
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return 0;
    const std::size_t ulIpHdr = EXC_IpHdrLen(pnps->data);
    if (ulIpHdr + EXC_TCP_HDR_MIN > pnps->len) return 0;
    return EXC_LdBe32(pnps->data + ulIpHdr, EXC_TCP_OFF_SEQ);
}

u32 EXC_CRChainEnd(const EXC_NetworkPacketStorage* pnpsChain) {
    const EXC_NetworkPacketStorage* pLast = pnpsChain;
    if (pLast == nullptr) return 0;
    while (pLast->next != nullptr) pLast = pLast->next;
    return EXC_CRSegmentSeq(pLast) + EXC_PHGetTcpDataLen(pLast);
}

int EXC_CRBufferNetworkData(EXC_ConnectionRecord* pcr, IPDP* pipdp, HPRC* phprc) {
    EXC_NetworkPacketStorage* pnps = pipdp->pnps;
    // A received packet stands alone: the checksum reads this one only.
    assert(pnps == nullptr || pnps->next == nullptr);
    if (!prv_checksumIsOk(pnps)) return EXC_CR_REFUSED;
    const int iRc = pcr->pnpsBufData != nullptr ? prv_bufferInOrder(pcr, pipdp) : prv_startChain(pcr, pipdp);
    if (iRc == EXC_CR_BUFFERED) phprc->bBuffered = 1;
    return iRc;
}
