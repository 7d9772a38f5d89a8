/*
 * Builds, changes and tears down a port, which owns its servers and rules through two pairs of
 * lists: pool elements for ownership, and the objects inside them for walking and choosing.
 * Inserting takes an element from the executor's pool, links it in both lists and raises the
 * counts; deleting undoes this in reverse and returns the element last. The server choice reads
 * the cursor, weights, counts and flags kept here, so a list change and its figures belong under
 * one hold of lockExecutor. Settings arrive as a byte record whose flag bytes are cleared as
 * fields are applied, which tells the sender what was refused.
 */
#include "EXC_Port.h"

#include <cstring>
#include <limits>

#include "../engine/EXC_ConnectionRemoval.h"
#include "../include/EXC_Bytes.h"
#include "../include/EXC_Executor.h"
#include "../include/EXC_ExecutorState.h"
#include "../include/EXC_List.h"
#include "../include/EXC_Settings.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_AffinityTable.h"
#include "EXC_PortInternal.h"
#include "EXC_PortWeights.h"
#include "EXC_Rule.h"
#include "EXC_Server.h"
#include "EXC_SettingRows.h"

namespace {

EXC_Server* prv_Server(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_Server>(pmpe); }
EXC_Rule* prv_Rule(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_Rule>(pmpe); }

// Finds the pool element that holds an object by comparing addresses; nothing is read through
// pObject. The delete functions use it both to get the element they must return and to refuse an
// object that is not on this port's list.
EXC_MemoryPoolElement* prv_FindElement(EXC_MemoryPoolElement* pmpeHead, const void* pObject) {
    for (EXC_MemoryPoolElement* pmpe = pmpeHead; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        if (EXC_MPData<void>(pmpe) == pObject) return pmpe;
    }
    return nullptr;
}

// Pushes at the head, so a walk meets the newest server first. The pool element list is separate
// and must be updated by the caller.
void prv_LinkServer(EXC_Port* pport, EXC_Server* pserver) {
    EXC_ListPush<&EXC_Server::pserverNext, &EXC_Server::pserverPrev>(pport->pserverHead, pserver);
}

void prv_UnlinkServer(EXC_Port* pport, EXC_Server* pserver) {
    EXC_ListUnlink<&EXC_Server::pserverNext, &EXC_Server::pserverPrev>(pport->pserverHead, pserver);
}

void prv_LinkRule(EXC_Port* pport, EXC_Rule* prule) {
    EXC_ListPush<&EXC_Rule::pruleNext, &EXC_Rule::prulePrev>(pport->pruleHead, prule);
}

void prv_UnlinkRule(EXC_Port* pport, EXC_Rule* prule) {
    EXC_ListUnlink<&EXC_Rule::pruleNext, &EXC_Rule::prulePrev>(pport->pruleHead, prule);
}

// The affinity table is made at the first sticky setting, or at creation
// when the port inherits a nonzero sticky time.
int prv_iCreateTable(EXC_Port* pport) {
    // Set before the init call and taken back on failure, so outside this function a non-null pat
    // means a table that was really made.
    pport->pat = &pport->myAT;
    const int iRc = EXC_ATInit(&pport->myAT, pport);
    if (iRc != 0) pport->pat = nullptr;
    return iRc;
}

// Not EXC_PIdleMaxWeight: creation keeps a negative half, only 0 becomes 1.
i32 prv_lHalfWeight(i16 sWeightBound) {
    // Division truncates toward zero: 20 gives 10, 5 gives 2, and -5 gives -2. Both 1 and -1 give
    // 0 and so become 1.
    const i32 lHalf = static_cast<i16>(sWeightBound / 2);
    return lHalf == 0 ? 1 : lHalf;
}

// The settings that are plain copies. Nothing else the settings touch
// reads them, so they are taken first.
constexpr EXC_SettingRow<EXC_Port> kPlainRows[] = {
    EXC_SettingField<&EXC_Port::ulMaxNumberOfServers>(EXC_PSET_F_MAX_SERVERS, EXC_PSET_MAX_SERVERS),
    EXC_SettingField<&EXC_Port::ucType>(EXC_PSET_F_TYPE, EXC_PSET_TYPE),
    EXC_SettingField<&EXC_Port::ucReplicate>(EXC_PSET_F_REPLICATE, EXC_PSET_REPLICATE),
    EXC_SettingField<&EXC_Port::ulStaleTimeout>(EXC_PSET_F_STALE_TIMEOUT, EXC_PSET_STALE_TIMEOUT),
};

}  // namespace

