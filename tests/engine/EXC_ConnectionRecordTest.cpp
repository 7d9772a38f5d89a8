/*
 * Checks the connection record: its initial fields, the counters it moves on server, port and
 * executor, the bytes queued for the partner machine, its half-open and affinity debts, the
 * attacking-address list, state statistics, validator and debug dump. The fixture builds one
 * cluster, port and server and inserts records through the real connection table; the affinity
 * fixture adds a sticky time so that the port owns an affinity table. Tests on the partner queue
 * first make the primary machine active and synchronised, since no record is queued otherwise.
 * Much state is shared through the executor and the global table, so table-driven tests set or
 * empty what a row depends on.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionRecordInternal.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_HaFsmLookup.h"
#include "../../include/EXC_HaRecord.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_Port.h"
#include "../../runtime/EXC_IPDataPacket.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_Time.h"
#include "../../runtime/EXC_qm_queue.h"
#include "../support/EXC_CounterAudit.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

constexpr u32 kCluster = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kServerAddr = EXC_IpAddr(10, 1, 1, 5);
constexpr u32 kClient = EXC_IpAddr(192, 168, 1, 2);
constexpr u32 kReturnAddr = EXC_IpAddr(10, 9, 9, 9);

class ConnectionRecordTest : public EXC_MachineTest {
protected:
    // The base set-up must come first, since tm_ and the clock belong to it; mb_ is an optional so
    // that the builder can be constructed after that point and not together with the fixture.
    void SetUp() override {
        EXC_MachineTest::SetUp();
        mb_.emplace();
        pclus_ = mb_->Cluster(kCluster, 1);
        pport_ = mb_->Port(pclus_, 80);
        pserver_ = mb_->Server(pport_, 7, kServerAddr);
    }

    // Inserts a client-side record and gives it the fixture's server and a state by direct
    // assignment. It does not go through EXC_CRCountConnection, so a test that needs connection
    // counters sets them itself. The client port is given in host order and converted here, while
    // the cluster port is passed as the port object holds it.
    EXC_ConnectionRecord* Insert(u32 client, u16 clientPortHost, u8 state = ESTBD) {
        EXC_ConnectionRecord* pcr = nullptr;
        EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, client, pport_->usPort, EXC_htons(clientPortHost), pcr), 0);
        // A failed insert is already reported by the expectation above; returning here keeps the
        // assignments below from going through a null pointer.
        if (pcr == nullptr) return nullptr;
        pcr->pserver = pserver_;
        pcr->ucPreviousTCPState = state;
        pcr->ucCurrentTCPState = state;
        return pcr;
    }

    // Deletes under both locks, the executor's before the connection table's; the guards release
    // them in the reverse order.
    void Delete(EXC_ConnectionRecord*& pcr) {
        EXC_LockGuard ge(tm_->E().lockExecutor);
        EXC_LockGuard gt(tm_->E().lockConnectionTable);
        EXC_CTDeleteRecord(pctTheVXConnectionTable, pcr);
    }

    // Puts the primary machine in the state in which records are queued: single mode, active,
    // synchronised. The queue is created only while the handle is 0, so a second call keeps the
    // queue and whatever it holds.
    HaFsm& ActivePrimary() {
        HaFsm& f = tm_->E().fsmPri;
        f.mode = HA_MODE_SINGLE;
        f.settings.state = VX_ACTIVE;
        f.settings.substate = VX_SYNCHRONIZED;
        if (f.ha_qh == 0) f.ha_qh = f_createQ("haqueue", 0, 12, 0);
        return f;
    }

    // The queued slots' bytes, oldest first; the queue is emptied.
    std::vector<std::array<u8, HA_DB_RECORD_SIZE>> Drain(HaFsm& f) {
        std::vector<std::array<u8, HA_DB_RECORD_SIZE>> out;
        // f_getQ answers null once the queue is empty, which ends the loop. Each slot is copied
        // out at once, so the result does not depend on what the queue later does with the slot.
        while (void* p = f_getQ(f.ha_qh)) {
            std::array<u8, HA_DB_RECORD_SIZE> a{};
            std::memcpy(a.data(), p, a.size());
            out.push_back(a);
        }
        return out;
    }

    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* pclus_ = nullptr;
    EXC_Port* pport_ = nullptr;
    EXC_Server* pserver_ = nullptr;
};

TEST_F(ConnectionRecordTest, InitGivesAnUnlinkedClosedRecordStampedNow) {
    clock_.AdvanceSeconds(1000);
    EXC_ConnectionRecord cr;
    // Filling with 0xA5 makes a field that EXC_CRInit skips visible: it would read back as A5
    // bytes instead of the expected 0, -1 or null.
    std::memset(&cr, 0xA5, sizeof cr);
    ASSERT_EQ(EXC_CRInit(&cr, kCluster, kClient, EXC_htons(80), EXC_htons(4000)), 0);
    const u32 now = getVxTime();
    EXPECT_EQ(cr.ulClusterAddr, kCluster);
    EXPECT_EQ(cr.clientAddr, kClient);
    EXPECT_EQ(cr.ulClusterPort, EXC_htons(80));
    EXPECT_EQ(cr.usClientPort, EXC_htons(4000));
    // -1 means the record sits in no hash bucket. The validator test below relies on this to
    // refuse a record that was initialised but never inserted.
    EXPECT_EQ(cr.iHTI, -1);
    EXPECT_EQ(cr.ts, now);
    EXPECT_EQ(cr.tib, now);
    EXPECT_EQ(cr.pmpe, nullptr);
    EXPECT_EQ(cr.pserver, nullptr);
    EXPECT_EQ(cr.pnpsBufData, nullptr);
    EXPECT_EQ(cr.pcrNAT, nullptr);
    // The fields are joined with OR, so the result is 0 only if every one of them is 0.
    EXPECT_EQ(cr.seq | cr.ack | cr.CLI_TO_VX | cr.VX_TO_CLI, 0u);
    EXPECT_EQ(cr.tcpflgmsk | cr.ucPreviousTCPState | cr.ucCurrentTCPState | cr.bSendACK | cr.ucDirection |
                  cr.bResetQueued | cr.bNewRequest,
              0);
    EXPECT_EQ(cr.bHalfOpenHeld | cr.bAffinityOwed, 0);
    EXPECT_EQ(cr.pportHalfOpen, nullptr);
    // Left for the proxy, which sets them before reading them.
    EXPECT_EQ(cr.ulGetSeq, 0xA5A5A5A5u);
    EXPECT_EQ(cr.usRequestRetries, 0xA5A5);
}

TEST_F(ConnectionRecordTest, StateAndOperationNamesAreBounded) {
    const char* states[] = {"CLOSD", "LISTN", "SNSNT", "SNRCV", "ESTBD", "LSTAK",
                            "TIMWT", "CLSWT", "FNWT1", "FNWT2", "CLSNG", "ABORT"};
    for (u32 i = 0; i < 12; ++i) EXPECT_STREQ(EXC_CRStateName(i), states[i]) << i;
    // There are twelve states, numbered 0 to 11, so 12 is the first index past the names; 255 is
    // the largest value a state byte can hold. Both must give the placeholder and not read beyond
    // the table.
    EXPECT_STREQ(EXC_CRStateName(12), "?");
    EXPECT_STREQ(EXC_CRStateName(255), "?");
    const char* ops[] = {"Synack", "RcvData", "BgnPrxy", "Proxy", "Ack", "AckFin", "Discard", "Destroy", "Nothing"};
    for (u32 i = 0; i < 9; ++i) EXPECT_STREQ(EXC_CROperationName(i), ops[i]) << i;
    EXPECT_STREQ(EXC_CROperationName(9), "?");
}

TEST_F(ConnectionRecordTest, ServerSideIsTheSignOfTheFlagByte) {
    EXC_ConnectionRecord cr{};
    // 0x7F has every bit but the top one set and still counts as client side, so the other flags
    // cannot influence the answer.
    for (u8 f : {0x00, 0x7F, 0x08, 0x0C}) {
        cr.tcpflgmsk = f;
        EXPECT_FALSE(EXC_CRIsServerSide(&cr)) << int(f);
    }
    for (u8 f : {0x80, 0x88, 0xFF}) {
        cr.tcpflgmsk = f;
        EXPECT_TRUE(EXC_CRIsServerSide(&cr)) << int(f);
    }
}

// Each move on one server, its port and the executor, with the fallbacks that
// keep every counter at 0 or above.
TEST_F(ConnectionRecordTest, CounterMoves) {
    // Field order matters, as the rows are filled by position: server active, server finished,
    // port active, executor finished. A release takes one from the server's pair and one from the
    // port and executor pair. An open release prefers the active figures and a closing release the
    // finished ones; each falls back to the other figure of the pair when its own is 0, and leaves
    // both alone when both are 0.
    struct Figures {
        u32 sActive, sFinished, pActive;
        u64 eFinished;
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough: the lambdas in the table capture nothing, so they
        // convert to it, and they serve to bind the state argument of EXC_CRReleaseByState.
        void (*move)(EXC_Server*);
        Figures before, after;
    };
    // Worked example, {0, 2, 1, 0} released as open: the server has no active connection, so its
    // finished figure goes from 2 to 1, while the port's active figure goes from 1 to 0 as usual.
    // In {0, 1, 3, 0} released as closing, the server's finished figure drops to 0 and, the
    // executor having none, the port's active figure drops from 3 to 2.
    const Case cases[] = {
        {"count", EXC_CRCountConnection, {0, 0, 0, 0}, {1, 0, 1, 0}},
        {"open: plain", EXC_CRReleaseOpen, {2, 1, 2, 1}, {1, 1, 1, 1}},
        {"open: server active 0 takes finished", EXC_CRReleaseOpen, {0, 2, 1, 0}, {0, 1, 0, 0}},
        {"open: port active 0 takes executor finished", EXC_CRReleaseOpen, {1, 0, 0, 3}, {0, 0, 0, 2}},
        {"open: all 0", EXC_CRReleaseOpen, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"closing: plain", EXC_CRReleaseClosing, {1, 2, 1, 2}, {1, 1, 1, 1}},
        {"closing: finished 0 takes active", EXC_CRReleaseClosing, {2, 0, 1, 1}, {1, 0, 1, 0}},
        {"closing: executor 0 takes port active", EXC_CRReleaseClosing, {0, 1, 3, 0}, {0, 0, 2, 0}},
        {"closing: all 0", EXC_CRReleaseClosing, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"to closing", EXC_CRMoveToClosing, {1, 0, 1, 0}, {0, 1, 0, 1}},
        {"to closing from nothing", EXC_CRMoveToClosing, {0, 0, 0, 0}, {0, 1, 0, 1}},
        {"by state 4 is open", [](EXC_Server* s) { EXC_CRReleaseByState(s, ESTBD); }, {1, 1, 1, 1}, {0, 1, 0, 1}},
        {"by state 5 is closing", [](EXC_Server* s) { EXC_CRReleaseByState(s, LSTAK); }, {1, 1, 1, 1}, {1, 0, 1, 0}},
        {"by state 11 is closing", [](EXC_Server* s) { EXC_CRReleaseByState(s, ABORT); }, {1, 1, 1, 1}, {1, 0, 1, 0}},
    };
    EXC_Executor& e = tm_->E();
    for (const Case& c : cases) {
        pserver_->ulActiveConnections = c.before.sActive;
        pserver_->ulFINishedConnections = c.before.sFinished;
        pport_->ulActiveConnections = c.before.pActive;
        e.ullFinConnections = c.before.eFinished;
        c.move(pserver_);
        EXPECT_EQ(pserver_->ulActiveConnections, c.after.sActive) << c.name;
        EXPECT_EQ(pserver_->ulFINishedConnections, c.after.sFinished) << c.name;
        EXPECT_EQ(pport_->ulActiveConnections, c.after.pActive) << c.name;
        EXPECT_EQ(e.ullFinConnections.load(), c.after.eFinished) << c.name;
    }
    // The rows above also counted connections, so the totals are set afresh. They start at
    // different values to show that each rises by one on its own.
    pserver_->ulTotalConnections = 5;
    pserver_->ulTotalTCPConnections = 4;
    EXC_CRCountConnection(pserver_);
    EXPECT_EQ(pserver_->ulTotalConnections, 6u);
    EXPECT_EQ(pserver_->ulTotalTCPConnections, 5u);
}

TEST_F(ConnectionRecordTest, HaRecordBytesAtTheirOffsets) {
    HaFsm& f = ActivePrimary();
    // Four different bytes make the byte order visible: the key leaves in host order, as 44 33 22
    // 11.
    pserver_->ulServerIdKey = 0x11223344;
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000, ESTBD);
    pcr->ucPreviousTCPState = SNRCV;
    pcr->tcpflgmsk = EXC_CRF_AFFINITY;
    EXC_ConnectionRecord nat{};
    // The local port 1025 goes in without EXC_htons, unlike the server port. 1025 is 0x0401, held
    // as the bytes 01 04, and the record copies them as they lie.
    ASSERT_EQ(EXC_CRInit(&nat, kReturnAddr, kServerAddr, 1025, EXC_htons(8080)), 0);
    nat.tcpflgmsk = EXC_CRF_SERVER_SIDE;
    nat.ucPreviousTCPState = SNSNT;
    nat.ucCurrentTCPState = ESTBD;
    nat.pserver = pserver_;

    ASSERT_EQ(EXC_CRQueueHaRecord(&f, HA_REC_CLOSE, pcr), 0);
    // The partner is handed over as an argument here; pcr itself has no pcrNAT, so the NAT bytes
    // can only come from nat.
    ASSERT_EQ(EXC_CRQueueHaRecord(&f, HA_REC_ADD_NAT, pcr, &nat), 0);
    const auto slots = Drain(f);
    ASSERT_EQ(slots.size(), 2u);

    // The comparison needs both arrays to have the same type, so this also fixes HA_DB_RECORD_SIZE
    // at 44.
    const std::array<u8, 44> plain = {
        0x03, 0x10, 0x00, 0x50, 0x9C, 0x40, 0x00, 0x00,  // cmd, flags, l_port 80, r_port 40000, reserved
        0x0A, 0x00, 0x00, 0x01,                          // l_addr 10.0.0.1
        0xC0, 0xA8, 0x01, 0x02,                          // r_addr 192.168.1.2
        0x0A, 0x01, 0x01, 0x05,                          // node 10.1.1.5
        0x44, 0x33, 0x22, 0x11,                          // server key, host order
        0x03, 0x04,                                      // SNRCV -> ESTBD
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // no NAT part
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(slots[0], plain);

    std::array<u8, 44> withNat = plain;
    withNat[0] = HA_REC_ADD_NAT;
    const u8 natPart[] = {
        0x01, 0x04,              // ephemeral 1025 as held: leaves as 260
        0x1F, 0x90,              // server port 8080
        0x00, 0x00,              // reserved
        0x0A, 0x09, 0x09, 0x09,  // return address
        0x0A, 0x01, 0x01, 0x05,  // server address
        0x80, 0x02, 0x04,        // flags, SNSNT -> ESTBD
        0x00};
    // The NAT part starts at byte 26: 8 bytes up to the reserved pair, three addresses or keys
    // would give 20, and with the fourth word and the two state bytes it is 26. Its 18 bytes then
    // end exactly at 44.
    std::memcpy(withNat.data() + 26, natPart, sizeof natPart);
    EXPECT_EQ(slots[1], withNat);
}

TEST_F(ConnectionRecordTest, HaRecordNatPartComesFromTheOwnPartnerWhenNoneIsGiven) {
    HaFsm& f = ActivePrimary();
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    EXC_ConnectionRecord nat{};
    ASSERT_EQ(EXC_CRInit(&nat, kReturnAddr, kServerAddr, 2000, EXC_htons(80)), 0);
    pcr->pcrNAT = &nat;
    ASSERT_EQ(EXC_CRQueueHaRecord(&f, HA_REC_ADD_NAT, pcr), 0);
    // Besides setting up the second call, this drops the pointer to nat, which lives on this
    // test's stack while the record stays in the table.
    pcr->pcrNAT = nullptr;
    // Without any partner the record goes out alone.
    ASSERT_EQ(EXC_CRQueueHaRecord(&f, HA_REC_ADD_NAT, pcr), 0);
    const auto slots = Drain(f);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0][HA_DBR_OFF_CMD], HA_REC_ADD_NAT);
    EXPECT_EQ(EXC_Ld32(slots[0].data(), HA_DBR_OFF_NAT_L_ADDR), kReturnAddr);
    EXPECT_EQ(EXC_Ld16(slots[0].data(), HA_DBR_OFF_NAT_L_PORT), 2000);
    // Asked for ADD_NAT without a partner, the function changes the command to a plain ADD and
    // leaves the NAT bytes at 0, so the receiver is not told to expect a NAT part.
    EXPECT_EQ(slots[1][HA_DBR_OFF_CMD], HA_REC_ADD);
    EXPECT_EQ(EXC_Ld32(slots[1].data(), HA_DBR_OFF_NAT_L_ADDR), 0u);
}

TEST_F(ConnectionRecordTest, HaRecordQueuedOnlyForAnActiveSynchronisedOwner) {
    struct Case {
        const char* name;
        u8 state, substate, flags, kcbr;
        bool bNoServer;
        bool queued;
    };
    const Case cases[] = {
        {"active, synchronised", VX_ACTIVE, VX_SYNCHRONIZED, 0, 0, false, true},
        {"active, sync out", VX_ACTIVE, VX_SYNC_OUT, 0, 0, false, true},
        {"active, not synchronised", VX_ACTIVE, VX_NOT_SYNCHRONIZED, 0, 0, false, false},
        {"standby", VX_STANDBY, VX_SYNCHRONIZED, 0, 0, false, false},
        {"listen", VX_LISTEN, VX_SYNCHRONIZED, 0, 0, false, false},
        {"operator record", VX_ACTIVE, VX_SYNCHRONIZED, EXC_CRF_ADVISOR, 0, false, false},
        {"content-routing port", VX_ACTIVE, VX_SYNCHRONIZED, 0, 1, false, false},
        {"no server", VX_ACTIVE, VX_SYNCHRONIZED, 0, 0, true, false},
    };
    HaFsm& f = ActivePrimary();
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    for (const Case& c : cases) {
        f.settings.state = c.state;
        f.settings.substate = c.substate;
        pcr->tcpflgmsk = c.flags;
        pport_->bKCBR = c.kcbr;
        // In the row without a server EXC_CRGetFsm answers null, so the refusal comes through the
        // null machine; the other refused rows reach the function with a real one.
        pcr->pserver = c.bNoServer ? nullptr : pserver_;
        EXPECT_EQ(EXC_CRQueueHaRecord(EXC_CRGetFsm(pcr), HA_REC_ADD, pcr) == 0, c.queued) << c.name;
        EXPECT_EQ(f_countQ(f.ha_qh), c.queued ? 1u : 0u) << c.name;
        // Emptying the queue after each row lets the count above be compared with exactly 1 or 0.
        Drain(f);
    }
    EXPECT_EQ(EXC_CRQueueHaRecord(nullptr, HA_REC_ADD, pcr), -1);
}

TEST_F(ConnectionRecordTest, FullHaQueueLosesTheRecordOnly) {
    HaFsm& f = ActivePrimary();
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    // Puts empty slots until the queue refuses one, so n is its capacity without the test having
    // to know the figure.
    u32 n = 0;
    while (f_putQ(f.ha_qh, nullptr) != nullptr) ++n;
    EXPECT_EQ(EXC_CRQueueHaRecord(&f, HA_REC_ADD, pcr), -1);
    // An unchanged count shows that the refused record neither took a slot nor pushed an older one
    // out.
    EXPECT_EQ(f_countQ(f.ha_qh), n);
    Drain(f);
}

// The owner of a record is found as the dispatcher finds a cluster's owner:
// fsmPri in single mode whatever the cluster's owner address.
TEST_F(ConnectionRecordTest, MachineOfARecordIsItsClustersOwner) {
    EXC_Executor& e = tm_->E();
    const u32 self = EXC_IpAddr(192, 0, 2, 250);
    const u32 partner = EXC_IpAddr(192, 0, 2, 251);
    struct Case {
        const char* name;
        u32 mode, priAddr, bkpAddr, clusterFsm;
        HaFsm* expected;
    };
    const Case cases[] = {
        {"single mode, own address", HA_MODE_SINGLE, self, 0, self, &e.fsmPri},
        {"single mode, cluster made before the own address", HA_MODE_SINGLE, self, 0, 0, &e.fsmPri},
        {"single-mode backup: fsmPri names the partner", HA_MODE_SINGLE, partner, 0, self, &e.fsmPri},
        {"mutual, primary's cluster", HA_MODE_MUTUAL, self, partner, self, &e.fsmPri},
        {"mutual, partner's cluster", HA_MODE_MUTUAL, self, partner, partner, &e.fsmBkp},
        {"mutual, nobody's cluster", HA_MODE_MUTUAL, self, partner, EXC_IpAddr(1, 2, 3, 4), nullptr},
    };
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    for (const Case& c : cases) {
        e.fsmPri.mode = c.mode;
        e.fsmPri.addr = c.priAddr;
        e.fsmBkp.addr = c.bkpAddr;
        pclus_->ulFsmAddr = c.clusterFsm;
        EXPECT_EQ(EXC_CRGetFsm(pcr), c.expected) << c.name;
        // The two lookups differ only when no machine owns the cluster: EXC_CRGetFsm answers null,
        // while EXC_CRGetFsmForPcr falls back to fsmPri.
        EXPECT_EQ(EXC_CRGetFsmForPcr(pcr), c.expected != nullptr ? c.expected : &e.fsmPri) << c.name;
    }
    pcr->pserver = nullptr;
    EXPECT_EQ(EXC_CRGetFsm(pcr), nullptr);
}

TEST_F(ConnectionRecordTest, FsmLookupByMachineAddress) {
    EXC_Executor& e = tm_->E();
    e.fsmPri.addr = EXC_IpAddr(192, 0, 2, 250);
    e.fsmBkp.addr = EXC_IpAddr(192, 0, 2, 251);
    // All ones and 0 are special values that select the primary and the backup machine. Both
    // machines have other addresses here, so these answers cannot come from an address match.
    EXPECT_EQ(EXC_getFsm(0xFFFFFFFFu), &e.fsmPri);
    EXPECT_EQ(EXC_getFsm(EXC_IpAddr(192, 0, 2, 250)), &e.fsmPri);
    EXPECT_EQ(EXC_getFsm(0), &e.fsmBkp);
    EXPECT_EQ(EXC_getFsm(EXC_IpAddr(192, 0, 2, 251)), &e.fsmBkp);
    EXPECT_EQ(EXC_getFsm(EXC_IpAddr(192, 0, 2, 252)), nullptr);
}

// A record holds at most one half-open count and gives back exactly that,
// through the object that took it.
TEST_F(ConnectionRecordTest, HalfOpenCountIsHeldOnceAndGivenBackOnce) {
    EXC_ConnectionRecord* pcrA = Insert(kClient, 40000, LISTN);
    EXC_ConnectionRecord* pcrB = Insert(kClient, 40001, LISTN);
    EXC_CRIncrementHalfOpen(pcrA, pport_);
    EXC_CRIncrementHalfOpen(pcrA, pport_);
    EXC_CRIncrementHalfOpen(pcrB, pport_);
    // A asked twice but holds one count, and B holds one, which makes 2. A count taken through the
    // server shows on its port as well.
    EXPECT_EQ(pserver_->ulNumHalfOpen, 2u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 2u);
    EXC_CRClearHalfOpen(pcrA);
    EXC_CRClearHalfOpen(pcrA);  // nothing left to give: B keeps its count
    EXPECT_EQ(pserver_->ulNumHalfOpen, 1u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 1u);
    EXPECT_EQ(pcrB->bHalfOpenHeld, 1);

    // Taken through the port: given back to the port even after a server
    // was chosen for the record.
    EXC_ConnectionRecord* pcrC = Insert(kClient, 40002, LISTN);
    pcrC->pserver = nullptr;
    EXC_CRIncrementHalfOpen(pcrC, pport_);
    EXPECT_EQ(pport_->ulNumHalfOpen, 2u);
    EXPECT_EQ(pserver_->ulNumHalfOpen, 1u);
    // If the release followed the record's present server, the server's figure would fall from 1
    // to 0 and B's count would be lost. Only the port's figure may fall, from 2 to 1.
    pcrC->pserver = pserver_;
    EXC_CRClearHalfOpen(pcrC);
    EXPECT_EQ(pport_->ulNumHalfOpen, 1u);
    EXPECT_EQ(pserver_->ulNumHalfOpen, 1u);

    // Without server or port nothing is taken, so nothing is owed.
    EXC_ConnectionRecord* pcrD = Insert(kClient, 40003, LISTN);
    pcrD->pserver = nullptr;
    EXC_CRIncrementHalfOpen(pcrD, nullptr);
    EXPECT_EQ(pcrD->bHalfOpenHeld, 0);
    // B still holds its count here, so the audit compares the counters with a table that is not at
    // zero.
    EXPECT_COUNTERS_MATCH_TABLE();
}

TEST_F(ConnectionRecordTest, HalfOpenTracesNameThePath) {
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000, LISTN);
    tm_->E().iDebugLevel = 3;
    // Cleared after the insert, so that only the half-open calls below can have written the lines
    // looked for.
    tm_->ClearLog();
    EXC_CRIncrementHalfOpen(pcr, pport_);
    EXC_CRClearHalfOpen(pcr);
    // With no server on the record, the second pair of calls has to take the path through the
    // port.
    pcr->pserver = nullptr;
    EXC_CRIncrementHalfOpen(pcr, pport_);
    EXC_CRClearHalfOpen(pcr);
    const std::string log = tm_->LogText();
    for (const char* t : {"EXC_CRIncrementHalfOpen calling EXC_SIncrementHalfOpen\n",
                          "EXC_CRClearHalfOpen calling EXC_SClearHalfOpen\n",
                          "EXC_CRIncrementHalfOpen calling EXC_PIncrementHalfOpen\n",
                          "EXC_CRClearHalfOpen calling EXC_PClearHalfOpen\n"}) {
        EXPECT_NE(log.find(t), std::string::npos) << t;
    }
}

class ConnectionRecordAffinityTest : public ConnectionRecordTest {
protected:
    void SetUp() override {
        ConnectionRecordTest::SetUp();
        // The settings block starts at zero, and only the sticky time has its flag set next to its
        // value. The port is updated under the executor lock, and the update must leave it with an
        // affinity table, as the tests below insert into pport_->pat. A failed ASSERT here keeps
        // the test body from running.
        u8 s[EXC_PSET_SIZE] = {};
        EXC_St64(s, EXC_PSET_STICKY_TIME, 300);
        EXC_St8(s, EXC_PSET_F_STICKY_TIME, 1);
        EXC_LockGuard g(tm_->E().lockExecutor);
        ASSERT_EQ(EXC_PUpdatePort(pport_, s), 0);
        ASSERT_NE(pport_->pat, nullptr);
    }

    // The client's affinity record with its use count set to num.
    EXC_AffinityRecord* Affinity(u32 client, u32 num) {
        EXC_LockGuard g(tm_->E().lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int idx = 0;
        EXPECT_EQ(EXC_ATInsertRecord(pport_->pat, client, pserver_, &par, &idx, nullptr), 0);
        // The insert's own use count is overwritten, so a test can start from a known figure and
        // see each release as a step of one.
        if (par != nullptr) par->num = num;
        return par;
    }
};

TEST_F(ConnectionRecordAffinityTest, ReleaseIsOwedOncePerConnection) {
    EXC_AffinityRecord* par = Affinity(kClient, 3);
    ASSERT_NE(par, nullptr);
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    EXC_CRSetAffinity(pcr);
    EXPECT_EQ(pcr->tcpflgmsk & EXC_CRF_AFFINITY, EXC_CRF_AFFINITY);
    // The first release takes the count from 3 to 2 and settles the debt; the second finds nothing
    // owed. The later deletion must not take it to 1 either.
    EXC_CRReleaseAffinity(pcr);
    EXC_CRReleaseAffinity(pcr);
    EXPECT_EQ(par->num, 2u);
    // The flag stays: it travels to the partner machine.
    EXPECT_EQ(pcr->tcpflgmsk & EXC_CRF_AFFINITY, EXC_CRF_AFFINITY);
    Delete(pcr);
    EXPECT_EQ(par->num, 2u);
}

// A release through the server half uses the client half's address, and
// the client half's later deletion does not release again.
TEST_F(ConnectionRecordAffinityTest, ReleaseThroughTheServerHalfUsesTheClientHalf) {
    EXC_AffinityRecord* par = Affinity(kClient, 2);
    ASSERT_NE(par, nullptr);
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    EXC_CRSetAffinity(pcr);
    EXC_ConnectionRecord* pcrNat = nullptr;
    // The server half stores the server's address in the client's place. A release that looked up
    // this half's own address would therefore miss the client's affinity record, which is why it
    // has to go through pcrNAT.
    ASSERT_EQ(EXC_CTINSERTRECORD(kReturnAddr, kServerAddr, 1025, EXC_htons(80), pcrNat), 0);
    pcrNat->tcpflgmsk = EXC_CRF_SERVER_SIDE;
    pcrNat->pserver = pserver_;
    pcrNat->pcrNAT = pcr;
    pcr->pcrNAT = pcrNat;
    EXC_CRSetAffinity(pcrNat);  // a server half owes nothing of its own
    EXPECT_EQ(pcrNat->bAffinityOwed, 0);
    // The count goes from 2 to 1, and the debt settled is the client half's. Deleting both halves
    // afterwards must leave it at 1.
    EXC_CRReleaseAffinity(pcrNat);
    EXPECT_EQ(par->num, 1u);
    Delete(pcrNat);
    Delete(pcr);
    EXPECT_EQ(par->num, 1u);
}

TEST_F(ConnectionRecordTest, AttackingAddressEntries) {
    std::vector<u8> rep(64016, 0);
    EXC_ConnectionRecord a{}, b{}, est{};
    a.clientAddr = EXC_IpAddr(1, 1, 1, 1);
    a.ucCurrentTCPState = SNRCV;
    b.clientAddr = EXC_IpAddr(2, 2, 2, 2);
    b.ucCurrentTCPState = CLOSD;
    est.clientAddr = a.clientAddr;
    est.ucCurrentTCPState = ESTBD;
    u32 n = 0;
    // Each call returns the new number of entries, which has to be passed to the next call: it
    // tells where the search ends and where a new entry goes.
    n = EXC_CRinsertInAAR(&a, rep.data(), n, EXC_AAR_ENTRIES_END);
    n = EXC_CRinsertInAAR(&b, rep.data(), n, EXC_AAR_ENTRIES_END);
    n = EXC_CRinsertInAAR(&a, rep.data(), n, EXC_AAR_ENTRIES_END);
    n = EXC_CRinsertInAAR(&est, rep.data(), n, EXC_AAR_ENTRIES_END);  // listed, not counted
    EXPECT_EQ(n, 2u);
    const u8 expected[] = {1, 1, 1, 1, 2, 0, 0, 0, 2, 2, 2, 2, 1, 0, 0, 0};
    EXPECT_EQ(std::vector<u8>(rep.begin() + 40, rep.begin() + 56), std::vector<u8>(expected, expected + 16));

    // An open record of a new client enters with a count of 0.
    EXC_ConnectionRecord c{};
    c.clientAddr = EXC_IpAddr(3, 3, 3, 3);
    c.ucCurrentTCPState = ESTBD;
    EXPECT_EQ(EXC_CRinsertInAAR(&c, rep.data(), n, EXC_AAR_ENTRIES_END), 3u);
    EXPECT_EQ(EXC_Ld32(rep.data(), 56 + 4), 0u);

    // Full area: a new client is not written, a listed one still counts.
    const u32 full = 3;
    // With three entries the area ends at 40 + 24 = 64, just where a fourth would begin. The new
    // client is therefore refused, the number stays 3 and the word at 64 stays 0.
    const u32 end = 40 + 8 * full;
    EXC_ConnectionRecord d{};
    d.clientAddr = EXC_IpAddr(4, 4, 4, 4);
    d.ucCurrentTCPState = LISTN;
    EXPECT_EQ(EXC_CRinsertInAAR(&d, rep.data(), full, end), full);
    EXPECT_EQ(EXC_Ld32(rep.data(), end), 0u);
    EXPECT_EQ(EXC_CRinsertInAAR(&b, rep.data(), full, end), full);
    EXPECT_EQ(EXC_Ld32(rep.data(), 48 + 4), 2u);
}

TEST_F(ConnectionRecordTest, StateStatisticsCountOneCell) {
    EXC_ConnectionTable& ct = ctTheVXConnectionTable;
    EXC_ConnectionRecord cr{};
    IPDP d{};
    struct Case {
        u8 flags, state;
        u32 tcpe;
        bool server;
        int row, col;
    };
    // Row and column are not always the raw values: state ABORT, number 11, is counted in row 7,
    // and event 9 in column 8.
    const Case cases[] = {
        {0, ESTBD, EXC_TCPE_ACK, false, 4, 1},
        {EXC_CRF_SERVER_SIDE, SNSNT, EXC_TCPE_SYNACK, true, 2, 3},
        {0, ABORT, EXC_TCPE_RST, false, 7, 5},
        {0, TIMWT, 9, false, 6, 8},
        {0, CLOSD, EXC_TCPE_SYNFIN, false, 0, 7},
    };
    for (const Case& c : cases) {
        // A copy of the whole table is taken before the call. Adding 1 to the expected cell of the
        // copy and comparing all bytes shows both that this cell rose and that no other cell of
        // that side changed.
        CTStateStats before = c.server ? ct.ssServerCRs : ct.ssClientCRs;
        cr.tcpflgmsk = c.flags;
        cr.ucCurrentTCPState = c.state;
        d.tcpe = c.tcpe;
        EXC_CRStateStats(&cr, &d);
        const CTStateStats& after = c.server ? ct.ssServerCRs : ct.ssClientCRs;
        before.aulCount[c.row][c.col] += 1;
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << c.row << "," << c.col;
    }
}

TEST_F(ConnectionRecordTest, ValidatorFindsMisplacedRecords) {
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    EXPECT_EQ(EXC_CRValidateContents("t", pcr), 0);

    EXC_ConnectionRecord* pcrNat = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kReturnAddr, kServerAddr, 1025, EXC_htons(80), pcrNat), 0);
    pcr->pcrNAT = pcrNat;
    pcrNat->pcrNAT = pcr;
    // The validator refuses a pair whose halves share a bucket. Whether these two do depends on
    // the hash, so the expected answer allows for that case.
    EXPECT_EQ(EXC_CRValidateContents("t", pcr), pcr->iHTI == pcrNat->iHTI ? -1 : 0);

    tm_->ClearLog();
    EXC_ConnectionRecord tmp{};
    ASSERT_EQ(EXC_CRInit(&tmp, kCluster, kClient, EXC_htons(80), EXC_htons(1)), 0);
    EXPECT_EQ(EXC_CRValidateContents("tmp check", &tmp), -1);
    EXPECT_NE(tm_->LogText().find("tmp check"), std::string::npos);

    const i32 saved = pcr->iHTI;
    // The neighbouring bucket, with the modulo keeping it in range: a valid index, but not the one
    // this record's addresses and ports hash to.
    pcr->iHTI = (saved + 1) % EXC_CT_HASH_BUCKETS;
    EXPECT_EQ(EXC_CRValidateContents("t", pcr), -1);
    pcr->iHTI = saved;
    // The partner is checked too: first one that claims to be in no bucket, then, below, one that
    // claims the same bucket as pcr.
    pcrNat->iHTI = -1;
    EXPECT_EQ(EXC_CRValidateContents("t", pcr), -1);
    pcrNat->iHTI = pcr->iHTI;
    EXPECT_EQ(EXC_CRValidateContents("t", pcr), -1);
    // Puts back the index that belongs to the partner, computed from the same four values it was
    // inserted with, so that the record again names the chain it is linked in.
    pcrNat->iHTI = EXC_CTHashIndex(kReturnAddr, kServerAddr, 1025, EXC_htons(80));
}

TEST_F(ConnectionRecordTest, DumpLines) {
    EXC_ConnectionRecord* pcr = Insert(kClient, 40000);
    // The flag decides the labels: on a server-side record the CLI_TO_VX field is printed as
    // VX_TO_SRV, and the client labels must not appear at all.
    pcr->tcpflgmsk = EXC_CRF_SERVER_SIDE;
    pcr->ucPreviousTCPState = SNSNT;
    pcr->CLI_TO_VX = 0xAB;
    tm_->ClearLog();
    EXC_CRLogDebug(pcr, 1);
    const std::string log = tm_->LogText();
    EXPECT_NE(log.find("  VX_TO_SRV=0xAB SRV_TO_VX=0x0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  prev=SNSNT cur=ESTBD bSendACK=0\n"), std::string::npos) << log;
    // The address is printed as a raw word: the bytes 0A 01 01 05 read on a little-endian host
    // give 0x0501010A, shown without the leading zero.
    EXPECT_NE(log.find("  psrv->addr=0x501010A\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("CLI_TO_VX"), std::string::npos);
}

}  // namespace
