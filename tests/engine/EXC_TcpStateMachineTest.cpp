/*
 * Checks the TCP state table and the code that turns its verdicts into forwarding operations. The
 * first tests insert connection records by hand, put them in a chosen state, pass one packet
 * descriptor to EXC_CRGetPacketAction and compare the return code, the result record, the counters
 * and the HA reports with expected values. Others call the two HPRC fillers directly on records
 * that never enter the table, and the scenario tests send whole packet sequences through the
 * fixture. All of them share the global executor and connection table, so loops that reuse one key
 * zero the counters before a pass and empty the table after it.
 */
#include <gtest/gtest.h>

#include "../../engine/EXC_DeviceLookup.h"
#include "../../engine/EXC_EngineState.h"
#include "../../engine/EXC_PacketResult.h"
#include "../../engine/EXC_TcpStateMachine.h"
#include "EXC_DispatchFixture.h"

namespace {

using namespace disp;

// Must differ from every state a cell can end in, because c.next is compared with it before it is
// taken as a state.
constexpr u8 kGone = 0xFF;

// Flags that give each event column.
constexpr u8 kEventFlags[EXC_TCP_FSM_EVENTS] = {EXC_TCP_SYN,
                                                EXC_TCP_ACK,
                                                EXC_TCP_FIN,
                                                EXC_TCP_SYN | EXC_TCP_ACK,
                                                EXC_TCP_FIN | EXC_TCP_ACK,
                                                EXC_TCP_RST | EXC_TCP_ACK,
                                                EXC_TCP_PSH};

// Gives each test one port and one server. googletest builds a fresh fixture object for every
// TEST_F, so the loops inside a test have to clean up between passes themselves, with
// ZeroCounters() and DeleteAll().
class TcpStateMachineTest : public DispatchTest {
protected:
    // The base SetUp() has to run first, since Port() and Server() build on what it prepares. The
    // half-open limit of 100 makes the port one that keeps half-open counts, while the single
    // connection of a cell stays far below it.
    void SetUp() override {
        DispatchTest::SetUp();
        port_ = Port(80, HalfOpenLimit(100));
        server_ = Server(port_, 1);
    }

    // Builds a packet from an event column. ulEvent indexes kEventFlags and so must be below
    // EXC_TCP_FSM_EVENTS. The flags have to be in place before EXC_IPDPSetEvent() runs, because
    // the event is derived from the descriptor. Addresses and ports are in network order.
    IPDP Descriptor(u32 ulEvent, u32 ulSrc = kClient, u32 ulDst = kCluster) {
        IPDP d{};
        d.sa = ulSrc;
        d.da = ulDst;
        d.sp = EXC_htons(kClientPort);
        d.dp = EXC_htons(80);
        d.f = kEventFlags[ulEvent];
        (void)EXC_IPDPSetEvent(&d);
        return d;
    }
    // Ports go into the key exactly as passed, so callers convert them where needed. The pointer
    // starts as null and EXPECT_EQ does not stop the test, so an insert that fails without setting
    // it returns null to the caller.
    EXC_ConnectionRecord* Insert(u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort, u16 usClientPort) {
        EXC_ConnectionRecord* pcr = nullptr;
        EXPECT_EQ(EXC_CTINSERTRECORD(ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, pcr), 0);
        return pcr;
    }
    // Runs one packet against a record the caller already holds, so no table lookup is involved.
    // The result is cleared first, which makes iNumOperations count this packet alone. The record
    // pointer goes in by reference because the action sets it to null when it deletes the record;
    // callers pass a copy to keep the original for comparison.
    int Step(EXC_ConnectionRecord*& rpcr, IPDP& d, HPRC& h) {
        h = HPRC{};
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        return EXC_CRGetPacketAction(rpcr, &d, port_, &h, 0);
    }
    // Call this while no counted record is in the table, or EXPECT_COUNTERS_MATCH_TABLE() would
    // find records the counters no longer include. The forwarding counters of the executor are
    // left alone, so tests of those compare differences.
    void ZeroCounters() {
        server_->ulTotalConnections = server_->ulTotalTCPConnections = server_->ulActiveConnections = 0;
        server_->ulFINishedConnections = server_->ulCompleteConnections = server_->ulNumHalfOpen = 0;
        port_->ulActiveConnections = port_->ulNumHalfOpen = 0;
        peTheVXExecutor->ullFinConnections = 0;
    }
    void DeleteAll() {
        // The executor lock is taken before the connection table lock, and both are held until the
        // table is empty.
        EXC_LockGuard ge(peTheVXExecutor->lockExecutor);
        EXC_LockGuard gt(peTheVXExecutor->lockConnectionTable);
        for (EXC_MemoryPoolElement*& head : pctTheVXConnectionTable->apmpeBucket) {
            // head is a reference to the bucket slot itself, so the loop sees the slot change as
            // records are unlinked. Starting again from the head avoids keeping a next pointer
            // into an element that a delete may have released.
            while (head != nullptr) {
                EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(head);
                EXC_CTDeleteRecord(pctTheVXConnectionTable, pcr);
            }
        }
    }