// Fills a port in place, overwriting whatever it held, so it must not be run on a port that still
// owns servers, rules or a table. It always returns 0, even when the inherited sticky time could
// not get its table.
int EXC_PInit(EXC_Port* pport, u16 usPort, EXC_Cluster* pclus, u32 ulMaxNumberOfServers, u32 ulStaleTimeout,
              u32 ulStickyTime, u16 usAffinityKind, i16 sWeightBound, u8 ucType, u16 sMethod, u8 ucReplicate) {
    // Counters, lists, cursors, rates, flood and reset fields all start at
    // zero or none.
    *pport = EXC_Port{};
    // Kept in network order, as the settings record carries it.
    pport->usPort = usPort;
    pport->pclus = pclus;
    pport->ulMaxNumberOfServers = ulMaxNumberOfServers;
    pport->ulStaleTimeout = ulStaleTimeout;
    pport->ulStickyTime = ulStickyTime;
    pport->usAffinityKind = usAffinityKind;
    pport->sWeightBound = sWeightBound;
    pport->ucType = ucType;
    pport->sMethod = sMethod;
    pport->ucReplicate = ucReplicate;
    pport->ulMaxNumberOfRules = EXC_PORT_MAX_RULES;
    pport->iHighestRulePriority = -1;
    // True of an empty port; the first server insert clears it.
    pport->bAllZero = 1;
    pport->bAllLocalsZero = 0;
    pport->bKCBR = 0;
    // All ones mask off no address bit, so clients are told apart by their whole address until a
    // prefix length is set.
    pport->ulStickyClientAddrMask = 0xFFFFFFFFu;
    pport->lMaxWeight = prv_lHalfWeight(sWeightBound);
    // The round robin serves servers whose weight is at least lLoopCount and lowers the count
    // after each pass. With a bound of 20 both figures start at 10, and a new server is handed 10
    // as its weight, so it qualifies in the first pass.
    pport->lLoopCount = pport->lMaxWeight;
    // A port that inherits a sticky time is sticky from the start: without
    // a table every affinity insert would fail and no connection be served.
    // A failure leaves pat none; a later sticky setting tries again.
    if (ulStickyTime != 0) (void)prv_iCreateTable(pport);
    return 0;
}

