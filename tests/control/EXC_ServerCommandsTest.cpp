// Server commands 16, 17, 27 to 33, 56 and 83.
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_Server.h"
#include "EXC_CommandTest.h"

namespace {

constexpr u16 kPort = 80;
// The server addresses stay apart from the cluster addresses used in these tests, because a
// listener placed on a cluster's own address is refused with -43.
constexpr u32 kSrv1 = EXC_IpAddr(10, 1, 0, 1);
constexpr u32 kSrv2 = EXC_IpAddr(10, 1, 0, 2);
constexpr u32 kSrv3 = EXC_IpAddr(10, 1, 0, 3);

using SR = ServerRec;
using LS = rec::Listener;
using WL = rec::ServerWeightList;
using SL = rec::ServerList;
using ST = rec::ServerStatus;

// Each test starts with one cluster that has port 80, no port 0 and no servers. The absence of
// port 0 matters: it makes a request for port 81 fail with -1 instead of falling back.
class ServerCommandsTest : public EXC_CommandTest {
protected:
    void SetUp() override {
        // The base set-up comes first, since the cluster and port are added through its helpers. A
        // fatal failure in SetUp keeps the test body from running, so the tests can use P()
        // without checking it for null.
        EXC_CommandTest::SetUp();
        ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
        ASSERT_EQ(AddPort(kClusterKey, kPort), 0);
    }
    // P and S look the object up on each call instead of keeping a pointer, so S(2) gives null
    // once server 2 has been removed.
    EXC_Port* P() { return Port(kClusterKey, kPort); }
    EXC_Server* S(u32 ulKey) { return Server(kClusterKey, kPort, ulKey); }
    // A server-selector request.
    static EXC_Command Sel(i32 iCode, u32 ulServerKey, u16 usPort = kPort) {
        // Sets the three selector words and nothing else. Callers chain further fields on the
        // returned command, and a later write to the same field wins, which is how a test swaps in
        // cluster 0x999.
        EXC_Command c(iCode);
        c.U32(SR::kServerIdKey, ulServerKey).U32(SR::kClusterKey, kClusterKey).Port(SR::kPort, usPort);
        return c;
    }
    // The order of adding matters: the list commands report the newest server first, so these come
    // back as 3, 2, 1. An ASSERT that fails in here leaves this helper alone; the calling test
    // goes on.
    void AddThree() {
        ASSERT_EQ(AddServer(kClusterKey, kPort, 1, kSrv1, "alpha"), 0);
        ASSERT_EQ(AddServer(kClusterKey, kPort, 2, kSrv2, "beta"), 0);
        ASSERT_EQ(AddServer(kClusterKey, kPort, 3, kSrv3, "gamma"), 0);
    }
};

TEST_F(ServerCommandsTest, AddServerCreatesFromTheRecordThenAppliesItsFlags) {
    EXC_Command c = Sel(EXC_COMMAND_AddServer, 7);
    const u8 aucMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    c.Text(SR::kName, "web-7").Addr(SR::ListenerAt(0) + LS::kAddress, kSrv1);
    c.Port(SR::ListenerAt(0) + LS::kMapPort, 8080).Bytes(SR::kPhysicalAddress, aucMac);
    c.Text(SR::kCookieValue, "cookie-7").Text(SR::kCloneID, "clone-7");
    // Weight 4 and sticky 0 both differ from what a server gets without them (weight 10, sticky
    // 1), so finding them stored proves that the flagged update ran after the creation.
    c.I16(SR::kWeight, 4).U8(SR::kFlagWeight, 1).U32(SR::kSticky, 0).U8(SR::kFlagSticky, 1);
    c.U32(SR::kQuiesced, 2);  // without its flag
    // The expectation is taken before Run, because the reply is written into the same record that
    // carried the request.
    EXC_Command want = Expected(c);
    // A flag goes back to 0 once its value has been applied. One that still reads 1 after the
    // command tells the caller that its value was not taken.
    want.U8(SR::kFlagWeight, 0).U8(SR::kFlagSticky, 0);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));

    const EXC_Server* ps = S(7);
    ASSERT_NE(ps, nullptr);
    EXPECT_STREQ(ps->szName, "web-7");
    EXPECT_EQ(ps->Listeners[0].ipaListenerAddress, kSrv1);
    // The map port is kept in network byte order, hence the conversion before comparing.
    EXPECT_EQ(ps->Listeners[0].usMapPort, EXC_htons(8080));
    // All six bytes are compared as raw memory, since a hardware address may contain zero bytes
    // and is not a string.
    EXPECT_EQ(std::memcmp(ps->ucPhysicalAddress, aucMac, 6), 0);
    EXPECT_STREQ(ps->CookieValue, "cookie-7");
    EXPECT_STREQ(ps->CloneID, "clone-7");
    EXPECT_EQ(ps->sWeight, 4);
    EXPECT_EQ(ps->ulSticky, 0u);
    EXPECT_EQ(ps->ulQuiesced, 0u);
    // With a single server the port's maximum must equal that server's weight. Seeing 4 and not 10
    // shows that the figure follows the flagged weight, not the one the server was created with.
    EXPECT_EQ(P()->lMaxWeight, 4);
}

