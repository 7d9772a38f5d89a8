#include "EXC_Proxy.h"

#include <optional>
#include <span>

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_SeqNum.h"
#include "../model/EXC_ClientData.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_PortChoice.h"
#include "../model/EXC_RuleEvaluation.h"
#include "../platform/kernel/skbuff.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionStart.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EngineState.h"
#include "EXC_PacketResult.h"
#include "EXC_ProxyRelay.h"
#include "EXC_TcpStateMachine.h"

namespace {

// One packet through the proxy.
struct prv_Packet {
    EXC_ConnectionRecord*& rpcr;
    IPDP* pipdp;
    EXC_Port* pport;
    HPRC* phprc;
    u8 bGre;
};

// An interim response leaves the turn with the client.
constexpr char kContinue[] = "HTTP/1.1 100 Continue";
constexpr i32 kContinueLength = sizeof kContinue - 1;
// Server data longer than this are looked at for the interim response.
constexpr u32 kLookAtServerData = 20;
// Resends of the saved request, and the count once it is gone.
constexpr u16 kMaxResends = 3;
constexpr u16 kNoSavedRequest = 99;

bool prv_isFirstFin(const EXC_ConnectionRecord* pcr, const IPDP* pipdp) {
    return EXC_CRIsOpenState(pcr->ucPreviousTCPState) && pcr->ucCurrentTCPState > ESTBD &&
           (pipdp->f & EXC_TCP_FIN) != 0;
}

bool prv_moves(const EXC_ConnectionRecord* pcr) { return !EXC_CRIsAdvisor(pcr); }

// {iMod, iDst} and nothing else; a discard carries the received packet.
void prv_appendPair(prv_Packet& p, i32 iMod, i32 iDst) {
    SPRC* ps = EXC_HPRCAppendSlot(p.phprc, iMod, iDst);
    if (ps != nullptr && iDst == EXC_DST_DISCARD) ps->pnpsBufData = p.pipdp->pnps;
}
void prv_nothing(prv_Packet& p) { prv_appendPair(p, EXC_MOD_NONE, EXC_DST_NO_ACTION); }
void prv_discard(prv_Packet& p) { prv_appendPair(p, EXC_MOD_NONE, EXC_DST_DISCARD); }

// A generated segment to the half's peer: the server for a server half,
// the client for a client half.
void prv_answer(prv_Packet& p, EXC_ConnectionRecord* pcr, i32 iMod) {
    if (EXC_CRIsServerSide(pcr)) {
        EXC_CRFillToServerHPRC(p.phprc, pcr, iMod, p.pipdp);
    } else {
        EXC_CRFillToClientHPRC(p.phprc, pcr, iMod, p.pipdp);
    }
}

// An ACK to the client carrying the client half's own counters.
void prv_ackClient(prv_Packet& p, EXC_ConnectionRecord* pcr) {
    EXC_CRFillToClientHPRC(p.phprc, pcr, EXC_MOD_SENDACK, p.pipdp);
}

// Hands a chain to an EXC_MOD_SENDDATA toward the server half, numbered
// as the fill does or from ulSeq in the counters' form. The chain belongs
// to the operation only when it was appended; false leaves it the caller's.
bool prv_appendChain(prv_Packet& p, EXC_ConnectionRecord* pcrServer, EXC_NetworkPacketStorage* pnpsChain,
                     std::optional<u32> ulSeq) {
    const i32 n = p.phprc->iNumOperations;
    if (ulSeq.has_value()) {
        EXC_CRAppendToServer(peTheVXExecutor, p.phprc, pcrServer, EXC_MOD_SENDDATA, *ulSeq, EXC_CRSrvToVx(pcrServer));
    } else {
        EXC_CRFillToServerHPRC(p.phprc, pcrServer, EXC_MOD_SENDDATA, p.pipdp);
    }
    if (p.phprc->iNumOperations == n) return false;
    p.phprc->sprc[n].pnpsBufData = pnpsChain;
    return true;
}

// A copy of every packet of the chain, in chain order; null when one copy
// cannot be had (what was copied goes back).
EXC_NetworkPacketStorage* prv_copyChain(const EXC_NetworkPacketStorage* pnpsChain) {
    EXC_NetworkPacketStorage* pnpsHead = nullptr;
    EXC_NetworkPacketStorage** ppnpsTail = &pnpsHead;
    for (const EXC_NetworkPacketStorage* q = pnpsChain; q != nullptr; q = q->next) {
        EXC_NetworkPacketStorage* pnpsCopy = skb_copy(q, GFP_ATOMIC);
        if (pnpsCopy == nullptr) {
            (void)EXC_PHFreeNetworkPacketStorage(pnpsHead);
            return nullptr;
        }
        pnpsCopy->next = nullptr;
        *ppnpsTail = pnpsCopy;
        ppnpsTail = &pnpsCopy->next;
    }
    return pnpsHead;
}

// Keeps a copy of the request about to be replayed from ulSeq, for its
// resends; without a whole copy there is none.
void prv_saveRequest(EXC_ConnectionRecord* pcrClient, const EXC_NetworkPacketStorage* pnpsChain, u32 ulSeq) {
    (void)EXC_PHFreeNetworkPacketStorage(pcrClient->pnpsSavedRequest);
    pcrClient->pnpsSavedRequest = prv_copyChain(pnpsChain);
    pcrClient->ulSavedRequestSeq = ulSeq;
    pcrClient->usRequestRetries = pcrClient->pnpsSavedRequest != nullptr ? 0 : kNoSavedRequest;
}

void prv_releaseSavedRequest(EXC_ConnectionRecord* pcrClient) {
    if (pcrClient->pnpsSavedRequest == nullptr) return;
    (void)EXC_PHFreeNetworkPacketStorage(pcrClient->pnpsSavedRequest);
    pcrClient->pnpsSavedRequest = nullptr;
    pcrClient->usRequestRetries = kNoSavedRequest;
}

void prv_traceStates(const EXC_ConnectionRecord* pcr) {
    const EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    EXC_LOG(5, EXC_DBG_PACKET, "gpa/pxy:---states of CR: [%s,%s,%s]<->[%s,%s,%s]\n",
            EXC_CRIsServerSide(pcr) ? "S" : "C", EXC_CRStateName(pcr->ucPreviousTCPState),
            EXC_CRStateName(pcr->ucCurrentTCPState), pcrNat == nullptr ? "-" : (EXC_CRIsServerSide(pcrNat) ? "S" : "C"),
            pcrNat == nullptr ? "-----" : EXC_CRStateName(pcrNat->ucPreviousTCPState),
            pcrNat == nullptr ? "-----" : EXC_CRStateName(pcrNat->ucCurrentTCPState));
}

// ---------------------------------------------------------------- Synack

// The engine's own SYN-ACK; a repeated SYN gets the number sent before.
int prv_synack(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    if (EXC_CRIsServerSide(pcr)) return EXC_DISCARD_PKT;
    if (pcr->ucPreviousTCPState == LISTN) {
        pcr->VX_TO_CLI = EXC_ulPHGetNextTcpSeqNum(&peTheVXExecutor->ulNextTcpSeqNum, p.pipdp);
    } else {
        --pcr->VX_TO_CLI;
    }
    pcr->CLI_TO_VX = p.pipdp->seq + 1;
    EXC_CRFillToClientHPRC(p.phprc, pcr, EXC_MOD_SENDSYNACK, p.pipdp);
    ++pcr->VX_TO_CLI;
    return EXC_PROCESS_PKT;
}

// ---------------------------------------------------------------- ends

// The client is reset (and the server half's server too) and the
// connection ends: its request outgrew the cap.
int prv_resetAndEnd(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    EXC_ConnectionRecord* pcrServer = EXC_CRPartner(pcr);
    EXC_LOG(1, EXC_DBG_NONE, "pxy: request of 0x%X over %d bytes, reset\n", pcr->clientAddr, EXC_CR_REQUEST_CAP);
    prv_discard(p);
    EXC_CRFillToClientHPRC(p.phprc, pcr, EXC_MOD_SENDRST, p.pipdp);
    if (pcrServer != nullptr && pcrServer->pserver != nullptr && pcrServer->ucCurrentTCPState >= SNSNT)
        EXC_CRFillToServerHPRC(p.phprc, pcrServer, EXC_MOD_SENDRST, p.pipdp);
    EXC_CRDestroy(p.rpcr, false);
    return EXC_PROCESS_PKT;
}

// ---------------------------------------------------------------- routing

// The whole request is buffered: choose its server and send it there,
// over the server half that stands when it has that server, else over a
// new one (the old one reset). Without a server, or without a new half,
// the request stays buffered, marked whole.
int prv_route(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    pcr->bRequestComplete = 1;
    EXC_Rule* prule = nullptr;
    EXC_Server* pserver = nullptr;
    if (EXC_PChooseRightServer(p.pport, p.pipdp, &prule, &pserver, p.bGre, pcr) == 0 || pserver == nullptr) {
        pcr->pserver = nullptr;
        prv_nothing(p);
        return EXC_PROCESS_PKT;
    }
    pcr->pserver = pserver;
    const u32 ulRequestEnd = EXC_CRChainEnd(pcr->pnpsBufData);
    EXC_ConnectionRecord* pcrServer = EXC_CRPartner(pcr);

    if (pcrServer != nullptr && pcrServer->pserver == pserver) {
        EXC_LOG(3, EXC_DBG_NONE, "pcr->pserver == pcr->pcrNAT->pserver\n");
        EXC_NetworkPacketStorage* pnpsChain = pcr->pnpsBufData;
        const u32 ulLength = EXC_PHGetChainedTcpDataLen(pnpsChain);
        if (!prv_appendChain(p, pcrServer, pnpsChain, std::nullopt)) {
            pcr->pserver = nullptr;
            return EXC_PROCESS_PKT;
        }
        pcr->pnpsBufData = nullptr;
        pcr->bRequestComplete = 0;
        EXC_CRVxToSrv(pcrServer) += ulLength;
        pcr->CLI_TO_VX = ulRequestEnd;
        if (prv_moves(pcr)) EXC_CRCountConnection(pserver);
        pcr->bNewRequest = 0;
        return EXC_PROCESS_PKT;
    }

    EXC_Executor* pe = peTheVXExecutor;
    if (pcrServer != nullptr) {
        // Another server: the old half is reset and goes.
        EXC_CRFillToServerHPRC(p.phprc, pcrServer, EXC_MOD_SENDRST, p.pipdp);
        if (EXC_CRIsCounted(pcrServer)) {
            EXC_Server* pserverOld = pcrServer->pserver;
            pserverOld->ulCompleteConnections += 2;
            EXC_CRReleaseByState(pserverOld, pcrServer->ucCurrentTCPState);
        }
        {
            EXC_LockGuard g(pe->lockConnectionTable);
            EXC_CTDeleteRecord(pctTheVXConnectionTable, pcrServer);
        }
        pcr->tcpflgmsk = static_cast<u8>(pcr->tcpflgmsk | EXC_CRF_ACK_TO_SERVER);
    }

    EXC_LOG(3, EXC_DBG_NONE, "Making NAT connection\n");
    if (EXC_CRMakeNATConnection(pcr) != 0) {
        prv_nothing(p);
        pcr->pserver = nullptr;
        return EXC_PROCESS_PKT;
    }
    pcrServer = pcr->pcrNAT;
    // The SYN is one below the request's last packet.
    EXC_CRVxToSrv(pcrServer) = pcr->CLI_TO_VX - 1;
    EXC_CRSrvToVx(pcrServer) = 0;
    EXC_LOG(3, EXC_DBG_NONE, "Resetting seq\n");
    pcrServer->lSeqDiff = 0;
    pcr->lSeqDiff = 0;
    EXC_CRFillToServerHPRC(p.phprc, pcrServer, EXC_MOD_SENDSYN, p.pipdp);
    ++EXC_CRVxToSrv(pcrServer);
    pcrServer->ucPreviousTCPState = pcrServer->ucCurrentTCPState;
    pcrServer->ucCurrentTCPState = SNSNT;
    pcr->CLI_TO_VX = ulRequestEnd;
    if (prv_moves(pcr)) {
        EXC_CRCountConnection(pcr->pserver);
        EXC_CRCountConnection(pcrServer->pserver);
    }
    return EXC_PROCESS_PKT;
}

// ---------------------------------------------------------------- client data

// A packet of the request (the first, or a new one on a kept-alive
// connection): buffered, then routed once the request is whole. A whole
// request left without a server is routed again on the client's next
// packet that repeats it, which is then dropped unanswered.
int prv_takeRequest(prv_Packet& p, bool bNewRequest) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    IPDP* pipdp = p.pipdp;
    if (pcr->pnpsBufData == nullptr) pcr->ulGetSeq = pipdp->seq;
    switch (EXC_CRBufferNetworkData(pcr, pipdp, p.phprc)) {
        case EXC_CR_BUFFERED:
            break;
        case EXC_CR_REFUSED:
            // The client's next data packet is tested again as a new request.
            pcr->ucDirection = 1;
            return EXC_DISCARD_PKT;
        case EXC_CR_OVER_CAP:
            return prv_resetAndEnd(p);
        default:
            prv_discard(p);
            if (pcr->bRequestComplete != 0 && pcr->pserver == nullptr) return prv_route(p);
            prv_ackClient(p, pcr);
            return EXC_PROCESS_PKT;
    }
    if (bNewRequest) {
        if (pcr->pserver != nullptr && prv_moves(pcr)) EXC_CRReleaseOpen(pcr->pserver);
        pcr->pserver = nullptr;
        pcr->bNewRequest = 1;
        prv_releaseSavedRequest(pcr);
        EXC_LOG(3, EXC_DBG_NONE, "got new request\n");
    }
    // Judged on every packet: an SSL port's choice reads the hello of the
    // newest one.
    const bool bWhole = EXC_PisDataComplete(p.pport, pcr, pcr->pnpsBufData, pipdp->pnps) != 0;
    if (!bWhole && pcr->bRequestComplete == 0) {
        pcr->CLI_TO_VX += pipdp->dlen;
        const i32 n = p.phprc->iNumOperations;
        prv_ackClient(p, pcr);
        if (p.phprc->iNumOperations > n) EXC_CRFillToClientHPRCOld(p.phprc, pcr);
        prv_nothing(p);
        return EXC_PROCESS_PKT;
    }
    return prv_route(p);
}