// Applies the flagged fields in a fixed order, since later steps test what earlier ones set. A
// refused field does not undo fields already applied.
int EXC_PUpdatePort(EXC_Port* pport, u8* pucSettings) {
    u8* p = pucSettings;
    int iR = 0;

    (void)EXC_ApplySettingRows<EXC_Port>(pport, p, kPlainRows);
    // Comes before the affinity kind, which is accepted only on a content-routed port: one record
    // can then switch the port to code 2 and set its kind.
    if (EXC_TakeSetFlag(p, EXC_PSET_F_METHOD)) {
        const u16 usCode = EXC_Ld16(p, EXC_PSET_METHOD);
        pport->sMethod = usCode;
        if (usCode == EXC_PORT_CODE_MAC) {
            pport->sMethod = EXC_METHOD_MAC;
        } else if (usCode == EXC_PORT_CODE_NAT) {
            pport->sMethod = EXC_METHOD_NAT;
        } else if (usCode == EXC_PORT_CODE_KCBR) {
            // Content routing is NAT plus a flag, not a method of its own; EXC_PIsContentRouted
            // needs both.
            pport->sMethod = EXC_METHOD_NAT;
            pport->bKCBR = 1;
        }
        // Content routing only exists on NAT: a port that leaves NAT must
        // not go on proxying while get-port reports it as MAC.
        if (pport->sMethod != EXC_METHOD_NAT) pport->bKCBR = 0;
    }

    // The flag is only read here and cleared after success, because a refused field must leave it
    // set.
    if (EXC_Ld8(p, EXC_PSET_F_AFFINITY_KIND) != 0) {
        if (EXC_PIsContentRouted(pport)) {
            const u16 usKind = EXC_Ld16(p, EXC_PSET_AFFINITY_KIND);
            // Records made under one kind must not be matched under another, so a real change
            // empties the table. Setting the same kind again keeps them.
            if (pport->pat != nullptr && usKind != pport->usAffinityKind) {
                EXC_ATDeallocateHashtableContents(pport->pat);
            }
            pport->usAffinityKind = usKind;
            EXC_St8(p, EXC_PSET_F_AFFINITY_KIND, 0);
        } else {
            iR = EXC_P_AFFINITY_KIND_REFUSED;
        }
    }

    if (EXC_Ld8(p, EXC_PSET_F_STICKY_TIME) != 0) {
        const u64 ullSticky = EXC_Ld64(p, EXC_PSET_STICKY_TIME);
        // The server choice goes to the affinity table as soon as ulStickyTime is nonzero, so the
        // table has to exist before the new time is stored.
        if (pport->pat == nullptr) {
            iR = prv_iCreateTable(pport);
        } else if (pport->ulStickyTime != 0 && ullSticky == 0) {
            // Going from sticky to not sticky drops the remembered clients, so they do not come
            // back if stickiness is set again later. A change from 300 to 600 keeps them.
            EXC_ATDeallocateHashtableContents(pport->pat);
        }
        if (iR == 0) {
            pport->ulStickyTime = static_cast<u32>(ullSticky);
            EXC_St8(p, EXC_PSET_F_STICKY_TIME, 0);
        }
    }

    if (EXC_Ld8(p, EXC_PSET_F_WEIGHT_BOUND) != 0) {
        iR = EXC_PSetWeightBound(pport, static_cast<i16>(EXC_Ld16(p, EXC_PSET_WEIGHT_BOUND)));
        if (iR == 0) EXC_St8(p, EXC_PSET_F_WEIGHT_BOUND, 0);
    }

    if (EXC_Ld8(p, EXC_PSET_F_STICKY_BITS) != 0) {
        const u32 ulMask = EXC_PStickyBitsToMask(EXC_Ld32(p, EXC_PSET_STICKY_BITS));
        // A valid prefix length of 1 to 32 sets at least one bit, which leaves 0 free to mean a
        // refused length. The old mask stays in force then.
        if (ulMask != 0) {
            pport->ulStickyClientAddrMask = ulMask;
            EXC_St8(p, EXC_PSET_F_STICKY_BITS, 0);
        } else {
            iR = EXC_P_STICKY_BITS_REFUSED;
        }
    }

    if (EXC_Ld8(p, EXC_PSET_F_CPA_MASTER) != 0) {
        // Raw copy: the number stays in network order, as usPort.
        iR = EXC_PSetAffinityTableCPA(pport, EXC_Ld16(p, EXC_PSET_CPA_MASTER));
        if (iR == 0) EXC_St8(p, EXC_PSET_F_CPA_MASTER, 0);
    }

    if (EXC_TakeSetFlag(p, EXC_PSET_F_MAX_HALF_OPEN)) {
        pport->ulMaxHalfOpen = EXC_Ld32(p, EXC_PSET_MAX_HALF_OPEN);
        // A limit of 0 also restarts the counting. The port's count and those of its servers are
        // zeroed together, so that they still agree when a limit is set later.
        if (pport->ulMaxHalfOpen == 0) {
            pport->ulNumHalfOpen = 0;
            for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) ps->ulNumHalfOpen = 0;
        }
    }

    if (EXC_TakeSetFlag(p, EXC_PSET_F_RESET_ON_DOWN)) {
        pport->bResetOnServerDown = EXC_Ld8(p, EXC_PSET_RESET_ON_DOWN);
        // This switch belongs to the executor and is shared by its ports, so it is only turned on
        // here; setting one port back to 0 leaves it as it is.
        if (pport->bResetOnServerDown == 1) peTheVXExecutor->rlResets.bEnabled = 1;
    }
    return iR;
}

// Walks the list for the key. EXC_PInsertServer refuses a key already present, so at most one
// server matches. The out pointer is null on a miss.
int EXC_PSelectServer(EXC_Port* pport, u32 ulServerIdKey, EXC_Server** ppserver) {
    for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        if (ps->ulServerIdKey == ulServerIdKey) {
            *ppserver = ps;
            return 0;
        }
    }
    *ppserver = nullptr;
    return EXC_P_NO_SERVER;
}

