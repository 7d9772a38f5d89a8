/*
 * Keeps the connection records in hash buckets, each a chain of elements taken from the executor's
 * pool. A record enters through EXC_CTInsertRecordAt, and each removal here ends in
 * EXC_CTUnlinkRecord, which drops the partner's link, settles what the caller's give bits name and
 * returns the element. Server counters are not part of that: callers release them first, while the
 * record can still be read. Insertion and the bulk walks take lockConnectionTable themselves;
 * lookup, link, unlink and the single deletions take no lock and rely on their caller for it.
 */
#include "EXC_ConnectionTable.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_ExecutorState.h"
#include "../model/EXC_Cluster.h"
#include "../model/EXC_ModelState.h"
#include "../model/EXC_ModelTypes.h"
#include "../model/EXC_ReturnAddressTable.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "../runtime/EXC_Time.h"
#include "EXC_ConnectionLookup.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionRecordInternal.h"
#include "EXC_EngineState.h"
#include "EXC_ConnectionTableInternal.h"

namespace {

EXC_ConnectionRecord* prv_recordOf(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_ConnectionRecord>(pmpe); }

}  // namespace

// Finds the record by walking the chain its own iHTI names, so a record that was never linked, or
// is already gone, returns false with nothing changed. On true the element is back in the pool and
// pcr must not be used again. Server counters are left alone; a caller that owes them calls
// EXC_CTCounterRelease before this.
bool EXC_CTUnlinkRecord(EXC_ConnectionTable* pct, EXC_ConnectionRecord* pcr, u32 ulGive) {
    if (pcr->iHTI < 0 || pcr->iHTI >= EXC_CT_HASH_BUCKETS || pcr->pmpe == nullptr) return false;
    EXC_MemoryPoolElement*& rpmpeHead = pct->apmpeBucket[pcr->iHTI];
    EXC_MemoryPoolElement* pmpe = rpmpeHead;
    while (pmpe != nullptr && pmpe != pcr->pmpe) pmpe = pmpe->pmpeNext;
    if (pmpe == nullptr) return false;

    EXC_MPListUnlink(rpmpeHead, pmpe);

    // A partner whose link names another record (a replaced half) keeps it.
    if (pcr->pcrNAT != nullptr && pcr->pcrNAT->pcrNAT == pcr) pcr->pcrNAT->pcrNAT = nullptr;

    if ((ulGive & EXC_CT_GIVE_HALF_OPEN) != 0) EXC_CRClearHalfOpen(pcr);
    if ((ulGive & EXC_CT_GIVE_AFFINITY) != 0 && !EXC_CRIsServerSide(pcr)) EXC_CRReleaseAffinity(pcr);
    if ((ulGive & EXC_CT_FORGET_AFFINITY) != 0) pcr->bAffinityOwed = 0;

    // In a server half the cluster address and port fields hold the return address and the
    // ephemeral port taken for it. They have to be read here, before the element goes back, or the
    // port would stay taken.
    if (EXC_CRIsServerSide(pcr)) {
        (void)EXC_RATFreePort(pratTheVXReturnAddressTable, pcr->ulClusterAddr, pcr->ulClusterPort);
    }
    // Buffers go while the record still owns them: once the element is returned, the next insert
    // may take it and initialise it for another connection.
    EXC_CRFreeBuffers(pcr);
    EXC_MPReturn(pmpe);
    return true;
}

namespace {

// Every record, with lockConnectionTable held by the caller. The visit may
// unlink the record it is given, and no other.
template <typename F>
void prv_forEachRecord(EXC_ConnectionTable* pct, F&& fVisit) {
    for (EXC_MemoryPoolElement* pmpeHead : pct->apmpeBucket) {
        EXC_MemoryPoolElement* pmpe = pmpeHead;
        while (pmpe != nullptr) {
            // Read before the visit, since the visit may return this element to the pool. That is
            // also why a visit must not unlink another record: it could be the one saved here.
            EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
            fVisit(prv_recordOf(pmpe));
            pmpe = pmpeNext;
        }
    }
}

}  // namespace