TEST_F(ServerCommandsTest, AddServerRefusals) {
    ASSERT_EQ(AddServer(kClusterKey, kPort, 1, kSrv1), 0);
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), 2), 0);
    // Port 80 of cluster 2 is limited to one server, so the next add fills it and sets up the
    // "port full" row.
    ASSERT_EQ(AddPort(2, 80, [](EXC_Command& c) {
        c.U32(PortRec::kMaxNumberOfServers, 1).U8(PortRec::kFlagMaxNumberOfServers, 1);
    }), 0);
    // The same key and address are already in use under the first cluster. This add still
    // succeeds, so neither has to be unique across clusters.
    ASSERT_EQ(AddServer(2, 80, 1, kSrv1), 0);
    struct Case {
        const char* what;
        u32 ulClusterKey;
        u16 usPort;
        u32 ulServerKey;
        u32 ulAddr;
        int iWant;
    };
    // Each row breaks one rule, so the code it gets cannot come from another check. "Key exists"
    // brings an unused address, for example, and "port full" brings an unused key.
    const Case aCases[] = {
        {"no cluster", 0x999, kPort, 5, kSrv2, -5},
        {"no port", kClusterKey, 81, 5, kSrv2, -1},
        {"listener on this cluster's address", kClusterKey, kPort, 5, kClusterAddr, -43},
        {"listener on another cluster's address", kClusterKey, kPort, 5, EXC_IpAddr(10, 0, 0, 2), -43},
        {"key exists", kClusterKey, kPort, 1, kSrv2, -14},
        {"port full", 2, 80, 5, kSrv2, -15},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(AddServer(k.ulClusterKey, k.usPort, k.ulServerKey, k.ulAddr), k.iWant);
    }
    // A refused add must leave no trace in the count: both ports still hold just the one server
    // added before the loop.
    EXPECT_EQ(P()->ulNumServers, 1u);
    EXPECT_EQ(Port(2, 80)->ulNumServers, 1u);
}

// A weight above the bound is refused by the update; the server stays.
TEST_F(ServerCommandsTest, AddServerWithRefusedWeightKeepsTheServer) {
    // The bound is 20, so 25 is refused. Sticky is sent along to show where the update stops.
    EXC_Command c = Sel(EXC_COMMAND_AddServer, 9);
    c.Addr(SR::ListenerAt(0) + LS::kAddress, kSrv1).I16(SR::kWeight, 25).U8(SR::kFlagWeight, 1);
    c.U32(SR::kSticky, 0).U8(SR::kFlagSticky, 1);
    EXPECT_EQ(c.Run(), -36);
    // The weight's flag is still set because the value was refused.
    EXPECT_EQ(c.R8(SR::kFlagWeight), 1);
    EXPECT_EQ(c.R8(SR::kFlagSticky), 1);  // not reached
    ASSERT_NE(S(9), nullptr);
    // The server has the weight it was created with. A caller that gets -36 here must not simply
    // send the add again: key 9 now exists, and an existing key is refused with -14.
    EXPECT_EQ(S(9)->sWeight, 10);
}

TEST_F(ServerCommandsTest, RemoveServer) {
    AddThree();
    EXC_Command rm = Sel(EXC_COMMAND_RemoveServer, 2);
    EXPECT_EQ(rm.Run(), 0);
    EXPECT_EQ(S(2), nullptr);
    EXPECT_EQ(P()->ulNumServers, 2u);
    // The same record is run a second time. The cluster and port are still found, so the answer is
    // the one for an unknown server.
    EXPECT_EQ(rm.Run(), -11);
    // Server 1 still exists under the real cluster, so -5 shows that the cluster lookup decides
    // first.
    EXC_Command nocl = Sel(EXC_COMMAND_RemoveServer, 1);
    nocl.U32(SR::kClusterKey, 0x999);
    EXPECT_EQ(nocl.Run(), -5);
}

// The server commands name their port through the fall-back to port 0: a
// removal on a missing number removes port 0's server of that key.
TEST_F(ServerCommandsTest, RemoveOnAMissingPortNumberRemovesPortZerosServer) {
    ASSERT_EQ(AddPort(kClusterKey, 0), 0);
    // Key 5 is put on both ports with different addresses, so that the test can tell which of the
    // two servers the removal took.
    ASSERT_EQ(AddServer(kClusterKey, 0, 5, kSrv1), 0);
    ASSERT_EQ(AddServer(kClusterKey, kPort, 5, kSrv2), 0);
    EXC_Command rm = Sel(EXC_COMMAND_RemoveServer, 5, 99);
    EXPECT_EQ(rm.Run(), 0);
    EXPECT_EQ(Server(kClusterKey, 0, 5), nullptr);
    EXPECT_NE(Server(kClusterKey, kPort, 5), nullptr);
}

