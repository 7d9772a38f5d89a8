/*
 * Does the bookkeeping of connection records: starting values, the counts they add to server, port
 * and executor, the half-open and affinity debts they hold, the HA records queued about them, and
 * a check of their place in the table. The TCP state decides which counters a release tries first,
 * while flags on the record remember a half-open count or an affinity debt so that it is given
 * back once. The two halves of a NAT connection are linked through pcrNAT, which affinity release,
 * HA records and validation follow.
 */
#include "EXC_ConnectionRecord.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_HaFsmLookup.h"
#include "../include/EXC_HaRecord.h"
#include "../model/EXC_AffinityTable.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_Server.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "../runtime/EXC_Time.h"
#include "../runtime/EXC_qm_queue.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_EngineState.h"

namespace {

// Indexed by the numeric TCP state, so the order must follow the state values. An entry left out
// at the end would compile as a null pointer, which EXC_CRStateName would then hand to a %s.
constexpr const char* kStateNames[EXC_TCP_STATE_COUNT] = {"CLOSD", "LISTN", "SNSNT", "SNRCV", "ESTBD", "LSTAK",
                                                          "TIMWT", "CLSWT", "FNWT1", "FNWT2", "CLSNG", "ABORT"};
constexpr const char* kOperationNames[EXC_TCP_OPERATION_COUNT] = {"Synack", "RcvData", "BgnPrxy", "Proxy",  "Ack",
                                                                  "AckFin", "Discard", "Destroy", "Nothing"};


}  // namespace

const char* EXC_CRStateName(u32 ulState) {
    return ulState < static_cast<u32>(EXC_TCP_STATE_COUNT) ? kStateNames[ulState] : "?";
}

const char* EXC_CROperationName(u32 ulOperation) {
    return ulOperation < static_cast<u32>(EXC_TCP_OPERATION_COUNT) ? kOperationNames[ulOperation] : "?";
}

// Does not insert the record or link it to anything, and always returns 0. Both times come from
// one clock reading, so a new record starts with ts equal to tib.
int EXC_CRInit(EXC_ConnectionRecord* pcr, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort,
               u16 usClientPort) {
    const u32 now = getVxTime();
    pcr->ulClusterAddr = ulClusterAddr;
    pcr->clientAddr = ulClientAddr;
    pcr->ulClusterPort = usClusterPort;
    pcr->usClientPort = usClientPort;
    pcr->pmpe = nullptr;
    // -1 stands for "in no bucket"; EXC_CRValidateContents reports a record that still has it.
    pcr->iHTI = -1;
    pcr->ts = now;
    pcr->tib = now;
    pcr->pserver = nullptr;
    pcr->pnpsBufData = nullptr;
    pcr->pcrNAT = nullptr;
    pcr->seq = 0;
    pcr->ack = 0;
    pcr->CLI_TO_VX = 0;
    pcr->VX_TO_CLI = 0;
    pcr->tcpflgmsk = 0;
    pcr->ucPreviousTCPState = CLOSD;
    // A server half stays in CLOSD until it is counted, but for a client half CLOSD would read as
    // counted in EXC_CRIsCounted. Code that starts a client half must therefore set LISTN itself,
    // as EXC_ConnectionStart.cpp does.
    pcr->ucCurrentTCPState = CLOSD;
    pcr->bSendACK = 0;
    pcr->ucDirection = 0;
    pcr->bResetQueued = 0;
    pcr->bNewRequest = 0;
    pcr->bHalfOpenHeld = 0;
    pcr->pportHalfOpen = nullptr;
    pcr->bAffinityOwed = 0;
    pcr->bRequestComplete = 0;
    pcr->pnpsSavedRequest = nullptr;
    pcr->ulSavedRequestSeq = 0;
    return 0;
}

