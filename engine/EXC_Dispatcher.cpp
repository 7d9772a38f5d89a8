#include "EXC_Dispatcher.h"

#include <cstring>
#include <utility>

#include "../include/EXC_HaFsmLookup.h"
#include "../include/EXC_HaRecord.h"
#include "../model/EXC_AffinityTable.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ClusterSet.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_PortChoice.h"
#include "../model/EXC_Server.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_ConnectionLookup.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionStart.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EngineState.h"
#include "EXC_PacketResult.h"
#include "EXC_TcpStateMachine.h"

namespace {

// A larger step counts as 0 and is not cut down to this limit; a step of exactly 65536 still
// counts.
constexpr u32 kMaxByteAdvance = 65536;

// The sum must exceed this: 16 is not counted, 17 is.
constexpr u32 kMinBytesCounted = 16;


// The whole record zeroed in 16-byte stores, one per block of the record:
// the compiler makes a block of the record's size a string instruction,
// whose start-up costs about as much as a lookup.
using prv_Block = u8 __attribute__((vector_size(16)));
// prv_zeroResult divides the size by the block size, so a remainder would leave the tail of the
// record unzeroed.
static_assert(sizeof(HPRC) % sizeof(prv_Block) == 0);

// The fold expands to one fixed-size store per index, with no loop left to run; memcpy asks no
// alignment of p.
template <std::size_t... I>
inline void prv_zeroBlocks(u8* p, std::index_sequence<I...>) {
    const prv_Block zero{};
    (std::memcpy(p + I * sizeof zero, &zero, sizeof zero), ...);
}

void prv_zeroResult(HPRC* phprc) {
    prv_zeroBlocks(reinterpret_cast<u8*>(phprc), std::make_index_sequence<sizeof(HPRC) / sizeof(prv_Block)>{});
}

// Without a free slot the operation is dropped silently and the caller is not told.
void prv_appendSimple(HPRC* phprc, i32 iMod, i32 iDst, EXC_NetworkPacketStorage* pnps) {
    SPRC* ps = EXC_HPRCAppendSlot(phprc, iMod, iDst);
    if (ps != nullptr) ps->pnpsBufData = pnps;
}

// The temporary record of a reset toward a client.
void prv_appendReset(HPRC* phprc, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort, u32 ulSeq,
                     u32 ulAck, IPDP* pipdp) {
    EXC_ConnectionRecord cr{};
    (void)EXC_CRInit(&cr, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort);
    // The client's own sequence number goes in as CLI_TO_VX and its acknowledgement as VX_TO_CLI:
    // a packet with seq 5000 and ack 9000 gives 5000 and 9000.
    cr.CLI_TO_VX = ulSeq;
    cr.VX_TO_CLI = ulAck;
    EXC_CRFillToClientHPRC(phprc, &cr, EXC_MOD_SENDRST, pipdp);
}

// A datagram goes unchanged, or wrapped toward a server at another site,
// whatever the port's forwarding method.
void prv_appendUdpForward(EXC_Executor* pe, HPRC* phprc, const EXC_ConnectionRecord* pcr) {
    const i32 iMod = pcr->pserver->ucType == EXC_SERVER_REMOTE ? EXC_MOD_GRE_ENCAP : EXC_MOD_NONE;
    EXC_CRAppendToServer(pe, phprc, pcr, iMod, pcr->CLI_TO_VX, pcr->VX_TO_CLI);
}

// Zero on either side means there is no base to measure from, and a number that stands still or
// goes back adds nothing. From 1000 to 2460 the result is 1460; from 1000 to 70000 the step of
// 69000 is over the limit and gives 0.
u32 prv_advance(u32 ulNow, u32 ulLast) {
    if (ulNow == 0 || ulLast == 0 || ulNow <= ulLast) return 0;
    const u32 ulDelta = ulNow - ulLast;
    return ulDelta > kMaxByteAdvance ? 0 : ulDelta;
}

// Bytes of a client half's packets, from the advance of the client's
// sequence and acknowledgement numbers.
void prv_CalculateBytesTransferred(IPDP* pipdp, EXC_ConnectionRecord* pcr) {
    // Returning before the numbers are stored keeps a reset's seq and ack from becoming the base
    // of the next advance.
    if ((pipdp->f & EXC_TCP_RST) != 0) {
        EXC_LOG(9, EXC_DBG_NONE, "CBT: exit.  Ignoring RST.\n");
        return;
    }
    if ((pipdp->f & EXC_TCP_SYN) == 0) {
        // The sequence advance stands for what the client sent, the acknowledgement advance for
        // what it received. With seq going from 1000 to 1500 and ack from 5000 to 6460, the server
        // is credited with 500 + 1460 = 1960 bytes.
        const u32 ulSum = prv_advance(pipdp->seq, pcr->seq) + prv_advance(pipdp->ack, pcr->ack);
        if (ulSum > kMinBytesCounted) EXC_SIncrementBytesTransferred(pcr->pserver, ulSum);
    }
    // Stored even when nothing was counted, so the next packet is measured from this one; a SYN
    // only sets this base.
    pcr->seq = pipdp->seq;
    pcr->ack = pipdp->ack;
}

void prv_logStates(bool bBefore, const EXC_ConnectionRecord* pcr) {
    const EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    const char* pszSide = EXC_CRIsServerSide(pcr) ? "S" : "C";
    const char* pszNatSide = pcrNat == nullptr ? "-" : (EXC_CRIsServerSide(pcrNat) ? "S" : "C");
    const char* pszNatPrev = pcrNat == nullptr ? "-----" : EXC_CRStateName(pcrNat->ucPreviousTCPState);
    const char* pszNatCur = pcrNat == nullptr ? "-----" : EXC_CRStateName(pcrNat->ucCurrentTCPState);
    EXC_LOG(5, EXC_DBG_NONE, "ehp---%s action state of CR: [%s,%s,%s]<->[%s,%s,%s]\n", bBefore ? "before" : "after",
            pszSide, EXC_CRStateName(pcr->ucPreviousTCPState), EXC_CRStateName(pcr->ucCurrentTCPState), pszNatSide,
            pszNatPrev, pszNatCur);
}

// A sticky datagram: the partner learns the client's affinity.
void prv_reportUdpAffinity(EXC_Cluster* pclus, const EXC_ConnectionRecord* pcr) {
    HaFsm* pfsm = EXC_getOwnerFsm(pclus->ulFsmAddr);
    (void)EXC_CRQueueHaRecord(pfsm, HA_REC_ADD, pcr);
}

bool prv_isLocal(const EXC_Executor* pe, u32 ulAddr) { return ulAddr == pe->ulNFA || ulAddr == EXC_LOCAL_HOST; }

// The packet's cluster: false when no cluster (nor the default one) takes
// the address.
bool prv_selectCluster(EXC_Executor* pe, u32 ulAddr, EXC_Cluster** ppclus) {
    return pe->pcs != nullptr && EXC_CSSelectCluster(pe->pcs, ulAddr, ppclus) == 0;
}

// The record of the packet's bucket; a probe with client port 0 on the FTP
// control port finds any control record of the client.
EXC_ConnectionRecord* prv_lookup(EXC_Executor* pe, const IPDP* pipdp, int iBucket) {
    EXC_LockGuard g(pe->lockConnectionTable);
    return EXC_CTLookupAt(pctTheVXConnectionTable, iBucket, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp,
                          pe->usFtpControlPort);
}

// A record was found: its server's port and cluster, or for a record still
// without a server the packet's own; then the continuation, which may
// replace or delete the record.
int prv_continueFound(EXC_Executor* pe, EXC_ConnectionRecord*& rpcr, IPDP* pipdp, u8 bGre, EXC_Cluster** ppclus,
                      EXC_Port*& rpport) {
    EXC_Cluster* pclus = nullptr;
    if (rpcr->pserver != nullptr) {
        rpport = rpcr->pserver->pport;
        pclus = rpport->pclus;
    } else {
        if (!prv_selectCluster(pe, pipdp->da, &pclus)) return EXC_NO_CLUSTER;
        if (EXC_CSelectPort(pclus, pipdp->dp, &rpport) != 0) return EXC_NO_PORT;
    }
    if (EXC_CIsFsmForwardingForClusterOf(pe, pclus) != 1) return EXC_NOT_FORWARDED;
    *ppclus = pclus;
    return EXC_CRContinueConnection(rpcr, pipdp, bGre);
}

// A datagram: the chosen server on a temporary record, which never enters
// the table.
int prv_startDatagram(IPDP* pipdp, EXC_Cluster* pclus, EXC_Port* pport, u8 bGre, EXC_ConnectionRecord& crUdp,
                      EXC_ConnectionRecord*& rpcr) {
    if (pport == nullptr || (pport->ucType & EXC_PORT_UDP) == 0) return EXC_NO_PORT;
    EXC_Rule* prule = nullptr;
    EXC_Server* pserver = nullptr;
    if (EXC_PChooseRightServer(pport, pipdp, &prule, &pserver, bGre, nullptr) == 0 || pserver == nullptr)
        return EXC_NO_SERVER;
    ++pserver->ulTotalConnections;
    ++pserver->ulTotalUDPConnections;
    crUdp = EXC_ConnectionRecord{};
    (void)EXC_CRInit(&crUdp, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp);
    EXC_LOG(9, EXC_DBG_NONE,
            "Tob:EXC_EHandlePacket():Chosen Server and CR setup for UDP Cluster=%x Cport=%x Client=%x "
            "port=%x",
            crUdp.ulClusterAddr, crUdp.ulClusterPort, crUdp.clientAddr, crUdp.usClientPort);
    crUdp.tcpflgmsk = EXC_CRF_UDP;
    crUdp.pserver = pserver;
    rpcr = &crUdp;
    if (pport->ulStickyTime != 0) {
        crUdp.tcpflgmsk = static_cast<u8>(crUdp.tcpflgmsk | EXC_CRF_AFFINITY);
        prv_reportUdpAffinity(pclus, &crUdp);
        // No connection holds the choice: the record ages from this
        // datagram on.
        EXC_Port* pportServer = pserver->pport;
        EXC_ATDisconnectClient(pportServer->pat, pipdp->sa, EXC_SListenerAddr(pserver));
    }
    return EXC_FORWARD_CONN;
}

// No record (every datagram): the cluster, its HA owner and the port, then
// a connection start, into the bucket the lookup walked, or a datagram's
// choice.
int prv_startNew(EXC_Executor* pe, EXC_ConnectionRecord*& rpcr, IPDP* pipdp, bool bTcp, u8 bGre, int iBucket,
                 EXC_ConnectionRecord& crUdp, EXC_Cluster** ppclus, EXC_Port*& rpport) {
    EXC_Cluster* pclus = nullptr;
    if (!prv_selectCluster(pe, pipdp->da, &pclus)) return EXC_NO_CLUSTER;
    if (EXC_CIsFsmForwardingForClusterOf(pe, pclus) != 1) return EXC_NOT_FORWARDED;
    *ppclus = pclus;
    if (EXC_CSelectPort(pclus, pipdp->dp, &rpport) != 0) rpport = nullptr;
    if (!bTcp) return prv_startDatagram(pipdp, pclus, rpport, bGre, crUdp, rpcr);
    if (rpport != nullptr && (rpport->ucType & EXC_PORT_TCP) == 0) return EXC_NO_PORT;
    return EXC_CRStartConnection(rpcr, pipdp, pclus, rpport, bGre, iBucket);
}

// The reset decision: a client of a failed server on a port that resets
// is answered with a RST, whatever the result was. A standby never resets
// the active machine's clients, so a packet it does not forward keeps its
// answer; and a reset needs the client router to reach the client.
int prv_decideReset(EXC_Executor* pe, const IPDP* pipdp, EXC_ConnectionRecord* pcr, bool bTcp, i32 iLevel,
                    int iRc, EXC_Server** ppserver) {
    if (pcr != nullptr) {
        EXC_Server* pserver = pcr->pserver;
        *ppserver = pserver;
        if (pserver != nullptr) {
            if (iLevel >= 5) EXC_LOG(5, EXC_DBG_NONE, "HS RST DEBUG testing for reset\n");
            EXC_Port* pportServer = pserver->pport;
            if (iRc != EXC_NOT_FORWARDED && pportServer->bResetOnServerDown == 1 && pserver->sWeight <= 0 && bTcp &&
                !EXC_CRIsAdvisor(pcr) && pserver->ulQuiesced == 0 && (pipdp->f & EXC_TCP_RST) == 0 &&
                pe->ulClientRouterAddr != EXC_NULL_ADDRESS) {
                iRc = EXC_DISCARD_WITH_RST;
                ++pportServer->ulResetsSent;
                pcr->bResetQueued = 1;
                EXC_LOG(5, EXC_DBG_PACKET, "HS RST DEBUG setting EXC_DISCARD_WITH_RST\n");
            }
        }
    }
    if (iRc == EXC_DISCARD_WITH_RST && pe->ulClientRouterAddr == EXC_NULL_ADDRESS) iRc = EXC_NO_CONNECTION_START;
    return iRc;
}

// A TCP segment with a record: the state machine (and behind it the
// proxy) steps the record and appends the operations; then the traces and
// the byte accounting of a client half.
int prv_forwardSegment(EXC_ConnectionRecord* pcr, EXC_Port* pport, IPDP* pipdp, HPRC* phprc, u8 bGre,
                       i32 iLevel) {
    if (pcr == nullptr) return EXC_DISCARD_PKT;
    if (iLevel >= 5) prv_logStates(true, pcr);
    if (pcr->pserver != nullptr) pport = pcr->pserver->pport;
    const int iAnswer = EXC_CRGetPacketAction(pcr, pipdp, pport, phprc, bGre);
    // The state machine clears the pointer whenever the record went.
    if (pcr == nullptr) return iAnswer;
    if (iLevel >= 5) {
        EXC_LOG(9, EXC_DBG_NONE, "Tob:EXC_EHandlePacket(): EXC_FORWARD_CONN called GetPacketAction returning iRC=%d\n",
                iAnswer);
        prv_logStates(false, pcr);
        EXC_CRLogDebug(pcr, 5);
        if (pcr->pcrNAT != nullptr) EXC_CRLogDebug(pcr->pcrNAT, 5);
    }
    if (iAnswer == EXC_PROCESS_PKT) {
        for (i32 i = 0; iLevel >= 9 && i < phprc->iNumOperations; ++i) {
            const SPRC& s = phprc->sprc[i];
            EXC_LOG(9, EXC_DBG_NONE, "ehp---fwd 0x%X(%d)->0x%X(%d) by way of 0x%X\n", s.srca, s.srcp, s.dsta, s.dstp,
                    s.ulNextHopAddr);
        }
        if (pcr->pserver != nullptr && !EXC_CRIsServerSide(pcr)) prv_CalculateBytesTransferred(pipdp, pcr);
    }
    return iAnswer;
}

// Any other result turned into the answer: its counter, its operations.
int prv_answer(EXC_Executor* pe, int iRc, const EXC_ConnectionRecord* pcr, IPDP* pipdp, HPRC* phprc) {
    switch (iRc) {
        case EXC_FORWARD_CONN:  // a datagram
            prv_appendUdpForward(pe, phprc, pcr);
            return EXC_PROCESS_PKT;
        case EXC_NO_CLUSTER:
            EXC_CountStat(pe->ullNoCluster);
            break;
        case EXC_NO_PORT:
            break;
        case EXC_NOT_FORWARDED:
            EXC_CountStat(pe->ullNotForwarded);
            break;
        case EXC_NO_SERVER:
            EXC_CountStat(pe->ullNoServer);
            return EXC_DISCARD_PKT;
        case EXC_INSERT_FAILED:
            EXC_CountStat(pe->ullInsertFailed);
            return EXC_DISCARD_PKT;
        case EXC_NO_CONNECTION_START:
            return EXC_DISCARD_PKT;
        case EXC_DISCARD_WITH_RST:
            EXC_DbgInc(EXC_DBGW_DISPATCH_RESETS);
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_DISCARD, pipdp->pnps);
            prv_appendReset(phprc, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, pipdp->seq, pipdp->ack, pipdp);
            return EXC_PROCESS_PKT;
        default:
            break;
    }
    // Whatever is not forwarded, discarded or reset goes to the local stack.
    prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
    return EXC_PROCESS_PKT;
}