TEST_F(ServerCommandsTest, SetServerWeightsEntryByEntry) {
    AddThree();
    {
        // The server is marked down by a direct call into the model, so the test takes the
        // executor lock itself. The inner block gives the lock back before the command runs.
        EXC_LockGuard g(E()->lockExecutor);
        EXC_PMarkServerDown(P(), S(3));
    }
    struct Entry {
        u32 ulKey;
        i16 sWeight;
        u8 ucFixed;
        i32 iWantResult;
    };
    // The entries are worked through independently. Server 2 is refused twice and keeps 10, and
    // the unknown key in fourth place does not keep the fifth entry from getting its own result.
    const Entry aEntries[] = {
        {1, 0, 1, 0},      // an up server to 0: stored, reset scan asked
        {2, -1, 0, -36},   // refused, but in the entry only
        {3, 8, 2, 0},      // marked down: goes to the saved weight
        {0x77, 5, 0, -11}, // no such server
        {2, 21, 0, -36},   // above the bound
    };
    EXC_Command c = Filled(EXC_COMMAND_SetServerWeights);
    c.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).U32(WL::kCount, 5);
    // The expectation is copied before the entries are filled in, so the loop below writes each
    // input to both records and adds the result word to the expected one.
    EXC_Command want = Expected(c);
    for (std::size_t i = 0; i < 5; ++i) {
        const Entry& e = aEntries[i];
        const std::size_t off = WL::Entry(i);
        c.U32(off + WL::kServerIdKey, e.ulKey).I16(off + WL::kWeight, e.sWeight).U8(off + WL::kFixedWeight, e.ucFixed);
        want.U32(off + WL::kServerIdKey, e.ulKey).I16(off + WL::kWeight, e.sWeight);
        want.U8(off + WL::kFixedWeight, e.ucFixed).I32(off + WL::kResult, e.iWantResult);
    }
    // The command's -1 comes from the unknown key 0x77. Refused weights alone do not fail the
    // command, as the edge cases below show with a single -36 entry and a return of 0.
    want.I32(rec::kResult, -1).I32(rec::kReturnCode, -1);
    // Cleared right before the run, so that the 1 read afterwards must come from this batch and
    // not from the set-up.
    E()->rlResets.bScanRequested = 0;
    EXPECT_EQ(c.Run(), -1);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
    EXPECT_EQ(S(1)->sWeight, 0);
    EXPECT_EQ(S(1)->ucFixedWeight, 1);
    EXPECT_EQ(S(2)->sWeight, 10);
    // A server that is down keeps -1 as its live weight. The 8 waits in the saved weight, which
    // becomes the live one when the server is marked up.
    EXPECT_EQ(S(3)->sWeight, -1);
    EXPECT_EQ(S(3)->sSavedWeight, 8);
    EXPECT_EQ(S(3)->ucFixedWeight, 2);
    EXPECT_EQ(E()->rlResets.bScanRequested, 1);
    // Weight 0 counts as down here too: server 1 at 0 and server 3 at -1 make two.
    EXPECT_EQ(P()->ulNumNodesDown, 2u);
    // The largest of 0, 10 and -1.
    EXPECT_EQ(P()->lMaxWeight, 10);
}

// A batch count above what the record holds processes the entries that fit
// (666 weight entries, 726 list entries) and no more.
TEST_F(ServerCommandsTest, BatchesStopAtTheRecordsEnd) {
    struct Case {
        i32 iCode;
        std::size_t ulCountOff, ulEntries, ulSize, ulResult;
        u32 ulFit;
    };
    const Case aCases[] = {
        {EXC_COMMAND_SetServerWeights, WL::kCount, WL::kFirst, WL::kEntrySize, WL::kResult, WL::kMaxEntries},
        {EXC_COMMAND_MarkServersDown, SL::kCount, SL::kFirst, SL::kEntrySize, SL::kResult, SL::kMaxEntries},
        {EXC_COMMAND_MarkServersUp, SL::kCount, SL::kFirst, SL::kEntrySize, SL::kResult, SL::kMaxEntries}};
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.iCode);
        EXC_Command c = Filled(k.iCode);
        // No server has been added, so each entry that is processed gets -11. That makes the
        // result word a marker for how far the loop went.
        c.U32(0x10, kClusterKey).Port(0x14, kPort).U32(k.ulCountOff, 100000);
        EXPECT_EQ(c.Run(), -1);
        const std::size_t ulLast = k.ulEntries + k.ulSize * (k.ulFit - 1);
        // The last entry that fits was reached.
        EXPECT_EQ(c.RI32(ulLast + k.ulResult), -11);
        // Together these two checks pin the limit exactly: the last entry ends inside the record,
        // and one more would run past its end.
        EXPECT_LE(ulLast + k.ulSize, rec::kRecordSize);
        EXPECT_GT(ulLast + 2 * k.ulSize, rec::kRecordSize);
        // The tail too short for another entry must still hold the fill byte. The check stops at
        // the first byte that differs and prints its offset.
        for (std::size_t i = ulLast + k.ulSize; i < rec::kRecordSize; ++i) ASSERT_EQ(c.R8(i), kSentinel) << i;
    }
}

