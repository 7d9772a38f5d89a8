// The half-second tick and its sweeps, on the virtual clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../runtime/EXC_Allocation.h"
#include "../../engine/EXC_ConnectionSweeps.h"
#include "../../engine/EXC_ExecutorSetup.h"
#include "../../engine/EXC_FragmentTable.h"
#include "../../engine/EXC_Housekeeping.h"
#include "../../include/EXC_LogTypes.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_Time.h"
#include "EXC_DispatchFixture.h"

namespace {

using namespace disp;

class HousekeepingTest : public DispatchTest {
protected:
    // One collection sweep now, whatever the spacing.
    void Sweep() {
        pctTheVXConnectionTable->ulLastSweepTime = getVxTime() - EXC_CT_SWEEP_SPACING - 1;
        EXC_CTGarbageCollect(pctTheVXConnectionTable);
    }
    EXC_ConnectionRecord* Establish(u16 usPort, u16 usClientPort = kClientPort, u32 ulSeq = 100) {
        EXPECT_EQ(Tcp(usPort, SYN, ulSeq, 0, usClientPort).rc, EXC_PROCESS_PKT);
        EXPECT_EQ(Tcp(usPort, ACK, ulSeq + 1, 7, usClientPort).rc, EXC_PROCESS_PKT);
        EXC_ConnectionRecord* pcr = Client(usPort, usClientPort);
        EXPECT_NE(pcr, nullptr);
        if (pcr != nullptr) {
            EXPECT_EQ(pcr->ucCurrentTCPState, ESTBD);
        }
        return pcr;
    }
    EXC_ConnectionRecord* IdleOperator(EXC_Server* ps, u16 usPortHost) {
        EXC_ConnectionRecord* pcr = nullptr;
        EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(usPortHost), EXC_htons(kClientPort), pcr), 0);
        if (pcr == nullptr) return nullptr;
        pcr->pserver = ps;
        pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
        pcr->ucCurrentTCPState = LISTN;
        return pcr;
    }
    // Carries the queued resets away on packets to the own address.
    void SendQueuedResets() {
        EXC_ResetList& rl = peTheVXExecutor->rlResets;
        for (int i = 0; i < 40 && rl.ulCount.load() != 0; ++i) {
            EXPECT_EQ(Tcp(22, ACK, 1, 1, kClientPort, kClient, peTheVXExecutor->ulNFA).rc, EXC_PROCESS_PKT);
        }
        EXPECT_EQ(rl.ulCount.load(), 0u);
    }
    static u32 EmptyChunks(const EXC_MemoryPool& mp) {
        u32 n = 0;
        for (const EXC_MemoryPoolChunk* p = mp.pmpcFirst->pmpcNext.load(); p != nullptr; p = p->pmpcNext.load())
            n += p->ulNumInUse.load() == 0 ? 1 : 0;
        return n;
    }
    static u32 Count(const std::string& text, const std::string& what) {
        u32 n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// ---------------------------------------------------------------- resets

// Resets to clients go by the client router: without one the scan waits,
// and nothing is counted or marked. Once the router is set, the next tick
// queues 32; once they are sent, the next tick queues the rest and the
// scan ends.
TEST_F(HousekeepingTest, ResetScanWaitsForTheClientRouterThenQueuesInBatchesOf32) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80, ResetOnDown);
    EXC_Server* ps = Server(pport, 1);
    std::vector<EXC_ConnectionRecord*> records;
    for (u16 i = 0; i < 40; ++i) records.push_back(Establish(80, static_cast<u16>(30000 + i), 1000u * i));
    pe->ulClientRouterAddr = EXC_NULL_ADDRESS;
    Weight(ps, 0);
    ASSERT_EQ(pe->rlResets.bScanRequested, 1);

    const u32 ulQueued = EXC_DbgGet(EXC_DBGW_RESETS);
    Ticks(3);
    EXPECT_EQ(pe->rlResets.ulCount.load(), 0u);
    EXPECT_EQ(pe->rlResets.bScanRequested, 1);
    EXPECT_EQ(pport->ulResetsSent, 0u);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESETS), ulQueued);
    for (const EXC_ConnectionRecord* pcr : records) EXPECT_EQ(pcr->bResetQueued, 0);

    pe->ulClientRouterAddr = kRouter;
    Ticks(1);
    const u32 now = getVxTime();
    ASSERT_EQ(pe->rlResets.ulCount.load(), EXC_RESET_LIST_SIZE);
    EXPECT_EQ(pe->rlResets.bScanRequested, 0);
    EXPECT_EQ(pe->rlResets.bScanInProgress, 1);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESET_SCAN_START), now);
    EXPECT_EQ(pport->ulResetsSent, EXC_RESET_LIST_SIZE);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESETS) - ulQueued, EXC_RESET_LIST_SIZE);
    // Each entry is the client's last numbers of a queued record.
    for (u32 i = 0; i < EXC_RESET_LIST_SIZE; ++i) {
        const EXC_ResetEntry& e = pe->rlResets.entries[i];
        EXC_ConnectionRecord* pcr = Find(e.ulClusterAddr, e.ulClientAddr, e.usClusterPort, e.usClientPort);
        ASSERT_NE(pcr, nullptr);
        EXPECT_EQ(pcr->bResetQueued, 1);
        EXPECT_EQ(e.ulSeq, pcr->seq);
        EXPECT_EQ(e.ulAck, pcr->ack);
        EXPECT_EQ(e.ulClusterAddr, kCluster);
        EXPECT_EQ(e.ulClientAddr, kClient);
    }
    // A full list waits for the dispatcher.
    Ticks(1);
    EXPECT_EQ(pport->ulResetsSent, EXC_RESET_LIST_SIZE);

    SendQueuedResets();
    clock_.AdvanceSeconds(3);
    Ticks(1);
    EXPECT_EQ(pe->rlResets.ulCount.load(), 8u);
    EXPECT_EQ(pe->rlResets.bScanInProgress, 0);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESET_SCAN_END), getVxTime());
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_RESET_SCAN_START), now);
    for (const EXC_ConnectionRecord* pcr : records) EXPECT_EQ(pcr->bResetQueued, 1);
    SendQueuedResets();
    // Nothing left to scan for.
    Ticks(2);
    EXPECT_EQ(pe->rlResets.ulCount.load(), 0u);
    EXPECT_EQ(pport->ulResetsSent, 40u);
}