// Resets queued for failed servers ride on this packet, as many as the
// result record has room for; a discarded packet becomes a discard
// operation so that it can carry them.
[[gnu::noinline]] int prv_rideResets(EXC_ResetList& rl, IPDP* pipdp, HPRC* phprc, int iAnswer) {
    if (iAnswer == EXC_DISCARD_PKT) prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_DISCARD, pipdp->pnps);
    // The count is read without a lock: never index past the list.
    while (phprc->iNumOperations <= 2 && rl.ulNext < rl.ulCount.load() && rl.ulNext < EXC_RESET_LIST_SIZE) {
        const EXC_ResetEntry& e = rl.entries[rl.ulNext];
        prv_appendReset(phprc, e.ulClusterAddr, e.ulClientAddr, e.usClusterPort, e.usClientPort, e.ulSeq, e.ulAck,
                        pipdp);
        EXC_DbgInc(EXC_DBGW_DISPATCH_RESETS);
        EXC_DbgInc(EXC_DBGW_RESETS);
        ++rl.ulNext;
    }
    // All ridden: the list is empty again and the next scan may refill it.
    if (rl.ulNext >= rl.ulCount.load() || rl.ulNext >= EXC_RESET_LIST_SIZE) {
        rl.ulNext = 0;
        rl.ulCount = 0;
    }
    return EXC_PROCESS_PKT;
}

}  // namespace