// Client data while the server half is still being opened join the
// request.
int prv_joinRequest(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    if (pcr->pnpsBufData == nullptr) pcr->ulGetSeq = pcr->CLI_TO_VX;
    switch (EXC_CRBufferNetworkData(pcr, p.pipdp, p.phprc)) {
        case EXC_CR_BUFFERED:
            pcr->CLI_TO_VX += p.pipdp->dlen;
            prv_ackClient(p, pcr);
            return EXC_PROCESS_PKT;
        case EXC_CR_REFUSED:
            return EXC_DISCARD_PKT;
        case EXC_CR_OVER_CAP:
            return prv_resetAndEnd(p);
        default:
            prv_discard(p);
            prv_ackClient(p, pcr);
            return EXC_PROCESS_PKT;
    }
}

// A client packet of a connection with its server: relayed once the
// server half is established. A retransmission before that repeats the
// SYN toward a server that has not answered it.
int prv_relayFromClient(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    IPDP* pipdp = p.pipdp;
    EXC_ConnectionRecord* pcrServer = EXC_CRPartner(pcr);
    if (EXC_SeqBefore(pipdp->ack, pcr->VX_TO_CLI) || EXC_SeqBefore(pipdp->seq, pcr->CLI_TO_VX)) {
        EXC_LOG(5, EXC_DBG_NONE, "gpa() client data retry. ack=%d(0x%X) bytes=%d(0x%X)\n", pipdp->ack, pipdp->ack,
                pcr->VX_TO_CLI, pcr->VX_TO_CLI);
        if (pcrServer != nullptr && pcrServer->ucCurrentTCPState > SNRCV) {
            EXC_CRFillToServerSeqAckHPRC(p.phprc, pcrServer, EXC_MOD_PROXY, pipdp);
            return EXC_PROCESS_PKT;
        }
        prv_nothing(p);
        if (pcrServer != nullptr && pcrServer->ucCurrentTCPState == SNSNT &&
            (pcrServer->ucPreviousTCPState == CLOSD || pcrServer->ucPreviousTCPState == SNSNT)) {
            --EXC_CRVxToSrv(pcrServer);
            EXC_CRFillToServerHPRC(p.phprc, pcrServer, EXC_MOD_SENDSYN, pipdp);
            ++EXC_CRVxToSrv(pcrServer);
        }
        return EXC_PROCESS_PKT;
    }
    if (pcrServer == nullptr) return EXC_PROCESS_PKT;
    EXC_LOG(5, EXC_DBG_NONE, "gpa() not retry rx-from-cli side. ack=%d(0x%X) bytes=%d(0x%X)\n", pipdp->ack, pipdp->ack,
            pcr->VX_TO_CLI, pcr->VX_TO_CLI);
    if (pcrServer->ucCurrentTCPState > SNRCV) {
        EXC_CRFillToServerSeqAckHPRC(p.phprc, pcrServer, EXC_MOD_PROXY, pipdp);
        return EXC_PROCESS_PKT;
    }
    return prv_joinRequest(p);
}

