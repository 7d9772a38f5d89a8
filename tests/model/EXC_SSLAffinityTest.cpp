/*
 * Drives SSL session affinity through the real port and affinity table with hand-built hello
 * packets. A server's hello files a record that ties a session id to that server, a client's hello
 * leaves its id in the block EXC_SSLGlobalData returns, and the choice then looks for a record of
 * that id. The steps are therefore order-bound: file, then judge a ClientHello, then choose, since
 * the choice is handed no packet. The fixture wraps each step with the lock it takes, and the
 * tests check the result, the table and, where memory matters, the count of live kernel blocks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_ClientData.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_SSLAffinity.h"
#include "../../platform/kernel/kernel.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../../runtime/EXC_Time.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_MachineTest.h"

namespace {

using Bytes = std::vector<u8>;

// Ids count upward from first, so a shifted or cut copy never compares equal: Id(16, 0x90) is 0x90
// to 0x9F, and the default Id(32) is 0x40 to 0x5F.
Bytes Id(std::size_t n, u8 first = 0x40) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(first + i);
    return b;
}

// An SSL 3.0 / TLS 1.0 hello: record version at 1-2, handshake type at 5,
// hello version at 9-10, random 11-42, id length at 43, id from 44; padded
// with cipher bytes to ulTotal.
struct V3 {
    // The defaults make a whole TLS 1.0 ClientHello whose id fills bytes 44 to 75 of 120. Each
    // case changes just the field it is about, so a refusal can be put down to that field.
    u8 ucType = 1;
    u8 ucRecMajor = 3, ucRecMinor = 1;
    u8 ucMajor = 3, ucMinor = 1;
    Bytes id = Id(32);
    std::size_t ulTotal = 120;

    Bytes Build() const {
        Bytes b(44, 0x11);
        b[0] = 0x16;
        b[1] = ucRecMajor;
        b[2] = ucRecMinor;
        // This length and the one at 7 are constants (0x00FB is 0x00FF less the 4-byte handshake
        // header). They don't follow ulTotal, so a shortened hello still announces the full
        // record, as a partly received one would.
        EXC_StBe16(b.data(), 3, 0x00FF);
        b[5] = ucType;
        b[6] = 0;
        EXC_StBe16(b.data(), 7, 0x00FB);
        b[9] = ucMajor;
        b[10] = ucMinor;
        // The length byte is taken from the id itself, so an id cut off by ulTotal is still
        // announced at its full size.
        b[43] = static_cast<u8>(id.size());
        b.insert(b.end(), id.begin(), id.end());
        // Padding comes first and the plain resize then only cuts. With ulTotal 60 the 76 bytes
        // built so far shrink to 60, leaving 16 of the 32 id bytes.
        if (b.size() < ulTotal) b.resize(ulTotal, 0x22);
        b.resize(ulTotal);
        return b;
    }
};

// An SSL 2.0 CLIENT-HELLO: type at 2, cipher-spec length K at 5-6 and id
// length L at 7-8 (big-endian), cipher specs from 11, the id behind them.
Bytes V2(u8 ucType, u16 usK, u16 usL, std::size_t ulTotal) {
    Bytes b(11, 0);
    b[0] = 0x80;
    // The record length leaves out its own two bytes and has to fit in one byte here, so ulTotal
    // may be at most 257; 230 gives 228.
    b[1] = static_cast<u8>(ulTotal - 2);
    b[2] = ucType;
    EXC_StBe16(b.data(), 3, 0x0002);
    EXC_StBe16(b.data(), 5, usK);
    EXC_StBe16(b.data(), 7, usL);
    EXC_StBe16(b.data(), 9, 16);
    b.resize(11 + usK, 0x33);
    const Bytes id = Id(usL);
    b.insert(b.end(), id.begin(), id.end());
    // Pads or cuts to ulTotal. With K 3 and L 16 the id fills bytes 14 to 29, so a total of 20
    // keeps only its first 6 bytes.
    b.resize(ulTotal, 0x44);
    return b;
}

constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kSticky = 300;

// Fixture with one cluster, a sticky SSL port 443 and three servers. Its helpers take the locks
// themselves, so a test must not call them while it holds the same lock.
class SSLAffinityTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        mb_.emplace();
        EXC_Cluster* pclus = mb_->Cluster(kCluster, 1);
        port_ = mb_->Port(pclus, 443);
        for (u32 k = 3; k >= 1; --k) mb_->Server(port_, k, EXC_IpAddr(10, 0, 1, static_cast<u8>(k)));
        // Kept in the order of the port's own list. The middle one, servers_[1], is the server
        // with key 2, which the cross-port test relies on.
        for (EXC_Server* ps = port_->pserverHead; ps != nullptr; ps = ps->pserverNext) servers_.push_back(ps);
        // The record starts zeroed and each value is written together with its own flag byte;
        // method, affinity kind and sticky time are the three given here.
        u8 rec[EXC_PSET_SIZE] = {};
        rec[EXC_PSET_F_METHOD] = 1;
        EXC_St16(rec, EXC_PSET_METHOD, EXC_PORT_CODE_KCBR);
        rec[EXC_PSET_F_AFFINITY_KIND] = 1;
        EXC_St16(rec, EXC_PSET_AFFINITY_KIND, EXC_PORT_AFFINITY_SSL);
        rec[EXC_PSET_F_STICKY_TIME] = 1;
        EXC_St32(rec, EXC_PSET_STICKY_TIME, kSticky);
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        ASSERT_EQ(EXC_PUpdatePort(port_, rec), 0);
        // Records() and the tests that fill or empty the table go through pat without a check, so
        // a port without a table has to stop the test here.
        ASSERT_NE(port_->pat, nullptr);
    }
    void TearDown() override {
        // Undone here and not in the test that sets a fill byte, because a failed ASSERT leaves
        // the test body early while TearDown still runs.
        kern::PoisonNewKmalloc(-1);
        EXC_MachineTest::TearDown();
    }

    static sk_buff* Segment(const Bytes& payload, u32 ulSeq = 1000) {
        return ToSkb(
            EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").TCP(40000, 443, EXC_TCP_ACK).Seq(ulSeq).Payload(payload).Build());
    }
    // The packet just received, split into ulSplit and the rest (linked
    // behind it) when ulSplit is not 0.
    u8 ClientHello(const Bytes& hello, std::size_t ulSplit = 0) {
        // A split of 50 leaves 6 id bytes in the first segment and 26 in the linked one, so the id
        // can only be had by reading across both.
        sk_buff* skb = Segment(ulSplit == 0 ? hello : Bytes(hello.begin(), hello.begin() + static_cast<long>(ulSplit)));
        if (ulSplit != 0) skb->next = Segment(Bytes(hello.begin() + static_cast<long>(ulSplit), hello.end()));
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        const u8 r = EXC_SSLisClientHello(skb);
        (void)EXC_PHFreeNetworkPacketStorage(skb);
        // The packet is already freed at this point. What a later Choose() or Held() sees is the
        // copy in the global session data.
        return r;
    }
    // A ServerHello from the server, read for its server half.
    void ServerHello(EXC_Server* ps, const Bytes& hello) {
        // A minimal connection record: the flag marks the data as coming from the server, and
        // pserver is the server a new session gets tied to.
        EXC_ConnectionRecord cr{};
        cr.tcpflgmsk = EXC_CRF_SERVER_SIDE;
        cr.pserver = ps;
        sk_buff* skb = Segment(hello);
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            EXC_PhandleServerData(port_, skb, &cr);
        }
        // No chain may be kept for a hello that was read at once. If the record still pointed to
        // skb, the free below would leave that pointer dangling.
        EXPECT_EQ(cr.pnpsBufData, nullptr);
        kfree_skb(skb);
    }
    struct Choice {
        u8 bChose;
        EXC_Server* ps;
    };
    // Looks up the id left by the latest ClientHello(). The server pointer starts as null, so a
    // refused choice can also be checked for leaving it untouched.
    Choice Choose(u8 bGre = 0) {
        Choice c{0, nullptr};
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        c.bChose = EXC_bSSLChooseServer(port_, &c.ps, bGre);
        return c;
    }
    // Returns pointers into the table, not copies. They hold only while the records stay filed, so
    // call it again after any step that may drop or add one.
    std::vector<EXC_AffinityRecord*> Records() {
        std::vector<EXC_AffinityRecord*> v;
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i)
            for (EXC_MemoryPoolElement* p = port_->pat->pate[i]; p != nullptr; p = p->pmpeNext)
                v.push_back(EXC_MPData<EXC_AffinityRecord>(p));
        return v;
    }
    template <typename F>
    void Change(F&& f) {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        f();
        // Tests write weights straight into the servers, so the port's maximum weight has to be
        // worked out again before the next choice.
        EXC_PSetMaxWeight(port_);
    }
    static Bytes Held() {
        const EXC_SSLSessionId& gd = EXC_SSLGlobalData();
        return Bytes(gd.id, gd.id + gd.length);
    }

    // Optional because the builder may only be constructed once the base SetUp has run; emplace()
    // does that.
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Port* port_ = nullptr;
    std::vector<EXC_Server*> servers_;
};

TEST_F(SSLAffinityTest, ClientHelloOfEachVersion) {
    const auto v3 = [](const std::function<void(V3&)>& f) {
        V3 h;
        f(h);
        return h.Build();
    };
    const Bytes kNone;
    // JUDGED with an empty id means the hello is settled and offers no usable session, while
    // NEED_MORE means the bytes so far can't settle it. The SSL 2.0 cases mark the window's edge:
    // K 173 and L 16 end at 11 + 173 + 16 = 200 and pass, whereas K 192 ends at 219 and yields no
    // id although all 230 bytes are present.
    struct Case {
        const char* what;
        Bytes hello;
        std::size_t ulSplit;
        u8 ucResult;
        Bytes id;
    } const cases[] = {
        {"TLS 1.0, 32-byte id", v3([](V3&) {}), 0, EXC_SSL_JUDGED, Id(32)},
        {"SSL 3.0, 16-byte id", v3([](V3& h) { h.ucRecMinor = h.ucMinor = 0, h.id = Id(16, 0x90); }), 0, EXC_SSL_JUDGED,
         Id(16, 0x90)},
        {"id in the segment linked behind", v3([](V3&) {}), 50, EXC_SSL_JUDGED, Id(32)},
        {"record version 3.3 refused", v3([](V3& h) { h.ucRecMinor = 3; }), 0, EXC_SSL_JUDGED, kNone},
        {"hello version 3.3 refused", v3([](V3& h) { h.ucMinor = 3; }), 0, EXC_SSL_JUDGED, kNone},
        {"hello version 2.1 refused", v3([](V3& h) { h.ucMajor = 2; }), 0, EXC_SSL_JUDGED, kNone},
        {"a ServerHello is not a ClientHello", v3([](V3& h) { h.ucType = 2; }), 0, EXC_SSL_JUDGED, kNone},
        {"empty id", v3([](V3& h) { h.id.clear(); }), 0, EXC_SSL_JUDGED, kNone},
        {"id over 32 bytes", v3([](V3& h) { h.id = Id(33); }), 0, EXC_SSL_JUDGED, kNone},
        {"60 bytes, the id would end at 75", v3([](V3& h) { h.ulTotal = 60; }), 0, EXC_SSL_NEED_MORE, kNone},
        {"42 bytes", v3([](V3& h) { h.ulTotal = 42; }), 0, EXC_SSL_NEED_MORE, kNone},
        {"10 bytes", v3([](V3& h) { h.ulTotal = 10; }), 0, EXC_SSL_NEED_MORE, kNone},
        {"SSL 2.0, K 3, L 16: the id from 14", V2(1, 3, 16, 64), 0, EXC_SSL_JUDGED, Id(16)},
        {"SSL 2.0 id ending at the window's end", V2(1, 173, 16, 230), 0, EXC_SSL_JUDGED, Id(16)},
        {"SSL 2.0 id past the window", V2(1, 0xC0, 0x10, 230), 0, EXC_SSL_JUDGED, kNone},
        {"SSL 2.0 id not all here", V2(1, 3, 16, 20), 0, EXC_SSL_NEED_MORE, kNone},
        {"SSL 2.0 not a CLIENT-HELLO", V2(4, 3, 16, 64), 0, EXC_SSL_JUDGED, kNone},
        {"SSL 2.0 empty id", V2(1, 3, 0, 64), 0, EXC_SSL_JUDGED, kNone},
        {"SSL 2.0 id over 32 bytes", V2(1, 3, 33, 80), 0, EXC_SSL_JUDGED, kNone},
        {"application data", Bytes(100, 0x17), 0, EXC_SSL_JUDGED, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each hello judges afresh: nothing of the one before may stay.
        EXC_SSLSessionId& gd = EXC_SSLGlobalData();
        std::memset(gd.id, 0xEE, sizeof gd.id);
        // Together with the 0xEE fill this plants a believable old id of five bytes, which would
        // show up in Held() if a refusal left the data alone.
        gd.length = 5;
        EXPECT_EQ(ClientHello(c.hello, c.ulSplit), c.ucResult);
        EXPECT_EQ(Held(), c.id);
        // The whole array is checked, not just the id, since bytes behind a short id also enter
        // the hash.
        EXPECT_TRUE(std::all_of(gd.id + gd.length, gd.id + sizeof gd.id, [](u8 b) { return b == 0; }));
    }
}

// An SSL 2.0 id that ends past the window is judged without an id: even a
// filed session of those bytes is not chosen, the port's round robin is.
TEST_F(SSLAffinityTest, SSL2IdPastTheWindowChoosesNothing) {
    V3 sh;
    sh.ucType = 2;
    sh.id = Id(16);
    ServerHello(servers_[0], sh.Build());
    // Without a filed session the refusal at the end would prove nothing, as there would be no
    // record to choose.
    ASSERT_EQ(Records().size(), 1u);
    ASSERT_EQ(ClientHello(V2(1, 0xC0, 0x10, 230)), EXC_SSL_JUDGED);
    EXPECT_EQ(EXC_SSLGlobalData().length, 0u);
    EXPECT_EQ(Choose().bChose, 0);
}

// Complete means that waiting for more data can't help. Data that is no hello therefore counts as
// complete, while a 60-byte hello, 16 bytes short of its id's end, does not.
TEST_F(SSLAffinityTest, CompletenessOnAnSSLPortIsTheClientHello) {
    EXC_ConnectionRecord cr{};
    V3 full;
    V3 part;
    part.ulTotal = 60;
    struct Case {
        const char* what;
        Bytes payload;
        u8 bComplete;
    } const cases[] = {
        {"no payload", {}, 0},
        {"hello whose id has not all come", part.Build(), 0},
        {"whole hello", full.Build(), 1},
        {"not a hello", Bytes(20, 0x17), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = Segment(c.payload);
        EXPECT_EQ(EXC_PisDataComplete(port_, &cr, skb, skb), c.bComplete);
        kfree_skb(skb);
    }
}

TEST_F(SSLAffinityTest, ServerHelloFilesTheSessionOnce) {
    V3 sh;
    sh.ucType = 2;
    // Taken before the hello so that later counts are differences. The one extra block is the
    // holder of the session id, which stays with the record.
    const std::size_t ulBlocks = kern::LiveKmallocBlocks();
    ServerHello(servers_[1], sh.Build());
    std::vector<EXC_AffinityRecord*> v = Records();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->srv, servers_[1]);
    EXPECT_EQ(v[0]->num, 1u);
    EXPECT_EQ(v[0]->age, getVxTime());
    EXPECT_EQ(v[0]->cli, 0u);
    ASSERT_NE(v[0]->pSSLSessionId, nullptr);
    EXPECT_EQ(Bytes(v[0]->pSSLSessionId->id, v[0]->pSSLSessionId->id + v[0]->pSSLSessionId->length), Id(32));
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks + 1);

    // The same session announced again, even by another server: the record
    // stays as it was and nothing is left allocated.
    clock_.AdvanceSeconds(5);
    ServerHello(servers_[2], sh.Build());
    v = Records();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->srv, servers_[1]);
    // Five seconds have passed, so an age equal to the current time would mean that the repeated
    // hello had renewed the record.
    EXPECT_EQ(v[0]->age, getVxTime() - 5);
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks + 1);
}

TEST_F(SSLAffinityTest, MalformedServerHellosFileNothing) {
    const auto sh = [](const std::function<void(V3&)>& f) {
        V3 h;
        h.ucType = 2;
        f(h);
        return h.Build();
    };
    // Each hello differs from a good one in a single respect. The short ones mark two limits: 44
    // bytes end right at the id length, and 70 bytes end 6 short of the id's end at 76.
    struct Case {
        const char* what;
        Bytes hello;
    } const cases[] = {
        {"44 bytes", sh([](V3& h) { h.ulTotal = 44; })},
        {"a ClientHello", sh([](V3& h) { h.ucType = 1; })},
        {"record version 3.2", sh([](V3& h) { h.ucRecMinor = 2; })},
        {"hello version 3.2", sh([](V3& h) { h.ucMinor = 2; })},
        {"empty id", sh([](V3& h) { h.id.clear(); })},
        {"id over 32 bytes", sh([](V3& h) { h.id = Id(33); })},
        {"id cut short", sh([](V3& h) { h.ulTotal = 70; })},
        {"not a handshake record", Bytes(100, 0x17)},
    };
    const std::size_t ulBlocks = kern::LiveKmallocBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerHello(servers_[0], c.hello);
        EXPECT_TRUE(Records().empty());
        // An unchanged count shows that a refused hello leaves no id holder behind, which an empty
        // table alone would not reveal.
        EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks);
    }
}

TEST_F(SSLAffinityTest, ServerDataIsReadOnlyOnStickySSLPortsWithoutAChain) {
    V3 sh;
    sh.ucType = 2;
    EXC_ConnectionRecord cr{};
    cr.pserver = servers_[0];
    sk_buff* skb = Segment(sh.Build());

    // A chain already held is neither read nor replaced.
    sk_buff* held = Segment(Bytes(3, 'x'));
    cr.pnpsBufData = held;
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXC_PhandleServerData(port_, skb, &cr);
    }
    EXPECT_EQ(cr.pnpsBufData, held);
    EXPECT_TRUE(Records().empty());
    // Cleared so that the calls below are decided by the port's settings; with the chain still in
    // place they would be turned away for that reason instead.
    cr.pnpsBufData = nullptr;

    // Nor on a port without sticky time or of the client kind.
    for (auto [ulSticky, usKind] :
         {std::pair<u32, u16>{0, EXC_PORT_AFFINITY_SSL}, {kSticky, EXC_PORT_AFFINITY_CLIENT}}) {
        // The copy shares the table pointer with the real port, so a session filed through it by
        // mistake would still appear in Records().
        EXC_Port p = *port_;
        p.ulStickyTime = ulSticky;
        p.usAffinityKind = usKind;
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXC_PhandleServerData(&p, skb, &cr);
    }
    EXPECT_TRUE(Records().empty());

    // A holder that cannot be had loses only this session.
    kern::FailNthKmalloc(1);
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXC_PhandleServerData(port_, skb, &cr);
    }
    // Ends the forced failure before anything else allocates.
    kern::ClearKmallocFaults();
    EXPECT_TRUE(Records().empty());
    kfree_skb(held);
    kfree_skb(skb);
}

// A short id must not leave the rest of its holder as the allocator gave
// it: the bucket is hashed from bytes 3 and 7, and listings copy all 32.
TEST_F(SSLAffinityTest, ShortSessionIdIsFoundAgainInPoisonedMemory) {
    kern::PoisonNewKmalloc(0xA5);
    V3 sh;
    sh.ucType = 2;
    sh.id = {1, 2, 3, 4};
    ServerHello(servers_[2], sh.Build());
    std::vector<EXC_AffinityRecord*> v = Records();
    ASSERT_EQ(v.size(), 1u);
    const EXC_SSLSessionId* pid = v[0]->pSSLSessionId;
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pid->length, 4u);
    // Byte 7 lies outside a 4-byte id, so it must be zero in the holder just as it is in the
    // client's copy. A leftover 0xA5 would file the record in one bucket and search for it in
    // another.
    EXPECT_TRUE(std::all_of(pid->id + 4, pid->id + sizeof pid->id, [](u8 b) { return b == 0; }));

    V3 ch;
    ch.id = {1, 2, 3, 4};
    ASSERT_EQ(ClientHello(ch.Build()), EXC_SSL_JUDGED);
    const Choice c = Choose();
    EXPECT_EQ(c.bChose, 1);
    EXPECT_EQ(c.ps, servers_[2]);
}

TEST_F(SSLAffinityTest, ChoiceBySessionRecord) {
    // The returned function keeps its own copy of f because it is stored in the case table and
    // runs later. The inner lambda may capture by reference, as Change() calls it at once.
    const auto change = [this](std::function<void(EXC_Server*)> f) {
        return [this, f](EXC_Server* ps) { Change([&] { f(ps); }); };
    };
    const auto age = [this](u32 ulSeconds) {
        return [this, ulSeconds](EXC_Server*) { clock_.AdvanceSeconds(ulSeconds); };
    };
    const auto nothing = [](EXC_Server*) {};
    // The setup runs after the ClientHello and before the choice, which lets a case age the
    // record, alter its server or wipe the offered id. Age is compared inclusively: at 300 seconds
    // the record still counts, at 301 it is removed during the lookup. Weight 0 rules a server out
    // unless it is soft-quiesced (ulQuiesced 1).
    struct Case {
        const char* what;
        std::function<void(EXC_Server*)> setup;
        u8 bGre;
        bool bChosen;
        bool bRecordLeft;
    } const cases[] = {
        {"within the sticky time", nothing, 0, true, true},
        {"exactly the sticky time old", age(kSticky), 0, true, true},
        {"one second more: dropped on the way", age(kSticky + 1), 0, false, false},
        {"soft-quiesced at weight 0", change([](EXC_Server* ps) { ps->sWeight = 0, ps->ulQuiesced = 1; }), 0, true,
         true},
        {"hard-quiesced", change([](EXC_Server* ps) { ps->ulQuiesced = 2; }), 0, false, true},
        {"weight 0", change([](EXC_Server* ps) { ps->sWeight = 0; }), 0, false, true},
        {"wide-area packet, local server", nothing, 1, true, true},
        {"wide-area packet, remote server", change([](EXC_Server* ps) { ps->ucType = EXC_SERVER_REMOTE; }), 1, false,
         true},
        {"no id offered", [](EXC_Server*) { EXC_SSLGlobalData() = {}; }, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V3 sh;
        sh.ucType = 2;
        EXC_Server* ps = servers_[1];
        ServerHello(ps, sh.Build());
        ASSERT_EQ(Records().size(), 1u);
        // Read before the setup moves the clock, so that a renewed age would differ from it.
        const u32 ulAge = Records()[0]->age;
        ASSERT_EQ(ClientHello(V3().Build()), EXC_SSL_JUDGED);
        c.setup(ps);

        const Choice ch = Choose(c.bGre);
        EXPECT_EQ(ch.bChose != 0, c.bChosen);
        EXPECT_EQ(ch.ps, c.bChosen ? ps : nullptr);
        const std::vector<EXC_AffinityRecord*> v = Records();
        ASSERT_EQ(v.size(), c.bRecordLeft ? 1u : 0u);
        if (!v.empty()) {
            // A choice never counts on the record nor renews it.
            EXPECT_EQ(v[0]->num, 1u);
            EXPECT_EQ(v[0]->age, ulAge);
        }
        // Each round files the same id, so the table is emptied for the one-record check to hold
        // again. The server is then made eligible for the next case.
        EXC_ATDeallocateHashtableContents(port_->pat);
        Change([&] { ps->sWeight = 10, ps->ulQuiesced = 0, ps->ucType = EXC_SERVER_LOCAL; });
    }
}

// Under cross-port affinity a record may name a server of another port:
// this port's server with the same key takes its place, and without one the
// record's own server is used and counted as misconfigured.
TEST_F(SSLAffinityTest, RecordOfAnotherPortsServer) {
    EXC_Port* other = mb_->Port(port_->pclus, 444);
    // It shares key 2 with servers_[1] but has another address, so the expected swap can only come
    // from the key.
    EXC_Server* twin = mb_->Server(other, 2, EXC_IpAddr(10, 0, 2, 2));
    EXC_Server* stranger = mb_->Server(other, 9, EXC_IpAddr(10, 0, 2, 9));
    struct Case {
        EXC_Server* psRecord;
        EXC_Server* psChosen;
        u32 ulMisconfigured;
    } const cases[] = {
        {twin, servers_[1], 0},
        {stranger, stranger, 1},
    };
    for (const Case& c : cases) {
        // The holder is allocated by hand because the record goes in directly, without a
        // ServerHello. Once the insert succeeds the test doesn't free it; it stays with the
        // record.
        auto* pid = static_cast<EXC_SSLSessionId*>(kmalloc(sizeof(EXC_SSLSessionId), GFP_ATOMIC));
        *pid = {};
        // The same bytes as the default id of V3, so the plain ClientHello below finds this
        // record.
        const Bytes id = Id(32);
        std::copy(id.begin(), id.end(), pid->id);
        pid->length = 32;
        {
            // The insert runs under the affinity lock, and the scope ends before ClientHello()
            // takes the executor lock.
            EXC_LockGuard g(peTheVXExecutor->lockAffinity);
            ASSERT_EQ(EXC_ATInsertRecord(port_->pat, 0, c.psRecord, nullptr, nullptr, pid), EXC_AT_OK);
        }
        ASSERT_EQ(ClientHello(V3().Build()), EXC_SSL_JUDGED);
        // The counter is compared as a difference, so counts from earlier rounds don't matter: the
        // twin adds 0 and the stranger adds 1.
        const u32 ulWord = EXC_DbgGet(EXC_DBGW_AFFINITY_SERVER_GONE);
        const Choice ch = Choose();
        EXPECT_EQ(ch.bChose, 1);
        EXPECT_EQ(ch.ps, c.psChosen);
        EXPECT_EQ(EXC_DbgGet(EXC_DBGW_AFFINITY_SERVER_GONE) - ulWord, c.ulMisconfigured);
        // Both rounds use the same id. A record left from the first would already hold that
        // session when the second is inserted.
        EXC_ATDeallocateHashtableContents(port_->pat);
    }
}

}  // namespace
