// The proxy of content-routed ports, played by a client and servers
// segment by segment: the engine's handshake, the request buffered and
// replayed, relays both ways, keep-alive requests, closes, resends, and the
// limits on what a client may leave buffered.
#include "../../include/EXC_HaRecord.h"
#include "EXC_ProxyFixture.h"

namespace {

using namespace pxy;
using Segs = std::vector<Seg>;

constexpr u32 kIsn = 1000;        // the client's
constexpr u32 kServerIsn = 5000;  // the first server's
const std::string kGet = "GET /a HTTP/1.0\r\nHost: x\r\n\r\n";
const std::string kResponse = "HTTP/1.0 200 OK\r\n\r\nhello";

// One connection with its request replayed to s1 and nothing relayed yet.
struct Replayed {
    u32 v;      // the engine's ISN toward the client
    u16 usEph;  // the server half's ephemeral port
    u32 ulCli;  // the client's next sequence number
};

class ProxyScenarioTest : public ProxyTest {
protected:
    Replayed Replay(const std::string& request = kGet, u16 usClientPort = kClientPort) {
        const u32 v = Open(kIsn, usClientPort);
        (void)C(ACK | PSH, kIsn + 1, v + 1, request, usClientPort);
        EXC_ConnectionRecord* pcrS = Half(usClientPort);
        EXPECT_NE(pcrS, nullptr);
        if (pcrS == nullptr) return {v, 0, 0};
        const u16 usEph = pcrS->ulClusterPort;
        (void)SAt(s1_, usEph, SYN | ACK, kServerIsn, kIsn + 1);
        return {v, usEph, kIsn + 1 + static_cast<u32>(request.size())};
    }
};

// ---------------------------------------------------------------- handshake

TEST_F(ProxyScenarioTest, TheEngineAnswersTheSynItself) {
    const Step syn = C(SYN, kIsn, 0);
    const u32 v = peTheVXExecutor->ulNextTcpSeqNum;
    EXPECT_EQ(syn.Out(), (Segs{ToClient(SYN | ACK, v, kIsn + 1)}));
    // To the client router, with the MSS option.
    ASSERT_EQ(syn.frames.size(), 1u);
    EXPECT_EQ(syn.frames[0].strDev, "eth0");
    EXPECT_TRUE(std::equal(kRouterMac.begin(), kRouterMac.end(), syn.frames[0].bytes.begin()));
    ASSERT_EQ(syn.frames[0].bytes.size(), 14u + EXC_PH_GEN_SEGMENT_LEN);
    EXPECT_EQ(EXC_LdBe32(syn.frames[0].bytes.data(), 14 + EXC_PH_GEN_OFF_OPTION), 0x02040000u | E()->usMSS);
    EXPECT_EQ(Buffered(), 0u);
    EXPECT_EQ(Cli()->ucCurrentTCPState, SNRCV);
    EXPECT_EQ(Cli()->pserver, nullptr);
    // The SYN again: the same SYN-ACK.
    EXPECT_EQ(C(SYN, kIsn, 0).Out(), (Segs{ToClient(SYN | ACK, v, kIsn + 1)}));
    EXPECT_EQ(peTheVXExecutor->ulNextTcpSeqNum, v);
}

// The handshake ACK must acknowledge the SYN-ACK: any other is dropped and
// the record does not move.
TEST_F(ProxyScenarioTest, AHandshakeAckOfAnotherNumberIsDropped) {
    (void)C(SYN, kIsn, 0);
    const u32 v = Cli()->VX_TO_CLI - 1;
    for (u32 ulAck : {v, v + 2, 0u}) {
        EXPECT_TRUE(C(ACK, kIsn + 1, ulAck).Out().empty()) << ulAck;
        EXPECT_EQ(Cli()->ucCurrentTCPState, SNRCV);
        EXPECT_EQ(Buffered(), 0u);
    }
    EXPECT_EQ(C(ACK, kIsn + 1, v + 1).Out(), (Segs{ToClient(ACK, v + 1, kIsn + 1)}));
    EXPECT_EQ(Buffered(), 1u);
    EXPECT_EQ(Cli()->ucCurrentTCPState, ESTBD);
}

// ---------------------------------------------------------------- one request

TEST_F(ProxyScenarioTest, OneSegmentRequestIsReplayedThenRelayedBothWays) {
    const u32 L = static_cast<u32>(kGet.size());
    const u32 R = static_cast<u32>(kResponse.size());
    (void)C(SYN, kIsn, 0);
    const u32 v = Cli()->VX_TO_CLI - 1;

    // The handshake ACK heads the chain and is answered.
    const Step ack = C(ACK, kIsn + 1, v + 1);
    EXPECT_EQ(Buffered(), 1u);
    EXPECT_EQ(ack.Out(), (Segs{ToClient(ACK, v + 1, kIsn + 1)}));

    // The whole request: the server half opens with the client's ISN.
    const Step req = C(ACK | PSH, kIsn + 1, v + 1, kGet);
    EXPECT_EQ(Buffered(), 2u);
    EXC_ConnectionRecord* pcrC = Cli();
    EXC_ConnectionRecord* pcrS = Half();
    ASSERT_NE(pcrS, nullptr);
    const u16 eph = pcrS->ulClusterPort;
    EXPECT_EQ(req.Out(), (Segs{ToServer(s1_, eph, SYN, kIsn, 0)}));
    ASSERT_EQ(req.frames.size(), 1u);
    EXPECT_EQ(req.frames[0].strDev, "eth1");
    EXPECT_TRUE(std::equal(s1_->ucPhysicalAddress, s1_->ucPhysicalAddress + 6, req.frames[0].bytes.begin()));
    EXPECT_EQ(pcrS->ucCurrentTCPState, SNSNT);
    EXPECT_EQ(pcrC->pserver, s1_);
    EXPECT_EQ(s1_->ulActiveConnections, 2u);
    EXPECT_EQ(PortsInUse(), 1u);

    // A retransmission before the server answers sends the SYN again.
    EXPECT_EQ(C(ACK | PSH, kIsn + 1, v + 1, kGet).Out(), (Segs{ToServer(s1_, eph, SYN, kIsn, 0)}));

    // The server's SYN-ACK: the chain replayed, the handshake ACK first.
    const Step sa = SAt(s1_, eph, SYN | ACK, kServerIsn, kIsn + 1);
    EXPECT_EQ(sa.Out(), (Segs{ToServer(s1_, eph, ACK, kIsn + 1, kServerIsn + 1),
                              ToServer(s1_, eph, ACK | PSH, kIsn + 1, kServerIsn + 1, kGet)}));
    EXPECT_EQ(pcrC->pnpsBufData, nullptr);
    EXPECT_EQ(pcrS->lSeqDiff, 0);
    EXPECT_EQ(pcrC->lSeqDiff, static_cast<i32>(kServerIsn - v));

    // Relayed both ways, each side in its own numbers.
    EXPECT_EQ(SAt(s1_, eph, ACK | PSH, kServerIsn + 1, kIsn + 1 + L, kResponse).Out(),
              (Segs{ToClient(ACK | PSH, v + 1, kIsn + 1 + L, kResponse)}));
    EXPECT_EQ(C(ACK, kIsn + 1 + L, v + 1 + R).Out(), (Segs{ToServer(s1_, eph, ACK, kIsn + 1 + L, kServerIsn + 1 + R)}));

    // The client's RST goes on to the server, and both halves go.
    EXPECT_EQ(C(RST | ACK, kIsn + 1 + L, v + 1 + R).Out(),
              (Segs{ToServer(s1_, eph, RST | ACK, kIsn + 1 + L, kServerIsn + 1 + R)}));
    EXPECT_EQ(s1_->ulCompleteConnections, 2u);
    EXPECT_EQ(s1_->ulTotalConnections, 2u);
    EXPECT_EQ(f_countQ(E()->fsmPri.ha_qh), 0u);
    ExpectAllGivenBack({s1_});
}

// The head over two segments: the first is acknowledged and kept, the
// second completes it; the SYN is one below the last packet, and the
// client's numbers are translated toward the server from then on.
TEST_F(ProxyScenarioTest, RequestOverSeveralSegments) {
    const std::string p1 = "GET /a HTTP/1.0\r\n";
    const std::string p2 = "Host: x\r\n\r\n";
    const u32 A = static_cast<u32>(p1.size());
    const u32 B = static_cast<u32>(p2.size());
    const u32 v = Open(kIsn);
    const Step first = C(ACK, kIsn + 1, v + 1, p1);
    EXPECT_EQ(Buffered(), 2u);
    EXPECT_EQ(first.Out(), (Segs{ToClient(ACK, v + 1, kIsn + 1 + A)}));
    EXPECT_EQ(Half(), nullptr);

    const Step second = C(ACK | PSH, kIsn + 1 + A, v + 1, p2);
    ASSERT_NE(Half(), nullptr);
    const u16 eph = Half()->ulClusterPort;
    EXPECT_EQ(second.Out(), (Segs{ToServer(s1_, eph, SYN, kIsn + A, 0)}));

    const Step sa = SAt(s1_, eph, SYN | ACK, kServerIsn, kIsn + A + 1);
    EXPECT_EQ(sa.Out(), (Segs{ToServer(s1_, eph, ACK, kIsn + A + 1, kServerIsn + 1),
                              ToServer(s1_, eph, ACK, kIsn + A + 1, kServerIsn + 1, p1),
                              ToServer(s1_, eph, ACK | PSH, kIsn + 2 * A + 1, kServerIsn + 1, p2)}));
    EXPECT_EQ(Half()->lSeqDiff, static_cast<i32>(A));

    // Client data after the request: its numbers moved by A.
    const std::string more = "more";
    EXPECT_EQ(C(ACK | PSH, kIsn + 1 + A + B, v + 1, more).Out(),
              (Segs{ToServer(s1_, eph, ACK | PSH, kIsn + 1 + 2 * A + B, kServerIsn + 1, more)}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- closes

// Each side may close first, by FIN or by RST; the FIN takes a number on
// both halves, and the connection's counts move to closing and go.
TEST_F(ProxyScenarioTest, ClosesFromEitherSide) {
    enum Who { kC, kS };
    struct Move {
        Who from;
        u8 f;
        i32 dSeq, dAck;  // from the sender's next numbers
        Who to;          // toward whom it goes on
        u8 fOut;
        i32 dOutSeq, dOutAck;
    };
    struct Case {
        const char* what;
        std::vector<Move> moves;
        bool bBothGone;
    } const cases[] = {
        {"server FIN first",
         {{kS, FIN | ACK, 0, 0, kC, FIN | ACK, 0, 0},
          {kC, ACK, 0, 1, kS, ACK, 0, 1},
          {kC, FIN | ACK, 0, 1, kS, FIN | ACK, 0, 1},
          {kS, ACK, 1, 1, kC, ACK, 1, 1}},
         false},
        {"client FIN first",
         {{kC, FIN | ACK, 0, 0, kS, FIN | ACK, 0, 0},
          {kS, ACK, 0, 1, kC, ACK, 0, 1},
          {kS, FIN | ACK, 0, 1, kC, FIN | ACK, 0, 1},
          {kC, ACK, 1, 1, kS, ACK, 1, 1}},
         false},
        {"client RST", {{kC, RST | ACK, 0, 0, kS, RST | ACK, 0, 0}}, true},
        {"server RST", {{kS, RST | ACK, 0, 0, kC, RST | ACK, 0, 0}}, true},
    };
    u16 usPort = 41000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Replayed r = Replay(kGet, usPort);
        // Next numbers of each side, and what each sends the other.
        const u32 cli = r.ulCli, srv = kServerIsn + 1;
        const u32 toCli = r.v + 1;
        for (const Move& m : c.moves) {
            const Step st = m.from == kC ? C(m.f, cli + m.dSeq, toCli + m.dAck, {}, usPort)
                                         : SAt(s1_, r.usEph, m.f, srv + m.dSeq, cli + m.dAck);
            const Seg want = m.to == kC ? ToClient(m.fOut, toCli + m.dOutSeq, cli + m.dOutAck, {}, usPort)
                                        : ToServer(s1_, r.usEph, m.fOut, cli + m.dOutSeq, srv + m.dOutAck);
            EXPECT_EQ(st.Out(), (Segs{want}));
        }
        if (!c.bBothGone) {
            EXPECT_EQ(Cli(usPort)->ucCurrentTCPState, TIMWT);
            EXPECT_EQ(Half(usPort)->ucCurrentTCPState, TIMWT);
            EXPECT_EQ(s1_->ulFINishedConnections, 2u);
            EXPECT_COUNTERS_MATCH_TABLE();
            Collect();
        }
        ExpectAllGivenBack({s1_});
        ++usPort;
    }
    EXPECT_EQ(s1_->ulCompleteConnections, 8u);
}

// ---------------------------------------------------------------- keep-alive

class KeepAliveTest : public ProxyScenarioTest {
protected:
    void SetUp() override {
        ProxyScenarioTest::SetUp();
        s2_ = Server(port_, 2);
        (void)Rule(port_, "a", "Host=a.example", s1_);
        (void)Rule(port_, "b", "Host=b.example", s2_);
    }
    static std::string Get(const char* pszHost) {
        return std::string("GET /k HTTP/1.1\r\nHost: ") + pszHost + "\r\n\r\n";
    }

    // The first request to s1, answered: the server spoke last.
    Replayed Answered() {
        Replayed r = Replay(Get("a.example"));
        (void)SAt(s1_, r.usEph, ACK | PSH, kServerIsn + 1, r.ulCli, kResponse);
        r.v += static_cast<u32>(kResponse.size());
        return r;
    }
    EXC_Server* s2_ = nullptr;
};

TEST_F(KeepAliveTest, SecondRequestToTheSameServerGoesOverTheSameHalf) {
    const Replayed r = Answered();
    const u32 srv = kServerIsn + 1 + static_cast<u32>(kResponse.size());
    const std::string get2 = Get("a.example");
    const Step st = C(ACK | PSH, r.ulCli, r.v + 1, get2);
    EXPECT_EQ(st.Out(), (Segs{ToServer(s1_, r.usEph, ACK | PSH, r.ulCli, srv, get2)}));
    EXPECT_EQ(Buffered(), 0u);
    EXPECT_EQ(Cli()->bNewRequest, 0);
    EXPECT_EQ(Cli()->pserver, s1_);
    EXPECT_EQ(s1_->ulActiveConnections, 2u);
    EXPECT_EQ(s1_->ulCompleteConnections, 0u);
    // Its answer reaches the client after the first one.
    EXPECT_EQ(SAt(s1_, r.usEph, ACK | PSH, srv, r.ulCli + static_cast<u32>(get2.size()), kResponse).Out(),
              (Segs{ToClient(ACK | PSH, r.v + 1, r.ulCli + static_cast<u32>(get2.size()), kResponse)}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

TEST_F(KeepAliveTest, SecondRequestToAnotherServerResetsTheOldHalfAndOpensANewOne) {
    const Replayed r = Answered();
    const u32 srv = kServerIsn + 1 + static_cast<u32>(kResponse.size());
    const std::string get2 = Get("b.example");
    const u32 L2 = static_cast<u32>(get2.size());
    const Step st = C(ACK | PSH, r.ulCli, r.v + 1, get2);
    ASSERT_NE(Half(), nullptr);
    const u16 eph2 = Half()->ulClusterPort;
    EXPECT_EQ(st.Out(), (Segs{ToServer(s1_, r.usEph, RST, r.ulCli, srv), ToServer(s2_, eph2, SYN, r.ulCli - 1, 0)}));
    EXPECT_EQ(s1_->ulCompleteConnections, 2u);
    EXPECT_EQ(s1_->ulActiveConnections, 0u);
    EXPECT_EQ(s2_->ulActiveConnections, 2u);
    EXPECT_EQ(PortsInUse(), 1u);

    // The new server answers: an ACK first, then the request.
    const Step sa = SAt(s2_, eph2, SYN | ACK, 7000, r.ulCli);
    EXPECT_EQ(sa.Out(),
              (Segs{ToServer(s2_, eph2, ACK, r.ulCli, 7001), ToServer(s2_, eph2, ACK | PSH, r.ulCli, 7001, get2)}));
    EXPECT_EQ((Cli()->tcpflgmsk & EXC_CRF_ACK_TO_SERVER), 0);
    // Its answer follows the first server's in the client's numbers.
    EXPECT_EQ(SAt(s2_, eph2, ACK | PSH, 7001, r.ulCli + L2, kResponse).Out(),
              (Segs{ToClient(ACK | PSH, r.v + 1, r.ulCli + L2, kResponse)}));
    EXPECT_EQ(C(ACK, r.ulCli + L2, r.v + 1 + static_cast<u32>(kResponse.size())).Out(),
              (Segs{ToServer(s2_, eph2, ACK, r.ulCli + L2, 7001 + static_cast<u32>(kResponse.size()))}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

// The new server's SYN-ACK asks for an ACK before the replay: when that
// segment cannot be had, the replay is not sent and its chain is freed
// with it, nothing left behind.
TEST_F(KeepAliveTest, AReplayBehindAnAckThatCannotBeHadIsFreed) {
    const Replayed r = Answered();
    (void)C(ACK | PSH, r.ulCli, r.v + 1, Get("b.example"));
    const u16 eph2 = Half()->ulClusterPort;
    ASSERT_NE(Cli()->tcpflgmsk & EXC_CRF_ACK_TO_SERVER, 0);
    // The SYN-ACK's own buffer, then the ACK's.
    kern::FailNthBufferAlloc(2);
    EXPECT_TRUE(SAt(s2_, eph2, SYN | ACK, 7000, r.ulCli).Out().empty());
    kern::FailNthBufferAlloc(0);
    EXPECT_EQ(Buffered(), 0u);
    EXPECT_EQ(kern::LiveBuffers(), 0u);
}

// An interim response leaves the turn with the client: its body is relayed,
// not taken as a new request. Any other answer gives the turn to the
// server, and the client's next data are routed anew.
TEST_F(ProxyScenarioTest, InterimResponseKeepsTheTurnWithTheClient) {
    const struct {
        const char* what;
        std::string answer;
        bool bRelayed;
    } cases[] = {
        {"100 Continue in lower case", "http/1.1 100 continue\r\n\r\n", true},
        {"a final answer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
    };
    u16 usPort = 42000;
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Replayed r = Replay(post, usPort);
        const u32 A = static_cast<u32>(c.answer.size());
        (void)SAt(s1_, r.usEph, ACK | PSH, kServerIsn + 1, r.ulCli, c.answer);
        const std::string body = "name=value";
        const Step st = C(ACK | PSH, r.ulCli, r.v + 1 + A, body, usPort);
        if (c.bRelayed) {
            EXPECT_EQ(st.Out(), (Segs{ToServer(s1_, r.usEph, ACK | PSH, r.ulCli, kServerIsn + 1 + A, body)}));
            EXPECT_EQ(Cli(usPort)->pserver, s1_);
        } else {
            EXPECT_EQ(st.Out(),
                      (Segs{ToClient(ACK, r.v + 1 + A, r.ulCli + static_cast<u32>(body.size()), {}, usPort)}));
            EXPECT_EQ(Buffered(usPort), 1u);
            EXPECT_EQ(Cli(usPort)->bNewRequest, 1);
        }
        EXPECT_COUNTERS_MATCH_TABLE();
        ++usPort;
    }
}

// ---------------------------------------------------------------- resends

class ResendTest : public ProxyScenarioTest {
protected:
    void SetUp() override {
        ProxyScenarioTest::SetUp();
        peTheVXExecutor->ucResendRequest = 1;
    }
};

// A server that acknowledges less than the request gets it again, at most
// three times; a packet acknowledging all of it, or the fourth short one,
// releases the copy.
TEST_F(ResendTest, ShortAcknowledgementsResendTheRequest) {
    const Replayed r = Replay();
    const u32 srv = kServerIsn + 1;
    const Segs resent{ToServer(s1_, r.usEph, ACK, kIsn + 1, srv),
                      ToServer(s1_, r.usEph, ACK | PSH, kIsn + 1, srv, kGet)};
    for (u16 n = 1; n <= 3; ++n) {
        const Step st = SAt(s1_, r.usEph, ACK | PSH, srv, kIsn + 1, "x");
        EXPECT_EQ(st.Out(), resent) << n;
        EXPECT_EQ(Cli()->usRequestRetries, n);
    }
    const Step fourth = SAt(s1_, r.usEph, ACK | PSH, srv, kIsn + 1, "x");
    EXPECT_EQ(fourth.Out(), (Segs{ToClient(ACK | PSH, r.v + 1, kIsn + 1, "x")}));
    EXPECT_EQ(Cli()->usRequestRetries, 99);
    EXPECT_EQ(Cli()->pnpsSavedRequest, nullptr);
}

TEST_F(ResendTest, AFullAcknowledgementReleasesTheCopy) {
    const Replayed r = Replay();
    const u32 ulFreed = EXC_DbgGet(EXC_DBGW_BUFFERS_FREED);
    const Step st = SAt(s1_, r.usEph, ACK | PSH, kServerIsn + 1, r.ulCli, kResponse);
    EXPECT_EQ(st.Out(), (Segs{ToClient(ACK | PSH, r.v + 1, r.ulCli, kResponse)}));
    EXPECT_EQ(Cli()->usRequestRetries, 99);
    EXPECT_EQ(Cli()->pnpsSavedRequest, nullptr);
    // The copy's two packets (the handshake ACK and the request).
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_BUFFERS_FREED) - ulFreed, 2u);
}

// The copy and the number it was replayed from are kept apart from the
// request chain: a new request after a resend is replayed alone, and a
// resend after relayed body bytes starts where the request did.
TEST_F(ResendTest, ANewRequestAfterAResendIsReplayedAlone) {
    const Replayed r = Replay();
    const u32 srv = kServerIsn + 1;
    ASSERT_EQ(SAt(s1_, r.usEph, ACK | PSH, srv, kIsn + 1, "x").Out().size(), 2u);
    const std::string get2 = "GET /b HTTP/1.0\r\nHost: x\r\n\r\n";
    const Step st = C(ACK | PSH, r.ulCli, r.v + 1, get2);
    EXPECT_EQ(st.Out(), (Segs{ToServer(s1_, r.usEph, ACK | PSH, r.ulCli, srv, get2)}));
    EXPECT_EQ(Cli()->pnpsSavedRequest, nullptr);
    EXPECT_EQ(Cli()->usRequestRetries, 99);
}

TEST_F(ResendTest, AResendAfterRelayedBodyBytesStartsAtTheKeptNumber) {
    const std::string head = "POST /p HTTP/1.0\r\nHost: x\r\nContent-Length: 500\r\n\r\n";
    const Replayed r = Replay(head);
    const std::string body(500, 'b');
    EXPECT_EQ(C(ACK | PSH, r.ulCli, r.v + 1, body).Out().size(), 1u);
    const Step st = SAt(s1_, r.usEph, ACK | PSH, kServerIsn + 1, kIsn + 1, "x");
    EXPECT_EQ(st.Out(), (Segs{ToServer(s1_, r.usEph, ACK, kIsn + 1, kServerIsn + 1),
                              ToServer(s1_, r.usEph, ACK | PSH, kIsn + 1, kServerIsn + 1, head)}));
}

// A copy that cannot be had whole is none: the request still goes out,
// and a short acknowledgement is then relayed, not answered by a resend.
TEST_F(ResendTest, ACopyFailingPartWayIsDroppedWhole) {
    const u32 v = Open(kIsn);
    (void)C(ACK | PSH, kIsn + 1, v + 1, kGet);
    const u16 eph = Half()->ulClusterPort;
    // The SYN-ACK's own buffer, the copy of the handshake ACK, then the
    // copy of the request fails.
    kern::FailNthBufferAlloc(3);
    EXPECT_EQ(SAt(s1_, eph, SYN | ACK, kServerIsn, kIsn + 1).Out().size(), 2u);
    kern::FailNthBufferAlloc(0);
    EXPECT_EQ(Cli()->pnpsSavedRequest, nullptr);
    EXPECT_EQ(Cli()->usRequestRetries, 99);
    EXPECT_EQ(SAt(s1_, eph, ACK | PSH, kServerIsn + 1, kIsn + 1, "x").Out(),
              (Segs{ToClient(ACK | PSH, v + 1, kIsn + 1, "x")}));
}

// Teardown gives back what records hold: a buffered chain, a saved copy.
TEST_F(ResendTest, TeardownGivesBackChainsAndSavedCopies) {
    (void)Replay();
    ASSERT_NE(Cli()->pnpsSavedRequest, nullptr);
    const u32 v = Open(kIsn, 45000);
    (void)C(ACK, kIsn + 1, v + 1, "GET /", 45000);
    ASSERT_NE(Cli(45000)->pnpsBufData, nullptr);
    EXPECT_EQ(kern::LiveBuffers(), 4u);
    ASSERT_EQ(lm_->Unload(), 0);
    EXPECT_EQ(kern::LiveBuffers(), 0u);
}

// ---------------------------------------------------------------- the server's SYN-ACK

// In SYN_SENT only the SYN-ACK that acknowledges the engine's SYN begins
// the proxy; a repeated one on an established half gets one ACK in the
// counters' numbers and changes nothing.
TEST_F(ProxyScenarioTest, TheServersSynAckIsCheckedAndARepeatIsAnsweredOnly) {
    struct Snapshot {
        u32 c0, c1, s0, s1;
        i32 dc, ds;
        bool bChain;
        u8 state;
        bool operator==(const Snapshot&) const = default;
    };
    const auto snap = [&](u16 usPort) {
        EXC_ConnectionRecord* c = Cli(usPort);
        EXC_ConnectionRecord* s = Half(usPort);
        return Snapshot{c->CLI_TO_VX,
                        c->VX_TO_CLI,
                        s->CLI_TO_VX,
                        s->VX_TO_CLI,
                        c->lSeqDiff,
                        s->lSeqDiff,
                        c->pnpsBufData != nullptr,
                        s->ucCurrentTCPState};
    };
    const u32 L = static_cast<u32>(kGet.size());
    const struct {
        const char* what;
        bool bEstablished;
        u32 ulAck;
        bool bReplay;
    } cases[] = {
        {"SYN_SENT, the SYN acknowledged", false, kIsn + 1, true},
        {"SYN_SENT, another number", false, kIsn + 2, false},
        {"SYN_SENT, the request's end", false, kIsn + 1 + L, false},
        {"ESTABLISHED, a repeat", true, kIsn + 1, false},
    };
    u16 usPort = 43000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 v = Open(kIsn, usPort);
        (void)C(ACK | PSH, kIsn + 1, v + 1, kGet, usPort);
        const u16 eph = Half(usPort)->ulClusterPort;
        if (c.bEstablished) (void)SAt(s1_, eph, SYN | ACK, kServerIsn, kIsn + 1);
        const Snapshot before = snap(usPort);
        const Step st = SAt(s1_, eph, SYN | ACK, kServerIsn, c.ulAck);
        if (c.bReplay) {
            EXPECT_EQ(st.Out().size(), 2u);
            EXPECT_EQ(Half(usPort)->ucCurrentTCPState, ESTBD);
            EXPECT_EQ(Cli(usPort)->lSeqDiff, static_cast<i32>(kServerIsn - v));
        } else {
            const Segs want = c.bEstablished ? Segs{ToServer(s1_, eph, ACK, kIsn + 1 + L, kServerIsn + 1)} : Segs{};
            EXPECT_EQ(st.Out(), want);
            EXPECT_EQ(snap(usPort), before);
        }
        EXPECT_EQ(Cli(usPort)->pserver, s1_);
        EXPECT_COUNTERS_MATCH_TABLE();
        ++usPort;
    }
}

// ---------------------------------------------------------------- the engine answers a FIN

// A client that closes while its request is buffered: the ACK and the
// engine's FIN acknowledge the FIN; the FIN took a number, so the
// client's last ACK is answered after it.
TEST_F(ProxyScenarioTest, AFinWhileTheRequestIsBufferedIsAcknowledged) {
    const std::string part = "GET /a HTTP/1.0\r\n";
    const u32 A = static_cast<u32>(part.size());
    const u32 v = Open(kIsn);
    (void)C(ACK, kIsn + 1, v + 1, part);
    const u32 fin = kIsn + 1 + A;
    const Step st = C(FIN | ACK, fin, v + 1);
    EXPECT_EQ(Buffered(), 2u);
    EXPECT_EQ(st.Out(), (Segs{ToClient(ACK, v + 1, fin + 1), ToClient(FIN | ACK, v + 1, fin + 1)}));
    EXPECT_EQ(Cli()->ucCurrentTCPState, TIMWT);
    EXPECT_EQ(C(ACK, fin + 1, v + 2).Out(), (Segs{ToClient(ACK, v + 2, fin + 1)}));
    // The FIN again: acknowledged once more, the engine's FIN not resent.
    EXPECT_EQ(C(FIN | ACK, fin, v + 2).Out(), (Segs{ToClient(ACK, v + 2, fin + 1)}));
}

// ---------------------------------------------------------------- ends

// A client RST while its second request is half sent (the client half
// holds no server then): the server half's count goes back too.
TEST_F(ProxyScenarioTest, ARstAmidASecondRequestGivesBackBothHalves) {
    const Replayed r = Replay();
    (void)SAt(s1_, r.usEph, ACK | PSH, kServerIsn + 1, r.ulCli, kResponse);
    const u32 v = r.v + static_cast<u32>(kResponse.size());
    const Step part = C(ACK, r.ulCli, v + 1, "GET /b HTTP/1.0\r\n");
    EXPECT_EQ(part.Out(), (Segs{ToClient(ACK, v + 1, r.ulCli + 17)}));
    EXPECT_EQ(Buffered(), 1u);
    EXPECT_EQ(Cli()->pserver, nullptr);
    EXPECT_TRUE(C(RST | ACK, r.ulCli + 17, v + 1).Out().empty());
    EXPECT_EQ(s1_->ulCompleteConnections, 1u);
    ExpectAllGivenBack({s1_});
}

// The controller's record ends as the state machine ends it: back to idle,
// nothing counted, its server half gone, so that the next SYN makes one.
TEST_F(ProxyScenarioTest, AnOperatorRecordEndsIdleMovingNothing) {
    EXC_ConnectionRecord* pcr = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(kPort), EXC_htons(kClientPort), pcr), 0);
    pcr->pserver = s1_;
    pcr->tcpflgmsk = EXC_CRF_IDLE_OPERATOR;
    pcr->ucCurrentTCPState = LISTN;
    (void)C(SYN, kIsn, 0);
    EXPECT_EQ(ServerHalves(), 1u);
    EXPECT_TRUE(C(RST, kIsn + 1, 0).Out().empty());
    EXPECT_EQ(pcr->tcpflgmsk, EXC_CRF_IDLE_OPERATOR);
    EXPECT_EQ(pcr->ucPreviousTCPState, CLOSD);
    EXPECT_EQ(pcr->ucCurrentTCPState, LISTN);
    EXPECT_EQ(ServerHalves(), 0u);
    EXPECT_EQ(PortsInUse(), 0u);
    EXPECT_EQ(s1_->ulTotalConnections + s1_->ulActiveConnections + s1_->ulCompleteConnections, 0u);
    EXPECT_EQ(port_->ulActiveConnections, 0u);
    (void)C(SYN, kIsn, 0);
    EXPECT_EQ(ServerHalves(), 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- no server yet

// A whole request that finds no server stays buffered and marked whole:
// the client's retransmission is dropped unanswered while none is up, and
// routed once one is.
TEST_F(ProxyScenarioTest, ARequestWithoutAServerIsRoutedOnARetransmission) {
    (void)Rule(port_, "all", "", s1_);
    Weights(port_, [&] { s1_->sWeight = 0; });
    const u32 v = Open(kIsn);
    EXPECT_TRUE(C(ACK | PSH, kIsn + 1, v + 1, kGet).Out().empty());
    EXPECT_EQ(Buffered(), 2u);
    EXPECT_EQ(Cli()->pserver, nullptr);
    EXPECT_TRUE(C(ACK | PSH, kIsn + 1, v + 1, kGet).Out().empty());
    EXPECT_EQ(Buffered(), 2u);

    Weights(port_, [&] { s1_->sWeight = 10; });
    const Step up = C(ACK | PSH, kIsn + 1, v + 1, kGet);
    ASSERT_NE(Half(), nullptr);
    const u16 eph = Half()->ulClusterPort;
    EXPECT_EQ(up.Out(), (Segs{ToServer(s1_, eph, SYN, kIsn, 0)}));
    EXPECT_EQ(SAt(s1_, eph, SYN | ACK, kServerIsn, kIsn + 1).Out(),
              (Segs{ToServer(s1_, eph, ACK, kIsn + 1, kServerIsn + 1),
                    ToServer(s1_, eph, ACK | PSH, kIsn + 1, kServerIsn + 1, kGet)}));
    EXPECT_COUNTERS_MATCH_TABLE();
}

// ---------------------------------------------------------------- the wrap

// A head across 2^32 is buffered in order and completes.
TEST_F(ProxyScenarioTest, AHeadAcrossTheWrapCompletes) {
    std::string p1 = "GET /wrap HTTP/1.0\r\nX-Pad: ";
    p1 += std::string(100 - p1.size() - 2, 'p') + "\r\n";
    std::string p2 = "Host: w\r\nX-Pad: ";
    p2 += std::string(50 - p2.size() - 4, 'q') + "\r\n\r\n";
    ASSERT_EQ(p1.size(), 100u);
    ASSERT_EQ(p2.size(), 50u);
    const u32 v = Open(0xFFFFFFEFu);
    EXPECT_EQ(C(ACK, 0xFFFFFFF0u, v + 1, p1).Out(), (Segs{ToClient(ACK, v + 1, 0x54)}));
    const Step st = C(ACK | PSH, 0x54, v + 1, p2);
    ASSERT_NE(Half(), nullptr);
    EXPECT_EQ(st.Out(), (Segs{ToServer(s1_, Half()->ulClusterPort, SYN, 0x53, 0)}));
    EXPECT_EQ(Cli()->CLI_TO_VX, 0x54u + 50u);
}

// ---------------------------------------------------------------- limits

// A request that never ends, or a head longer than the request buffer:
// the client is reset when its data would pass the cap, and the record
// goes with all it buffered.
TEST_F(ProxyScenarioTest, ARequestPastTheCapIsReset) {
    const struct {
        const char* what;
        char fill;
    } cases[] = {{"no line ever ends", 'a'}, {"header lines without the blank line", '\n'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 v = Open(kIsn);
        constexpr u32 kChunk = 1400;
        u32 seq = kIsn + 1;
        u32 n = 0;
        for (;; ++n) {
            std::string chunk(kChunk, 'x');
            if (n == 0) chunk.replace(0, 6, "GET / ");
            if (c.fill == '\n')
                for (std::size_t i = 40; i < chunk.size(); i += 40) chunk.replace(i - 2, 2, "\r\n");
            const Step st = C(ACK, seq, v + 1, chunk);
            if (Cli() == nullptr) {
                EXPECT_EQ(st.Out(), (Segs{ToClient(RST, v + 1, seq)}));
                break;
            }
            EXPECT_EQ(st.Out(), (Segs{ToClient(ACK, v + 1, seq + kChunk)}));
            seq += kChunk;
            ASSERT_LT(n, 100u);
        }
        // Each packet counts with its 40 bytes of headers, the handshake's
        // empty ACK at the chain's head too.
        EXPECT_EQ(n, (EXC_CR_REQUEST_CAP - 40) / (kChunk + 40));
        ExpectAllGivenBack({s1_});
    }
}

// A flood of half-sent requests takes the record pool and no more: further
// SYNs are refused, and the collector gives everything back.
TEST_F(ProxyScenarioTest, AFloodOfHalfSentRequestsStaysInThePool) {
    EXC_Executor* pe = peTheVXExecutor;
    pe->iDebugLevel = 0;
    const u32 ulCapacity = EXC_ModelBuilder::Capacity(pe->mpConnectionRecords);
    // The loaded pool has room for more clients than one address has ports:
    // all but a few hundred of its elements are held aside for the flood.
    constexpr u32 kLeft = 300;
    std::vector<EXC_MemoryPoolElement*> held;
    {
        EXC_LockGuard g(pe->lockConnectionTable);
        while (ulCapacity - EXC_ModelBuilder::InUse(pe->mpConnectionRecords) > kLeft)
            held.push_back(EXC_MPTake(&pe->mpConnectionRecords));
    }
    const u32 ulFree = ulCapacity - EXC_ModelBuilder::InUse(pe->mpConnectionRecords);
    u32 ulTaken = 0;
    for (u32 i = 0; i < ulFree + 3; ++i) {
        const u16 usPort = static_cast<u16>(10000 + i);
        const Step syn = C(SYN, kIsn, 0, {}, usPort);
        if (syn.Out().empty()) {
            EXPECT_EQ(Cli(usPort), nullptr);
            continue;
        }
        ++ulTaken;
        const u32 v = syn.Out()[0].seq;
        (void)C(ACK, kIsn + 1, v + 1, {}, usPort);
        (void)C(ACK, kIsn + 1, v + 1, "GET /slow", usPort);
        EXPECT_EQ(Buffered(usPort), 2u);
    }
    EXPECT_EQ(ulTaken, ulFree);
    EXPECT_EQ(EXC_ModelBuilder::Capacity(pe->mpConnectionRecords), ulCapacity);
    // The tick's collector sweeps every 30 s or so: past the 60 s of an
    // unfinished request, and one sweep more.
    clock_.AdvanceSeconds(95);
    {
        EXC_LockGuard g(pe->lockConnectionTable);
        for (EXC_MemoryPoolElement* pmpe : held) EXC_MPReturn(pmpe);
    }
    ExpectAllGivenBack({s1_});
}

// ---------------------------------------------------------------- choosers

// The parsed request reaches the rules and the set choosers: a content
// rule on the Host, the JSESSIONID clone id, the passive cookie and the
// URI hash each send both of two connections to one server, where the
// round robin would alternate.
TEST_F(ProxyTest, TheParsedRequestChoosesTheServer) {
    const struct {
        const char* what;
        std::string pattern;
        u32 ulKind;
        std::string cookie;
        std::string header;
        int iWant;  // 1 or 2; 0: the same for both
    } cases[] = {
        {"content rule", "Host=two.example", EXC_AFFINITY_NONE, "", "Host: two.example", 2},
        {"JSESSIONID", "", EXC_AFFINITY_JSESSIONID, "", "Cookie: JSESSIONID=abc:c2", 2},
        {"passive cookie", "", EXC_AFFINITY_PASSIVE_COOKIE, "srv", "Cookie: srv=v1", 1},
        {"URI hash", "", EXC_AFFINITY_URI, "", "Host: h", 0},
    };
    u16 usPort = 81;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXC_Port* pport = KcbrPort(usPort);
        EXC_Server* a = Server(pport, 10u + usPort * 2u);
        EXC_Server* b = Server(pport, 11u + usPort * 2u);
        std::memcpy(a->CloneID, "c1", 3);
        std::memcpy(b->CloneID, "c2", 3);
        std::memcpy(a->CookieValue, "v1", 3);
        std::memcpy(b->CookieValue, "v2", 3);
        EXC_Rule* prule = Rule(pport, "r", c.pattern, b, c.ulKind, c.cookie);
        if (c.pattern.empty()) mb_->Link(prule, a);
        const std::string req = "GET /same/uri HTTP/1.1\r\n" + c.header + "\r\n\r\n";
        std::vector<u32> to;
        for (u16 n = 0; n < 2; ++n) {
            const u16 usClientPort = static_cast<u16>(44000 + n);
            const Step syn = C(SYN, kIsn, 0, {}, usClientPort, usPort);
            ASSERT_EQ(syn.Out().size(), 1u);
            const u32 v = syn.Out()[0].seq;
            (void)C(ACK, kIsn + 1, v + 1, {}, usClientPort, usPort);
            const Step st = C(ACK, kIsn + 1, v + 1, req, usClientPort, usPort);
            ASSERT_EQ(st.Out().size(), 1u);
            EXPECT_EQ(st.Out()[0].flags, SYN);
            to.push_back(st.Out()[0].da);
        }
        EXPECT_EQ(to[0], to[1]);
        if (c.iWant != 0) {
            EXPECT_EQ(to[0], (c.iWant == 1 ? a : b)->Listeners[0].ipaListenerAddress);
        }
        ++usPort;
    }
}

// ---------------------------------------------------------------- method change

// A port set to content routing and back to MAC forwarding is an ordinary
// port again for every part of the engine: the SYN is forwarded, and the
// partner hears of the connection.
TEST_F(ProxyTest, APortSetToContentRoutingThenToMacForwardsAndReports) {
    u8 rec[EXC_PSET_SIZE] = {};
    rec[EXC_PSET_F_METHOD] = 1;
    EXC_St16(rec, EXC_PSET_METHOD, EXC_PORT_CODE_MAC);
    Change([&] { EXPECT_EQ(EXC_PUpdatePort(port_, rec), 0); });
    ASSERT_FALSE(EXC_PIsProxied(port_));
    ASSERT_FALSE(EXC_PIsContentRouted(port_));
    const auto syn =
        EXC_Packet().Eth(kRouterMac, kEth0Mac).IPv4(kClient, kCluster).TCP(kClientPort, kPort, SYN).Seq(kIsn);
    (void)Receive(syn.Build());
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].strDev, "eth1");
    EXPECT_FRAME_EQ(sent[0].bytes, Reframed(syn.Build(), kEth1Mac, MacOf(s1_)));
    EXPECT_EQ(Cli()->pserver, s1_);
    (void)C(ACK, kIsn + 1, 1);
    void* pSlot = nullptr;
    {
        EXC_LockGuard g(E()->lockHaQueue);
        pSlot = f_getQ(E()->fsmPri.ha_qh);
    }
    ASSERT_NE(pSlot, nullptr);
    EXPECT_EQ(static_cast<const u8*>(pSlot)[HA_DBR_OFF_CMD], HA_REC_ADD);
}

}  // namespace
