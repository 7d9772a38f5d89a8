// The choice of a server for a new connection or a datagram on a port:
// the content of a buffered request, client-address affinity, the rule walk
// and the port's weighted round robin.
#include "EXC_PortChoice.h"

#include <cassert>

#include "../include/EXC_ConnectionRecordTypes.h"
#include "../include/EXC_ExecutorState.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_Time.h"
#include "EXC_AffinityTable.h"
#include "EXC_ClientData.h"
#include "EXC_Port.h"
#include "EXC_RuleEvaluation.h"
#include "EXC_SSLAffinity.h"

namespace {

// The round robin ends only while the port's figures are current; a debug
// build checks that it does within a bound derived from them.
inline u64 prv_ullStepBound(const EXC_Port* pport) {
    i64 lCycle = pport->lMaxWeight > pport->lLoopCount ? pport->lMaxWeight : pport->lLoopCount;
    if (lCycle < 1) lCycle = 1;
    const u64 ulServers = pport->ulNumServers;
    return (ulServers + 1) * (ulServers + 2 * static_cast<u64>(lCycle) + 3);
}

u8 prv_bPortRoundRobin(EXC_Port* pport, EXC_Server** ppserver, u8 bGre) {
    if (pport->pserverHead == nullptr) {
        *ppserver = nullptr;
        return 0;
    }
#ifndef NDEBUG
    const u64 ullBound = prv_ullStepBound(pport);
    u64 ullSteps = 0;
#endif
    u32 ulQuiesced = 0;
    for (;;) {
        if (pport->pserverNextLoginNode == nullptr) {
            pport->pserverNextLoginNode = pport->pserverHead;
            if (pport->pserverNextLoginNode->ulQuiesced != 0) ++ulQuiesced;
            pport->lLoopCount -= 1;
            if (pport->lLoopCount <= 0) {
                pport->lLoopCount = pport->lMaxWeight;
                if (pport->ulNumNodesDown == pport->ulNumServers || ulQuiesced >= pport->ulNumServers ||
                    pport->bAllZero != 0 || (bGre && (pport->bAllLocalsZero != 0 || pport->ulNumNodesLocal == 0)))
                    break;
            }
        }
        EXC_Server* ps = pport->pserverNextLoginNode;
        if (static_cast<i32>(ps->sWeight) >= pport->lLoopCount && (!bGre || ps->ucType == EXC_SERVER_LOCAL) &&
            ps->ulQuiesced != 2) {
            *ppserver = ps;
            pport->pserverNextLoginNode = ps->pserverNext;
            return 1;
        }
        pport->pserverNextLoginNode = ps->pserverNext;
        if (pport->pserverNextLoginNode != nullptr && pport->pserverNextLoginNode->ulQuiesced != 0) ++ulQuiesced;
#ifndef NDEBUG
        assert(++ullSteps <= ullBound && "port round robin past its bound: stale figures");
#endif
    }

    EXC_LOG(5, EXC_DBG_NONE, "ulNumNodesDown : %d\n", pport->ulNumNodesDown);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumServers   : %d\n", pport->ulNumServers);
    EXC_Server* ps = pport->pserverNextLoginNode;
    // Without rules the head is handed out all the same, but a wide-area
    // packet never goes back to another site.
    if (pport->pruleHead != nullptr || (bGre && ps->ucType == EXC_SERVER_REMOTE)) {
        *ppserver = nullptr;
        return 0;
    }
    *ppserver = ps;
    pport->pserverNextLoginNode = ps->pserverNext;
    return 1;
}

}  // namespace

u8 EXC_PChooseServerRoundRobin(EXC_Port* pport, IPDP* pipdp, EXC_Rule** pprule, EXC_Server** ppserver, u8 bGre,
                               EXC_CDHTTP* pcd) {
    bGre = bGre != 0 ? 1 : 0;
    for (EXC_Rule* prule = pport->pruleHead; prule != nullptr; prule = prule->pruleNext) {
        EXC_ServerSet* pss = nullptr;
        if (EXC_RIsSatisfied(prule, pipdp, &pss, bGre, pcd) == 0) continue;
        if (prule->assSets[0].ulNumServers == 0 && prule->assSets[1].ulNumServers == 0) return 0;
        *pprule = prule;
        switch (prule->ulAffinityKind) {
            case EXC_AFFINITY_JSESSIONID:
                if (EXC_SSChooseServerJSessionID(prule, ppserver, pcd, bGre) != 0) return 1;
                break;
            case EXC_AFFINITY_PASSIVE_COOKIE:
                if (EXC_SSChooseServerPassiveCookie(prule, ppserver, prule->szCookieName, pcd, bGre) != 0) return 1;
                break;
            case EXC_AFFINITY_URI:
                if (EXC_SSChooseServerURI(pss, ppserver, pcd, bGre) != 0) return 1;
                break;
            default:
                break;
        }
        return EXC_SSChooseServerRoundRobin(pss, ppserver, bGre);
    }
    EXC_LOG(4, EXC_DBG_NONE, "No rules matched\n");
    return prv_bPortRoundRobin(pport, ppserver, bGre);
}