int EXC_PSelectServerByAddr(EXC_Port* pport, u32 ulAddress, EXC_Server** ppserver) {
    for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        // Only the first listener address is compared. Inserting does not check addresses for
        // duplicates, so if two servers share one, the first in the list is returned.
        if (ps->Listeners[0].ipaListenerAddress == ulAddress) {
            *ppserver = ps;
            return 0;
        }
    }
    *ppserver = nullptr;
    return EXC_P_NO_SERVER;
}

// The checks that can fail come before the port is touched: on an error the lists and counts are
// unchanged and the out pointer is null.
int EXC_PInsertServer(EXC_Port* pport, const char* pszName, u32 ulServerIdKey, u32 ulListenerAddress,
                      u16 usMapPort, const u8* pucMAC, const char* pszCookieValue, const char* pszCloneID,
                      EXC_Server** ppserver) {
    *ppserver = nullptr;
    // Not a test for equality, because the limit can be lowered below the present count. With 5
    // servers and a limit of 2 the servers stay, but no more are added until fewer than 2 remain.
    if (pport->ulNumServers >= pport->ulMaxNumberOfServers) return EXC_P_FULL_OF_SERVERS;
    EXC_Server* psExisting = nullptr;
    if (EXC_PSelectServer(pport, ulServerIdKey, &psExisting) == 0) return EXC_P_SERVER_EXISTS;
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpServers);
    if (pmpe == nullptr) return EXC_P_SERVER_POOL_EMPTY;
    EXC_MPListPush(pport->pmpeServerHead, pmpe);

    EXC_Server* pserver = prv_Server(pmpe);
    (void)EXC_SInit(pserver, pport, pszName, ulServerIdKey, pucMAC, ulListenerAddress, usMapPort,
                    static_cast<i16>(pport->lMaxWeight), pszCookieValue, pszCloneID);

    // The first server is where the round robin starts.
    if (pport->pserverHead == nullptr) pport->pserverNextLoginNode = pserver;
    // Must follow the test for the first server, since after the push the head is no longer null.
    prv_LinkServer(pport, pserver);

    ++pport->ulNumServers;
    pport->bAllZero = 0;
    // New servers are local until the settings say otherwise.
    ++pport->ulNumNodesLocal;
    pport->bAllLocalsZero = 0;
    *ppserver = pserver;
    return 0;
}

// Removes the server from what refers to it first, then from the lists, and only then frees it. It
// must be called with lockExecutor held throughout.
int EXC_PDeleteServerLocked(EXC_Port* pport, EXC_Server* pserver) {
    EXC_MemoryPoolElement* pmpe = prv_FindElement(pport->pmpeServerHead, pserver);
    // A server of another port, or one already removed, ends here with nothing changed.
    if (pmpe == nullptr) return EXC_P_NO_SERVER;

    // A rule has two server sets and the server may be in either, both or neither, so both are
    // tried for each rule.
    for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) {
        (void)EXC_RDropServer(pr, 0, pserver);
        (void)EXC_RDropServer(pr, 1, pserver);
    }

    // The records go whatever the weight: a server at -1 can still hold
    // connection and affinity records, and they must not outlive the
    // element. Marking down removes both; at -1 it would do nothing.
    if (pserver->sWeight != -1) {
        (void)EXC_PMarkServerDown(pport, pserver);
    } else {
        (void)EXC_CTRemoveServer(EXC_CTOfMachine(), pserver);
        // Uses pat rather than myAT, since a slave port keeps its records in its master's table.
        EXC_ATRemoveServer(pport->pat, pserver);
        EXC_PReleaseHalfOpen(pport, pserver);
    }

    // Released after the records: removing a NAT record gives its ephemeral
    // port back to this return address.
    (void)EXC_SDelete(pserver);

    // The cursor moves on while the server's next link is still intact; otherwise the next choice
    // would start from a freed element.
    if (pport->pserverNextLoginNode == pserver) pport->pserverNextLoginNode = pserver->pserverNext;
    prv_UnlinkServer(pport, pserver);
    // After the last server in the list is removed the cursor goes back to the head, or stays null
    // if the list is now empty. Unlike the wrap in the round robin, this does not lower
    // lLoopCount.
    if (pport->pserverNextLoginNode == nullptr) pport->pserverNextLoginNode = pport->pserverHead;
    // The counts are unsigned: going below 0 would give 4294967295, and with such a server count
    // every later insert would be refused as full.
    if (pport->ulNumServers != 0) --pport->ulNumServers;
    // The server is down by now on either path above, so it leaves this count as well. The round
    // robin compares it with ulNumServers to see whether there is anyone left to serve.
    if (pport->ulNumNodesDown != 0) --pport->ulNumNodesDown;
    if (pserver->ucType == EXC_SERVER_LOCAL && pport->ulNumNodesLocal != 0) --pport->ulNumNodesLocal;
    EXC_MPListUnlink(pport->pmpeServerHead, pmpe);
    // Last, because pserver lies inside this element and its fields are read up to here.
    EXC_MPReturn(pmpe);
    return 0;
}

