#include "EXC_ConnectionStart.h"

#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_HaRecord.h"
#include "../include/EXC_ResultCodes.h"
#include "../model/EXC_AffinityTable.h"
#include "../model/EXC_ModelState.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_PortChoice.h"
#include "../model/EXC_ReturnAddressTable.h"
#include "../model/EXC_RuleEvaluation.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_Time.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EngineState.h"

namespace {

constexpr int kPacketCountRestartFailed = 0;  // SYN on a record of a failed server
constexpr int kPacketCountRestartClosing = 1;
constexpr int kPacketCountFin = 2;
constexpr int kPacketCountAck = 3;
constexpr int kPacketCountRst = 4;
constexpr int kPacketCountIdleOperator = 5;
constexpr int kPacketCountRestartFailedToo = 7;


void prv_countFlags(EXC_Cluster* pclus, const IPDP* pipdp) {
    if ((pipdp->f & EXC_TCP_FIN) != 0) ++pclus->aulPacketCounts[kPacketCountFin];
    if ((pipdp->f & EXC_TCP_ACK) != 0) ++pclus->aulPacketCounts[kPacketCountAck];
    if ((pipdp->f & EXC_TCP_RST) != 0) ++pclus->aulPacketCounts[kPacketCountRst];
}

// A set offers nothing to a new connection.
bool prv_setUnusable(const EXC_ServerSet* pss, u8 bGre) {
    if (pss->ulNumServers == 0 || pss->ulNumServers == pss->ulNumNodesDown || pss->bAllZero != 0) return true;
    if (bGre == 1 && (pss->bAllLocalsZero != 0 || pss->ulNumNodesLocal == 0)) return true;
    return pss->bAllAboveCPSMax == 1;
}

// A connection the server opened: counted at once, half-open while it
// waits for its handshake.
void prv_putInSynSent(EXC_ConnectionRecord* pcr) {
    pcr->ucCurrentTCPState = SNSNT;
    EXC_CRCountConnection(pcr->pserver);
    EXC_Port* pportServer = pcr->pserver->pport;
    if (pportServer != nullptr && pportServer->ulMaxHalfOpen > 0) EXC_CRIncrementHalfOpen(pcr, pportServer);
}

// The client half (and on NAT ports its server half) of a new connection
// to the server; iHTI is the key's bucket. EXC_FORWARD_CONN or
// EXC_INSERT_FAILED; on failure the slot is empty and no record of the
// connection remains.
int prv_makeNewConnection(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort, int iHTI,
                          EXC_ConnectionRecord*& rpcr, EXC_Server* pserver) {
    EXC_Executor* pe = peTheVXExecutor;
    if (rpcr == nullptr) {
        const int iRc = EXC_CTInsertRecordAt(iHTI, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, rpcr);
        EXC_LOG(5, EXC_DBG_PACKET, "EXC_CTINSERTRECORD returned %d\n", iRc);
        if (iRc != 0) {
            EXC_DbgInc(EXC_DBGW_INSERT_FAILED);
            return EXC_INSERT_FAILED;
        }
    }
    EXC_ConnectionRecord* pcr = rpcr;
    pcr->pserver = pserver;
    pcr->ucCurrentTCPState = LISTN;
    EXC_Port* pportServer = pserver->pport;
    if (pportServer->sMethod == EXC_METHOD_NAT && pportServer->usPort != pe->usFtpControlPort) {
        if (EXC_CRMakeNATConnection(pcr) != 0) {
            EXC_LockGuard g(pe->lockConnectionTable);
            EXC_CTDeleteRecord(pctTheVXConnectionTable, rpcr);
            rpcr = nullptr;
            return EXC_INSERT_FAILED;
        }
    }
    return EXC_FORWARD_CONN;
}

// The client's affinity record counted a choice that made no connection.
void prv_giveBackChoice(EXC_Server* pserver, u32 ulClientAddr) {
    EXC_Port* pportServer = pserver->pport;
    if (pportServer == nullptr || pportServer->ulStickyTime == 0) return;
    EXC_ATDisconnectClient(pportServer->pat, ulClientAddr, EXC_SListenerAddr(pserver));
}

// Ends the slot's connection before its ports start a new one: the partner
// first, each half completed and released by the state it is in. The slot
// is cleared.
void prv_endForRestart(EXC_ConnectionRecord*& rpcr) {
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
    EXC_CTDeletePartner(pct, pcr, true);
    if (EXC_CRIsCounted(pcr)) {
        ++pcr->pserver->ulCompleteConnections;
        EXC_CRReleaseByState(pcr->pserver, pcr->ucCurrentTCPState);
    }
    EXC_CTDeleteRecord(pct, rpcr);
    rpcr = nullptr;
}

// Packets that start no connection are counted by their flags. A reset
// answers them only on a content-routing NAT port while the executor's
// option is set, and never a RST.
int prv_noStart(EXC_Cluster* pclus, EXC_Port* pport, const IPDP* pipdp) {
    if (pport == nullptr) return EXC_NO_PORT;
    prv_countFlags(pclus, pipdp);
    if (peTheVXExecutor->ucRstOnNoStart == 1 && EXC_PIsContentRouted(pport) && (pipdp->f & EXC_TCP_RST) == 0)
        return EXC_DISCARD_WITH_RST;
    return EXC_NO_CONNECTION_START;
}

// The FTP rule: data connections (and further control connections) of a
// client go to the server of its control connection. true when the rule
// decided, with the result in riRc; false when the start goes on through
// the port.
bool prv_startByFtpRule(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Cluster* pclus, EXC_Port* pport, u8 bGre,
                        int iHTI, int& riRc) {
    EXC_Executor* pe = peTheVXExecutor;
    const u16 dp = pipdp->dp;
    EXC_Port* pportFTP = pclus->pportFTP;
    if (pportFTP == nullptr || pportFTP->ulNumServers == 0) return false;
    if (dp != pe->usFtpDataPort && dp != pe->usFtpControlPort &&
        !(EXC_ntohs(dp) > 1023 && (pport == nullptr || pport == pclus->pportDefault)))
        return false;
    // The port's first satisfied rule may still refuse the connection.
    if (pport != nullptr) {
        for (EXC_Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
            EXC_ServerSet* pss = nullptr;
            if (EXC_RIsSatisfied(prule, pipdp, &pss, bGre, nullptr) == 0) continue;
            if (pss == nullptr || prv_setUnusable(pss, bGre)) {
                riRc = EXC_NO_SERVER;
                return true;
            }
            break;
        }
    }
    EXC_ConnectionRecord* pcrControl = nullptr;
    {
        EXC_LockGuard g(pe->lockConnectionTable);
        pcrControl = EXC_CTLookup(pctTheVXConnectionTable, pipdp->da, pipdp->sa, pe->usFtpControlPort, 0);
    }
    if (pcrControl == nullptr || pcrControl->pserver == nullptr) return false;
    EXC_Server* pserver = pcrControl->pserver;
    if (dp == pe->usFtpControlPort && (pserver->ulQuiesced == 2 || pserver->sWeight <= 0)) return false;
    riRc = prv_makeNewConnection(pipdp->da, pipdp->sa, dp, pipdp->sp, iHTI, rpcr, pserver);
    if (riRc == EXC_FORWARD_CONN && dp == pe->usFtpDataPort) prv_putInSynSent(rpcr);
    return true;
}

// A content-routing port: the record waits without a server, which is
// chosen from the request.
int prv_startContentRouted(EXC_ConnectionRecord*& rpcr, const IPDP* pipdp, EXC_Port* pport, int iHTI) {
    rpcr = nullptr;
    const int iRc = EXC_CTInsertRecordAt(iHTI, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, rpcr);
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_CTINSERTRECORD 3 returned %d\n", iRc);
    if (iRc != 0) {
        EXC_DbgInc(EXC_DBGW_INSERT_FAILED);
        return EXC_INSERT_FAILED;
    }
    rpcr->ucCurrentTCPState = LISTN;
    if (pport->ulStickyTime != 0) EXC_CRSetAffinity(rpcr);
    return EXC_FORWARD_CONN;
}

// Any other port chooses the server; a start that fails gives the choice
// back.
int prv_startChosen(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Cluster* pclus, EXC_Port* pport, u8 bGre,
                    int iHTI) {
    EXC_Rule* prule = nullptr;
    EXC_Server* pserver = nullptr;
    if (EXC_PChooseRightServer(pport, pipdp, &prule, &pserver, bGre, rpcr) == 0 || pserver == nullptr)
        return EXC_NO_SERVER;
    const int iRc = prv_makeNewConnection(pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, iHTI, rpcr, pserver);
    if (iRc != EXC_FORWARD_CONN) {
        prv_giveBackChoice(pserver, pipdp->sa);
        return iRc;
    }
    // The choice counted the connection in the client's affinity record:
    // the connection that stands owes it the release. A server given
    // without a choice (the FTP rule) owes none.
    if (pserver->pport->ulStickyTime != 0) EXC_CRSetAffinity(rpcr);
    // A connection the server opens toward the default port.
    if (pipdp->tcpe == EXC_TCPE_SYNACK && pport == pclus->pportDefault) prv_putInSynSent(rpcr);
    return iRc;
}

}  // namespace