int prv_fromClient(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    const EXC_ConnectionRecord* pcrServer = EXC_CRPartner(pcr);
    bool bNewRequest = false;
    if (p.pipdp->dlen > 0) {
        EXC_LOG(5, EXC_DBG_NONE, "pport not NULL\n");
        EXC_LOG(5, EXC_DBG_NONE, "pport sticky %d\n", p.pport->ulStickyTime);
        // The server spoke last: the client's data begin its next request.
        if (pcr->ucDirection == 1 && pcrServer != nullptr && pcrServer->ucCurrentTCPState <= ESTBD &&
            p.pport->ulStickyTime == 0) {
            bNewRequest = true;
            EXC_LOG(5, EXC_DBG_NONE, "New Request\n");
        }
        pcr->ucDirection = 0;
        EXC_LOG(5, EXC_DBG_NONE, "Setting direction from client\n");
    }
    if (pcr->pserver != nullptr && !bNewRequest) return prv_relayFromClient(p);
    return prv_takeRequest(p, bNewRequest);
}

// ---------------------------------------------------------------- server data

// The saved request goes to the server again from the number it was first
// replayed from; a fresh copy stays for the next resend.
int prv_resendRequest(prv_Packet& p, EXC_ConnectionRecord* pcrServer, EXC_ConnectionRecord* pcrClient) {
    if ((pcrClient->tcpflgmsk & EXC_CRF_ACK_TO_SERVER) != 0) {
        pcrClient->tcpflgmsk = static_cast<u8>(pcrClient->tcpflgmsk & ~EXC_CRF_ACK_TO_SERVER);
        EXC_CRFillToServerHPRC(p.phprc, pcrServer, EXC_MOD_SENDACK, p.pipdp);
    }
    ++pcrClient->usRequestRetries;
    EXC_NetworkPacketStorage* pnpsSend = pcrClient->pnpsSavedRequest;
    pcrClient->pnpsSavedRequest = prv_copyChain(pnpsSend);
    if (pcrClient->pnpsSavedRequest == nullptr) pcrClient->usRequestRetries = kNoSavedRequest;
    if (!prv_appendChain(p, pcrServer, pnpsSend, pcrClient->ulSavedRequestSeq))
        (void)EXC_PHFreeNetworkPacketStorage(pnpsSend);
    return EXC_PROCESS_PKT;
}