// Each pointer is nulled once its storage is given back, so a second call frees nothing twice.
// bRequestComplete is cleared even when no chain was held.
void EXC_CRFreeBuffers(EXC_ConnectionRecord* pcr) {
    if (pcr->pnpsBufData != nullptr) {
        (void)EXC_PHFreeNetworkPacketStorage(pcr->pnpsBufData);
        pcr->pnpsBufData = nullptr;
    }
    pcr->bRequestComplete = 0;
    if (pcr->pnpsSavedRequest != nullptr) {
        (void)EXC_PHFreeNetworkPacketStorage(pcr->pnpsSavedRequest);
        pcr->pnpsSavedRequest = nullptr;
    }
}

// Counts a connection as open. The port's active count moves along with the server's, and the
// releases below rely on the two being taken together.
void EXC_CRCountConnection(EXC_Server* pserver) {
    if (pserver == nullptr) return;
    ++pserver->ulTotalConnections;
    ++pserver->ulTotalTCPConnections;
    ++pserver->ulActiveConnections;
    if (pserver->pport != nullptr) ++pserver->pport->ulActiveConnections;
}

// Makes two separate choices, one for the server's counters and one for the port or executor, and
// each falls back on its own. With server active 0, server finished 2 and port active 5, the
// result is finished 1 and port active 4, and the executor's count stays as it was.
void EXC_CRReleaseOpen(EXC_Server* pserver) {
    if (pserver == nullptr) return;
    if (pserver->ulActiveConnections > 0) {
        --pserver->ulActiveConnections;
    } else if (pserver->ulFINishedConnections > 0) {
        --pserver->ulFINishedConnections;
    }
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = pserver->pport;
    if (pport != nullptr && pport->ulActiveConnections > 0) {
        --pport->ulActiveConnections;
    } else if (pe->ullFinConnections > 0) {
        --pe->ullFinConnections;
    }
}

// The mirror of EXC_CRReleaseOpen, trying the closing counters first. With server finished 0,
// server active 3 and executor finished 1, the server's active count drops to 2 and the executor's
// count to 0.
void EXC_CRReleaseClosing(EXC_Server* pserver) {
    if (pserver == nullptr) return;
    if (pserver->ulFINishedConnections > 0) {
        --pserver->ulFINishedConnections;
    } else if (pserver->ulActiveConnections > 0) {
        --pserver->ulActiveConnections;
    }
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = pserver->pport;
    if (pe->ullFinConnections > 0) {
        --pe->ullFinConnections;
    } else if (pport != nullptr && pport->ulActiveConnections > 0) {
        --pport->ulActiveConnections;
    }
}

// The release must come before the increments. With active and finished both 0 it finds nothing to
// take, and finished ends at 1; the other way round, its fallback would take back the count just
// added and leave 0. In the usual case, active 3 and finished 1 become 2 and 2.
void EXC_CRMoveToClosing(EXC_Server* pserver) {
    if (pserver == nullptr) return;
    EXC_CRReleaseOpen(pserver);
    ++pserver->ulFINishedConnections;
    ++peTheVXExecutor->ullFinConnections;
}

// Pass the state the connection is in when it ends, before anything overwrites it: the state is
// the sole clue to which counters hold its count.
void EXC_CRReleaseByState(EXC_Server* pserver, u32 ulState) {
    if (EXC_CRIsOpenState(ulState)) {
        EXC_CRReleaseOpen(pserver);
    } else {
        EXC_CRReleaseClosing(pserver);
    }
}

// The same state reads differently for the two halves: CLOSD means not yet counted on a server
// half, but counted on a client half. prv_endForRestart asks this before it completes and
// releases, so that a connection still in LISTN takes nothing from the counters.
bool EXC_CRIsCounted(const EXC_ConnectionRecord* pcr) {
    if (pcr->pserver == nullptr || EXC_CRIsAdvisor(pcr)) return false;
    const u8 s = pcr->ucCurrentTCPState;
    return EXC_CRIsServerSide(pcr) ? s != CLOSD : s != LISTN;
}