// Which records the scan takes: established or closing connections of a
// failed, unquiesced server on a port with the reset option, not the
// controller's; both halves of a NAT pair, the server half with seq and
// ack 0.
TEST_F(HousekeepingTest, ResetScanTakesEstablishedOrClosingRecordsOfFailedServers) {
    const struct {
        const char* what;
        std::function<void(u8*)> fPort;
        std::function<void(u16, EXC_Server*)> fMake;
        u32 ulQueued;
    } kCases[] = {
        {"established", ResetOnDown, [this](u16 p, EXC_Server*) { Establish(p); }, 1},
        {"closing", ResetOnDown,
         [this](u16 p, EXC_Server*) {
             Establish(p);
             (void)Tcp(p, FIN | ACK, 101, 7);
         },
         1},
        {"half-open", ResetOnDown, [this](u16 p, EXC_Server*) { (void)Tcp(p, SYN, 1); }, 0},
        {"no reset option", {}, [this](u16 p, EXC_Server*) { Establish(p); }, 0},
        {"quiesced server", ResetOnDown,
         [this](u16 p, EXC_Server* ps) {
             Establish(p);
             ps->ulQuiesced = 1;
         },
         0},
        {"operator record", ResetOnDown,
         [this](u16 p, EXC_Server* ps) {
             EXC_ConnectionRecord* pcr = IdleOperator(ps, p);
             pcr->tcpflgmsk = EXC_CRF_ADVISOR;
             pcr->ucCurrentTCPState = ESTBD;
         },
         0},
        {"NAT pair",
         [](u8* r) {
             ResetOnDown(r);
             Nat(r);
         },
         [this](u16 p, EXC_Server* ps) {
             (void)Tcp(p, SYN, 100);
             (void)FromServer(ps, Client(p)->pcrNAT->ulClusterPort, SYN | ACK, 9000, 101);
             (void)Tcp(p, ACK, 101, 9001);
         },
         2},
    };
    EXC_Executor* pe = peTheVXExecutor;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const u16 usPort = static_cast<u16>(81 + (&c - kCases));
        EXC_Port* pport = Port(usPort, c.fPort);
        EXC_Server* ps = Server(pport, usPort);
        c.fMake(usPort, ps);
        pe->rlResets.bEnabled = 1;
        Weight(ps, 0);
        Ticks(1);
        ASSERT_EQ(pe->rlResets.ulCount.load(), c.ulQueued);
        EXPECT_EQ(pport->ulResetsSent, c.ulQueued);
        for (u32 i = 0; i < c.ulQueued; ++i) {
            const EXC_ResetEntry& e = pe->rlResets.entries[i];
            if (e.ulClusterAddr == kReturn) {
                EXPECT_EQ(e.ulSeq, 0u);
                EXPECT_EQ(e.ulAck, 0u);
            }
        }
        SendQueuedResets();
    }
}