TEST_F(ServerCommandsTest, SetServerWeightsEdgeCases) {
    AddThree();
    // Weight -1 on an up server: the entry says -36, the command succeeds,
    // and the reset scan is asked for before the weight is refused.
    EXC_Command c(EXC_COMMAND_SetServerWeights);
    c.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).U32(WL::kCount, 1);
    c.U32(WL::Entry(0) + WL::kServerIdKey, 2).I16(WL::Entry(0) + WL::kWeight, -1);
    E()->rlResets.bScanRequested = 0;
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(c.RI32(WL::Entry(0) + WL::kResult), -36);
    EXPECT_EQ(E()->rlResets.bScanRequested, 1);
    EXPECT_EQ(S(2)->sWeight, 10);

    // A weight raised from 0 asks for nothing; the bound itself is taken.
    S(1)->sWeight = 0;
    E()->rlResets.bScanRequested = 0;
    // Going from 0 to 20 takes nothing away from the server, and 20 is the highest weight
    // accepted.
    EXC_Command up(EXC_COMMAND_SetServerWeights);
    up.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).U32(WL::kCount, 1);
    up.U32(WL::Entry(0) + WL::kServerIdKey, 1).I16(WL::Entry(0) + WL::kWeight, 20);
    EXPECT_EQ(up.Run(), 0);
    EXPECT_EQ(E()->rlResets.bScanRequested, 0);
    EXPECT_EQ(S(1)->sWeight, 20);
    EXPECT_EQ(P()->lMaxWeight, 20);

    // Count 0 still recomputes the port's figures.
    S(1)->sWeight = 3;
    S(2)->sWeight = 3;
    S(3)->sWeight = 15;
    // The weights above were written straight into the servers, so the port still holds its old
    // maximum of 20. The run has to bring it down to 15 although there is no entry to process.
    EXC_Command none(EXC_COMMAND_SetServerWeights);
    none.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).U32(WL::kCount, 0);
    EXPECT_EQ(none.Run(), 0);
    EXPECT_EQ(P()->lMaxWeight, 15);

    // An empty batch does not skip the port lookup.
    EXC_Command nop(EXC_COMMAND_SetServerWeights);
    nop.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, 81).U32(WL::kCount, 0);
    EXPECT_EQ(nop.Run(), -1);  // no port, no port 0
}

// Entries in list order (newest first); bytes 0x00, 0x4C, 0x58 and 0x5D on
// of each entry stay as sent. Rules' active counts follow their set 0.
TEST_F(ServerCommandsTest, ListServersFillsTheWeightEntries) {
    AddThree();
    // The counters are set directly in the model. They differ per server, so a value reported for
    // the wrong one would show.
    S(1)->ulTotalConnections = 11;
    S(1)->ulActiveConnections = 4;
    S(2)->ulActiveConnections = 5;
    S(3)->ulActiveConnections = 6;
    S(3)->ucFixedWeight = 1;
    S(2)->sWeight = -1;
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r0"), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r0", 1), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r0", 3), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r0", 2, 1), 0);  // set 1 does not count

    EXC_Command req = Filled(EXC_COMMAND_ListServers);
    // The count word works in both directions: the request gives the number of entries wanted, and
    // the reply gives the number filled in.
    req.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 2);
    EXC_Command want = Expected(req);
    want.U32(0x18, 2);
    struct Row {
        const char* name;
        u32 ulAddr;
        i16 sWeight;
        u32 ulTotal, ulActive;
        u8 ucFixed;
    };
    const Row aRows[] = {{"gamma", kSrv3, 10, 0, 6, 1}, {"beta", kSrv2, -1, 0, 5, 0}};
    for (std::size_t i = 0; i < 2; ++i) {
        // Entries are 96 bytes long and start at 0x1C, so the second begins at 0x7C.
        const std::size_t off = 0x1C + 96 * i;
        const Row& r = aRows[i];
        // One zero is written right after the name and the rest of the name field stays as sent.
        // For "gamma" the text starts at 4 and the zero lands at 9 within the entry.
        want.Text(off + 0x04, r.name).U8(off + 0x04 + std::strlen(r.name), 0).Addr(off + 0x48, r.ulAddr);
        want.I16(off + 0x4E, r.sWeight).U32(off + 0x50, r.ulTotal).U32(off + 0x54, r.ulActive);
        want.U8(off + 0x5C, r.ucFixed);
    }
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
    // Servers 1 and 3 are linked in set 0, giving 4 + 6 = 10. The 5 of server 2 is left out
    // because its link is in set 1.
    EXPECT_EQ(Rule(kClusterKey, kPort, "r0")->ulActiveConnections, 10u);

    EXC_Command all(EXC_COMMAND_ListServers);
    all.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 1000);
    ASSERT_EQ(all.Run(), 0);
    // Asking for 1000 with three servers on the port returns 3.
    EXPECT_EQ(all.R32(0x18), 3u);
    // The server added first comes last, at index 2.
    EXPECT_EQ(all.RText(0x1C + 2 * 96 + 4, 68), "alpha");
    EXPECT_EQ(all.R32(0x1C + 2 * 96 + 0x50), 11u);
}