bool prv_isInterimResponse(const IPDP* pipdp) {
    if (pipdp->dlen <= kLookAtServerData) return false;
    EXC_LOG(5, EXC_DBG_NONE, "Line 1313 greater than 61 length\n");
    const std::span<const u8> payload = EXC_CDTcpPayload(pipdp->pnps);
    return payload.size() >= static_cast<std::size_t>(kContinueLength) &&
           EXC_strncasecmp(reinterpret_cast<const char*>(payload.data()), kContinue, kContinueLength) == 0;
}

int prv_fromServer(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    IPDP* pipdp = p.pipdp;
    EXC_ConnectionRecord* pcrClient = EXC_CRPartner(pcr);
    if (pipdp->dlen > 0) {
        if (pcrClient == nullptr) return EXC_DISCARD_PKT;
        pcrClient->ucDirection = 1;
        EXC_LOG(5, EXC_DBG_NONE, "Setting direction from server\n");
        if (prv_isInterimResponse(pipdp)) {
            pcrClient->ucDirection = 0;
            EXC_LOG(5, EXC_DBG_NONE, "Setting direction client->Server\n");
        }
    }
    if (pcrClient == nullptr || pcrClient->pserver == nullptr) return EXC_DISCARD_PKT;
    if (peTheVXExecutor->ucResendRequest == 1 && pcrClient->pnpsSavedRequest != nullptr) {
        // The server took less than the whole request.
        if (pcrClient->ucDirection == 1 && pipdp->ack != EXC_CRVxToSrv(pcr) &&
            pcrClient->usRequestRetries < kMaxResends)
            return prv_resendRequest(p, pcr, pcrClient);
        prv_releaseSavedRequest(pcrClient);
    }
    EXC_PhandleServerData(p.pport, pipdp->pnps, pcr);
    EXC_CRFillToClientSeqAckHPRC(p.phprc, pcrClient, EXC_MOD_PROXY, pipdp);
    return EXC_PROCESS_PKT;
}