// Follows server, port and cluster in turn, and a missing link at any step gives null.
// EXC_CRQueueHaRecord accepts that null and returns -1, so its callers can pass the result
// straight on.
HaFsm* EXC_CRGetFsm(const EXC_ConnectionRecord* pcr) {
    if (pcr == nullptr || pcr->pserver == nullptr) return nullptr;
    const EXC_Port* pport = pcr->pserver->pport;
    if (pport == nullptr || pport->pclus == nullptr) return nullptr;
    return EXC_getOwnerFsm(pport->pclus->ulFsmAddr);
}

HaFsm* EXC_CRGetFsmForPcr(const EXC_ConnectionRecord* pcr) {
    HaFsm* pfsm = EXC_CRGetFsm(pcr);
    return pfsm != nullptr ? pfsm : &peTheVXExecutor->fsmPri;
}

// Copies the record's fields as they are at the call, so it must run before the connection is
// ended or its state changed. prv_restart queues first for that reason, since prv_endForRestart
// then deletes the record.
int EXC_CRQueueHaRecord(HaFsm* pfsm, u8 ucCmd, const EXC_ConnectionRecord* pcr,
                        const EXC_ConnectionRecord* pcrPartner) {
    if (pfsm == nullptr || pcr == nullptr || pcr->pserver == nullptr) return -1;
    if (pfsm->settings.state.load() != VX_ACTIVE || pfsm->settings.substate.load() == VX_NOT_SYNCHRONIZED) return -1;
    const EXC_Server* pserver = pcr->pserver;
    if (pserver->pport != nullptr && EXC_PIsProxied(pserver->pport)) return -1;
    if (EXC_CRIsAdvisor(pcr)) return -1;

    const EXC_ConnectionRecord* pcrNat = nullptr;
    if (ucCmd == HA_REC_ADD_NAT) {
        pcrNat = pcrPartner != nullptr ? pcrPartner : pcr->pcrNAT;
        // Without a NAT half there is nothing to pair: report the record alone.
        if (pcrNat == nullptr) ucCmd = HA_REC_ADD;
    }

    void* pSlot = nullptr;
    {
        EXC_LockGuard g(peTheVXExecutor->lockHaQueue);
        // Given no item, f_putQ returns the slot itself, which is filled in place below; null
        // means there was none and nothing is queued.
        pSlot = f_putQ(pfsm->ha_qh, nullptr);
    }
    if (pSlot == nullptr) return -1;

    // The slot is a reused buffer: no byte of an earlier record may travel.
    u8* p = static_cast<u8*>(pSlot);
    std::memset(p, 0, HA_DB_RECORD_SIZE);
    EXC_St8(p, HA_DBR_OFF_CMD, ucCmd);
    EXC_St8(p, HA_DBR_OFF_TCPFLGMSK, pcr->tcpflgmsk);
    // The L fields take the record's cluster side and the R fields its client side. For a server
    // half, as EXC_CRMakeNATConnection builds it, these are the return address with its port and
    // the server's address with its mapped port.
    EXC_St16(p, HA_DBR_OFF_L_PORT, pcr->ulClusterPort);
    EXC_St16(p, HA_DBR_OFF_R_PORT, pcr->usClientPort);
    EXC_St32(p, HA_DBR_OFF_L_ADDR, pcr->ulClusterAddr);
    EXC_St32(p, HA_DBR_OFF_R_ADDR, pcr->clientAddr);
    EXC_St32(p, HA_DBR_OFF_NODE, EXC_SListenerAddr(pserver));
    EXC_St32(p, HA_DBR_OFF_SERVER_ID_KEY, pserver->ulServerIdKey);
    EXC_St8(p, HA_DBR_OFF_PREV_STATE, pcr->ucPreviousTCPState);
    EXC_St8(p, HA_DBR_OFF_CUR_STATE, pcr->ucCurrentTCPState);
    // ucCmd can still be HA_REC_ADD_NAT here only if pcrNat is set, because the step above turned
    // the command into HA_REC_ADD otherwise. For other commands the NAT bytes stay zero from the
    // memset.
    if (ucCmd == HA_REC_ADD_NAT) {
        EXC_St16(p, HA_DBR_OFF_NAT_L_PORT, pcrNat->ulClusterPort);
        EXC_St16(p, HA_DBR_OFF_NAT_R_PORT, pcrNat->usClientPort);
        EXC_St32(p, HA_DBR_OFF_NAT_L_ADDR, pcrNat->ulClusterAddr);
        EXC_St32(p, HA_DBR_OFF_NAT_R_ADDR, pcrNat->clientAddr);
        EXC_St8(p, HA_DBR_OFF_NAT_TCPF, pcrNat->tcpflgmsk);
        EXC_St8(p, HA_DBR_OFF_NAT_PREV_STATE, pcrNat->ucPreviousTCPState);
        EXC_St8(p, HA_DBR_OFF_NAT_CUR_STATE, pcrNat->ucCurrentTCPState);
    }
    return 0;
}