// Moves one connection from its current state's count to the completed ones. It does not check
// that the record was ever counted, so callers test EXC_CRIsCounted first. A record without a
// server has nothing to release.
void EXC_CTCounterRelease(const EXC_ConnectionRecord* pcr) {
    EXC_Server* pserver = pcr->pserver;
    if (pserver == nullptr) return;
    ++pserver->ulCompleteConnections;
    EXC_CRReleaseByState(pserver, pcr->ucCurrentTCPState);
}

namespace {

// Indexed by the row number of the statistics, so the order must follow the rows of aulCount. If
// EXC_CT_STATS_ROWS grew without a new name here, the added entry would be null and reach a %s.
constexpr const char* kStatsRowNames[EXC_CT_STATS_ROWS] = {"CLOSD", "LISTN", "SNSNT", "SNRCV",
                                                           "ESTBD", "LSTAK", "TIMWT", "Other"};

// Prints nine counts, so row must have at least nine entries, in the order of the heading in
// EXC_CTLogStateStats.
void prv_logEventStats(const char* pszRow, const u32* row, int iLevel) {
    EXC_LOG(iLevel, EXC_DBG_NONE, "%s %10d %10d %10d %10d %10d %10d %10d %10d %10d \n", pszRow, row[0], row[1],
            row[2], row[3], row[4], row[5], row[6], row[7], row[8]);
}

}  // namespace

EXC_ConnectionTable* EXC_CTOfMachine() { return pctTheVXConnectionTable; }

// Empties the buckets by overwriting their heads; records still linked would not be returned to
// the pool, so this is for a table that holds none.
int EXC_CTInit(EXC_ConnectionTable* pct, EXC_Executor* pe) {
    pct->pexecutor = pe;
    for (EXC_MemoryPoolElement*& rpmpe : pct->apmpeBucket) rpmpe = nullptr;
    std::memset(&pct->ssClientCRs, 0, sizeof pct->ssClientCRs);
    std::memset(&pct->ssServerCRs, 0, sizeof pct->ssServerCRs);
    // Counts as a sweep just done: with a start at 1000 and a spacing of 28, the first timed
    // collection runs at 1029 at the earliest, unless closing records reach their limit before.
    pct->ulLastSweepTime = getVxTime();
    return 0;
}

bool EXC_CTMatches(const EXC_ConnectionRecord* pcr, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort,
                   u16 usClientPort) {
    // Client port 0 acts as a wildcard on the FTP control port alone. If that port is 21, a query
    // for ports 21 and 0 sets the flag, while one for 80 and 0 does not.
    const bool bAnyClientPort = usClientPort == 0 && usClusterPort == peTheVXExecutor->usFtpControlPort;
    return EXC_CTAnswers(pcr, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, bAnyClientPort);
}

EXC_ConnectionRecord* EXC_CTLookup(EXC_ConnectionTable* pct, u32 ulClusterAddr, u32 ulClientAddr,
                                   u16 usClusterPort, u16 usClientPort) {
    const int iHTI = EXC_CTHashIndex(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort);
    return EXC_CTLookupAt(pct, iHTI, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort,
                          peTheVXExecutor->usFtpControlPort);
}

// Neither checks iHTI nor stores it. The caller must pass a valid bucket and set the record's iHTI
// and pmpe to match, or EXC_CTUnlinkRecord will not find the record.
void EXC_CTLinkRecord(EXC_ConnectionTable* pct, EXC_MemoryPoolElement* pmpe, int iHTI) {
    EXC_MPListPush(pct->apmpeBucket[iHTI], pmpe);
}