int prv_rcvData(prv_Packet& p) { return EXC_CRIsServerSide(p.rpcr) ? prv_fromServer(p) : prv_fromClient(p); }

// ---------------------------------------------------------------- BgnPrxy

// The server's SYN-ACK (its ack checked before the table step): the
// request is replayed and the offsets between the halves are set. A
// repeated SYN-ACK on an established half is answered with one ACK and
// changes nothing.
int prv_beginProxy(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    IPDP* pipdp = p.pipdp;
    EXC_ConnectionRecord* pcrClient = EXC_CRPartner(pcr);
    if (!EXC_CRIsServerSide(pcr) || pcr->pserver == nullptr || pcrClient == nullptr) return EXC_DISCARD_PKT;
    if (pcr->ucPreviousTCPState == ESTBD) {
        EXC_CRAppendToServer(peTheVXExecutor, p.phprc, pcr, EXC_MOD_SENDACK, EXC_CRVxToSrv(pcr), EXC_CRSrvToVx(pcr));
        return EXC_PROCESS_PKT;
    }
    EXC_CRSrvToVx(pcr) = pipdp->seq + 1;
    if ((pcrClient->tcpflgmsk & EXC_CRF_ACK_TO_SERVER) != 0) {
        pcrClient->tcpflgmsk = static_cast<u8>(pcrClient->tcpflgmsk & ~EXC_CRF_ACK_TO_SERVER);
        EXC_CRFillToServerHPRC(p.phprc, pcr, EXC_MOD_SENDACK, pipdp);
    }
    EXC_NetworkPacketStorage* pnpsChain = pcrClient->pnpsBufData;
    const u32 ulReplayedFrom = EXC_CRVxToSrv(pcr);
    if (pnpsChain != nullptr && prv_appendChain(p, pcr, pnpsChain, std::nullopt)) {
        EXC_LOG(5, EXC_DBG_PACKET, "gpa()/BgnPrxy: before chain: VX_TO_SERVER_BYTES=%d(0x%X)\n", ulReplayedFrom,
                ulReplayedFrom);
        EXC_CRVxToSrv(pcr) += EXC_PHGetChainedTcpDataLen(pnpsChain);
        EXC_LOG(5, EXC_DBG_PACKET, "gpa()/BgnPrxy: after  chain: VX_TO_SERVER_BYTES=%d(0x%X)\n", EXC_CRVxToSrv(pcr),
                EXC_CRVxToSrv(pcr));
        if (peTheVXExecutor->ucResendRequest == 1) {
            EXC_LOG(1, EXC_DBG_PACKET, "BgnPrxy");
            prv_saveRequest(pcrClient, pnpsChain, ulReplayedFrom);
        }
        pcrClient->pnpsBufData = nullptr;
        pcrClient->bRequestComplete = 0;
    }
    pcrClient->pserver = pcr->pserver;
    EXC_LOG(1, EXC_DBG_NONE, "BGNPROXY\n");
    pcr->lSeqDiff = static_cast<i32>(pipdp->ack - pcrClient->ulGetSeq);
    EXC_LOG(1, EXC_DBG_NONE, "GET Seq : %u\n", pcrClient->ulGetSeq);
    EXC_LOG(1, EXC_DBG_NONE, "SYN-ACK Ack : %u\n", pipdp->ack);
    EXC_LOG(1, EXC_DBG_NONE, "Seq diff : %d\n", pcr->lSeqDiff);
    pcrClient->lSeqDiff = static_cast<i32>(pipdp->seq - pcrClient->ack + 1);
    EXC_LOG(1, EXC_DBG_NONE, "SYN-ACK Seq : %u\n", pipdp->seq);
    EXC_LOG(1, EXC_DBG_NONE, "GET Ack : %u\n", pcrClient->ack + 1);
    EXC_LOG(1, EXC_DBG_NONE, "NAT Seq diff : %d\n", pcrClient->lSeqDiff);
    return EXC_PROCESS_PKT;
}