void EXC_CRIncrementHalfOpen(EXC_ConnectionRecord* pcr, EXC_Port* pport) {
    // One count per record: a second take could never be given back.
    if (pcr == nullptr || pcr->bHalfOpenHeld != 0) return;
    if (pcr->pserver != nullptr) {
        EXC_LOG(3, EXC_DBG_NONE, "EXC_CRIncrementHalfOpen calling EXC_SIncrementHalfOpen\n");
        EXC_SIncrementHalfOpen(pcr->pserver);
        // The held flag with a null pportHalfOpen means that the count was taken through the
        // server; EXC_CRClearHalfOpen tells the two ways apart by this.
        pcr->pportHalfOpen = nullptr;
        pcr->bHalfOpenHeld = 1;
    } else {
        EXC_LOG(3, EXC_DBG_NONE, "EXC_CRIncrementHalfOpen calling EXC_PIncrementHalfOpen\n");
        EXC_PIncrementHalfOpen(pport);
        // Without a port the record is not marked as holding a count, so a later clear gives
        // nothing back and a later call may still take one.
        if (pport != nullptr) {
            pcr->pportHalfOpen = pport;
            pcr->bHalfOpenHeld = 1;
        }
    }
}

void EXC_CRClearHalfOpen(EXC_ConnectionRecord* pcr) {
    // A content-routing record may have got its server since the count.
    if (pcr == nullptr || pcr->bHalfOpenHeld == 0) return;
    // Decided by the remembered port and not by pserver: a record counted on its port and given a
    // server afterwards must still clear the port alone.
    if (pcr->pportHalfOpen != nullptr) {
        EXC_LOG(3, EXC_DBG_NONE, "EXC_CRClearHalfOpen calling EXC_PClearHalfOpen\n");
        EXC_PClearHalfOpen(pcr->pportHalfOpen);
    } else {
        EXC_LOG(3, EXC_DBG_NONE, "EXC_CRClearHalfOpen calling EXC_SClearHalfOpen\n");
        // The server is read from the record now, so pserver must still name the server that took
        // the count. Clear before changing or dropping it.
        EXC_SClearHalfOpen(pcr->pserver);
    }
    pcr->bHalfOpenHeld = 0;
    pcr->pportHalfOpen = nullptr;
}

// The debt is a flag and not a counter, so setting it twice still owes one release. On a server
// half only the mask bit is set.
void EXC_CRSetAffinity(EXC_ConnectionRecord* pcr) {
    if (pcr == nullptr) return;
    pcr->tcpflgmsk = static_cast<u8>(pcr->tcpflgmsk | EXC_CRF_AFFINITY);
    // Only a client half knows the client the affinity record counts.
    if (!EXC_CRIsServerSide(pcr)) pcr->bAffinityOwed = 1;
}