int EXC_PDeleteServer(EXC_Port* pport, EXC_Server* pserver) {
    // One hold for the whole removal: the return-address table is written
    // only under it, and no packet sees the server half removed.
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    return EXC_PDeleteServerLocked(pport, pserver);
}

int EXC_PSelectRule(EXC_Port* pport, const char* pszName, EXC_Rule** pprule) {
    // The name may fill its field without a terminator, so both lengths are bounded. Comparing
    // lengths first keeps "web" from matching "web2".
    const std::size_t len = strnlen(pszName, EXC_RULE_NAME_SIZE);
    for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) {
        if (strnlen(pr->szName, EXC_RULE_NAME_SIZE) == len && std::memcmp(pr->szName, pszName, len) == 0) {
            *pprule = pr;
            return 0;
        }
    }
    *pprule = nullptr;
    return EXC_P_NO_RULE;
}

// Follows the same order as EXC_PInsertServer: limit, duplicate name, pool, and only then changes
// to the port.
int EXC_PInsertRule(EXC_Port* pport, const char* pszName, EXC_Rule** pprule) {
    *pprule = nullptr;
    if (pport->ulNumRules >= pport->ulMaxNumberOfRules) return EXC_P_FULL_OF_RULES;
    EXC_Rule* prExisting = nullptr;
    if (EXC_PSelectRule(pport, pszName, &prExisting) == 0) return EXC_P_RULE_EXISTS;
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpRules);
    if (pmpe == nullptr) return EXC_P_RULE_POOL_EMPTY;
    EXC_MPListPush(pport->pmpeRuleHead, pmpe);

    EXC_Rule* prule = prv_Rule(pmpe);
    (void)EXC_RInit(prule, pport, pszName, pport->iHighestRulePriority, pport->ulNextRuleId);
    // The controller may set the largest priority there is; later rules
    // then share it rather than wrap round to the front of the list.
    if (pport->iHighestRulePriority < std::numeric_limits<i32>::max()) ++pport->iHighestRulePriority;
    // Deleting a rule does not lower this number, so a new rule does not take over the id of a
    // deleted one.
    ++pport->ulNextRuleId;

    // At the head whatever its priority; the settings move it into place.
    prv_LinkRule(pport, prule);
    ++pport->ulNumRules;
    *pprule = prule;
    return 0;
}

// Leaves iHighestRulePriority alone, so deleting the top rule opens no gap for the next insert to
// fill.
int EXC_PDeleteRule(EXC_Port* pport, EXC_Rule* prule) {
    EXC_MemoryPoolElement* pmpe = prv_FindElement(pport->pmpeRuleHead, prule);
    if (pmpe == nullptr) return EXC_P_NO_RULE;
    (void)EXC_RDelete(prule);
    prv_UnlinkRule(pport, prule);
    if (pport->ulNumRules != 0) --pport->ulNumRules;
    EXC_MPListUnlink(pport->pmpeRuleHead, pmpe);
    EXC_MPReturn(pmpe);
    return 0;
}

void EXC_PIncrementHalfOpen(EXC_Port* pport) {
    if (pport == nullptr) return;
    ++pport->ulNumHalfOpen;
}