// ---------------------------------------------------------------- collector

// Called every sixth tick; it sweeps when more than 28 s passed since the
// last sweep, or on every call while 4000 records are closing.
TEST_F(HousekeepingTest, CollectorSpacing) {
    EXC_Executor* pe = peTheVXExecutor;
    pe->iDebugLevel = 3;
    std::vector<int> calls, sweeps;
    for (int k = 1; k <= 132; ++k) {
        if (k == 121) pe->ullFinConnections = EXC_DEFAULT_MAX_FIN_CONNECTIONS;
        tm_->ClearLog();
        const u32 ulLast = pctTheVXConnectionTable->ulLastSweepTime;
        Ticks(1);
        if (tm_->LogText().find("EXC_CTGarbageCollect entry.\n") != std::string::npos) calls.push_back(k);
        if (pctTheVXConnectionTable->ulLastSweepTime != ulLast) sweeps.push_back(k);
    }
    std::vector<int> every6;
    for (int k = 6; k <= 132; k += 6) every6.push_back(k);
    EXPECT_EQ(calls, every6);
    EXPECT_EQ(sweeps, (std::vector<int>{60, 120, 126, 132}));
    pe->ullFinConnections = 0;
}

// When a record has been idle too long, and what it gives back then.
TEST_F(HousekeepingTest, CollectorExpiresIdleRecords) {
    struct Case {
        const char* what;
        u8 ucState;        // of the fsm at the sweep
        u8 ucSubstate;
        bool bClosing;     // FIN seen
        bool bHalfOpen;    // SYN only
        u32 ulIdle;        // seconds
        bool bFreed;
        u32 ulComplete;    // server's connections completed by the sweep
        std::vector<u8> ha;  // records queued by the sweep
    };
    const Case kCases[] = {
        {"established 299 s", VX_ACTIVE, VX_SYNCHRONIZED, false, false, 299, false, 0, {HA_REC_ADD}},
        {"established 301 s", VX_ACTIVE, VX_SYNCHRONIZED, false, false, 301, true, 1, {HA_REC_EXPIRE}},
        {"standby, 301 s", VX_STANDBY, VX_SYNCHRONIZED, false, false, 301, false, 0, {}},
        {"standby, 601 s", VX_STANDBY, VX_SYNCHRONIZED, false, false, 601, true, 1, {}},
        {"unsynchronised standby, 301 s", VX_STANDBY, VX_NOT_SYNCHRONIZED, false, false, 301, true, 1, {}},
        {"half-open 301 s", VX_ACTIVE, VX_SYNCHRONIZED, false, true, 301, true, 1, {HA_REC_EXPIRE}},
        {"closing 59 s", VX_ACTIVE, VX_SYNCHRONIZED, true, false, 59, false, 0, {}},
        {"closing 61 s", VX_ACTIVE, VX_SYNCHRONIZED, true, false, 61, true, 1, {HA_REC_EXPIRE}},
        {"closing on a standby, 61 s", VX_STANDBY, VX_SYNCHRONIZED, true, false, 61, true, 0, {}},
    };
    EXC_Executor* pe = peTheVXExecutor;
    const u16 usPort = 80;
    EXC_Port* pport = Port(usPort);
    EXC_Server* ps = Server(pport, 1);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        pe->fsmPri.settings.state = VX_ACTIVE;
        pe->fsmPri.settings.substate = VX_SYNCHRONIZED;
        // The half-open limit does not depend on the stale time-out.
        pport->ulStaleTimeout = c.bHalfOpen ? 1000 : 300;
        if (c.bHalfOpen) {
            (void)Tcp(usPort, SYN, 1);
        } else {
            Establish(usPort);
            if (c.bClosing) (void)Tcp(usPort, FIN | ACK, 101, 7);
        }
        ASSERT_NE(Client(usPort), nullptr);
        (void)Ha();
        const u32 ulFinished = ps->ulFINishedConnections, ulComplete = ps->ulCompleteConnections;
        const u64 ullFin = pe->ullFinConnections;
        clock_.AdvanceSeconds(c.ulIdle);
        pe->fsmPri.settings.state = c.ucState;
        pe->fsmPri.settings.substate = c.ucSubstate;
        Sweep();
        EXPECT_EQ(Client(usPort) == nullptr, c.bFreed);
        EXPECT_EQ(ps->ulCompleteConnections - ulComplete, c.ulComplete);
        EXPECT_EQ(HaKinds(), c.ha);
        if (c.bFreed) {
            EXPECT_EQ(EXC_DbgGet(EXC_DBGW_SWEEP_FREED), 1u);
        }
        if (c.bClosing && c.ucState == VX_STANDBY) {
            // Counted in, never out, on a standby.
            EXPECT_EQ(ps->ulFINishedConnections, ulFinished);
            EXPECT_EQ(pe->ullFinConnections.load(), ullFin);
        } else {
            EXPECT_COUNTERS_MATCH_TABLE();
        }
        pe->fsmPri.settings.state = VX_ACTIVE;
        {
            EXC_LockGuard ge(pe->lockExecutor);
            (void)EXC_CTRemoveServer(pctTheVXConnectionTable, ps);
        }
        // What the standby left counted.
        ps->ulFINishedConnections = 0;
        pe->ullFinConnections = 0;
    }
}