    // Both pointers come from the base fixture's helpers and are never freed here.
    EXC_Port* port_ = nullptr;
    EXC_Server* server_ = nullptr;
};

// One cell for a client half forwarded by MAC, counted as the states say
// (LISTN not yet, SNSNT..ESTBD active, LSTAK and TIMWT closing), holding a
// half-open count in SNSNT and SNRCV, on a port with a half-open limit.
struct Cell {
    // The state the record is put in before the packet, written to both its current and its
    // previous state.
    u8 state;
    u8 event;
    u8 next;  // kGone: deleted
    // Compared with the table entry itself, not with the result of the step.
    u32 op;
    // Changes relative to the counts the state implies beforehand. ESTBD with a FIN, for example,
    // starts at one active and none finished; -1 and 1 then lead to none active and one finished.
    int dTotal, dActive, dFinished, dComplete, dHalfOpen;
    // The expected HA reports in order; comparing vectors makes an extra, absent or swapped report
    // fail.
    std::vector<u8> ha;
};

// clang-format off
const Cell kClientCells[] = {
    // LISTN: the connection is counted on its first packet.
    {LISTN, EXC_TCPE_SYN,    SNRCV, EXC_TCPOP_SYNACK,  1, 1, 0, 0, 1, {}},
    {LISTN, EXC_TCPE_ACK,    kGone, EXC_TCPOP_DESTROY, 1, 0, 0, 1, 0, {HA_REC_DELETE}},
    {LISTN, EXC_TCPE_FIN,    kGone, EXC_TCPOP_DESTROY, 1, 0, 0, 1, 0, {HA_REC_CLOSE, HA_REC_DELETE_CLOSED}},
    {LISTN, EXC_TCPE_SYNACK, kGone, EXC_TCPOP_DESTROY, 1, 0, 0, 1, 0, {HA_REC_DELETE}},
    {LISTN, EXC_TCPE_FINACK, kGone, EXC_TCPOP_DESTROY, 1, 0, 0, 1, 0, {HA_REC_CLOSE, HA_REC_DELETE_CLOSED}},
    {LISTN, EXC_TCPE_RST,    kGone, EXC_TCPOP_DESTROY, 1, 0, 0, 1, 0, {HA_REC_DELETE}},
    {LISTN, EXC_TCPE_UNSET,  kGone, EXC_TCPOP_DESTROY, 1, 0, 0, 1, 0, {HA_REC_DELETE}},
    // SNSNT
    {SNSNT, EXC_TCPE_SYN,    SNSNT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {SNSNT, EXC_TCPE_ACK,    SNSNT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {SNSNT, EXC_TCPE_FIN,    SNSNT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {SNSNT, EXC_TCPE_SYNACK, ESTBD, EXC_TCPOP_BGNPRXY, 0, 0, 0, 0, -1, {HA_REC_ADD}},
    {SNSNT, EXC_TCPE_FINACK, TIMWT, EXC_TCPOP_RCVDATA, 0, -1, 1, 0, -1, {HA_REC_CLOSE}},
    {SNSNT, EXC_TCPE_RST,    kGone, EXC_TCPOP_DESTROY, 0, -1, 0, 1, -1, {HA_REC_DELETE}},
    {SNSNT, EXC_TCPE_UNSET,  SNSNT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    // SNRCV
    {SNRCV, EXC_TCPE_SYN,    SNRCV, EXC_TCPOP_SYNACK,  0, 0, 0, 0, 0, {}},
    {SNRCV, EXC_TCPE_ACK,    ESTBD, EXC_TCPOP_RCVDATA, 0, 0, 0, 0, -1, {HA_REC_ADD}},
    {SNRCV, EXC_TCPE_FIN,    SNRCV, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {SNRCV, EXC_TCPE_SYNACK, SNRCV, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {SNRCV, EXC_TCPE_FINACK, SNRCV, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {SNRCV, EXC_TCPE_RST,    kGone, EXC_TCPOP_DESTROY, 0, -1, 0, 1, -1, {HA_REC_DELETE}},
    {SNRCV, EXC_TCPE_UNSET,  SNRCV, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    // ESTBD
    {ESTBD, EXC_TCPE_SYN,    ESTBD, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {ESTBD, EXC_TCPE_ACK,    ESTBD, EXC_TCPOP_RCVDATA, 0, 0, 0, 0, 0, {}},
    {ESTBD, EXC_TCPE_FIN,    LSTAK, EXC_TCPOP_ACKFIN,  0, -1, 1, 0, 0, {HA_REC_CLOSE}},
    {ESTBD, EXC_TCPE_SYNACK, ESTBD, EXC_TCPOP_BGNPRXY, 0, 0, 0, 0, 0, {}},
    {ESTBD, EXC_TCPE_FINACK, TIMWT, EXC_TCPOP_ACKFIN,  0, -1, 1, 0, 0, {HA_REC_CLOSE}},
    {ESTBD, EXC_TCPE_RST,    kGone, EXC_TCPOP_DESTROY, 0, -1, 0, 1, 0, {HA_REC_DELETE}},
    {ESTBD, EXC_TCPE_UNSET,  ESTBD, EXC_TCPOP_RCVDATA, 0, 0, 0, 0, 0, {}},
    // LSTAK
    {LSTAK, EXC_TCPE_SYN,    LSTAK, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {LSTAK, EXC_TCPE_ACK,    kGone, EXC_TCPOP_DESTROY, 0, 0, -1, 1, 0, {HA_REC_DELETE_CLOSED}},
    {LSTAK, EXC_TCPE_FIN,    LSTAK, EXC_TCPOP_ACKFIN,  0, 0, 0, 0, 0, {}},
    {LSTAK, EXC_TCPE_SYNACK, LSTAK, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {LSTAK, EXC_TCPE_FINACK, LSTAK, EXC_TCPOP_ACKFIN,  0, 0, 0, 0, 0, {}},
    {LSTAK, EXC_TCPE_RST,    kGone, EXC_TCPOP_DESTROY, 0, 0, -1, 1, 0, {HA_REC_DELETE_CLOSED}},
    {LSTAK, EXC_TCPE_UNSET,  LSTAK, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    // TIMWT stays until a RST.
    {TIMWT, EXC_TCPE_SYN,    TIMWT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {TIMWT, EXC_TCPE_ACK,    TIMWT, EXC_TCPOP_RCVDATA, 0, 0, 0, 0, 0, {}},
    {TIMWT, EXC_TCPE_FIN,    TIMWT, EXC_TCPOP_ACK,     0, 0, 0, 0, 0, {}},
    {TIMWT, EXC_TCPE_SYNACK, TIMWT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
    {TIMWT, EXC_TCPE_FINACK, TIMWT, EXC_TCPOP_ACK,     0, 0, 0, 0, 0, {}},
    {TIMWT, EXC_TCPE_RST,    kGone, EXC_TCPOP_DESTROY, 0, 0, -1, 1, 0, {HA_REC_DELETE_CLOSED}},
    {TIMWT, EXC_TCPE_UNSET,  TIMWT, EXC_TCPOP_DISCARD, 0, 0, 0, 0, 0, {}},
};
// clang-format on

TEST_F(TcpStateMachineTest, EveryStateAndEventOfAClientHalf) {
    // Six states times seven events give 42 cells, each run on a new record with the same key.
    // CLOSD has no row here; the server half test below covers it.
    for (const Cell& c : kClientCells) {
        SCOPED_TRACE(testing::Message() << EXC_CRStateName(c.state) << " + " << EXC_TCPEvents[c.event]);
        // Checking the table entry apart from the step shows whether a failure lies in the table
        // or in the code that carries it out.
        EXPECT_EQ(pvt_tcppsFSM[c.state][c.event].ulOperation, c.op);
        ZeroCounters();
        (void)Ha();
        EXC_ConnectionRecord* pcr = Insert(kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
        ASSERT_NE(pcr, nullptr);
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            pcr->pserver = server_;
            pcr->ucPreviousTCPState = pcr->ucCurrentTCPState = c.state;
            // Relies on the numeric order of the states: SNSNT to ESTBD are contiguous and LSTAK
            // and TIMWT come after them. LISTN lies below the range and seeds nothing, which is
            // why its rows expect a total of 1 while all others expect 0.
            if (c.state >= SNSNT && c.state <= ESTBD) {
                server_->ulActiveConnections = port_->ulActiveConnections = 1;
            } else if (c.state > ESTBD) {
                server_->ulFINishedConnections = 1;
                peTheVXExecutor->ullFinConnections = 1;
            }
            // Taken through the engine's function rather than written into the counters, and after
            // pserver is set, so that the record, its server and the port agree on the count which
            // the step may have to give back.
            if (c.state == SNSNT || c.state == SNRCV) EXC_CRIncrementHalfOpen(pcr, port_);
        }
        const u32 ulHalfBefore = port_->ulNumHalfOpen;
        // Confirms that the seeded counts fit the inserted record, so a mismatch after the step
        // can be blamed on the step.
        EXPECT_COUNTERS_MATCH_TABLE();

        IPDP d = Descriptor(c.event);
        HPRC h{};
        // A copy, so that pcr still holds the old address for comparison after Step() has set slot
        // to null.
        EXC_ConnectionRecord* slot = pcr;
        EXPECT_EQ(Step(slot, d, h), EXC_PROCESS_PKT);
        // Every packet is forwarded, the last one of a connection too.
        ASSERT_EQ(h.iNumOperations, 1);
        EXPECT_EQ(h.sprc[0].iMod, EXC_MOD_NONE);
        EXPECT_EQ(h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
        // In this branch pcr points to a deleted record and must not be dereferenced; the check
        // uses slot and a fresh lookup instead.
        if (c.next == kGone) {
            EXPECT_EQ(slot, nullptr);
            EXPECT_EQ(Client(80), nullptr);
        } else {
            ASSERT_EQ(slot, pcr);
            EXPECT_EQ(pcr->ucPreviousTCPState, c.state);
            EXPECT_EQ(pcr->ucCurrentTCPState, c.next);
        }
        // Totals and completed connections start at zero in every cell, so the expected change is
        // also the expected value.
        EXPECT_EQ(static_cast<int>(server_->ulTotalConnections), c.dTotal);
        EXPECT_EQ(static_cast<int>(server_->ulTotalTCPConnections), c.dTotal);
        const int iActiveBefore = (c.state >= SNSNT && c.state <= ESTBD) ? 1 : 0;
        const int iFinBefore = c.state > ESTBD ? 1 : 0;
        EXPECT_EQ(static_cast<int>(server_->ulActiveConnections), iActiveBefore + c.dActive);
        EXPECT_EQ(static_cast<int>(port_->ulActiveConnections), iActiveBefore + c.dActive);
        EXPECT_EQ(static_cast<int>(server_->ulFINishedConnections), iFinBefore + c.dFinished);
        EXPECT_EQ(static_cast<int>(peTheVXExecutor->ullFinConnections.load()), iFinBefore + c.dFinished);
        EXPECT_EQ(static_cast<int>(server_->ulCompleteConnections), c.dComplete);
        // Both sides are cast before subtracting. SNSNT with a RST goes from 1 to 0, which gives
        // -1 as int but would wrap to a huge value as u32.
        EXPECT_EQ(static_cast<int>(port_->ulNumHalfOpen) - static_cast<int>(ulHalfBefore), c.dHalfOpen);
        EXPECT_EQ(port_->ulNumHalfOpen, server_->ulNumHalfOpen);
        EXPECT_EQ(HaKinds(), c.ha);
        EXPECT_COUNTERS_MATCH_TABLE();
        // The next cell inserts the same addresses and ports, so a record that survived this one
        // has to go first.
        DeleteAll();
    }
}

// The server half of a NAT pair its client half has not counted: a Destroy
// takes both halves and counts nothing; leaving CLOSD on its own (the
// server opens) counts that half, once.
TEST_F(TcpStateMachineTest, EveryEventOfAServerHalfInClosed) {
    // Indexed in the same column order as kEventFlags: just SYN and SYN with ACK move the half on
    // to SNSNT, and the other five events end the pair.
    const u8 kNext[EXC_TCP_FSM_EVENTS] = {SNSNT, kGone, kGone, SNSNT, kGone, kGone, kGone};
    const u32 kSrv = server_->Listeners[0].ipaListenerAddress;
    for (u32 e = 0; e < EXC_TCP_FSM_EVENTS; ++e) {
        SCOPED_TRACE(EXC_TCPEvents[e]);
        // Either CLOSD or ABORT as the next state means deletion for a half that is in CLOSD, and
        // the table must say so for exactly the events marked kGone.
        EXPECT_EQ(pvt_tcppsFSM[CLOSD][e].ulNextState == CLOSD || pvt_tcppsFSM[CLOSD][e].ulNextState == ABORT,
                  kNext[e] == kGone);
        ZeroCounters();
        EXC_ConnectionRecord* pcrC = Insert(kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
        // The server half is keyed the other way round: the return address takes the cluster place
        // and the server the client place, matching packets that come from the server. Its state
        // is not set below, so the test rests on a new record starting in CLOSD.
        EXC_ConnectionRecord* pcrS = Insert(kReturn, kSrv, 1025, EXC_htons(80));
        ASSERT_TRUE(pcrC != nullptr && pcrS != nullptr);
        pcrC->pserver = pcrS->pserver = server_;
        pcrC->ucCurrentTCPState = LISTN;
        pcrS->tcpflgmsk = EXC_CRF_SERVER_SIDE;
        // The links go both ways, so that an action given one half can reach and delete the other.
        pcrC->pcrNAT = pcrS;
        pcrS->pcrNAT = pcrC;
        IPDP d = Descriptor(e, kSrv, kReturn);
        HPRC h{};
        EXC_ConnectionRecord* slot = pcrS;
        EXPECT_EQ(Step(slot, d, h), EXC_PROCESS_PKT);
        ASSERT_EQ(h.iNumOperations, 1);
        // Toward the client, from the cluster address and port.
        EXPECT_EQ(h.sprc[0].iMod, EXC_MOD_NAT);
        EXPECT_EQ(h.sprc[0].srca, kCluster);
        EXPECT_EQ(h.sprc[0].dsta, kClient);
        if (kNext[e] == kGone) {
            EXPECT_EQ(slot, nullptr);
            // Passing in just the server half must still empty the table, which shows that the
            // client half went with it.
            EXPECT_TRUE(Records().empty());
        } else {
            EXPECT_EQ(pcrS->ucCurrentTCPState, kNext[e]);
        }
        // A SYN leaves one total and one active connection, for the server half alone, since the
        // client half stays uncounted in LISTN. An ACK removes the pair and leaves every counter
        // at 0.
        const u32 ulCounted = kNext[e] == kGone ? 0u : 1u;
        EXPECT_EQ(server_->ulTotalConnections, ulCounted);
        EXPECT_EQ(server_->ulActiveConnections, ulCounted);
        EXPECT_EQ(port_->ulActiveConnections, ulCounted);
        EXPECT_EQ(server_->ulFINishedConnections + server_->ulCompleteConnections, 0u);
        EXPECT_TRUE(Ha().empty());
        EXPECT_COUNTERS_MATCH_TABLE();
        DeleteAll();
    }
}

// States beyond the table and the SYNFIN event are refused untouched.
TEST_F(TcpStateMachineTest, OutsideTheTableIsDiscardedUnchanged) {
    EXC_ConnectionRecord* pcr = Insert(kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
    pcr->pserver = server_;
    // One record serves all cases here, because a refused packet must neither delete it nor change
    // its state.
    for (u8 state : {CLSWT, ABORT}) {
        pcr->ucCurrentTCPState = state;
        IPDP d = Descriptor(EXC_TCPE_ACK);
        HPRC h{};
        EXC_ConnectionRecord* slot = pcr;
        EXPECT_EQ(Step(slot, d, h), EXC_DISCARD_PKT);
        EXPECT_EQ(h.iNumOperations, 0);
        EXPECT_EQ(pcr->ucCurrentTCPState, state);
    }
    pcr->ucCurrentTCPState = ESTBD;
    IPDP d = Descriptor(EXC_TCPE_ACK);
    // No entry of kEventFlags gives this event, so it is written over the one Descriptor()
    // derived.
    d.tcpe = EXC_TCPE_SYNFIN;
    HPRC h{};
    EXC_ConnectionRecord* slot = pcr;
    EXPECT_EQ(Step(slot, d, h), EXC_DISCARD_PKT);
    EXPECT_EQ(pcr->ucCurrentTCPState, ESTBD);
}

// Next hop toward a server, by modification and router.
TEST_F(TcpStateMachineTest, NextHopTowardTheServer) {
    const u32 kListener = server_->Listeners[0].ipaListenerAddress;
    const u32 kSrvRouter = EXC_IpAddr(10, 0, 9, 1);
    struct Case {
        i32 iMod;
        u32 ulRouter;
        u32 ulCollocated;
        u32 ulNextHop;
        i32 iDst;
        u32 ulTunnel;
    } cases[] = {
        {EXC_MOD_NONE, kSrvRouter, 0, kListener, EXC_DST_FORWARD_LAN, 0},
        {EXC_MOD_GRE_ENCAP, kSrvRouter, 0, kSrvRouter, EXC_DST_FORWARD_LAN, kListener},
        {EXC_MOD_NAT, kSrvRouter, 0, kSrvRouter, EXC_DST_FORWARD_LAN, 0},
        {EXC_MOD_NAT, EXC_NULL_ADDRESS, 0, kListener, EXC_DST_FORWARD_LAN, 0},
        {EXC_MOD_NONE, kSrvRouter, 2, kListener, EXC_DST_COLOCATE, 0},
    };
    // A local record, initialised but never inserted, so there is nothing to delete and no counter
    // to restore.
    EXC_ConnectionRecord cr{};
    (void)EXC_CRInit(&cr, kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
    cr.pserver = server_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iMod);
        server_->ulRouterAddress = c.ulRouter;
        server_->ulCollocated = c.ulCollocated;
        // These counters run on across cases, so each case takes their values first and expects
        // exactly one of the two to rise by 1.
        const u64 ullLan = peTheVXExecutor->ullForwardedLan, ullColo = peTheVXExecutor->ullColocated;
        HPRC h{};
        IPDP d = Descriptor(EXC_TCPE_ACK);
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            EXC_CRFillToServerHPRC(&h, &cr, c.iMod, &d);
        }
        ASSERT_EQ(h.iNumOperations, 1);
        const SPRC& s = h.sprc[0];
        EXPECT_EQ(s.ulNextHopAddr, c.ulNextHop);
        EXPECT_EQ(s.iDst, c.iDst);
        EXPECT_EQ(s.ulTunnelAddr, c.ulTunnel);
        EXPECT_EQ(s.iMod, c.iMod);
        // Even toward the server, srca and srcp hold the cluster side and dsta and dstp the client
        // side, as in the record's key.
        EXPECT_EQ(s.srca, kCluster);
        EXPECT_EQ(s.dsta, kClient);
        EXPECT_EQ(s.srcp, EXC_htons(80));
        EXPECT_EQ(s.dstp, EXC_htons(kClientPort));
        // The destination MAC is the server's own in every case, including those whose next hop is
        // the router.
        EXPECT_EQ(0, std::memcmp(s.dstmac, server_->ucPhysicalAddress, 6));
        EXPECT_EQ(s.bUseBufData, 0u);
        EXPECT_EQ(peTheVXExecutor->ullForwardedLan - ullLan, c.iDst == EXC_DST_FORWARD_LAN ? 1u : 0u);
        EXPECT_EQ(peTheVXExecutor->ullColocated - ullColo, c.iDst == EXC_DST_COLOCATE ? 1u : 0u);
    }
    // A server whose address is the machine's own is collocated too.
    server_->ulCollocated = 0;
    // With ulCollocated back at 0, the match with ulNFA is the one thing left that can select
    // EXC_DST_COLOCATE.
    server_->Listeners[0].ipaListenerAddress = peTheVXExecutor->ulNFA;
    HPRC h{};
    IPDP d = Descriptor(EXC_TCPE_ACK);
    EXC_CRFillToServerHPRC(&h, &cr, EXC_MOD_NONE, &d);
    EXPECT_EQ(h.sprc[0].iDst, EXC_DST_COLOCATE);
}

EXC_NetDevice* LocalLan10200(u32 ulAddr) {
    // The pointer refers to no object, so whoever receives it may compare it with null but must
    // not dereference it.
    static EXC_NetDevice* const kDevice = reinterpret_cast<EXC_NetDevice*>(0x1);
    const u32 h = EXC_ntohl(ulAddr);
    return (h & 0xFFFF0000u) == 0x0AC80000u || (h & 0xFFFFFF00u) == 0xC0A80500u ? kDevice : nullptr;
}

// Toward a client: the client router, unless the client sits on the
// router's classful network (any network without a router) and a local
// device reaches it.
TEST_F(TcpStateMachineTest, NextHopTowardTheClient) {
    // Has to be installed before the first fill, because the direct cases depend on its answer.
    EXC_EngineSlot().pfnDeviceForTarget = &LocalLan10200;  // this machine's only
    struct Case {
        u32 ulRouter;
        u32 ulClient;
        bool bDirect;
    } cases[] = {
        {EXC_IpAddr(10, 1, 1, 1), EXC_IpAddr(10, 200, 3, 4), true},
        {EXC_IpAddr(10, 1, 1, 1), EXC_IpAddr(11, 0, 0, 1), false},
        {EXC_IpAddr(10, 1, 1, 1), EXC_IpAddr(10, 9, 3, 4), false},  // same network, no device
        {EXC_IpAddr(192, 168, 5, 1), EXC_IpAddr(192, 168, 5, 77), true},
        {EXC_IpAddr(192, 168, 5, 1), EXC_IpAddr(192, 168, 6, 77), false},
        {EXC_IpAddr(172, 16, 0, 1), EXC_IpAddr(10, 200, 3, 4), false},
        {EXC_IpAddr(224, 0, 0, 1), EXC_IpAddr(10, 200, 3, 4), false},  // no network
        {EXC_NULL_ADDRESS, EXC_IpAddr(10, 200, 3, 4), true},             // no router: direct
        {EXC_NULL_ADDRESS, EXC_IpAddr(11, 0, 0, 1), false},              // nor a device
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ulRouter << " " << c.ulClient);
        peTheVXExecutor->ulClientRouterAddr = c.ulRouter;
        EXC_ConnectionRecord cr{};
        (void)EXC_CRInit(&cr, kCluster, c.ulClient, EXC_htons(80), EXC_htons(kClientPort));
        // Two different values, so that a swap of the numbers would show: the segment sent to the
        // client takes seq from VX_TO_CLI and ack from CLI_TO_VX.
        cr.CLI_TO_VX = 111;
        cr.VX_TO_CLI = 222;
        HPRC h{};
        IPDP d = Descriptor(EXC_TCPE_ACK);
        EXC_CRFillToClientHPRC(&h, &cr, EXC_MOD_SENDRST, &d);
        ASSERT_EQ(h.iNumOperations, 1);
        EXPECT_EQ(h.sprc[0].ulNextHopAddr, c.bDirect ? c.ulClient : c.ulRouter);
        // The MAC is the same whether the next hop is the client or the router.
        EXPECT_EQ(0, std::memcmp(h.sprc[0].dstmac, kRouterMac, 6));
        EXPECT_EQ(h.sprc[0].iDst, EXC_DST_FORWARD_LAN);
        EXPECT_EQ(h.sprc[0].iMod, EXC_MOD_SENDRST);
        EXPECT_EQ(h.sprc[0].seq, 222u);
        EXPECT_EQ(h.sprc[0].ack, 111u);
    }
    // The mask function takes host order. The values sit inside class A, at the last address of
    // class B, at the last of class C and at the first address beyond them, where the mask becomes
    // 0.
    EXPECT_EQ(EXC_CRClassfulMask(0x7F000001u), 0xFF000000u);
    EXPECT_EQ(EXC_CRClassfulMask(0xBFFFFFFFu), 0xFFFF0000u);
    EXPECT_EQ(EXC_CRClassfulMask(0xDFFFFFFFu), 0xFFFFFF00u);
    EXPECT_EQ(EXC_CRClassfulMask(0xE0000000u), 0u);
}

// Translated sequence numbers apply only when both halves are past the
// handshake (toward the server) or exactly established (toward the
// client) with their offsets set.
TEST_F(TcpStateMachineTest, SequenceTranslationConditions) {
    EXC_ConnectionRecord a{}, b{};
    (void)EXC_CRInit(&a, kReturn, EXC_IpAddr(10, 0, 1, 1), 1025, EXC_htons(80));
    (void)EXC_CRInit(&b, kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
    a.pserver = b.pserver = server_;
    // Record a is the half handed to both fillers; b matters through the link, for its state and
    // its offset.
    a.pcrNAT = &b;
    b.pcrNAT = &a;
    a.CLI_TO_VX = 7;
    a.VX_TO_CLI = 8;
    a.lSeqDiff = 100;
    b.lSeqDiff = 1000;
    // With seq 5000 and ack 6000, the first row adds toward the server (5000 + 100 = 5100, 6000 +
    // 1000 = 7000) and subtracts toward the client (5000 - 100 = 4900, 6000 - 1000 = 5000).
    // Without translation the record's own numbers appear: 7 and 8 toward the server, 8 and 7
    // toward the client. The third row shows that the server direction needs both offsets to be
    // non-zero.
    struct Case {
        u8 sa, sb;
        i32 la, lb;
        u8 nr;
        u32 toSrvSeq, toSrvAck, toCliSeq, toCliAck;
    } cases[] = {
        {ESTBD, ESTBD, 100, 1000, 0, 5100, 7000, 4900, 5000},
        {TIMWT, ESTBD, 100, 1000, 0, 5100, 7000, 8, 7},  // toward the client only in ESTBD
        {ESTBD, ESTBD, 0, 1000, 0, 7, 8, 5000, 5000},    // one offset suffices toward the client
        {ESTBD, SNRCV, 100, 1000, 0, 7, 8, 8, 7},
        {ESTBD, ESTBD, 100, 1000, 1, 7, 8, 8, 7},  // a new request is routed first
    };
    for (const Case& c : cases) {
        a.ucCurrentTCPState = c.sa;
        b.ucCurrentTCPState = c.sb;
        a.lSeqDiff = c.la;
        b.lSeqDiff = c.lb;
        a.bNewRequest = c.nr;
        IPDP d = Descriptor(EXC_TCPE_ACK);
        d.seq = 5000;
        d.ack = 6000;
        HPRC h{};
        // Both fillers append to the same result, so the order of the calls makes sprc[0] the
        // operation toward the server and sprc[1] the one toward the client.
        EXC_CRFillToServerHPRC(&h, &a, EXC_MOD_PROXY, &d);
        EXC_CRFillToClientHPRC(&h, &a, EXC_MOD_PROXY, &d);
        ASSERT_EQ(h.iNumOperations, 2);
        EXPECT_EQ(h.sprc[0].seq, c.toSrvSeq);
        EXPECT_EQ(h.sprc[0].ack, c.toSrvAck);
        EXPECT_EQ(h.sprc[1].seq, c.toCliSeq);
        EXPECT_EQ(h.sprc[1].ack, c.toCliAck);
    }
}

// The fillers share one checked append: a full record takes no fourth.
TEST_F(TcpStateMachineTest, FullResultRecordRefusesAnotherOperation) {
    EXC_ConnectionRecord cr{};
    (void)EXC_CRInit(&cr, kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
    cr.pserver = server_;
    HPRC h{};
    IPDP d = Descriptor(EXC_TCPE_ACK);
    // The last pass of the loop already meets a full record, and the client filler then tries as
    // well, so refusal is tested for both. The count must stop at the maximum instead of running
    // past the array.
    for (int i = 0; i < 4; ++i) EXC_CRFillToServerHPRC(&h, &cr, EXC_MOD_NONE, &d);
    EXC_CRFillToClientHPRC(&h, &cr, EXC_MOD_SENDRST, &d);
    EXPECT_EQ(h.iNumOperations, EXC_HPRC_MAX_OPERATIONS);
}

// An operator record's Destroy sets it back to idle and takes its NAT half;
// no counter moves and nothing is reported. The same through its server
// half (0x88) deletes that half and leaves the client half idle.
TEST_F(TcpStateMachineTest, OperatorRecordsGoBackToIdle) {
    const u32 kSrv = server_->Listeners[0].ipaListenerAddress;
    // The same pair is ended once by a RST from the client and once by one from the server.
    for (bool bThroughServerHalf : {false, true}) {
        SCOPED_TRACE(bThroughServerHalf);
        ZeroCounters();
        EXC_ConnectionRecord* pcrC = Insert(kCluster, kClient, EXC_htons(80), EXC_htons(kClientPort));
        EXC_ConnectionRecord* pcrS = Insert(kReturn, kSrv, 1025, EXC_htons(80));
        pcrC->pserver = pcrS->pserver = server_;
        pcrC->tcpflgmsk = EXC_CRF_ADVISOR;
        // Set to ESTBD without seeding an active count, unlike the ordinary cells above: operator
        // records take no part in these counters, so they must still read 0 at the end.
        pcrC->ucCurrentTCPState = ESTBD;
        pcrS->tcpflgmsk = EXC_CRF_SERVER_SIDE | EXC_CRF_ADVISOR;
        pcrS->ucCurrentTCPState = ESTBD;
        pcrC->pcrNAT = pcrS;
        pcrS->pcrNAT = pcrC;
        IPDP d = bThroughServerHalf ? Descriptor(EXC_TCPE_RST, kSrv, kReturn) : Descriptor(EXC_TCPE_RST);
        HPRC h{};
        EXC_ConnectionRecord* slot = bThroughServerHalf ? pcrS : pcrC;
        EXPECT_EQ(Step(slot, d, h), EXC_PROCESS_PKT);
        EXPECT_EQ(h.iNumOperations, 1);
        // The pointer passed in becomes null just when it named the server half, which is deleted;
        // the client half is reset in place and its pointer stays valid.
        EXPECT_EQ(slot, bThroughServerHalf ? nullptr : pcrC);
        const std::vector<EXC_ConnectionRecord*> left = Records();
        ASSERT_EQ(left.size(), 1u);
        // The same address as before shows that the record was kept, not deleted and inserted
        // anew.
        EXPECT_EQ(left[0], pcrC);
        EXPECT_EQ(pcrC->tcpflgmsk, EXC_CRF_IDLE_OPERATOR);
        EXPECT_EQ(pcrC->ucPreviousTCPState, CLOSD);
        EXPECT_EQ(pcrC->ucCurrentTCPState, LISTN);
        EXPECT_EQ(pcrC->pcrNAT, nullptr);
        EXPECT_EQ(server_->ulCompleteConnections + server_->ulActiveConnections + server_->ulFINishedConnections, 0u);
        EXPECT_TRUE(Ha().empty());
        DeleteAll();
    }
}

// Scenarios of whole connections through the state table, each with ports
// of its own.
class TcpStateMachineScenarioTest : public DispatchTest {
protected:
    // Inserts a controller's record waiting for its first SYN. The port is given in host order and
    // converted for the key. With the default client port, the record is the one that packets sent
    // by Tcp() with default arguments find.
    EXC_ConnectionRecord* IdleOperator(EXC_Server* ps, u16 usPortHost, u16 usClientPort = kClientPort) {
        EXC_ConnectionRecord* pcr = nullptr;
        EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(usPortHost), EXC_htons(usClientPort), pcr), 0);
        if (pcr == nullptr) return nullptr;
        pcr->pserver = ps;
        pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
        return pcr;
    }
};

// The server ends an operator connection on a NAT port before its
// handshake is through (a RST, or an ACK to a SYN it never answered): the
// controller's record waits idle again and holds no half-open count, so
// the port's count does not creep toward its limit.
TEST_F(TcpStateMachineScenarioTest, OperatorPairEndedByTheServerGivesTheHalfOpenCountBack) {
    const u8 kServerFlags[] = {RST | ACK, ACK};
    u16 usPort = 80;
    for (u8 f : kServerFlags) {
        SCOPED_TRACE(static_cast<int>(f));
        EXC_Port* pport = Port(usPort, Nat);
        // The limit is low on purpose: if every ended handshake kept its count, five of them would
        // use it up.
        SetPort(pport, HalfOpenLimit(5));
        EXC_Server* ps = Server(pport, usPort);
        EXC_ConnectionRecord* pcr = IdleOperator(ps, usPort);
        ASSERT_NE(pcr, nullptr);
        // Taken before the SYN creates the server half, so that the later checks show both the
        // half and its return port were given back.
        const u32 ulHalves = ServerHalves(), ulPorts = PortsInUse();

        Out o = Tcp(usPort, SYN, 100);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        ASSERT_NE(pcr->pcrNAT, nullptr);
        ASSERT_EQ(pcr->pcrNAT->ucCurrentTCPState, CLOSD);
        EXPECT_EQ(pport->ulNumHalfOpen, 1u);

        // The server's packet is addressed to the return port, which is read from the server half
        // here because that half is gone once the packet has been handled.
        o = FromServer(ps, pcr->pcrNAT->ulClusterPort, f, 0, 101);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        EXPECT_EQ(pcr->tcpflgmsk, EXC_CRF_IDLE_OPERATOR);
        EXPECT_EQ(pcr->ucPreviousTCPState, CLOSD);
        EXPECT_EQ(pcr->ucCurrentTCPState, LISTN);
        EXPECT_EQ(pcr->pcrNAT, nullptr);
        EXPECT_EQ(ServerHalves(), ulHalves);
        EXPECT_EQ(PortsInUse(), ulPorts);
        EXPECT_EQ(pport->ulNumHalfOpen, 0u);
        EXPECT_EQ(ps->ulNumHalfOpen, 0u);
        EXPECT_EQ(ps->ulTotalConnections + ps->ulActiveConnections + ps->ulCompleteConnections, 0u);
        EXPECT_TRUE(Ha().empty());
        EXPECT_COUNTERS_MATCH_TABLE();

        // Its next SYN takes one count afresh.
        EXPECT_EQ(Tcp(usPort, SYN, 200).rc, EXC_PROCESS_PKT);
        // One, not two: the earlier handshake left nothing behind, and reusing the record takes a
        // single count.
        EXPECT_EQ(pport->ulNumHalfOpen, 1u);
        EXPECT_COUNTERS_MATCH_TABLE();
        ++usPort;
    }
}

// The SYN of a client of a failed server on a NAT port is answered with a
// RST and leaves its pair behind uncounted: the client half in LISTN, the
// server half in CLOSD. When the server then opens toward that return
// address and port, its half leaves CLOSD on its own and is counted then,
// once, so that whichever packet ends or continues the pair moves the
// counters of this pair alone.
TEST_F(TcpStateMachineScenarioTest, ServerHalfLeavingClosedOnItsOwnIsCountedOnce) {
    // The three ways the pair goes on after the server has opened; each pass uses a new port and
    // server, so its counts start from zero.
    enum Next { kServerRst, kClientSyn, kServerFin };
    u16 usPort = 80;
    for (Next n : {kServerRst, kClientSyn, kServerFin}) {
        SCOPED_TRACE(static_cast<int>(n));
        EXC_Port* pport = Port(usPort, Nat);
        SetPort(pport, ResetOnDown);
        EXC_Server* ps = Server(pport, usPort);
        // Another connection of the server, whose counts must stay.
        EXPECT_EQ(Tcp(usPort, SYN, 1, 0, 2).rc, EXC_PROCESS_PKT);
        EXPECT_EQ(Tcp(usPort, ACK, 2, 1, 2).rc, EXC_PROCESS_PKT);
        // An established NAT connection counts once for each half, so this one contributes 2 to
        // the total and 2 to the active count in the sums below.
        ASSERT_EQ(ps->ulActiveConnections, 2u);

        // Weight 0 makes the server count as failed for the next SYN. It is restored before the
        // server sends its own, so that packet meets a working server.
        Change(pport, [&] { ps->sWeight = 0; });
        Out o = Tcp(usPort, SYN, 100, 0, 1);
        ASSERT_EQ(o.h.iNumOperations, 2);
        EXPECT_EQ(o.h.sprc[1].iMod, EXC_MOD_SENDRST);
        EXC_ConnectionRecord* pcr = Client(usPort, 1);
        ASSERT_NE(pcr, nullptr);
        ASSERT_NE(pcr->pcrNAT, nullptr);
        // Kept apart from pcr, because later steps read the server half directly.
        EXC_ConnectionRecord* pcrS = pcr->pcrNAT;
        EXPECT_EQ(pcr->ucCurrentTCPState, LISTN);
        EXPECT_EQ(pcrS->ucCurrentTCPState, CLOSD);
        EXPECT_COUNTERS_MATCH_TABLE();
        Change(pport, [&] { ps->sWeight = 10; });

        o = FromServer(ps, pcrS->ulClusterPort, SYN, 900);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        EXPECT_EQ(pcrS->ucCurrentTCPState, SNSNT);
        // Two from the other connection plus one for this server half; the client half is still in
        // LISTN and adds nothing.
        EXPECT_EQ(ps->ulTotalConnections, 3u);
        EXPECT_COUNTERS_MATCH_TABLE();

        switch (n) {
            case kServerRst:
                (void)FromServer(ps, pcrS->ulClusterPort, RST | ACK, 901, 101);
                EXPECT_EQ(Client(usPort, 1), nullptr);
                // One, although two halves disappear: the client half was never counted and so
                // does not count as completed.
                EXPECT_EQ(ps->ulCompleteConnections, 1u);
                break;
            case kClientSyn:
                EXPECT_EQ(Tcp(usPort, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
                EXPECT_EQ(pcr->ucCurrentTCPState, SNRCV);
                EXPECT_EQ(pcrS->ucCurrentTCPState, SNSNT);
                // The client half is now counted as it leaves LISTN, while the server half,
                // already in SNSNT, is not counted again: 3 + 1 = 4.
                EXPECT_EQ(ps->ulTotalConnections, 4u);
                break;
            case kServerFin:
                (void)FromServer(ps, pcrS->ulClusterPort, FIN | ACK, 901, 101);
                EXPECT_EQ(pcrS->ucCurrentTCPState, TIMWT);
                EXPECT_EQ(ps->ulFINishedConnections, 1u);
                // The client's SYN leaves the closing half as it is.
                EXPECT_EQ(Tcp(usPort, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
                EXPECT_EQ(pcrS->ucCurrentTCPState, TIMWT);
                break;
        }
        // Takes off what this pair still holds, leaving the 2 of the other connection. After the
        // RST nothing remains (2 - 0), after the client's SYN both halves are active (4 - 2), and
        // after the FIN just the client half is (3 - 1), since the server half has moved to the
        // finished count.
        EXPECT_EQ(ps->ulActiveConnections - (n == kClientSyn ? 2u : n == kServerFin ? 1u : 0u), 2u);
        EXPECT_COUNTERS_MATCH_TABLE();
        // Each server half holds one return port, so unequal numbers would mean a port kept
        // without its half or a half without its port.
        EXPECT_EQ(PortsInUse(), ServerHalves());
        ++usPort;
    }
}

}  // namespace