void EXC_CRReleaseAffinity(EXC_ConnectionRecord* pcr) {
    if (pcr == nullptr) return;
    EXC_ConnectionRecord* pcrClient = EXC_CRIsServerSide(pcr) ? pcr->pcrNAT : pcr;
    if (pcrClient == nullptr || pcrClient->bAffinityOwed == 0) return;
    // Cleared before the affinity table is called, so a second release, through this half or its
    // partner, finds nothing owed and the client is disconnected once.
    pcrClient->bAffinityOwed = 0;
    EXC_Server* pserver = pcrClient->pserver;
    if (pserver == nullptr || pserver->pport == nullptr) return;
    EXC_ATDisconnectClient(pserver->pport->pat, pcrClient->clientAddr, EXC_SListenerAddr(pserver));
}

// Gives one entry per client address, summing its half-open records: three records of one client,
// two of them half-open, yield a single entry with count 2. A client with none half-open is still
// listed, with count 0. The caller must pass the returned count into the next call, as the search
// covers only that many entries.
u32 EXC_CRinsertInAAR(const EXC_ConnectionRecord* pcr, u8* pucReport, u32 ulEntries, u32 ulEntriesEnd) {
    const u32 ulHalfOpen = EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState) ? 1u : 0u;
    for (u32 i = 0; i < ulEntries; ++i) {
        const std::size_t off = EXC_AAR_OFF_ENTRIES + std::size_t{i} * EXC_AAR_ENTRY_SIZE;
        if (EXC_Ld32(pucReport, off + EXC_AAR_ENTRY_OFF_CLIENT) != pcr->clientAddr) continue;
        const std::size_t offCount = off + EXC_AAR_ENTRY_OFF_COUNT;
        EXC_St32(pucReport, offCount, EXC_Ld32(pucReport, offCount) + ulHalfOpen);
        return ulEntries;
    }
    // No entry matched, so the next one is appended. The offset counts from the start of
    // pucReport, and so must ulEntriesEnd. When there is no room the count comes back unchanged
    // and this client is left out, though clients already listed go on being summed.
    const std::size_t off = EXC_AAR_OFF_ENTRIES + std::size_t{ulEntries} * EXC_AAR_ENTRY_SIZE;
    // The entry must lie wholly before the end.
    if (off + EXC_AAR_ENTRY_SIZE > ulEntriesEnd) return ulEntries;
    EXC_St32(pucReport, off + EXC_AAR_ENTRY_OFF_CLIENT, pcr->clientAddr);
    EXC_St32(pucReport, off + EXC_AAR_ENTRY_OFF_COUNT, ulHalfOpen);
    return ulEntries + 1;
}

void EXC_CRStateStats(const EXC_ConnectionRecord* pcr, const IPDP* pipdp) {
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    CTStateStats& ss = EXC_CRIsServerSide(pcr) ? pct->ssServerCRs : pct->ssClientCRs;
    // States up to TIMWT have a row of their own; later ones, such as CLSWT or CLSNG, go to the
    // last row. Events outside the known range likewise go to the last column, so the indexes stay
    // inside the table.
    const u32 row = pcr->ucCurrentTCPState <= TIMWT ? pcr->ucCurrentTCPState : EXC_CT_STATS_ROWS - 1;
    const u32 col = pipdp->tcpe < static_cast<u32>(EXC_TCPE_COUNT) ? pipdp->tcpe : EXC_CT_STATS_COLUMNS - 1;
    ++ss.aulCount[row][col];
}