// Times compare by their signed distance: a record stamped ahead of the
// clock (the clock went back) is not idle.
TEST_F(HousekeepingTest, RecordStampedAheadOfTheClockStays) {
    EXC_Port* pport = Port(80);
    pport->ulStaleTimeout = 300;
    Server(pport, 1);
    EXC_ConnectionRecord* pcr = Establish(80);
    pcr->ts = getVxTime() + 10;
    Sweep();
    EXPECT_EQ(Client(80), pcr);
}

// A record the controller made and a SYN opened, left without its ACK,
// gives back the half-open count it took; so does a content-routing record
// still waiting for its server. Without that the SYN guard would
// eventually refuse every SYN.
TEST_F(HousekeepingTest, UnansweredHandshakesGiveTheirHalfOpenCountBack) {
    EXC_Executor* pe = peTheVXExecutor;
    const struct {
        const char* what;
        bool bOperator;
        u32 ulIdle;
    } kCases[] = {{"operator record", true, 301}, {"content-routing record", false, 61}};
    u16 usPort = 80;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        EXC_Port* pport = Port(usPort, c.bOperator ? std::function<void(u8*)>{} : Kcbr);
        SetPort(pport, HalfOpenLimit(5));
        EXC_Server* ps = Server(pport, usPort);
        if (c.bOperator) {
            ASSERT_NE(IdleOperator(ps, usPort), nullptr);
        }
        // What the engine answers does not matter here: the record stays.
        (void)Tcp(usPort, SYN, 100);
        EXC_ConnectionRecord* pcr = Client(usPort);
        ASSERT_NE(pcr, nullptr);
        EXPECT_EQ(pcr->ucCurrentTCPState, SNRCV);
        EXPECT_EQ(pcr->pserver != nullptr, c.bOperator);
        ASSERT_EQ(pport->ulNumHalfOpen, 1u);
        (void)Ha();

        clock_.AdvanceSeconds(c.ulIdle - 3);
        pctTheVXConnectionTable->ulLastSweepTime = getVxTime() - 60;
        Ticks(6);
        EXPECT_EQ(Client(usPort), nullptr);
        EXPECT_EQ(pport->ulNumHalfOpen, 0u);
        EXPECT_EQ(ps->ulNumHalfOpen, 0u);
        EXPECT_EQ(ps->ulCompleteConnections + ps->ulActiveConnections, 0u);
        EXPECT_TRUE(Ha().empty());
        EXPECT_COUNTERS_MATCH_TABLE();
        EXPECT_EQ(pe->ullFinConnections.load(), 0u);
        ++usPort;
    }
}