// ---------------------------------------------------------------- Ack, AckFin

// A FIN: relayed while both halves relay; otherwise the engine answers the
// sender itself (an ACK, and its own FIN for AckFin) and drops the packet.
int prv_ackOrFin(prv_Packet& p, bool bFin) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    IPDP* pipdp = p.pipdp;
    EXC_ConnectionRecord* pcrNat = EXC_CRPartner(pcr);
    const bool bFirstFin = prv_isFirstFin(pcr, pipdp);
    if (bFirstFin && pcr->pserver != nullptr) {
        EXC_CRReleaseAffinity(pcr);
        if (prv_moves(pcr)) EXC_CRMoveToClosing(pcr->pserver);
    }
    if (pcr->pserver != nullptr && pcrNat != nullptr && pcrNat->pserver != nullptr && pcr->ucCurrentTCPState > SNRCV &&
        pcrNat->ucCurrentTCPState > SNRCV) {
        if (EXC_CRIsServerSide(pcr)) {
            EXC_CRFillToClientSeqAckHPRC(p.phprc, pcrNat, EXC_MOD_PROXY, pipdp);
        } else {
            EXC_CRFillToServerSeqAckHPRC(p.phprc, pcrNat, EXC_MOD_PROXY, pipdp);
        }
        // The FIN takes a sequence number on both halves.
        if (bFirstFin) {
            ++EXC_CRFromPeer(pcr);
            ++EXC_CRToPeer(pcrNat);
        }
        return EXC_PROCESS_PKT;
    }
    u32& rFromPeer = EXC_CRFromPeer(pcr);
    u32& rToPeer = EXC_CRToPeer(pcr);
    // The answer acknowledges the peer's FIN.
    if (bFirstFin && pipdp->dlen == 0 && pipdp->seq == rFromPeer) ++rFromPeer;
    prv_answer(p, pcr, EXC_MOD_SENDACK);
    if (bFin) {
        // The engine's FIN takes a number: the first one the next, a
        // repeated one the number it took before.
        if (!bFirstFin) --rToPeer;
        prv_answer(p, pcr, EXC_MOD_SENDFIN);
        ++rToPeer;
    }
    prv_discard(p);
    return EXC_PROCESS_PKT;
}