void EXC_PClearHalfOpen(EXC_Port* pport) {
    if (pport == nullptr) return;
    // Can happen in normal running: a limit set to 0 zeroes the count while handshakes are still
    // open, and these end later. Without the test the unsigned count would wrap.
    if (pport->ulNumHalfOpen == 0) {
        EXC_LOG(3, EXC_DBG_NONE, "EXC_PClearHalfOpen pport->numHalfOpen already == 0, not decrementing\n");
    } else {
        --pport->ulNumHalfOpen;
    }
    EXC_LOG(3, EXC_DBG_NONE, "EXC_PClearHalfOpen pport->numHalfOpen=%d\n", pport->ulNumHalfOpen);
}

void EXC_PCalculateBPS(int iLevel, EXC_Port* pport, u32 ulSeconds) {
    // Rules first, while the servers still hold the period's counts.
    for (EXC_Rule* pr = pport->pruleHead; pr != nullptr; pr = pr->pruleNext) EXC_RCalculateBPS(iLevel, pr, ulSeconds);
    // Rebuilt from the servers in each pass, so it is the traffic of one period and not a running
    // total.
    pport->ulBytesTransferred = 0;
    for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) {
        // Added before the server's own calculation, which closes its period.
        pport->ulBytesTransferred += ps->ulBytesTransferred;
        EXC_SCalculateBPS(iLevel, ps, ulSeconds);
    }
    // Whole bytes, rounded down: 1000 bytes in 3 seconds give 333. An empty period gives 0 instead
    // of a division by zero.
    pport->ulBytesPerSecond = ulSeconds != 0 ? pport->ulBytesTransferred / ulSeconds : 0;
}

// Servers go before rules, so the rules' sets have been emptied by the time the rules are deleted.
// The affinity table goes last, because removing servers and connections may still use it.
int EXC_PDeleteLocked(EXC_Port* pport) {
    // Each deletion unlinks the head element, so the loop takes the head again until none is left.
    while (pport->pmpeServerHead != nullptr) {
        (void)EXC_PDeleteServerLocked(pport, prv_Server(pport->pmpeServerHead));
    }
    pport->pserverHead = nullptr;
    pport->pserverNextLoginNode = nullptr;

    while (pport->pmpeRuleHead != nullptr) (void)EXC_PDeleteRule(pport, prv_Rule(pport->pmpeRuleHead));
    pport->pruleHead = nullptr;

    // A slave's next link shares the field with a master's first slave.
    if (pport->pportCPAMaster != nullptr) {
        (void)EXC_PRemovePortFromMaster(pport);
    } else if (pport->pportCPASlaves != nullptr) {
        // The slaves are let go before this port's table is released below, since they share it.
        EXC_PRemoveSlavesFromPort(pport);
    }

    // The port is still linked: records are matched through the port lookup.
    (void)EXC_CTRemovePort(EXC_CTOfMachine(), pport);

    // Only the own table is released; a master's table stays its master's.
    if (pport->myAT.pate != nullptr) EXC_ATDelete(&pport->myAT);
    // Cleared even when the port had no table of its own, so that no pointer to a master's table
    // is left behind.
    pport->pat = nullptr;
    return 0;
}

int EXC_PDelete(EXC_Port* pport) {
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    return EXC_PDeleteLocked(pport);
}

