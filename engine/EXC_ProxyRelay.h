// The proxy's two services: relaying a packet from one half of a proxied
// connection to the other with its numbers translated, and buffering the
// client's request, in sequence order, on the client half.
#pragma once

#include "../include/EXC_CDHTTP.h"
#include "../include/EXC_ConnectionRecordTypes.h"
#include "../include/EXC_HPRC.h"
#include "../include/EXC_ResultCodes.h"
#include "../include/EXC_Types.h"

struct IPDP;

// The two sequence counters of a half. Each lies in one field that has a
// name for either side:
//
//   half     field CLI_TO_VX                  field VX_TO_CLI
//   client   CLI_TO_VX: next from the client  VX_TO_CLI: next to the client
//   server   VX_TO_SRV: next to the server    SRV_TO_VX: next from the server
//
// The proxy reaches them by what they count, whichever half it holds.
inline u32& EXC_CRFromPeer(EXC_ConnectionRecord* pcr) {
    return EXC_CRIsServerSide(pcr) ? EXC_CRSrvToVx(pcr) : pcr->CLI_TO_VX;
}
inline u32& EXC_CRToPeer(EXC_ConnectionRecord* pcr) {
    return EXC_CRIsServerSide(pcr) ? EXC_CRVxToSrv(pcr) : pcr->VX_TO_CLI;
}

// The other half, when its link names this one back; null otherwise.
inline EXC_ConnectionRecord* EXC_CRPartner(const EXC_ConnectionRecord* pcr) {
    EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    return pcrNat != nullptr && pcrNat->pcrNAT == pcr ? pcrNat : nullptr;
}

// Relays a client packet toward the server half (pcrServer), or a server
// packet toward the client half (pcrClient), appending one operation. The
// packet's seq is compared with what the sender's half expects and its ack
// with what that half has sent; a retransmission, a gap or an ack off the
// mark moves the other half's counters for the fill alone (restored after
// it) or for good (a gap). Nothing is appended without a partner. Caller
// holds lockExecutor.
void EXC_CRFillToServerSeqAckHPRC(HPRC* phprc, EXC_ConnectionRecord* pcrServer, i32 iMod, IPDP* pipdp);
void EXC_CRFillToClientSeqAckHPRC(HPRC* phprc, EXC_ConnectionRecord* pcrClient, i32 iMod, IPDP* pipdp);

// The last appended operation carries the record's own counters: seq
// VX_TO_CLI, ack CLI_TO_VX ("Old CRFillToClient" at level 5).
void EXC_CRFillToClientHPRCOld(HPRC* phprc, const EXC_ConnectionRecord* pcr);

// Results of EXC_CRBufferNetworkData. The first three share their values
// with the packet result codes; callers use these names.
enum EXC_CRBufferResult : int {
    EXC_CR_BUFFERED = EXC_PROCESS_PKT,         // in the chain; the result record's bBuffered is set
    EXC_CR_NOT_BUFFERED = EXC_DISCARD_PKT,     // old data, a duplicate, or a gap or overlap behind the chain
    EXC_CR_REFUSED = EXC_NO_CONNECTION_START,  // a bad checksum, or a first packet after a gap
    EXC_CR_OVER_CAP = -35,                     // the request would outgrow the cap
};

// A client half holds at most this many bytes of request packets, headers
// counted: the room of the request buffer a parse copies into.
constexpr u32 EXC_CR_REQUEST_CAP = static_cast<u32>(EXC_CD_BIG_BUFFER_SIZE);

// Checks the client packet's TCP checksum (over a copy of its headers and
// its payload in place, never past the buffer) and inserts it into the
// client half's chain in sequence order, without duplicates or gaps. The
// packet must be linked to nothing. With an empty chain the packet starts
// one when it carries CLI_TO_VX (or CLI_TO_VX is still 0). Caller holds
// lockExecutor.
[[nodiscard]] int EXC_CRBufferNetworkData(EXC_ConnectionRecord* pcr, IPDP* pipdp, HPRC* phprc);

// Sequence number and end (seq + payload) of a packet the dispatcher
// described; 0 for a buffer whose headers it could not hold.
u32 EXC_CRSegmentSeq(const EXC_NetworkPacketStorage* pnps);
u32 EXC_CRChainEnd(const EXC_NetworkPacketStorage* pnpsChain);