// The duplicate check and the insert share one hold of the lock, so two callers cannot both add
// the same key. iHTI must be the hash of these same four values. On EXC_CT_DUPLICATE or
// EXC_CT_NO_ELEMENT rpcrOut is null and the table is unchanged.
int EXC_CTInsertRecordAt(int iHTI, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort,
                         EXC_ConnectionRecord*& rpcrOut) {
    rpcrOut = nullptr;
    EXC_ConnectionTable* pct = pctTheVXConnectionTable;
    EXC_Executor* pe = peTheVXExecutor;
    EXC_LockGuard g(pe->lockConnectionTable);
    if (EXC_CTLookupAt(pct, iHTI, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, pe->usFtpControlPort) !=
        nullptr)
        return EXC_CT_DUPLICATE;
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&pe->mpConnectionRecords);
    if (pmpe == nullptr) return EXC_CT_NO_ELEMENT;
    EXC_ConnectionRecord* pcr = prv_recordOf(pmpe);
    EXC_CRInit(pcr, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort);
    pcr->pmpe = pmpe;
    pcr->iHTI = iHTI;
    EXC_CTLinkRecord(pct, pmpe, iHTI);
    rpcrOut = pcr;
    return 0;
}

int EXC_CTINSERTRECORD(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort,
                       EXC_ConnectionRecord*& rpcrOut) {
    const int iHTI = EXC_CTHashIndex(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort);
    return EXC_CTInsertRecordAt(iHTI, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, rpcrOut);
}

void EXC_CTDeleteRecord(EXC_ConnectionTable* pct, EXC_ConnectionRecord*& rpcr) {
    // The reference may be a field of a record this deletion touches.
    EXC_ConnectionRecord* pcr = rpcr;
    if (pcr == nullptr) return;
    EXC_LOG(3, EXC_DBG_NONE, "EXC_CTDeleteRecord index=%d\n", pcr->iHTI);
    // When the record is not in the table, the caller's pointer stays as it was; it becomes null
    // only after a real deletion.
    if (!EXC_CTUnlinkRecord(pct, pcr, EXC_CT_GIVE_ALL)) return;
    rpcr = nullptr;
}

void EXC_CTDeletePartner(EXC_ConnectionTable* pct, EXC_ConnectionRecord* pcr, bool bComplete) {
    EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
    if (pcrNat != nullptr && pcrNat->pcrNAT == pcr) {
        if (bComplete && EXC_CRIsCounted(pcrNat)) EXC_CTCounterRelease(pcrNat);
        EXC_CTDeleteRecord(pct, pcrNat);
    }
    // Also clears a one-sided link, whose other record belongs to another connection and was left
    // in the table.
    pcr->pcrNAT = nullptr;
}

// Each half is visited by itself, so a NAT connection whose two halves name this server adds two
// to the result.
int EXC_CTRemoveServer(EXC_ConnectionTable* pct, EXC_Server* pserver) {
    int iDeleted = 0;
    EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
    prv_forEachRecord(pct, [&](EXC_ConnectionRecord* pcr) {
        if (pcr->pserver != pserver) return;
        // Operator records, and records left before their connection was
        // counted, have nothing to give back: their release would take
        // from other connections.
        if (EXC_CRIsCounted(pcr)) EXC_CTCounterRelease(pcr);
        // The server's affinity records go next, whole.
        if (EXC_CTUnlinkRecord(pct, pcr, EXC_CT_GIVE_HALF_OPEN | EXC_CT_FORGET_AFFINITY)) ++iDeleted;
    });
    return iDeleted;
}

int EXC_CTRemovePort(EXC_ConnectionTable* pct, EXC_Port* pport) {
    if (pport == nullptr || pport->pclus == nullptr) return 0;
    EXC_Cluster* pclus = pport->pclus;
    int iDeleted = 0;
    EXC_LockGuard g(peTheVXExecutor->lockConnectionTable);
    prv_forEachRecord(pct, [&](EXC_ConnectionRecord* pcr) {
        // Stays null when the cluster selects no port, which then matches nothing, as pport is
        // known not to be null.
        EXC_Port* pportFound = nullptr;
        (void)EXC_CSelectPort(pclus, pcr->ulClusterPort, &pportFound);
        EXC_LOG(1, EXC_DBG_NONE, "----CTRP pport = %x pcrPort = %x", pport, pportFound);
        // The port and its counters go with it: nothing to give back.
        if (pcr->ulClusterAddr == pclus->ulAddress && pportFound == pport && EXC_CTUnlinkRecord(pct, pcr, 0)) {
            ++iDeleted;
            return;
        }
        // A record kept here (one of the default cluster's, keyed by the
        // packet's own address) must not give a count back to the freed port.
        if (pcr->pportHalfOpen == pport) {
            pcr->pportHalfOpen = nullptr;
            pcr->bHalfOpenHeld = 0;
        }
    });
    return iDeleted;
}

