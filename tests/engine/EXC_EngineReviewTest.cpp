// Counter bookkeeping on the less travelled ways out of a connection: an
// operator pair ended from the server's side, and records a failed server
// left behind before they were ever counted.
#include <gtest/gtest.h>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../model/EXC_PortWeights.h"
#include "EXC_DispatchFixture.h"

namespace {

using namespace disp;

class EngineReviewTest : public DispatchTest {
protected:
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
TEST_F(EngineReviewTest, OperatorPairEndedByTheServerGivesTheHalfOpenCountBack) {
    const u8 kServerFlags[] = {RST | ACK, ACK};
    u16 usPort = 80;
    for (u8 f : kServerFlags) {
        SCOPED_TRACE(static_cast<int>(f));
        EXC_Port* pport = Port(usPort, Nat);
        SetPort(pport, HalfOpenLimit(5));
        EXC_Server* ps = Server(pport, usPort);
        EXC_ConnectionRecord* pcr = IdleOperator(ps, usPort);
        ASSERT_NE(pcr, nullptr);
        const u32 ulHalves = ServerHalves(), ulPorts = PortsInUse();

        Out o = Tcp(usPort, SYN, 100);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        ASSERT_NE(pcr->pcrNAT, nullptr);
        ASSERT_EQ(pcr->pcrNAT->ucCurrentTCPState, CLOSD);
        EXPECT_EQ(pport->ulNumHalfOpen, 1u);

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
        EXPECT_EQ(pport->ulNumHalfOpen, 1u);
        EXPECT_COUNTERS_MATCH_TABLE();
        ++usPort;
    }
}

// A port whose every server has failed still hands out a server to a SYN,
// and the reset option then answers the SYN with a RST before the
// connection is counted: the record it made stays behind uncounted. When
// the server is then marked down, that record takes nothing from the
// counts of connections that were counted, on this port or elsewhere.
TEST_F(EngineReviewTest, MarkDownReleasesOnlyCountedRecords) {
    EXC_Executor* pe = peTheVXExecutor;
    EXC_Port* pport = Port(80, ResetOnDown);
    EXC_Server* ps = Server(pport, 1);
    EXC_Port* pportOther = Port(81);
    EXC_Server* psOther = Server(pportOther, 2);

    EXPECT_EQ(Tcp(80, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(80, ACK, 101, 1, 1).rc, EXC_PROCESS_PKT);
    // A connection elsewhere that is closing.
    EXPECT_EQ(Tcp(81, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(81, ACK, 101, 1, 1).rc, EXC_PROCESS_PKT);
    EXPECT_EQ(Tcp(81, FIN | ACK, 102, 1, 1).rc, EXC_PROCESS_PKT);
    ASSERT_EQ(pe->ullFinConnections.load(), 1u);

    Change(pport, [&] { ps->sWeight = 0; });
    const Out o = Tcp(80, SYN, 500, 0, 2);
    EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
    ASSERT_EQ(o.h.iNumOperations, 2);
    EXPECT_EQ(o.h.sprc[0].iDst, EXC_DST_DISCARD);
    EXPECT_EQ(o.h.sprc[1].iMod, EXC_MOD_SENDRST);
    EXC_ConnectionRecord* pcrLeft = Client(80, 2);
    ASSERT_NE(pcrLeft, nullptr);
    EXPECT_EQ(pcrLeft->ucCurrentTCPState, LISTN);
    EXPECT_EQ(ps->ulTotalConnections, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();

    {
        EXC_LockGuard g(pe->lockExecutor);
        EXPECT_EQ(EXC_PMarkServerDown(pport, ps), 0);
    }
    EXPECT_EQ(Client(80, 1), nullptr);
    EXPECT_EQ(Client(80, 2), nullptr);
    // One connection was counted, one completes.
    EXPECT_EQ(ps->ulCompleteConnections, 1u);
    EXPECT_EQ(pe->ullFinConnections.load(), 1u);
    EXPECT_EQ(psOther->ulFINishedConnections, 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// The SYN of a client of a failed server on a NAT port is answered with a
// RST and leaves its pair behind uncounted: the client half in LISTN, the
// server half in CLOSD. When the server then opens toward that return
// address and port, its half leaves CLOSD on its own and is counted then,
// once, so that whichever packet ends or continues the pair moves the
// counters of this pair alone.
TEST_F(EngineReviewTest, ServerHalfLeavingClosedOnItsOwnIsCountedOnce) {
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
        ASSERT_EQ(ps->ulActiveConnections, 2u);

        Change(pport, [&] { ps->sWeight = 0; });
        Out o = Tcp(usPort, SYN, 100, 0, 1);
        ASSERT_EQ(o.h.iNumOperations, 2);
        EXPECT_EQ(o.h.sprc[1].iMod, EXC_MOD_SENDRST);
        EXC_ConnectionRecord* pcr = Client(usPort, 1);
        ASSERT_NE(pcr, nullptr);
        ASSERT_NE(pcr->pcrNAT, nullptr);
        EXC_ConnectionRecord* pcrS = pcr->pcrNAT;
        EXPECT_EQ(pcr->ucCurrentTCPState, LISTN);
        EXPECT_EQ(pcrS->ucCurrentTCPState, CLOSD);
        EXPECT_COUNTERS_MATCH_TABLE();
        Change(pport, [&] { ps->sWeight = 10; });

        o = FromServer(ps, pcrS->ulClusterPort, SYN, 900);
        EXPECT_EQ(o.rc, EXC_PROCESS_PKT);
        EXPECT_EQ(pcrS->ucCurrentTCPState, SNSNT);
        EXPECT_EQ(ps->ulTotalConnections, 3u);
        EXPECT_COUNTERS_MATCH_TABLE();

        switch (n) {
            case kServerRst:
                (void)FromServer(ps, pcrS->ulClusterPort, RST | ACK, 901, 101);
                EXPECT_EQ(Client(usPort, 1), nullptr);
                EXPECT_EQ(ps->ulCompleteConnections, 1u);
                break;
            case kClientSyn:
                EXPECT_EQ(Tcp(usPort, SYN, 100, 0, 1).rc, EXC_PROCESS_PKT);
                EXPECT_EQ(pcr->ucCurrentTCPState, SNRCV);
                EXPECT_EQ(pcrS->ucCurrentTCPState, SNSNT);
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
        EXPECT_EQ(ps->ulActiveConnections - (n == kClientSyn ? 2u : n == kServerFin ? 1u : 0u), 2u);
        EXPECT_COUNTERS_MATCH_TABLE();
        EXPECT_EQ(PortsInUse(), ServerHalves());
        ++usPort;
    }
}

}  // namespace