void EXC_LogPortObject(EXC_Port* pport) {
    // One test up front spares the long row of log calls when level 5 is off.
    if (!EXC_LogGate(5, EXC_DBG_NONE)) return;
    EXC_LOG(5, EXC_DBG_NONE, "EXC_LogPortObject:\n");
    EXC_LOG(5, EXC_DBG_NONE, "ulMaxNumberOfServers. . . %d  \n", pport->ulMaxNumberOfServers);
    EXC_LOG(5, EXC_DBG_NONE, "ulMaxNumberOfRules . . . %d  \n", pport->ulMaxNumberOfRules);
    EXC_LOG(5, EXC_DBG_NONE, "ulStickyTime . . . . . . %d  \n", pport->ulStickyTime);
    EXC_LOG(5, EXC_DBG_NONE, "ulStaleTimeout . . . . . %d  \n", pport->ulStaleTimeout);
    EXC_LOG(5, EXC_DBG_NONE, "sWeightBound . . . . . . %d  \n", pport->sWeightBound);
    // Printed as stored, in network order: on a little-endian host port 80 shows as 20480.
    EXC_LOG(5, EXC_DBG_NONE, "usPort . . . . . . . . . %d  \n", pport->usPort);
    EXC_LOG(5, EXC_DBG_NONE, "ucType . . . . . . . . . %d  \n", pport->ucType);
    EXC_LOG(5, EXC_DBG_NONE, "sMethod. . . . . . . . . %d  \n", pport->sMethod);
    EXC_LOG(5, EXC_DBG_NONE, "ucReplicate. . . . . . . %d  \n", pport->ucReplicate);
    EXC_LOG(5, EXC_DBG_NONE, "ulConnectionsPerSecond . %d  \n", pport->ulConnectionsPerSecond);
    EXC_LOG(5, EXC_DBG_NONE, "ulActiveConnections. . . %d  \n", pport->ulActiveConnections);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumHalfOpen. . . . . . %d  \n", pport->ulNumHalfOpen);
    EXC_LOG(5, EXC_DBG_NONE, "ulMaxHalfOpen. . . . . . %d  \n", pport->ulMaxHalfOpen);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumServers . . . . . . %d  \n", pport->ulNumServers);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumNodesDown . . . . . %d  \n", pport->ulNumNodesDown);
    EXC_LOG(5, EXC_DBG_NONE, "ulStickyClientAddrMask . 0x%X  \n", pport->ulStickyClientAddrMask);
    EXC_LOG(5, EXC_DBG_NONE, "bAllZero . . . . . . . . %d  \n", pport->bAllZero);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumRules . . . . . . . %d  \n", pport->ulNumRules);
    EXC_LOG(5, EXC_DBG_NONE, "ulNextRuleId . . . . . . %d  \n", pport->ulNextRuleId);
    EXC_LOG(5, EXC_DBG_NONE, "iHighestRulePriority . . %d  \n", pport->iHighestRulePriority);
    EXC_LOG(5, EXC_DBG_NONE, "lMaxWeight . . . . . . . %d  \n", pport->lMaxWeight);
    EXC_LOG(5, EXC_DBG_NONE, "pserverNextLoginNode . . 0x%X  \n", pport->pserverNextLoginNode);
    EXC_LOG(5, EXC_DBG_NONE, "lLoopCount . . . . . . . %d  \n", pport->lLoopCount);
    EXC_LOG(5, EXC_DBG_NONE, "pat. . . . . . . . . . . 0x%X  \n", pport->pat);
    EXC_LOG(5, EXC_DBG_NONE, "pportCPAMaster . . . . . 0x%X  \n", pport->pportCPAMaster);
    EXC_LOG(5, EXC_DBG_NONE, "pportCPASlaves . . . . . 0x%X  \n", pport->pportCPASlaves);
    EXC_LOG(5, EXC_DBG_NONE, "pclus. . . . . . . . . . 0x%X  \n", pport->pclus);
    EXC_LOG(5, EXC_DBG_NONE, "pmpeServerHead . . . . . 0x%X  \n", pport->pmpeServerHead);
    EXC_LOG(5, EXC_DBG_NONE, "pmpeRuleHead . . . . . . 0x%X  \n", pport->pmpeRuleHead);
    EXC_LOG(5, EXC_DBG_NONE, "pserverHead. . . . . . . 0x%X  \n", pport->pserverHead);
    EXC_LOG(5, EXC_DBG_NONE, "pruleHead. . . . . . . . 0x%X  \n", pport->pruleHead);
    EXC_LOG(5, EXC_DBG_NONE, "pportNext. . . . . . . . 0x%X  \n", pport->pportNext);
    EXC_LOG(5, EXC_DBG_NONE, "pportPrev. . . . . . . . 0x%X  \n", pport->pportPrev);
    EXC_LOG(5, EXC_DBG_NONE, "ulNumNodesLocal. . . . . %d  \n", pport->ulNumNodesLocal);
    EXC_LOG(5, EXC_DBG_NONE, "bAllLocalsZero . . . . . %d  \n", pport->bAllLocalsZero);
    EXC_LOG(5, EXC_DBG_NONE, "ulBytesTransferred . . . %d  \n", pport->ulBytesTransferred);
    EXC_LOG(5, EXC_DBG_NONE, "ulBytesPerSecond ........ %d  \n", pport->ulBytesPerSecond);
}