// A half idle too long takes its partner: the fresh client half goes with
// the idle server half, which goes when the sweep reaches it.
TEST_F(HousekeepingTest, PartnerIdleTooLongTakesTheConnection) {
    EXC_Port* pport = Port(80, Nat);
    pport->ulStaleTimeout = 300;
    EXC_Server* ps = Server(pport, 1);
    (void)Tcp(80, SYN, 100);
    EXC_ConnectionRecord* pcrC = Client(80);
    ASSERT_NE(pcrC, nullptr);
    EXC_ConnectionRecord* pcrS = pcrC->pcrNAT;
    (void)FromServer(ps, pcrS->ulClusterPort, SYN | ACK, 9000, 101);
    (void)Tcp(80, ACK, 101, 9001);
    ASSERT_EQ(pcrC->ucCurrentTCPState, ESTBD);
    EXPECT_EQ(PortsInUse(), 1u);
    pcrS->ts = getVxTime() - 301;
    (void)Ha();
    Sweep();
    if (!Records().empty()) Sweep();
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(PortsInUse(), 0u);
    EXPECT_EQ(ps->ulCompleteConnections, 2u);
    EXPECT_EQ(HaKinds(), (std::vector<u8>{HA_REC_EXPIRE, HA_REC_EXPIRE}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A live record is refreshed toward the partner once half its limit has
// passed since its last report.
TEST_F(HousekeepingTest, LiveRecordsAreRefreshedTowardThePartner) {
    const struct {
        u32 ulSinceReport;
        bool bNat;
        std::vector<u8> ha;
    } kCases[] = {{150, false, {HA_REC_ADD}}, {149, false, {}}, {150, true, {HA_REC_ADD_NAT, HA_REC_ADD_NAT}}};
    u16 usPort = 80;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.ulSinceReport << (c.bNat ? " NAT" : ""));
        EXC_Port* pport = Port(usPort, c.bNat ? Nat : std::function<void(u8*)>{});
        pport->ulStaleTimeout = 300;
        EXC_Server* ps = Server(pport, usPort);
        if (c.bNat) {
            (void)Tcp(usPort, SYN, 100);
            (void)FromServer(ps, Client(usPort)->pcrNAT->ulClusterPort, SYN | ACK, 9000, 101);
            (void)Tcp(usPort, ACK, 101, 9001);
        } else {
            Establish(usPort);
        }
        (void)Ha();
        std::vector<EXC_ConnectionRecord*> records = Records();
        const u32 now = getVxTime();
        for (EXC_ConnectionRecord* pcr : records) pcr->tib = now - c.ulSinceReport;
        Sweep();
        EXPECT_EQ(HaKinds(), c.ha);
        for (EXC_ConnectionRecord* pcr : records) {
            EXPECT_EQ((pcr->tcpflgmsk & EXC_CRF_KEEPALIVE) != 0, !c.ha.empty());
            EXPECT_EQ(pcr->tib, c.ha.empty() ? now - c.ulSinceReport : now);
        }
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_SWEEP_KEPT), static_cast<u32>(records.size()));
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_SWEEP_FREED), 0u);
        EXC_LockGuard ge(peTheVXExecutor->lockExecutor);
        (void)EXC_CTRemoveServer(pctTheVXConnectionTable, ps);
        ++usPort;
    }
}

