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
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_ConnectionStart.h"
#include "EXC_ConnectionTable.h"
#include "EXC_EngineState.h"
#include "EXC_PacketResult.h"
#include "EXC_TcpStateMachine.h"

namespace {

constexpr u32 kMaxByteAdvance = 65536;

constexpr u32 kMinBytesCounted = 16;


// The whole record zeroed in 16-byte stores, one per block of the record:
// the compiler makes a block of the record's size a string instruction,
// whose start-up costs about as much as a lookup.
using prv_Block = u8 __attribute__((vector_size(16)));
static_assert(sizeof(HPRC) % sizeof(prv_Block) == 0);

template <std::size_t... I>
inline void prv_zeroBlocks(u8* p, std::index_sequence<I...>) {
    const prv_Block zero{};
    (std::memcpy(p + I * sizeof zero, &zero, sizeof zero), ...);
}

void prv_zeroResult(HPRC* phprc) {
    prv_zeroBlocks(reinterpret_cast<u8*>(phprc), std::make_index_sequence<sizeof(HPRC) / sizeof(prv_Block)>{});
}

void prv_appendSimple(HPRC* phprc, i32 iMod, i32 iDst, EXC_NetworkPacketStorage* pnps) {
    SPRC* ps = EXC_HPRCAppendSlot(phprc, iMod, iDst);
    if (ps != nullptr) ps->pnpsBufData = pnps;
}

// The temporary record of a reset toward a client.
void prv_appendReset(HPRC* phprc, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort, u32 ulSeq,
                     u32 ulAck, IPDP* pipdp) {
    EXC_ConnectionRecord cr{};
    (void)EXC_CRInit(&cr, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort);
    cr.CLI_TO_VX = ulSeq;
    cr.VX_TO_CLI = ulAck;
    EXC_CRFillToClientHPRC(phprc, &cr, EXC_MOD_SENDRST, pipdp);
}

// A datagram goes unchanged, or wrapped toward a server at another site,
// whatever the port's forwarding method.
void prv_appendUdpForward(HPRC* phprc, const EXC_ConnectionRecord* pcr) {
    const i32 iMod = pcr->pserver->ucType == EXC_SERVER_REMOTE ? EXC_MOD_GRE_ENCAP : EXC_MOD_NONE;
    EXC_CRAppendToServer(phprc, pcr, iMod, pcr->CLI_TO_VX, pcr->VX_TO_CLI);
}

u32 prv_advance(u32 ulNow, u32 ulLast) {
    if (ulNow == 0 || ulLast == 0 || ulNow <= ulLast) return 0;
    const u32 ulDelta = ulNow - ulLast;
    return ulDelta > kMaxByteAdvance ? 0 : ulDelta;
}

// Bytes of a client half's packets, from the advance of the client's
// sequence and acknowledgement numbers.
void prv_CalculateBytesTransferred(IPDP* pipdp, EXC_ConnectionRecord* pcr) {
    if ((pipdp->f & EXC_TCP_RST) != 0) {
        EXC_LOG(9, EXC_DBG_NONE, "CBT: exit.  Ignoring RST.\n");
        return;
    }
    if ((pipdp->f & EXC_TCP_SYN) == 0) {
        const u32 ulSum = prv_advance(pipdp->seq, pcr->seq) + prv_advance(pipdp->ack, pcr->ack);
        if (ulSum > kMinBytesCounted) EXC_SIncrementBytesTransferred(pcr->pserver, ulSum);
    }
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

}  // namespace

int EXC_EHandlePacket(EXC_Executor* pe, IPDP* pipdp, u8 ucProtocol, u8 bGre, EXC_Cluster** ppclus,
                      EXC_Server** ppserver, HPRC* phprc) {
    // 1. Counted as the statistics are everywhere: a plain increment,
    // without a locked instruction on the path of every packet.
    EXC_CountStat(pe->ullPackets);
    prv_zeroResult(phprc);
    *ppclus = nullptr;
    *ppserver = nullptr;
    EXC_ResetList& rl = pe->rlResets;

    // 2. Local-address shortcut, without a lock unless resets wait to ride.
    if (pipdp->da == pe->ulNFA || pipdp->da == EXC_LOCAL_HOST) {
        EXC_CountStat(pe->ullLocalDelivered);
        if (rl.ulCount.load() == 0) {
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
            return EXC_PROCESS_PKT;
        }
    }

    // 3.
    EXC_LockGuard gExecutor(pe->lockExecutor);
    (void)EXC_IPDPSetEvent(pipdp);
    // The level of the traces from level 5 on is read once per packet.
    const i32 iLevel = pe->iDebugLevel.load();
    const bool bTcp = ucProtocol == EXC_IPDP_TCP;
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;

    // 4. Lookup: the first record of the bucket that matches; a probe
    // with client port 0 on the FTP control port matches any client port.
    EXC_ConnectionRecord* pcr = nullptr;
    if (bTcp) {
        const u32 da = pipdp->da, sa = pipdp->sa;
        const u16 dp = pipdp->dp, sp = pipdp->sp;
        const bool bAnyClientPort = sp == 0 && dp == pe->usFtpControlPort;
        const int iBucket = EXC_CTHashIndex(da, sa, dp, sp);
        EXC_LockGuard g(pe->lockConnectionTable);
        for (EXC_MemoryPoolElement* pmpe = pct->apmpeBucket[iBucket]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            EXC_ConnectionRecord* p = EXC_MPData<EXC_ConnectionRecord>(pmpe);
            if (p->ulClusterAddr == da && p->clientAddr == sa && p->ulClusterPort == dp &&
                (p->usClientPort == sp || bAnyClientPort)) {
                pcr = p;
                break;
            }
        }
    }

    EXC_ConnectionRecord crUdp;  // filled only for a datagram
    EXC_Cluster* pclus = nullptr;
    EXC_Port* pport = nullptr;
    int iRc = EXC_NO_CLUSTER;
    if (pcr != nullptr) {
        // 5. Record found.
        bool bFound = true;
        if (pcr->pserver != nullptr) {
            pport = pcr->pserver->pport;
            pclus = pport->pclus;
        } else if (pe->pcs == nullptr || EXC_CSSelectCluster(pe->pcs, pipdp->da, &pclus) != 0) {
            iRc = EXC_NO_CLUSTER;
            bFound = false;
        } else if (EXC_CSelectPort(pclus, pipdp->dp, &pport) != 0) {
            iRc = EXC_NO_PORT;
            bFound = false;
        }
        if (bFound) {
            if (EXC_CIsFsmForwardingForCluster(pclus) != 1) {
                iRc = EXC_NOT_FORWARDED;
            } else {
                *ppclus = pclus;
                iRc = EXC_CRContinueConnection(pcr, pipdp, bGre);
            }
        }
    } else if (pe->pcs == nullptr || EXC_CSSelectCluster(pe->pcs, pipdp->da, &pclus) != 0) {
        // 6.1
        iRc = EXC_NO_CLUSTER;
    } else if (EXC_CIsFsmForwardingForCluster(pclus) != 1) {
        iRc = EXC_NOT_FORWARDED;
    } else {
        *ppclus = pclus;
        if (EXC_CSelectPort(pclus, pipdp->dp, &pport) != 0) pport = nullptr;
        if (bTcp) {
            if (pport != nullptr && (pport->ucType & EXC_PORT_TCP) == 0) {
                iRc = EXC_NO_PORT;
            } else {
                iRc = EXC_CRStartConnection(pcr, pipdp, pclus, pport, bGre);
            }
        } else if (pport == nullptr || (pport->ucType & EXC_PORT_UDP) == 0) {
            iRc = EXC_NO_PORT;
        } else {
            EXC_Rule* prule = nullptr;
            EXC_Server* pserver = nullptr;
            if (EXC_PChooseRightServer(pport, pipdp, &prule, &pserver, bGre, nullptr) == 0 || pserver == nullptr) {
                iRc = EXC_NO_SERVER;
            } else {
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
                pcr = &crUdp;
                if (pport->ulStickyTime != 0) {
                    crUdp.tcpflgmsk = static_cast<u8>(crUdp.tcpflgmsk | EXC_CRF_AFFINITY);
                    prv_reportUdpAffinity(pclus, &crUdp);
                    // No connection holds the choice: the record ages from
                    // this datagram on.
                    EXC_Port* pportServer = pserver->pport;
                    EXC_ATDisconnectClient(pportServer->pat, pipdp->sa, EXC_SListenerAddr(pserver));
                }
                iRc = EXC_FORWARD_CONN;
            }
        }
    }

    // 7. Reset decision. A standby never resets the active machine's
    // clients, so a packet it does not forward keeps its answer.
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

    // A reset needs the client router to reach the client.
    if (iRc == EXC_DISCARD_WITH_RST && pe->ulClientRouterAddr == EXC_NULL_ADDRESS) iRc = EXC_NO_CONNECTION_START;

    // 8. The answer.
    int iAnswer = EXC_PROCESS_PKT;
    switch (iRc) {
        case EXC_NO_CLUSTER:
            EXC_CountStat(pe->ullNoCluster);
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
            break;
        case EXC_NO_PORT:
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
            break;
        case EXC_NOT_FORWARDED:
            EXC_CountStat(pe->ullNotForwarded);
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
            break;
        case EXC_NO_SERVER:
            EXC_CountStat(pe->ullNoServer);
            iAnswer = EXC_DISCARD_PKT;
            break;
        case EXC_INSERT_FAILED:
            EXC_CountStat(pe->ullInsertFailed);
            iAnswer = EXC_DISCARD_PKT;
            break;
        case EXC_NO_CONNECTION_START:
            iAnswer = EXC_DISCARD_PKT;
            break;
        case EXC_DISCARD_WITH_RST:
            EXC_DbgInc(EXC_DBGW_DISPATCH_RESETS);
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_DISCARD, pipdp->pnps);
            prv_appendReset(phprc, pipdp->da, pipdp->sa, pipdp->dp, pipdp->sp, pipdp->seq, pipdp->ack, pipdp);
            break;
        case EXC_FORWARD_CONN:
            if (!bTcp) {
                prv_appendUdpForward(phprc, pcr);
                break;
            }
            if (pcr == nullptr) {
                iAnswer = EXC_DISCARD_PKT;
                break;
            }
            if (iLevel >= 5) prv_logStates(true, pcr);
            pport = pcr->pserver != nullptr ? pcr->pserver->pport : pport;
            iAnswer = EXC_CRGetPacketAction(pcr, pipdp, pport, phprc, bGre);
            if (pcr != nullptr) {
                if (iLevel >= 5) {
                    EXC_LOG(9, EXC_DBG_NONE,
                            "Tob:EXC_EHandlePacket(): EXC_FORWARD_CONN called GetPacketAction returning iRC=%d\n",
                            iAnswer);
                    prv_logStates(false, pcr);
                    EXC_CRLogDebug(pcr, 5);
                    if (pcr->pcrNAT != nullptr) EXC_CRLogDebug(pcr->pcrNAT, 5);
                }
                if (iAnswer == EXC_PROCESS_PKT) {
                    for (i32 i = 0; iLevel >= 9 && i < phprc->iNumOperations; ++i) {
                        const SPRC& s = phprc->sprc[i];
                        EXC_LOG(9, EXC_DBG_NONE, "ehp---fwd 0x%X(%d)->0x%X(%d) by way of 0x%X\n", s.srca, s.srcp,
                                s.dsta, s.dstp, s.ulNextHopAddr);
                    }
                    if (pcr->pserver != nullptr && !EXC_CRIsServerSide(pcr)) prv_CalculateBytesTransferred(pipdp, pcr);
                }
            }
            break;
        default:
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_COLOCATE, nullptr);
            break;
    }

    // 9. Resets queued for failed servers ride on this packet.
    if (rl.bEnabled != 0 && rl.ulCount.load() > 0) {
        if (iAnswer == EXC_DISCARD_PKT) {
            prv_appendSimple(phprc, EXC_MOD_NONE, EXC_DST_DISCARD, pipdp->pnps);
        }
        // The count is read without a lock: never index past the list.
        while (phprc->iNumOperations <= 2 && rl.ulNext < rl.ulCount.load() && rl.ulNext < EXC_RESET_LIST_SIZE) {
            const EXC_ResetEntry& e = rl.entries[rl.ulNext];
            prv_appendReset(phprc, e.ulClusterAddr, e.ulClientAddr, e.usClusterPort, e.usClientPort, e.ulSeq, e.ulAck,
                            pipdp);
            EXC_DbgInc(EXC_DBGW_DISPATCH_RESETS);
            EXC_DbgInc(EXC_DBGW_RESETS);
            ++rl.ulNext;
        }
        iAnswer = EXC_PROCESS_PKT;
        if (rl.ulNext >= rl.ulCount.load() || rl.ulNext >= EXC_RESET_LIST_SIZE) {
            rl.ulNext = 0;
            rl.ulCount = 0;
        }
    }

    // 10.
    return iAnswer;
}