int EXC_CRMakeNATConnection(EXC_ConnectionRecord* pcr) {
    EXC_Server* pserver = pcr->pserver;
    const u32 ulReturnAddr = pserver->ulReturnAddress;
    const u32 ulServerAddr = EXC_SListenerAddr(pserver);
    const u16 usServerPort = pserver->Listeners[0].usMapPort;
    u16 usPort = 0;
    int iRc = EXC_RATGetPort(pratTheVXReturnAddressTable, ulReturnAddr, &usPort);
    if (iRc != 0) {
        EXC_DbgInc(EXC_DBGW_NAT_NO_PORT);
        return iRc;
    }
    EXC_ConnectionRecord* pcrNew = nullptr;
    iRc = EXC_CTINSERTRECORD(ulReturnAddr, ulServerAddr, usPort, usServerPort, pcrNew);
    EXC_LOG(5, EXC_DBG_PACKET, "EXC_CTINSERTRECORD 2 returned %d\n", iRc);
    if (iRc != 0) {
        EXC_DbgInc(EXC_DBGW_INSERT_FAILED);
        (void)EXC_RATFreePort(pratTheVXReturnAddressTable, ulReturnAddr, usPort);
        return iRc;
    }
    pcr->pcrNAT = pcrNew;
    pcrNew->pcrNAT = pcr;
    pcrNew->tcpflgmsk = EXC_CRF_SERVER_SIDE;
    pcrNew->pserver = pserver;
    return 0;
}