int EXC_CTDeleteHalfOpenConns(EXC_ConnectionTable* pct, EXC_ConnectionRecord* pcrGiven) {
    // The key is copied because the walk can delete pcrGiven itself, which matches its own address
    // and port.
    const u32 ulClusterAddr = pcrGiven->ulClusterAddr;
    const u16 usClusterPort = pcrGiven->ulClusterPort;
    EXC_LOG(1, EXC_DBG_NONE,
            "EXC_CTDeleteHalfOpenConns_1: ulClusterAddr.....=0x[%x], ulClusterPort.....=0x[%x]\n", ulClusterAddr,
            usClusterPort);
    int iDeleted = 0;
    EXC_Executor* pe = peTheVXExecutor;
    for (int idx = 0; idx < EXC_CT_HASH_BUCKETS; ++idx) {
        // Held for one bucket at a time, so other work can run between buckets; a record added to
        // a bucket already passed stays.
        EXC_LockGuard g(pe->lockConnectionTable);
        EXC_MemoryPoolElement* pmpe = pct->apmpeBucket[idx];
        while (pmpe != nullptr) {
            EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
            EXC_ConnectionRecord* pcr = prv_recordOf(pmpe);
            // Server halves never carry the cluster's address and port; operator
            // records are the controller's and keep their own counts.
            const bool bMatch = !EXC_CRIsServerSide(pcr) && !EXC_CRIsAdvisor(pcr) &&
                                pcr->ulClusterAddr == ulClusterAddr && pcr->ulClusterPort == usClusterPort &&
                                EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState);
            if (bMatch) {
                EXC_LOG(3, EXC_DBG_NONE,
                        "EXC_CTDeleteHalfOpenConns_2: index=%d, pmpe= 0x[%x], pcr->ulClusterAddr=0x[%X], "
                        "pcr->ulClusterPort=0x[%X], pcr->clientAddr=0x[%X] pcr->ucCurrentTCPState=%d\n",
                        idx, pmpe, pcr->ulClusterAddr, pcr->ulClusterPort, pcr->clientAddr, pcr->ucCurrentTCPState);
                EXC_CRClearHalfOpen(pcr);
                // The NAT half goes first, giving its ephemeral port back; it
                // counts only once its client half has counted it.
                EXC_ConnectionRecord* pcrNat = pcr->pcrNAT;
                if (pcrNat != nullptr && pcrNat->pcrNAT == pcr) {
                    if (EXC_CRIsCounted(pcrNat)) EXC_CTCounterRelease(pcrNat);
                    // Both halves can share a bucket. In a chain A, B, C with B the partner of A,
                    // the saved next is B; it moves on to C before B returns to the pool.
                    if (pcrNat->pmpe == pmpeNext) pmpeNext = pmpeNext->pmpeNext;
                    (void)EXC_CTUnlinkRecord(pct, pcrNat, EXC_CT_GIVE_ALL);
                }
                // The guard has just counted the record that turned it on.
                if (EXC_CRIsCounted(pcr) || pcr->pmpe == pcrGiven->pmpe) EXC_CTCounterRelease(pcr);
                // Only client halves are counted: a NAT connection adds one here, though two
                // records go.
                if (EXC_CTUnlinkRecord(pct, pcr, EXC_CT_GIVE_ALL)) ++iDeleted;
            }
            pmpe = pmpeNext;
        }
    }
    EXC_LOG(1, EXC_DBG_NONE, "EXC_CTDeleteHalfOpenConns: deleted %d connections\n", iDeleted);
    return iDeleted;
}