void EXC_CRLogDebug(const EXC_ConnectionRecord* pcr, int iLevel) {
    // The value printed as state is the flag mask tcpflgmsk; the TCP states follow as prev and
    // cur.
    EXC_LOG(iLevel, EXC_DBG_NONE, "CR 0x%X-> cli=0x%X 0x%X clus=0x%X 0x%X state=0x%X \n", pcr, pcr->clientAddr,
            pcr->usClientPort, pcr->ulClusterAddr, pcr->ulClusterPort, pcr->tcpflgmsk);
    EXC_LOG(iLevel, EXC_DBG_NONE, "  psrv=0x%X pcrNAT=0x%X ts=%d tib=%d seq=0x%X ack=0x%X\n", pcr->pserver,
            pcr->pcrNAT, pcr->ts, pcr->tib, pcr->seq, pcr->ack);
    EXC_LOG(iLevel, EXC_DBG_NONE, "  pmpe=0x%X CTix=%d pnpsBufData=0x%X\n", pcr->pmpe, pcr->iHTI, pcr->pnpsBufData);
    // Both halves keep their values in the same two fields. On a server half the far end is the
    // server, so CLI_TO_VX is printed as VX_TO_SRV and VX_TO_CLI as SRV_TO_VX.
    if (EXC_CRIsServerSide(pcr)) {
        EXC_LOG(iLevel, EXC_DBG_NONE, "  VX_TO_SRV=0x%X SRV_TO_VX=0x%X\n", pcr->CLI_TO_VX, pcr->VX_TO_CLI);
    } else {
        EXC_LOG(iLevel, EXC_DBG_NONE, "  CLI_TO_VX=0x%X VX_TO_CLI=0x%X\n", pcr->CLI_TO_VX, pcr->VX_TO_CLI);
    }
    EXC_LOG(iLevel, EXC_DBG_NONE, "  prev=%s cur=%s bSendACK=%d\n", EXC_CRStateName(pcr->ucPreviousTCPState),
            EXC_CRStateName(pcr->ucCurrentTCPState), pcr->bSendACK);
    if (pcr->pserver != nullptr) {
        EXC_LOG(iLevel, EXC_DBG_NONE, "  psrv->addr=0x%X\n", EXC_SListenerAddr(pcr->pserver));
    }
}

namespace {

// The four values must be passed in the order used when the record was inserted: cluster address,
// client address, cluster port, client port. Changing one of them while the record is in the table
// makes this differ from iHTI.
int prv_hashOf(const EXC_ConnectionRecord* pcr) {
    return EXC_CTHashIndex(pcr->ulClusterAddr, pcr->clientAddr, pcr->ulClusterPort, pcr->usClientPort);
}

}  // namespace

// Goes on after a finding, so one call logs everything wrong with the pair. The record must not be
// null; a missing partner is no finding and ends the check early.
int EXC_CRValidateContents(const char* pszText, const EXC_ConnectionRecord* pcr) {
    int rc = 0;
    if (pcr->iHTI == -1) {
        EXC_LOG(1, EXC_DBG_NONE, "%s: CR 0x%X is in no bucket\n", pszText, pcr);
        EXC_CRLogDebug(pcr, 1);
        rc = -1;
    } else if (pcr->iHTI != prv_hashOf(pcr)) {
        EXC_LOG(1, EXC_DBG_NONE, "%s: CR 0x%X in bucket %d, hashes to %d\n", pszText, pcr, pcr->iHTI,
                prv_hashOf(pcr));
        EXC_CRLogDebug(pcr, 1);
        rc = -1;
    }
    const EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (pcrNat == nullptr) return rc;
    if (pcrNat->iHTI == -1) {
        EXC_LOG(1, EXC_DBG_NONE, "%s: partner 0x%X of CR 0x%X is in no bucket\n", pszText, pcrNat, pcr);
        EXC_CRLogDebug(pcrNat, 1);
        rc = -1;
    } else if (pcrNat->iHTI != prv_hashOf(pcrNat)) {
        EXC_LOG(1, EXC_DBG_NONE, "%s: partner 0x%X of CR 0x%X in bucket %d, hashes to %d\n", pszText, pcrNat, pcr,
                pcrNat->iHTI, prv_hashOf(pcrNat));
        EXC_CRLogDebug(pcrNat, 1);
        rc = -1;
    }
    // Compares the bare indexes, so two halves that are both in no bucket match here as well, at
    // -1, and give three findings in all.
    if (pcr->iHTI == pcrNat->iHTI) {
        EXC_LOG(1, EXC_DBG_NONE, "%s: CR 0x%X and partner 0x%X share bucket %d\n", pszText, pcr, pcrNat,
                pcr->iHTI);
        EXC_CRLogDebug(pcr, 1);
        EXC_CRLogDebug(pcrNat, 1);
        rc = -1;
    }
    return rc;
}