int prv_ack(prv_Packet& p) { return prv_ackOrFin(p, false); }
int prv_ackFin(prv_Packet& p) { return prv_ackOrFin(p, true); }

// ---------------------------------------------------------------- Destroy

// A RST between relaying halves goes on to the other side; then the
// connection ends as the state machine ends it.
int prv_destroy(prv_Packet& p) {
    EXC_ConnectionRecord* pcr = p.rpcr;
    EXC_ConnectionRecord* pcrNat = EXC_CRPartner(pcr);
    int iRc = EXC_DISCARD_PKT;
    if ((p.pipdp->f & EXC_TCP_RST) != 0 && pcr->pserver != nullptr && pcrNat != nullptr && pcrNat->pserver != nullptr &&
        pcr->ucCurrentTCPState > SNRCV && pcrNat->ucCurrentTCPState > SNRCV) {
        if (EXC_CRIsServerSide(pcr)) {
            EXC_CRFillToClientSeqAckHPRC(p.phprc, pcrNat, EXC_MOD_PROXY, p.pipdp);
        } else {
            EXC_CRFillToServerSeqAckHPRC(p.phprc, pcrNat, EXC_MOD_PROXY, p.pipdp);
        }
        iRc = EXC_PROCESS_PKT;
    }
    EXC_CRDestroy(p.rpcr, false);
    return iRc;
}