// The command record is both request and reply: address and port are read from it first, then
// entries and totals are written into it. Operator records are included, unlike in
// EXC_CTDeleteHalfOpenConns.
int EXC_CTdoAttackingAddrReport(EXC_ConnectionTable* pct, u8* pucCommandRecord) {
    const u32 ulClusterAddr = EXC_Ld32(pucCommandRecord, EXC_AAR_OFF_CLUSTER_ADDR);
    const u16 usClusterPort = EXC_Ld16(pucCommandRecord, EXC_AAR_OFF_CLUSTER_PORT);
    EXC_LOG(5, EXC_DBG_NONE,
            "EXC_ConnectionTable: EXC_CTdoAttackingAddrReport: ulClusterAddr.....=0x[%x], "
            "ulClusterPort.....=0x[%x]\n",
            ulClusterAddr, usClusterPort);
    const u32 now = getVxTime();
    u32 ulEntries = 0;
    u32 ulRecords = 0;
    u64 ullAgeSum = 0;
    EXC_Executor* pe = peTheVXExecutor;
    for (int idx = 0; idx < EXC_CT_HASH_BUCKETS; ++idx) {
        EXC_LockGuard g(pe->lockConnectionTable);
        for (EXC_MemoryPoolElement* pmpe = pct->apmpeBucket[idx]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            const EXC_ConnectionRecord* pcr = prv_recordOf(pmpe);
            if (pcr->ulClusterAddr != ulClusterAddr || pcr->ulClusterPort != usClusterPort ||
                !EXC_CRIsHalfOpenState(pcr->ucCurrentTCPState))
                continue;
            EXC_LOG(5, EXC_DBG_NONE,
                    "EXC_ConnectionTable: EXC_CTdoAttackingAddrReport: pcr->ulClusterAddr=0x[%X], "
                    "pcr->ulClusterPort=0x[%X], pcr->clientAddr=0x[%X] pcr->ucCurrentTCPState=%d\n",
                    pcr->ulClusterAddr, pcr->ulClusterPort, pcr->clientAddr, pcr->ucCurrentTCPState);
            ++ulRecords;
            // The lock drops between buckets: a record stamped after now was
            // read must not wrap the sum.
            const i32 iAge = static_cast<i32>(now - pcr->ts);
            // With now at 100, a record stamped 102 has age -2 and adds nothing, yet still counts
            // in ulRecords. Together with one of age 10 the mean is 10 / 2 = 5.
            if (iAge > 0) ullAgeSum += static_cast<u32>(iAge);
            ulEntries = EXC_CRinsertInAAR(pcr, pucCommandRecord, ulEntries, EXC_AAR_ENTRIES_END);
        }
    }
    EXC_St32(pucCommandRecord, EXC_AAR_OFF_NUM_ENTRIES, ulEntries);
    // Whole seconds, rounded down, over all matching records and not just the entries listed; with
    // no match it is 0 and nothing is divided.
    EXC_St32(pucCommandRecord, EXC_AAR_OFF_MEAN_AGE, ulRecords != 0 ? static_cast<u32>(ullAgeSum / ulRecords) : 0);
    EXC_St32(pucCommandRecord, EXC_AAR_OFF_ZERO, 0);
    EXC_St32(pucCommandRecord, EXC_AAR_OFF_NUM_RECORDS, ulRecords);
    return 0;
}

void EXC_CTLogStateStats(const char* pszTitle, const CTStateStats* pss, int iLevel) {
    EXC_LOG(iLevel, EXC_DBG_NONE,
            "%s   SYN        ACK        FIN     SYNACK     FINACK        RST      UNSET     SYNFIN    Unknown\n",
            pszTitle);
    for (int row = 0; row < EXC_CT_STATS_ROWS; ++row) prv_logEventStats(kStatsRowNames[row], pss->aulCount[row], iLevel);
}