// A 65-byte name without terminator is listed as 65 characters and a zero.
TEST_F(ServerCommandsTest, FullLengthServerNameIsListedTerminated) {
    const std::string name(65, 's');
    // The extra step overwrites bytes 0x51 to 0x53, which lie between the name and the server key
    // at 0x54. No zero then follows the 65 characters, so the length limit alone has to end the
    // name.
    ASSERT_EQ(AddServer(kClusterKey, kPort, 1, kSrv1, name.c_str(), [](EXC_Command& c) { c.Fill(0x51, 3, 'X'); }),
              0);
    EXC_Command l17 = Filled(EXC_COMMAND_ListServers);
    l17.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 1);
    ASSERT_EQ(l17.Run(), 0);
    // Reads 66 bytes, which takes in the zero after the 65 characters; a text comparison would not
    // show that it was written there.
    EXPECT_EQ(l17.RBytes(0x1C + 4, 66), [&] {
        std::vector<u8> v(name.begin(), name.end());
        v.push_back(0);
        return v;
    }());
    // The byte after the zero is untouched, so the listing writes no further than the terminator.
    EXPECT_EQ(l17.R8(0x1C + 4 + 66), kSentinel);
    EXC_Command l31 = Filled(EXC_COMMAND_ListServerAddresses);
    l31.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x2C, 1);
    ASSERT_EQ(l31.Run(), 0);
    EXPECT_EQ(l31.RText(0x30 + 8, 76), name);
    EXPECT_EQ(l31.R8(0x30 + 8 + 65), 0);
}

TEST_F(ServerCommandsTest, ListServerAddressesFillsTheListEntries) {
    AddThree();
    EXC_Command req = Filled(EXC_COMMAND_ListServerAddresses);
    req.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x2C, 3);
    EXC_Command want = Expected(req);
    want.U32(0x2C, 3);
    const std::pair<u32, const char*> aRows[] = {{3, "gamma"}, {2, "beta"}, {1, "alpha"}};
    for (std::size_t i = 0; i < 3; ++i) {
        // Entries are 88 bytes long from 0x30 on, so they begin at 0x30, 0x88 and 0xE0. Bytes 4 to
        // 7 of each lie between the key and the name and stay as sent.
        const std::size_t off = 0x30 + 88 * i;
        want.U32(off, aRows[i].first).Text(off + 8, aRows[i].second).U8(off + 8 + std::strlen(aRows[i].second), 0);
    }
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));

    // A count of 0 is a valid request: it succeeds and writes no entry, even though the port has
    // three servers.
    EXC_Command none = Filled(EXC_COMMAND_ListServerAddresses);
    none.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x2C, 0);
    EXC_Command wantNone = Expected(none);
    wantNone.U32(0x2C, 0);
    ASSERT_EQ(none.Run(), 0);
    EXPECT_TRUE(SameRecord(none.Record(), wantNone.Record()));
}

// One bad key among good ones: that entry -11, the others marked, the
// command -1; marking up restores the saved weights.
TEST_F(ServerCommandsTest, MarkServersDownAndUpInABatch) {
    AddThree();
    // A weight other than 10 lets the saved and restored value be told from the one a server
    // starts with.
    S(2)->sWeight = 7;
    EXC_Command down = Filled(EXC_COMMAND_MarkServersDown);
    down.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).U32(SL::kCount, 3);
    // The unknown key sits in the middle, so the 0 for server 2 shows that the batch goes on after
    // a failure.
    const u32 aulKeys[] = {1, 0x55, 2};
    for (std::size_t i = 0; i < 3; ++i) down.U32(SL::Entry(i) + SL::kServerIdKey, aulKeys[i]);
    EXC_Command want = Expected(down);
    want.I32(rec::kResult, -1).I32(rec::kReturnCode, -1);
    want.I32(SL::Entry(0) + SL::kResult, 0).I32(SL::Entry(1) + SL::kResult, -11).I32(SL::Entry(2) + SL::kResult, 0);
    EXPECT_EQ(down.Run(), -1);
    EXPECT_TRUE(SameRecord(down.Record(), want.Record()));
    EXPECT_EQ(S(1)->sWeight, -1);
    EXPECT_EQ(S(2)->sWeight, -1);
    EXPECT_EQ(S(2)->sSavedWeight, 7);
    EXPECT_EQ(S(3)->sWeight, 10);
    EXPECT_EQ(P()->ulNumNodesDown, 2u);

    EXC_Command up(EXC_COMMAND_MarkServersUp);
    up.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).U32(SL::kCount, 2);
    // Server 3 was never marked down. Marking it up is still a success, with 0 in its entry.
    up.U32(SL::Entry(0) + SL::kServerIdKey, 2).U32(SL::Entry(1) + SL::kServerIdKey, 3);
    EXPECT_EQ(up.Run(), 0);
    EXPECT_EQ(up.RI32(SL::Entry(0) + SL::kResult), 0);
    EXPECT_EQ(up.RI32(SL::Entry(1) + SL::kResult), 0);
    EXPECT_EQ(S(2)->sWeight, 7);
    EXPECT_EQ(S(1)->sWeight, -1);
    // Server 1 was not in the second batch and is still down.
    EXPECT_EQ(P()->ulNumNodesDown, 1u);
}