int EXC_CRStartConnection(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, EXC_Cluster* pclus, EXC_Port* pport, u8 bGre,
                          int iHTI) {
    EXC_Executor* pe = peTheVXExecutor;
    // A SYN starts a connection; a SYN-ACK only one a server opens, to the
    // FTP data port or the default port.
    const bool bStart =
        pipdp->tcpe == EXC_TCPE_SYN ||
        (pipdp->tcpe == EXC_TCPE_SYNACK && (pipdp->dp == pe->usFtpDataPort || pport == pclus->pportDefault));
    if (!bStart) return prv_noStart(pclus, pport, pipdp);
    if (iHTI == EXC_CR_NOT_HASHED) iHTI = EXC_CTHashIndex(pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp);
    int iRc = 0;
    if (prv_startByFtpRule(rpcr, pipdp, pclus, pport, bGre, iHTI, iRc)) return iRc;
    if (pport == nullptr) return EXC_NO_PORT;
    if (EXC_PIsProxied(pport)) return prv_startContentRouted(rpcr, pipdp, pport, iHTI);
    return prv_startChosen(rpcr, pipdp, pclus, pport, bGre, iHTI);
}

namespace {

// An idle operator record: a SYN makes it the controller's connection
// again, with a fresh server half on a NAT port; anything else starts
// nothing.
int prv_wakeIdleOperator(EXC_ConnectionRecord* pcr, const IPDP* pipdp) {
    EXC_Port* pportServer = pcr->pserver->pport;
    EXC_Cluster* pclus = pportServer->pclus;
    if (pipdp->tcpe != EXC_TCPE_SYN) {
        ++pclus->aulPacketCounts[kPacketCountIdleOperator];
        prv_countFlags(pclus, pipdp);
        return EXC_NO_CONNECTION_START;
    }
    pcr->tcpflgmsk = EXC_CRF_ADVISOR;
    pcr->ucCurrentTCPState = LISTN;
    // A record refreshed while in use may still name its old half: that
    // half goes first, with its port.
    if (pcr->pcrNAT != nullptr) {
        EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
        EXC_CTDeletePartner(pctTheVXConnectionTable, pcr, false);
    }
    if (pportServer->sMethod == EXC_METHOD_NAT) {
        if (EXC_CRMakeNATConnection(pcr) != 0) {
            pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
            pcr->ucCurrentTCPState = CLOSD;
            return EXC_INSERT_FAILED;
        }
        pcr->pcrNAT->tcpflgmsk = static_cast<u8>(pcr->pcrNAT->tcpflgmsk | EXC_CRF_ADVISOR);
        pcr->pcrNAT->ucCurrentTCPState = CLOSD;
    }
    return EXC_FORWARD_CONN;
}

// The client's SYN ends the slot's connection (reported to the partner as
// ucHaCmd) and starts a new one on the same ports, through the old
// server's port. The dispatcher found the record in the packet's bucket: the
// new record goes there.
int prv_restart(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, u8 bGre, u8 ucHaCmd) {
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_Port* pportServer = pcr->pserver->pport;
    const int iHTI = pcr->iHTI;
    (void)EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), ucHaCmd, pcr);
    prv_endForRestart(rpcr);
    return EXC_CRStartConnection(rpcr, pipdp, pportServer->pclus, pportServer, bGre, iHTI);
}

