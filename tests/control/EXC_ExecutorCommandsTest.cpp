// Executor commands 1, 2, 3, 57, 58 and 71.
#include <string>

#include "../../include/EXC_Version.h"
#include "EXC_CommandTest.h"

namespace {

// Tests that need an own address store it in ulNFA themselves, without going through the command
// under test.
class ExecutorCommandsTest : public EXC_CommandTest {
protected:
    // Right after load the machine has no own address yet.
    u32 NFA() override { return 0; }
};

// The reply of command 1 for the start-up values, byte by byte.
TEST_F(ExecutorCommandsTest, GetExecutorRightAfterLoad) {
    EXC_Command req = Filled(EXC_COMMAND_GetExecutor);
    EXC_Command want = Expected(req);
    using X = rec::ExecutorSettings;
    want.U32(X::kNFA, 0).I32(X::kDebugLevel, 1).U32(X::kDebugMask, 0xFFFFFFFF).U32(X::kMaxNumberOfPorts, 8);
    want.U32(X::kMaxFinConnections, 4000).U64(X::kFinTimeout, 60).U32(X::kMaxNumberOfServers, 32);
    want.U64(X::kStaleTimeout, 300).U64(X::kStickyTime, 0).U16(X::kAffinityKind, 0).I16(X::kWeightBound, 20);
    want.U8(X::kType, 3).U8(X::kReplicate, 1).Fill(X::kControllerText1, 256, 0).Fill(X::kControllerText2, 256, 0);
    want.U32(X::kClientRouterAddr, 0).U32(X::kMaxNumberOfClusters, 100).U32(X::kControllerWord1, 0);
    want.U32(X::kBandwidthLimit, 0).U32(X::kNumClusters, 0).Fill(X::kClientRouterMac, 6, 0);
    EXPECT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// Every flag set: each field reaches its home, each flag but 0x278 comes
// back cleared, and command 1 reports the values back.
TEST_F(ExecutorCommandsTest, SetExecutorAppliesEveryFlaggedField) {
    const u8 aucMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXC_Command c(EXC_COMMAND_SetExecutor);
    c.Addr(0x10, EXC_IpAddr(192, 0, 2, 9)).I32(0x14, 5).U32(0x18, 0x140).U32(0x1C, 4).U32(0x20, 1234);
    // The high words are set on purpose to show that they are dropped: 0x1234500000200 is stored
    // as 0x200.
    c.U64(0x24, 0xFFFFFFFF80000005ull).U32(0x2C, 16).U64(0x30, 0x1234500000200ull).U64(0x38, 45);
    c.U16(0x40, 1).I16(0x42, 40).U8(0x44, 1).U8(0x45, 0).Text(0x46, "first text").Text(0x146, "second");
    c.Addr(0x248, EXC_IpAddr(192, 0, 2, 1)).U32(0x24C, 50).U32(0x250, 0xC0FFEE).U32(0x254, 3600);
    c.U32(0x25C, 777).Bytes(0x279, aucMac).U32(0x280, 0xABCDEF01);
    // The flags are the 20 bytes 0x260 to 0x273. 0x278 is set separately because 0x274 lies
    // between them and is a value that command 1 reports.
    c.Fill(0x260, 0x274 - 0x260, 1).U8(0x278, 1);
    ASSERT_EQ(c.Run(), 0);

    const EXC_Executor* pe = E();
    EXPECT_EQ(pe->ulNFA, EXC_IpAddr(192, 0, 2, 9));
    EXPECT_EQ(pe->iDebugLevel.load(), 5);
    EXPECT_EQ(pe->ulDebugMask.load(), 0x140u);
    EXPECT_EQ(CS()->ulMaxNumberOfPorts, 4u);
    EXPECT_EQ(pe->ulMaxFinConnections, 1234u);
    EXPECT_EQ(pe->ulFinTimeout, 0x80000005u);  // the low word of the i64
    EXPECT_EQ(CS()->ulMaxNumberOfServers, 16u);
    EXPECT_EQ(CS()->ulStaleTimeout, 0x200u);
    EXPECT_EQ(CS()->ulStickyTime, 45u);
    EXPECT_EQ(CS()->usAffinityKind, 1);
    EXPECT_EQ(CS()->sWeightBound, 40);
    EXPECT_EQ(CS()->ucType, 1);
    EXPECT_EQ(CS()->ucReplicate, 0);
    EXPECT_STREQ(pe->szControllerText1, "first text");
    EXPECT_STREQ(pe->szControllerText2, "second");
    EXPECT_EQ(pe->ulClientRouterAddr, EXC_IpAddr(192, 0, 2, 1));
    EXPECT_EQ(std::memcmp(pe->ucClientRouterMac, aucMac, 6), 0);
    EXPECT_EQ(CS()->ulMaxNumberOfClusters, 50u);
    EXPECT_EQ(pe->ulControllerWord1, 0xC0FFEEu);
    EXPECT_EQ(pe->ulTimeOffset, 3600u);
    EXPECT_EQ(pe->ulBandwidthLimit, 777u);
    EXPECT_EQ(pe->ulControllerWord4, 0xABCDEF01u);
    for (std::size_t f = 0x260; f < 0x274; ++f) EXPECT_EQ(c.R8(f), 0) << std::hex << f;
    EXPECT_EQ(c.R8(0x278), 1);

    EXC_Command get = Filled(EXC_COMMAND_GetExecutor);
    EXC_Command want = Expected(get);
    want.Addr(0x10, EXC_IpAddr(192, 0, 2, 9)).I32(0x14, 5).U32(0x18, 0x140).U32(0x1C, 4).U32(0x20, 1234);
    // The upper half at 0x24 is not remembered from the request. The stored 0x80000005 has bit 31
    // set and is sign-extended on the way out, while 0x200 comes back without the 0x12345 that was
    // sent above it.
    want.U64(0x24, 0xFFFFFFFF80000005ull).U32(0x2C, 16).U64(0x30, 0x200).U64(0x38, 45).U16(0x40, 1);
    // The zero fill must come before the text, since the reply is expected to clear the whole
    // field and not just write up to the terminator.
    want.I16(0x42, 40).U8(0x44, 1).U8(0x45, 0).Fill(0x46, 256, 0).Text(0x46, "first text");
    want.Fill(0x146, 256, 0).Text(0x146, "second").Addr(0x248, EXC_IpAddr(192, 0, 2, 1)).U32(0x24C, 50);
    // The time offset at 0x254 and the fourth word at 0x280 were set above but are left out here,
    // so their sentinels must survive. Their storage is checked through the executor instead.
    want.U32(0x250, 0xC0FFEE).U32(0x25C, 777).U32(0x274, 0).Bytes(0x279, aucMac);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_TRUE(SameRecord(get.Record(), want.Record()));
}

TEST_F(ExecutorCommandsTest, SetExecutorWithoutFlagsChangesNothing) {
    EXC_Command before = Filled(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(before.Run(), 0);
    EXC_Command c = Filled(EXC_COMMAND_SetExecutor);
    // Filled() leaves 0xA5 in the flag bytes, and a nonzero flag counts as set, so they have to be
    // cleared by hand. The other fields keep the sentinel as values that must not be applied.
    c.Fill(0x260, 0x274 - 0x260, 0).U8(0x278, 0);
    const std::vector<u8> sent = c.Record();
    EXPECT_EQ(c.Run(), 0);
    // The whole record is compared, result words included, so a successful call without flags must
    // hand back exactly what was sent.
    EXPECT_TRUE(SameRecord(c.Record(), sent));
    EXC_Command after = Filled(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(after.Run(), 0);
    EXPECT_TRUE(SameRecord(after.Record(), before.Record()));
    // Command 1 does not report this word, so the before and after comparison would miss a change
    // to it.
    EXPECT_EQ(E()->ulControllerWord4, 0u);
}

TEST_F(ExecutorCommandsTest, OnlyTheFourthWordFlagStoresTheWordAndStaysSet) {
    EXC_Command c(EXC_COMMAND_SetExecutor);
    // The value at 0x250 is sent without its flag and must be ignored.
    c.U8(0x278, 1).U32(0x280, 0x600DF00D).U32(0x250, 9);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(E()->ulControllerWord4, 0x600DF00Du);
    EXPECT_EQ(E()->ulControllerWord1, 0u);
    EXPECT_EQ(c.R8(0x278), 1);
}

// A controller text without a terminator is kept as its first 255
// characters, terminated.
TEST_F(ExecutorCommandsTest, ControllerTextIsCutTo255Characters) {
    EXC_Command c(EXC_COMMAND_SetExecutor);
    // The two fields are adjacent, 0x46 + 256 being 0x146, so a copy that ran past the first would
    // pick up y characters and fail the comparison.
    c.Fill(0x46, 256, 'x').Fill(0x146, 256, 'y').U8(0x271, 1).U8(0x272, 1);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_EQ(std::string(E()->szControllerText1), std::string(255, 'x'));
    EXPECT_EQ(E()->szControllerText1[255], 0);
    EXPECT_EQ(std::string(E()->szControllerText2), std::string(255, 'y'));

    EXC_Command get = Filled(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_EQ(get.RText(0x46, 256), std::string(255, 'x'));
    EXPECT_EQ(get.R8(0x46 + 255), 0);
}

// The own address may not be a cluster's: -35 with that flag back at 1 and
// every other flagged field still applied.
TEST_F(ExecutorCommandsTest, OwnAddressOnAClusterIsRefusedAlone) {
    // A known earlier address lets the check below tell a refused change from one that was
    // applied.
    E()->ulNFA = kNFA;
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    EXC_Command c(EXC_COMMAND_SetExecutor);
    // 0x7F shows that any nonzero flag requests the field, and that the 1 found afterwards was
    // written by the command and not simply left there. Flag 0x264 belongs to the value at 0x20
    // and 0x261 to the one at 0x14.
    c.Addr(0x10, kClusterAddr).U8(0x260, 0x7F).U32(0x20, 99).U8(0x264, 1).I32(0x14, 3).U8(0x261, 1);
    EXPECT_EQ(c.Run(), -35);
    // The record carries the failure twice: a general -1 as the result and the specific -35 as the
    // return code, which is also what Run() returns.
    EXPECT_EQ(c.Result(), -1);
    EXPECT_EQ(c.ReturnCode(), -35);
    EXPECT_EQ(c.R8(0x260), 1);
    EXPECT_EQ(c.R8(0x264), 0);
    EXPECT_EQ(c.R8(0x261), 0);
    EXPECT_EQ(E()->ulNFA, kNFA);
    EXPECT_EQ(E()->ulMaxFinConnections, 99u);
    EXPECT_EQ(E()->iDebugLevel.load(), 3);
}

// The set's defaults are stored unchecked: a bound outside 1..100 reaches
// the clusters and ports made afterwards, and existing ones keep theirs.
TEST_F(ExecutorCommandsTest, NewDefaultsReachOnlyObjectsMadeLater) {
    E()->ulNFA = kNFA;
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    EXC_Command c(EXC_COMMAND_SetExecutor);
    // Flag 0x26B applies the weight bound at 0x42, and flag 0x267 the server limit at 0x2C.
    c.I16(0x42, 150).U8(0x26B, 1).U32(0x2C, 3).U8(0x267, 1);
    ASSERT_EQ(c.Run(), 0);
    // 20 is the start-up bound that this cluster took when it was added, before the command ran.
    EXPECT_EQ(Cluster(kClusterKey)->sWeightBound, 20);
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), 2), 0);
    EXPECT_EQ(Cluster(2)->sWeightBound, 150);
    EXPECT_EQ(Cluster(2)->ulMaxNumberOfServers, 3u);
    ASSERT_EQ(AddPort(2, 80), 0);
    EXPECT_EQ(Port(2, 80)->sWeightBound, 150);
    // The port's largest weight follows the new bound too: 75 is half of 150.
    EXPECT_EQ(Port(2, 80)->lMaxWeight, 75);
}

TEST_F(ExecutorCommandsTest, TimesAreReportedSignExtended) {
    EXC_Command c(EXC_COMMAND_SetExecutor);
    // The three values sit around bit 31. 0xFFFFFFF0 and 0x80000000 have it set and come back with
    // an upper half of ones, although zeros were sent; 0x7FFFFFFF does not and comes back
    // unchanged.
    c.U64(0x24, 0x00000000FFFFFFF0ull).U8(0x265, 1).U64(0x30, 0x7FFFFFFF).U8(0x268, 1);
    c.U64(0x38, 0x80000000).U8(0x269, 1);
    ASSERT_EQ(c.Run(), 0);
    EXC_Command get(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_EQ(get.R64(0x24), 0xFFFFFFFFFFFFFFF0ull);
    EXPECT_EQ(get.R64(0x30), 0x7FFFFFFFull);
    EXPECT_EQ(get.R64(0x38), 0xFFFFFFFF80000000ull);
}

TEST_F(ExecutorCommandsTest, GetExecutorStatusReportsCountersAndVersion) {
    EXC_Executor* pe = E();
    pe->ulNFA = kNFA;
    pe->ulStartTime = 0x80000001u;
    EXC_Relaxed<u64>* apCounters[] = {&pe->ullPackets,      &pe->ullShortDropped, &pe->ullLocalDelivered,
                                      &pe->ullNoServer,     &pe->ullInsertFailed, &pe->ullNotForwarded,
                                      &pe->ullColocated,    &pe->ullForwardedLan, &pe->ullSendFailed,
                                      &pe->ullNoCluster};
    for (std::size_t i = 0; i < 10; ++i) *apCounters[i] = 0x100000000ull * (i + 1) + i;
    pe->ulBytesTransferred = 11;
    pe->ulBytesPerSecond = 12;
    pe->ulConnectionsPerSecond = 13;
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);

    EXC_Command req = Filled(EXC_COMMAND_GetExecutorStatus);
    EXC_Command want = Expected(req);
    want.Addr(0x10, kNFA).Fill(0x14, 100, 0).Text(0x14, szVXVersion).U64(0x78, 0xFFFFFFFF80000001ull);
    for (std::size_t i = 0; i < 10; ++i) want.U64(0x80 + 8 * i, 0x100000000ull * (i + 1) + i);
    want.U64(0x80 + 8 * 10, 0).U32(0xD8, 0).U32(0xDC, 1).U32(0xE0, 11).U32(0xE4, 12).U32(0xE8, 13);
    EXPECT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

TEST_F(ExecutorCommandsTest, ControllerWordsTwoAndThreeRoundTrip) {
    EXC_Command set(EXC_COMMAND_SetExecutorExtra);
    // Two different values, so that exchanged words would fail.
    set.U32(0x10, 0x12345678).U32(0x14, 0x9ABCDEF0);
    ASSERT_EQ(set.Run(), 0);
    EXPECT_EQ(E()->ulControllerWord2, 0x12345678u);
    EXPECT_EQ(E()->ulControllerWord3, 0x9ABCDEF0u);
    EXC_Command get = Filled(EXC_COMMAND_GetExecutorExtra);
    EXC_Command want = Expected(get);
    want.U32(0x10, 0x12345678).U32(0x14, 0x9ABCDEF0);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_TRUE(SameRecord(get.Record(), want.Record()));
}

TEST_F(ExecutorCommandsTest, SetExecutorCPSIsEchoedByTheStatus) {
    EXC_Command c = Filled(EXC_COMMAND_SetExecutorCPS);
    // The input uses the same offset at which the status reply reports the rate, 0xE8.
    c.U32(0xE8, 4242);
    const std::vector<u8> sent = c.Record();
    ASSERT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), sent));
    EXPECT_EQ(E()->ulConnectionsPerSecond, 4242u);
    EXC_Command st(EXC_COMMAND_GetExecutorStatus);
    ASSERT_EQ(st.Run(), 0);
    EXPECT_EQ(st.R32(0xE8), 4242u);
}

}  // namespace