TEST_F(ServerCommandsTest, SetServerAppliesTheUpdate) {
    AddThree();
    struct Case {
        const char* what;
        i16 sWeight;
        int iWant;
        i16 sStored;
    };
    // The rows run in order on the same server, so the refused 21 leaves the 20 stored by the row
    // before it. The first row shows that this command accepts negative weights, while the batch
    // command answers -36 to -1.
    const Case aCases[] = {
        {"lowest weight", -32768, 0, -32768},
        {"the bound", 20, 0, 20},
        {"above the bound", 21, -36, 20},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c = Sel(EXC_COMMAND_SetServer, 1);
        c.I16(SR::kWeight, k.sWeight).U8(SR::kFlagWeight, 1);
        EXPECT_EQ(c.Run(), k.iWant);
        EXPECT_EQ(S(1)->sWeight, k.sStored);
        // The flag tells the same story as the return code: cleared when the weight was stored,
        // still 1 when it was refused.
        EXPECT_EQ(c.R8(SR::kFlagWeight), k.iWant == 0 ? 0 : 1);
    }
    // A listener count above 2 is never stored.
    EXC_Command three = Sel(EXC_COMMAND_SetServer, 1);
    three.U16(SR::kNumListeners, 3).U8(SR::kFlagListeners, 1);
    EXPECT_EQ(three.Run(), 0);
    EXPECT_EQ(S(1)->usNumListeners, 1);
    // The return code is 0 here, so the flag still being set is how a caller learns that the
    // listeners were not taken.
    EXPECT_EQ(three.R8(SR::kFlagListeners), 1);

    EXC_Command missing = Sel(EXC_COMMAND_SetServer, 0x77);
    EXPECT_EQ(missing.Run(), -11);
}