// The continuation of a SYN, or of any packet to an idle operator record,
// apart from the common packet's path so that path saves no registers.
[[gnu::noinline]] int prv_continueSynOrIdle(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, u8 bGre) {
    EXC_ConnectionRecord* pcr = rpcr;
    EXC_Server* pserver = pcr->pserver;
    EXC_Port* pportServer = pserver->pport;
    EXC_Cluster* pclus = pportServer->pclus;

    if ((pcr->tcpflgmsk & EXC_CRF_IDLE) != 0) return prv_wakeIdleOperator(pcr, pipdp);
    if (pipdp->tcpe != EXC_TCPE_SYN) return EXC_FORWARD_CONN;

    // A server's SYN to a return address and ephemeral port restarts
    // nothing: only a client reuses its ports.
    const bool bServerSide = EXC_CRIsServerSide(pcr);

    // A client reusing the ports of a connection to a failed server.
    if (pserver->sWeight <= 0 && !EXC_CRIsAdvisor(pcr)) {
        if (bServerSide) return EXC_FORWARD_CONN;
        ++pclus->aulPacketCounts[kPacketCountRestartFailed];
        ++pclus->aulPacketCounts[kPacketCountRestartFailedToo];
        return prv_restart(rpcr, pipdp, bGre,
                           EXC_CRIsOpenState(pcr->ucCurrentTCPState) ? HA_REC_DELETE : HA_REC_DELETE_CLOSED);
    }

    // A new connection reusing the ports of one that is closing.
    if (pcr->ucCurrentTCPState >= LSTAK && pcr->ucCurrentTCPState <= CLSNG) {
        if (bServerSide) return EXC_FORWARD_CONN;
        ++pclus->aulPacketCounts[kPacketCountRestartClosing];
        if (!EXC_CRIsAdvisor(pcr)) return prv_restart(rpcr, pipdp, bGre, HA_REC_DELETE_CLOSED);
        // The controller's record starts over in place.
        pcr->tcpflgmsk = EXC_CRF_ADVISOR;
        pcr->ucCurrentTCPState = LISTN;
        if (pportServer->sMethod == EXC_METHOD_NAT && pcr->pcrNAT != nullptr) pcr->pcrNAT->ucCurrentTCPState = CLOSD;
        return EXC_FORWARD_CONN;
    }

    // A SYN on an open record of a usable server goes on as it is.
    return EXC_FORWARD_CONN;
}

}  // namespace

int EXC_CRContinueConnection(EXC_ConnectionRecord*& rpcr, IPDP* pipdp, u8 bGre) {
    EXC_ConnectionRecord* pcr = rpcr;
    pcr->ts = getVxTime();
    if (pcr->pserver == nullptr) return EXC_FORWARD_CONN;
    // Anything but a SYN to a record in use goes on as it is.
    if ((pcr->tcpflgmsk & EXC_CRF_IDLE) == 0 && pipdp->tcpe != EXC_TCPE_SYN) return EXC_FORWARD_CONN;
    return prv_continueSynOrIdle(rpcr, pipdp, bGre);
}