namespace {

// Client-address affinity, then the rule walk. Takes lockAffinity for its
// whole run.
u8 prv_bChooseServerWithAffinity(EXC_Port* pport, IPDP* pipdp, EXC_Rule** pprule, EXC_Server** ppserver, u8 bGre,
                                 EXC_CDHTTP* pcd) {
    EXC_LockGuard g(peTheVXExecutor->lockAffinity);
    EXC_AffinityRecord* par = nullptr;
    int iIndex = 0;
    if (EXC_ATSelectRecord(pport->pat, pipdp->sa, 0, &par, &iIndex, nullptr) == EXC_AT_OK) {
        EXC_Server* psCandidate = par->srv;
        // Under cross-port affinity the record may name the same server
        // (by key) of another port of the group.
        if (psCandidate != nullptr && (psCandidate->pport == nullptr || psCandidate->pport->usPort != pport->usPort)) {
            EXC_Server* psOwn = nullptr;
            if (EXC_PSelectServer(pport, psCandidate->ulServerIdKey, &psOwn) == 0)
                psCandidate = psOwn;
            else
                EXC_DbgInc(EXC_DBGW_AFFINITY_SERVER_GONE);
        }
        const bool bExpired = par->num == 0 && getVxTime() - par->age > pport->ulStickyTime;
        const bool bReusable = !bExpired && psCandidate != nullptr && (psCandidate->sWeight > 0 || psCandidate->ulQuiesced == 1) &&
                               psCandidate->ulQuiesced != 2 && (bGre == 0 || psCandidate->ucType == EXC_SERVER_LOCAL);
        if (bReusable) {
            par->num += 1;
            *ppserver = psCandidate;
            return 1;
        }
        const u8 bChose = EXC_PChooseServerRoundRobin(pport, pipdp, pprule, ppserver, bGre, pcd);
        if (bChose != 0 && (*ppserver)->ulSticky == 1) {
            par->num = 1;
            par->srv = *ppserver;
        }
        return bChose;
    }

    const u8 bChose = EXC_PChooseServerRoundRobin(pport, pipdp, pprule, ppserver, bGre, pcd);
    if (bChose != 0 && (*ppserver)->ulSticky == 1) {
        if (EXC_ATInsertRecord(pport->pat, pipdp->sa, *ppserver, &par, &iIndex, nullptr) != EXC_AT_OK) {
            // The caller may keep the out server in a record: leave none there.
            *ppserver = nullptr;
            return 0;
        }
    }
    return bChose;
}

// Content-routed ports choose once the request is whole. An SSL-affinity
// port tries the session of the client's hello, then the rules and round
// robin without request data; any other such port parses the buffered
// request for its rules and choosers. Without a record (a datagram) there
// is nothing to parse: the choice goes on as after a failed parse.
u8 prv_bChooseServerByContent(EXC_Port* pport, IPDP* pipdp, EXC_Rule** pprule, EXC_Server** ppserver, u8 bGre,
                              EXC_ConnectionRecord* pcr) {
    if (pport->ulStickyTime != 0 && pport->usAffinityKind == EXC_PORT_AFFINITY_SSL) {
        if (EXC_bSSLChooseServer(pport, ppserver, bGre) != 0) return 1;
        return EXC_PChooseServerRoundRobin(pport, pipdp, pprule, ppserver, bGre, nullptr);
    }
    EXC_CDHTTP* pcd = EXC_CDChoiceRequest();
    if (pcr == nullptr || EXC_CDparseHTTP(pcd, pcr->pnpsBufData, 0) != EXC_CD_PARSED)
        return EXC_PChooseServerRoundRobin(pport, pipdp, pprule, ppserver, bGre, nullptr);
    if (pport->ulStickyTime != 0 && pport->usAffinityKind == EXC_PORT_AFFINITY_CLIENT) {
        EXC_LOG(1, EXC_DBG_NONE, "ERROR : Affinity on KCBR port\n");
        return prv_bChooseServerWithAffinity(pport, pipdp, pprule, ppserver, bGre, pcd);
    }
    return EXC_PChooseServerRoundRobin(pport, pipdp, pprule, ppserver, bGre, pcd);
}

}  // namespace

u8 EXC_PChooseRightServer(EXC_Port* pport, IPDP* pipdp, EXC_Rule** pprule, EXC_Server** ppserver, u8 bGre,
                          EXC_ConnectionRecord* pcr) {
    if (pport->pserverHead == nullptr) {
        *ppserver = nullptr;
        return 0;
    }
    if (EXC_PIsContentRouted(pport)) return prv_bChooseServerByContent(pport, pipdp, pprule, ppserver, bGre, pcr);
    if (pport->ulStickyTime != 0 && pport->usAffinityKind == EXC_PORT_AFFINITY_CLIENT)
        return prv_bChooseServerWithAffinity(pport, pipdp, pprule, ppserver, bGre, nullptr);
    return EXC_PChooseServerRoundRobin(pport, pipdp, pprule, ppserver, bGre, nullptr);
}