int EXC_EHandlePacket(EXC_Executor* pe, IPDP* pipdp, u8 ucProtocol, u8 bGre, EXC_Cluster** ppclus,
                      EXC_Server** ppserver, HPRC* phprc) {
    // Counted as the statistics are everywhere: a plain increment, without
    // a locked instruction on the path of every packet.
    EXC_CountStat(pe->ullPackets);
    prv_zeroResult(phprc);
    *ppclus = nullptr;
    *ppserver = nullptr;
    EXC_ResetList& rl = pe->rlResets;

    // The machine's own addresses go to the stack without a lock, unless
    // resets wait to ride on the packet.
    if (prv_isLocal(pe, pipdp->da)) {
        EXC_CountStat(pe->ullLocalDelivered);
        if (rl.ulCount.load() == 0) {
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
            return EXC_PROCESS_PKT;
        }
    }

    EXC_LockGuard gExecutor(pe->lockExecutor);
    (void)EXC_IPDPSetEvent(pipdp);
    // The level of the traces from level 5 on is read once per packet.
    const i32 iLevel = pe->iDebugLevel.load();
    const bool bTcp = ucProtocol == EXC_IPDP_TCP;

    // A datagram is never looked up. A segment's key is hashed once, for
    // its lookup and for the insert of a connection it starts.
    EXC_ConnectionRecord* pcr = nullptr;
    int iBucket = EXC_CR_NOT_HASHED;
    if (bTcp) {
        iBucket = EXC_CTHashIndexFtp(pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, pe->usFtpControlPort);
        pcr = prv_lookup(pe, pipdp, iBucket);
    }
    EXC_ConnectionRecord crUdp;  // filled only for a datagram
    EXC_Port* pport = nullptr;
    int iRc = pcr != nullptr ? prv_continueFound(pe, pcr, pipdp, bGre, ppclus, pport)
                             : prv_startNew(pe, pcr, pipdp, bTcp, bGre, iBucket, crUdp, ppclus, pport);
    iRc = prv_decideReset(pe, pipdp, pcr, bTcp, iLevel, iRc, ppserver);
    // The answer: a forwarded segment's comes from the state machine.
    int iAnswer = iRc == EXC_FORWARD_CONN && bTcp ? prv_forwardSegment(pcr, pport, pipdp, phprc, bGre, iLevel)
                                                  : prv_answer(pe, iRc, pcr, pipdp, phprc);
    if (rl.bEnabled != 0 && rl.ulCount.load() > 0) iAnswer = prv_rideResets(rl, pipdp, phprc, iAnswer);
    return iAnswer;
}