// ---------------------------------------------------------------- tick

// Clock jumps are only counted.
TEST_F(HousekeepingTest, ClockChecks) {
    Ticks(1);
    const struct {
        const char* what;
        std::function<void(kern::VirtualClock&)> fMove;
        u32 ulBack, ulLate;
    } kCases[] = {
        {"half a second", [](kern::VirtualClock&) {}, 0, 0},
        {"4 s late", [](kern::VirtualClock& k) { k.AdvanceSeconds(4); }, 0, 0},
        {"5 s late", [](kern::VirtualClock& k) { k.AdvanceSeconds(5); }, 0, 1},
        {"back 10 s", [](kern::VirtualClock& k) { k.SetWallSeconds(k.WallSeconds() - 10); }, 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const u32 ulBack = EXC_DbgGet(EXC_DBGW_CLOCK_BACK), ulLate = EXC_DbgGet(EXC_DBGW_TICK_LATE);
        c.fMove(clock_);
        const u32 ulBefore = getVxTime();
        EXC_slow_timeout();
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_CLOCK_BACK) - ulBack, c.ulBack);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_TICK_LATE) - ulLate, c.ulLate);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_LAST_TICK), ulBefore);
    }
}

// Pools grow on the tick before they run dry: the record, spare, affinity
// and fragment pools on every tick, the model pools with the collector.
TEST_F(HousekeepingTest, PoolGrowth) {
    EXC_Executor* pe = peTheVXExecutor;
    const struct {
        EXC_MemoryPool EXC_Executor::*pmp;
        u32 ulKeep;    // empty chunks kept beyond the first
        int iOnTick;
    } kPools[] = {
        {&EXC_Executor::mpConnectionRecords, 17, 1}, {&EXC_Executor::mpSpare, 2, 1},
        {&EXC_Executor::mpAffinityRecords, 2, 1},    {&EXC_Executor::mpFragments, 2, 1},
        {&EXC_Executor::mpClusters, 2, 6},           {&EXC_Executor::mpPatternNodes, 2, 6},
        {&EXC_Executor::mpPorts, 2, 6},              {&EXC_Executor::mpRules, 2, 6},
        {&EXC_Executor::mpServers, 2, 6},            {&EXC_Executor::mpServerLinks, 2, 6},
    };
    std::vector<std::pair<EXC_MemoryPool*, EXC_MemoryPoolElement*>> taken;
    for (const auto& p : kPools) {
        EXC_MemoryPool* pmp = &(pe->*p.pmp);
        while (EXC_MemoryPoolElement* pmpe = EXC_MPTake(pmp)) taken.emplace_back(pmp, pmpe);
        ASSERT_EQ(EmptyChunks(*pmp), 0u);
    }
    for (int k = 1; k <= 6; ++k) {
        Ticks(1);
        for (const auto& p : kPools) {
            SCOPED_TRACE(testing::Message() << "tick " << k << " pool " << (&p - kPools));
            EXPECT_EQ(EmptyChunks(pe->*p.pmp), k >= p.iOnTick ? p.ulKeep : 0u);
        }
    }
    for (auto& [pmp, pmpe] : taken) EXC_MPReturn(pmpe);
}