int prv_drop(prv_Packet&) { return EXC_DISCARD_PKT; }

using prv_Operation = int (*)(prv_Packet&);

// By the table's operation (Discard, and Proxy and Nothing on a half in
// CLOSD, drop the packet).
constexpr prv_Operation kOperations[EXC_TCP_OPERATION_COUNT] = {
    prv_synack,      // Synack
    prv_rcvData,     // RcvData
    prv_beginProxy,  // BgnPrxy
    prv_drop,        // Proxy
    prv_ack,         // Ack
    prv_ackFin,      // AckFin
    prv_drop,        // Discard
    prv_destroy,     // Destroy
    prv_drop,        // Nothing
};

}  // namespace

int EXC_CRProxyPacketAction(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Port* pport, HPRC* phprc, u8 bGre,
                            u32 ulOperation) {
    if (rpcr == nullptr || ulOperation >= static_cast<u32>(EXC_TCP_OPERATION_COUNT)) return EXC_DISCARD_PKT;
    prv_traceStates(rpcr);
    prv_Packet p{rpcr, pipdp, pport, phprc, bGre};
    return kOperations[ulOperation](p);
}

bool EXC_CRProxyRefusesSegment(const EXC_ConnectionRecord* pcr, const IPDP* pipdp) {
    if (EXC_CRIsServerSide(pcr)) {
        // VX_TO_SRV: one past the engine's SYN.
        return pcr->ucCurrentTCPState == SNSNT && pipdp->tcpe == EXC_TCPE_SYNACK && pipdp->ack != pcr->CLI_TO_VX;
    }
    // VX_TO_CLI: one past the engine's SYN-ACK.
    return pcr->ucCurrentTCPState == SNRCV && pipdp->tcpe == EXC_TCPE_ACK && pipdp->ack != pcr->VX_TO_CLI;
}

void EXC_CRSeedProxySequence(EXC_Executor* pe, u32 ulSeed) { pe->ulNextTcpSeqNum = ulSeed; }