// Command 56 fills the settings positions; the name and the keys stay as
// sent, and so does every byte outside the reported fields.
TEST_F(ServerCommandsTest, GetServerFillsTheSettingsPositions) {
    ASSERT_EQ(AddServer(kClusterKey, kPort, 1, kSrv1, "alpha"), 0);
    EXC_Command set = Sel(EXC_COMMAND_SetServer, 1);
    const u8 aucMac[6] = {0x02, 1, 2, 3, 4, 5};
    // Two listeners: all fields of the first, some of the second.
    auto listeners = [](EXC_Command& c) {
        // Used on both the request and the expected reply, so the two cannot drift apart when a
        // listener field is added.
        const std::size_t l0 = SR::ListenerAt(0), l1 = SR::ListenerAt(1);
        c.U16(SR::kNumListeners, 2);
        c.Addr(l0 + LS::kAddress, kSrv1).Port(l0 + LS::kMapPort, 81).I32(l0 + LS::kProtocol, 6);
        c.I32(l0 + LS::kConnectTimeout, 30).I32(l0 + LS::kWaitForContinue, 1).Text(l0 + LS::kKeyRing, "ring1");
        c.Text(l0 + LS::kStashFile, "stash1");
        c.Addr(l1 + LS::kAddress, kSrv2).Port(l1 + LS::kMapPort, 82).I32(l1 + LS::kProtocol, 17);
        c.Text(l1 + LS::kKeyRing, "ring2");
    };
    listeners(set);
    set.U8(SR::kFlagListeners, 1);
    set.Bytes(SR::kPhysicalAddress, aucMac).Addr(SR::kRouterAddress, EXC_IpAddr(10, 1, 0, 254));
    // One flag covers both the router address and the hardware address.
    set.U8(SR::kFlagRouterAndMac, 1).U8(SR::kFixedWeight, 3).U8(SR::kFlagFixedWeight, 1);
    set.U32(SR::kQuiesced, 1).U8(SR::kFlagQuiesced, 1).U32(SR::kCPSMaximum, 500).U8(SR::kFlagCPSMaximum, 1);
    set.Text(SR::kAdvisorRequest, "GET /health").U8(SR::kFlagAdvisorRequest, 1);
    set.Text(SR::kAdvisorResponse, "200").U8(SR::kFlagAdvisorResponse, 1);
    set.Text(SR::kCookieValue, "ck").U8(SR::kFlagCookieValue, 1);
    ASSERT_EQ(set.Run(), 0);

    EXC_Command req = Filled(EXC_COMMAND_GetServer);
    req.U32(SR::kServerIdKey, 1).U32(SR::kClusterKey, kClusterKey).Port(SR::kPort, kPort);
    // The stored name is "alpha". Sending another text makes the comparison fail if the command
    // writes the name back.
    req.Text(SR::kName, "not the name");
    EXC_Command want = Expected(req);
    // Both listener blocks come back whole, with zeros where nothing was set, such as the second
    // one's timeout. The fill bytes must therefore be cleared before the listener values go in.
    for (std::size_t i = 0; i < 2; ++i) want.Fill(SR::ListenerAt(i), LS::kSize, 0);
    listeners(want);
    want.Bytes(SR::kPhysicalAddress, aucMac).I16(SR::kWeight, 10).U8(SR::kFixedWeight, 3).U8(SR::kType, 0);
    // Weight, type and return address were not part of the update, so they read back as the server
    // got them when it was added.
    want.Addr(SR::kRouterAddress, EXC_IpAddr(10, 1, 0, 254)).Addr(SR::kReturnAddress, kNFA);
    want.U32(SR::kCollocated, 0).U32(SR::kSticky, 1).U32(SR::kQuiesced, 1).U32(SR::kCPSMaximum, 500);
    // These texts are returned zero-padded over the full field, unlike the names in the two lists,
    // which get a single zero after the last character.
    want.Fill(SR::kAdvisorRequest, 256, 0).Text(SR::kAdvisorRequest, "GET /health");
    want.Fill(SR::kAdvisorResponse, 256, 0).Text(SR::kAdvisorResponse, "200");
    want.Fill(SR::kCookieValue, 100, 0).Text(SR::kCookieValue, "ck").Fill(SR::kCloneID, 100, 0);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// The lookups of 17, 31, 56 and 83: a missing cluster -5; a port number the
// cluster lacks -1 while the cluster has no port 0, and port 0 when it has
// one; a missing server -11 (56 by its selector, 83 by the key at 0x2C). A
// failed lookup leaves the whole record as sent but for the result words.
TEST_F(ServerCommandsTest, LookupFailuresAndThePortZeroFallBack) {
    AddThree();
    // Port 81 exists in neither cluster. This one has port 0 and the first has just port 80, so
    // the same number gives the fall-back in one and -1 in the other.
    constexpr u32 kOther = 2;  // a cluster with a port 0
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), kOther), 0);
    ASSERT_EQ(AddPort(kOther, 0), 0);
    ASSERT_EQ(AddServer(kOther, 0, 5, kSrv1, "zero"), 0);
    EXC_Server* pzero = Server(kOther, 0, 5);
    ASSERT_NE(pzero, nullptr);
    struct Case {
        const char* what;
        i32 iCode;
        u32 ulClusterKey;
        u16 usPort;
        u32 ulServerKey;
        int iWant;
        // Left empty in the failure rows, where nothing but the result words may change.
        Extra reply;  // what a success writes, on the request
    };
    const Case aCases[] = {
        {"17: no cluster", EXC_COMMAND_ListServers, 0x999, kPort, 0, -5, {}},
        {"17: no port", EXC_COMMAND_ListServers, kClusterKey, 81, 0, -1, {}},
        {"17: port 0 for 81", EXC_COMMAND_ListServers, kOther, 81, 0, 0,
         [](EXC_Command& w) {
             w.U32(0x18, 1).Text(0x1C + 0x04, "zero").U8(0x1C + 0x08, 0).Addr(0x1C + 0x48, kSrv1);
             w.I16(0x1C + 0x4E, 10).U32(0x1C + 0x50, 0).U32(0x1C + 0x54, 0).U8(0x1C + 0x5C, 0);
         }},
        {"31: no cluster", EXC_COMMAND_ListServerAddresses, 0x999, kPort, 0, -5, {}},
        {"31: no port", EXC_COMMAND_ListServerAddresses, kClusterKey, 81, 0, -1, {}},
        {"31: port 0 for 81", EXC_COMMAND_ListServerAddresses, kOther, 81, 0, 0,
         [](EXC_Command& w) { w.U32(0x2C, 1).U32(0x30, 5).Text(0x30 + 8, "zero").U8(0x30 + 8 + 4, 0); }},
        {"56: no cluster", EXC_COMMAND_GetServer, 0x999, kPort, 1, -5, {}},
        {"56: no port", EXC_COMMAND_GetServer, kClusterKey, 81, 1, -1, {}},
        {"56: no server", EXC_COMMAND_GetServer, kClusterKey, kPort, 0x77, -11, {}},
        {"56: port 0 has no server 1", EXC_COMMAND_GetServer, kOther, 81, 1, -11, {}},
        // The reply of the same request naming port 0, the port word as sent.
        {"56: port 0 for 81", EXC_COMMAND_GetServer, kOther, 81, 5, 0,
         [](EXC_Command& w) {
             // The expected settings come from a live run that names port 0 directly. The port
             // word is then put back to 81, because the command does not replace it with the port
             // it fell back to.
             EXC_Command ref = w;
             ref.Port(0x5C, 0);
             ASSERT_EQ(ref.Run(), 0);
             w = ref;
             w.Port(0x5C, 81);
         }},
        {"83: no cluster", EXC_COMMAND_SetServerCPS, 0x999, kPort, 1, -5, {}},
        {"83: no port", EXC_COMMAND_SetServerCPS, kClusterKey, 81, 1, -1, {}},
        {"83: no server", EXC_COMMAND_SetServerCPS, kClusterKey, kPort, 0x77, -11, {}},
        {"83: port 0 has no server 1", EXC_COMMAND_SetServerCPS, kOther, 81, 1, -11, {}},
        {"83: port 0 for 81", EXC_COMMAND_SetServerCPS, kOther, 81, 5, 0, [](EXC_Command&) {}},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c = Filled(k.iCode);
        if (k.iCode == EXC_COMMAND_GetServer) {
            // Command 56 takes its selector at 0x54, 0x58 and 0x5C, while the other three read the
            // cluster at 0x10 and the port at 0x14.
            c.U32(0x54, k.ulServerKey).U32(0x58, k.ulClusterKey).Port(0x5C, k.usPort);
        } else {
            c.U32(0x10, k.ulClusterKey).Port(0x14, k.usPort).U32(0x2C, k.ulServerKey);
        }
        if (k.iCode == EXC_COMMAND_ListServers) c.U32(0x18, 9);
        // Offset 0x2C is the server key for 83 but the count for 31, so this has to come after the
        // common fields. Nine is more than the one server on port 0, and the reply must lower it
        // to 1.
        if (k.iCode == EXC_COMMAND_ListServerAddresses) c.U32(0x2C, 9);
        if (k.iCode == EXC_COMMAND_SetServerCPS) c.U32(0x5C, 61);
        // Copied after the last request field is set and before Run, so that what differs
        // afterwards is what the command wrote.
        EXC_Command want = c;
        want.I32(rec::kResult, k.iWant == 0 ? 0 : -1).I32(rec::kReturnCode, k.iWant);
        if (k.reply) k.reply(want);
        EXPECT_EQ(c.Run(), k.iWant);
        EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
    }
    // Only the fall-back row set a rate.
    EXPECT_EQ(pzero->ulConnectionsPerSecond, 61u);
    // The failing rows of 83 carried the rate 61 as well, so zeros here show that a failed lookup
    // stores nothing.
    for (u32 ulKey : {1u, 2u, 3u}) EXPECT_EQ(S(ulKey)->ulConnectionsPerSecond, 0u);
}