// An incomplete datagram is dropped at the third tick after its first
// fragment; the block reserve is filled up again.
TEST_F(HousekeepingTest, FragmentExpiryAndReserveRefill) {
    EXC_Executor* pe = peTheVXExecutor;
    sk_buff* skb = ToSkb(
        EXC_Packet().IPv4(kClient, kCluster).Id(9).Protocol(EXC_IPPROTO_UDP).Fragment(185, false).PayloadOfSize(40).Build());
    ASSERT_EQ(EXC_FTHandleFragmentIngress(&pe->ftFragments, &skb), EXC_FT_HELD);
    void* pBlock = EXC_GetPate();
    ASSERT_EQ(pe->PateTable.iCount, EXC_PATE_SLOTS - 1);
    Ticks(2);
    EXPECT_EQ(pe->ftFragments.iNumRecords, 1);
    EXPECT_EQ(pe->PateTable.iCount, EXC_PATE_SLOTS);
    Ticks(1);
    EXPECT_EQ(pe->ftFragments.iNumRecords, 0);
    EXPECT_EQ(kern::LiveBuffers(), 0u);
    kfree(pBlock);
}

// Affinity records age out once in 62 ticks, on ports with a sticky time
// only.
TEST_F(HousekeepingTest, AffinityExpiryEvery62Ticks) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pportSticky = Port(80, Sticky(1));
    EXC_Port* pportOff = Port(81, Sticky(1));
    SetPort(pportOff, Sticky(0));
    EXC_Server* psSticky = Server(pportSticky, 1);
    EXC_Server* psOff = Server(pportOff, 2);
    auto plant = [&](EXC_Port* pport, EXC_Server* ps) {
        EXC_LockGuard ga(pe->lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int i = 0;
        ASSERT_EQ(EXC_ATInsertRecord(pport->pat, kClient, ps, &par, &i, nullptr), EXC_AT_OK);
        par->num = 0;
        par->age = getVxTime() - 10;
    };
    plant(pportSticky, psSticky);
    plant(pportOff, psOff);
    Ticks(61);
    EXPECT_NE(Affinity(pportSticky), nullptr);
    Ticks(1);
    EXPECT_EQ(Affinity(pportSticky), nullptr);
    EXPECT_NE(Affinity(pportOff), nullptr);
    plant(pportSticky, psSticky);
    Ticks(61);
    EXPECT_NE(Affinity(pportSticky), nullptr);
    Ticks(1);
    EXPECT_EQ(Affinity(pportSticky), nullptr);
}

// Byte rates once in 120 ticks with the default 60 s; a period of 0 is
// refused on every tick.
TEST_F(HousekeepingTest, ByteRatesEvery120Ticks) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Server* ps = Server(Port(80), 1);
    ps->ulBytesTransferred = 6000;
    Ticks(119);
    EXPECT_EQ(pe->ulBytesTransferred, 0u);
    Ticks(1);
    EXPECT_EQ(pe->ulBytesTransferred, 6000u);
    EXPECT_EQ(pe->ulBytesPerSecond, 100u);
    EXPECT_EQ(clus_->ulBytesPerSecond, 100u);
    EXPECT_EQ(ps->ulBytesTransferred, 0u);

    pe->ulBPSInterval = 0;
    tm_->ClearLog();
    Ticks(3);
    EXPECT_EQ(Count(tm_->LogText(), "ECBPS: caller error - delay time = ulDeltaTime 0\n"), 3u);
    EXPECT_EQ(pe->ulBytesPerSecond, 100u);
}

// The tick's counters belong to each machine.
TEST_F(HousekeepingTest, TickCountersArePerMachine) {
    EXC_TestMachine other("m2", &clock_);
    Ticks(4);
    other.Run([] { EXC_slow_timeout(); });
    EXPECT_EQ(peTheVXExecutor->ulHalfSeconds, 4u);
    EXPECT_EQ(other.E().ulHalfSeconds, 1u);
}

}  // namespace