TEST_F(ServerCommandsTest, GetServerStatusAndSetServerCPS) {
    AddThree();
    EXC_Server* ps = S(2);
    ps->ulTotalConnections = 10;
    ps->ulTotalTCPConnections = 8;
    ps->ulTotalUDPConnections = 2;
    ps->ulActiveConnections = 3;
    ps->ulFINishedConnections = 4;
    ps->ulCompleteConnections = 12;  // above the total: reported as the total
    ps->sSavedWeight = -1;
    ps->ulBytesTransferred = 900;
    ps->ulBytesPerSecond = 15;

    EXC_Command cps = Filled(EXC_COMMAND_SetServerCPS);
    cps.U32(ST::kClusterKey, kClusterKey).Port(ST::kPort, kPort).U32(ST::kServerIdKey, 2).U32(ST::kCPS, 33);
    // No field is adjusted in this copy: a successful rate change leaves the record as it was
    // sent, and its effect is seen in the server alone.
    const std::vector<u8> sent = cps.Record();
    ASSERT_EQ(cps.Run(), 0);
    EXPECT_TRUE(SameRecord(cps.Record(), sent));
    EXPECT_EQ(ps->ulConnectionsPerSecond, 33u);

    EXC_Command req = Filled(EXC_COMMAND_GetServerStatus);
    req.U32(ST::kClusterKey, kClusterKey).Port(ST::kPort, kPort).U32(ST::kServerIdKey, 2);
    EXC_Command want = Expected(req);
    want.U32(ST::kTotalConnections, 10).U32(ST::kTotalTCPConnections, 8).U32(ST::kTotalUDPConnections, 2);
    // The reported complete count is limited to the total: 12 stored against 10 connections gives
    // 10.
    want.U32(ST::kActiveConnections, 3).U32(ST::kFINishedConnections, 4).U32(ST::kCompleteConnections, 10);
    want.I16(ST::kSavedWeight, -1).U32(ST::kBytesTransferred, 900).U32(ST::kBytesPerSecond, 15);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));

    // At 9 the count is below the total and passes through unchanged. The same record is sent
    // again, so the 10 from the first reply must be overwritten.
    ps->ulCompleteConnections = 9;
    ASSERT_EQ(req.Run(), 0);
    EXPECT_EQ(req.R32(ST::kCompleteConnections), 9u);

    // The key is the one at 0x2C, not the selector's 0x54.
    EXC_Command other(EXC_COMMAND_GetServerStatus);
    other.U32(ST::kClusterKey, kClusterKey).Port(ST::kPort, kPort).U32(ST::kServerIdKey, 0x77);
    // Server 2 exists, so a lookup by this word would succeed; -11 proves that 0x77 was the key
    // used.
    other.U32(SR::kServerIdKey, 2);
    EXPECT_EQ(other.Run(), -11);
}

}  // namespace
