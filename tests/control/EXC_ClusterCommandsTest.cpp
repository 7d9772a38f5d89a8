// Cluster commands 4 to 9 and 72.
#include <string>

#include "EXC_CommandTest.h"

namespace {

using CR = ClusterRec;

class ClusterCommandsTest : public EXC_CommandTest {};

TEST_F(ClusterCommandsTest, AddClusterAppliesItsFlaggedSettings) {
    EXC_Command c(EXC_COMMAND_AddCluster);
    c.Addr(CR::kAddress, kClusterAddr).U32(CR::kKey, kClusterKey).Text(CR::kName, "web");
    c.U32(CR::kMaxNumberOfPorts, 2).U8(CR::kFlagMaxNumberOfPorts, 1);
    c.U64(CR::kStickyTime, 0x100000030ull).U8(CR::kFlagStickyTime, 1);
    c.I16(CR::kWeightBound, 30).U8(CR::kFlagWeightBound, 1);
    for (u32 i = 0; i < 4; ++i) c.U32(CR::kProportions + 4 * i, 10 * (i + 1));
    c.U8(CR::kFlagProportions, 1);
    c.Addr(CR::kFsmAddr, EXC_IpAddr(192, 0, 2, 7)).U8(CR::kFlagFsmAddr, 1);
    c.U32(CR::kMaxNumberOfServers, 5);  // without its flag
    EXC_Command want = Expected(c);
    want.U8(CR::kFlagMaxNumberOfPorts, 0).U8(CR::kFlagStickyTime, 0).U8(CR::kFlagWeightBound, 0);
    want.U8(CR::kFlagProportions, 0).U8(CR::kFlagFsmAddr, 0);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));

    const EXC_Cluster* pclus = Cluster(kClusterKey);
    ASSERT_NE(pclus, nullptr);
    EXPECT_EQ(pclus->ulAddress, kClusterAddr);
    EXPECT_STREQ(pclus->szName, "web");
    EXPECT_EQ(pclus->ulMaxNumberOfPorts, 2u);
    EXPECT_EQ(pclus->ulMaxNumberOfServers, 32u);
    EXPECT_EQ(pclus->ulStickyTime, 0x30u);
    EXPECT_EQ(pclus->sWeightBound, 30);
    EXPECT_EQ(pclus->aulProportions[3], 40u);
    EXPECT_EQ(pclus->ulFsmAddr, EXC_IpAddr(192, 0, 2, 7));
}

// Command 7 writes its fields at the positions of the settings record and
// nothing else: the affinity kind, the spare bytes and the flags stay.
TEST_F(ClusterCommandsTest, GetClusterFillsTheSettingsPositions) {
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey, "shop", [](EXC_Command& c) {
        c.U64(CR::kStickyTime, 0xFFFFFFF0).U8(CR::kFlagStickyTime, 1);
        c.U64(CR::kStaleTimeout, 0x80000000).U8(CR::kFlagStaleTimeout, 1);
        c.U32(CR::kSharedBandwidth, 600).U8(CR::kFlagSharedBandwidth, 1);
    }), 0);
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    EXC_Command req = Filled(EXC_COMMAND_GetCluster);
    req.U32(CR::kKey, kClusterKey);
    EXC_Command want = Expected(req);
    want.Addr(CR::kAddress, kClusterAddr).U32(CR::kMaxNumberOfPorts, 8).U32(CR::kMaxNumberOfServers, 32);
    want.U64(CR::kStickyTime, 0xFFFFFFFFFFFFFFF0ull).I16(CR::kWeightBound, 20).U8(CR::kType, 3);
    want.U8(CR::kReplicate, 1).U64(CR::kStaleTimeout, 0xFFFFFFFF80000000ull).U32(CR::kSharedBandwidth, 600);
    want.U32(CR::kProportions, 50).U32(CR::kProportions + 4, 50).U32(CR::kProportions + 8, 0);
    want.U32(CR::kProportions + 12, 0).Addr(CR::kFsmAddr, kNFA).U32(CR::kNumPorts, 1);
    want.U32(CR::kKey, kClusterKey).Fill(CR::kName, 65, 0).Text(CR::kName, "shop");
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// A 65-byte name without terminator fills the field; the bytes after it in
// the request are not part of it.
TEST_F(ClusterCommandsTest, FullLengthNameIsKeptWholeAndListedWhole) {
    const std::string name(65, 'n');
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey, name.c_str(), [](EXC_Command& c) { c.U8(CR::kEnd, 'Z'); }), 0);
    EXPECT_EQ(std::memcmp(Cluster(kClusterKey)->szName, name.data(), 65), 0);

    EXC_Command get = Filled(EXC_COMMAND_GetCluster);
    get.U32(CR::kKey, kClusterKey);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_EQ(get.RBytes(CR::kName, 65), std::vector<u8>(65, 'n'));
    EXPECT_EQ(get.R8(CR::kEnd), kSentinel);

    EXC_Command list = Filled(EXC_COMMAND_ListClusters);
    list.U32(0x10, 10);
    EXC_Command want = Expected(list);
    want.U32(0x10, 1).Text(0x14, name);
    ASSERT_EQ(list.Run(), 0);
    EXPECT_TRUE(SameRecord(list.Record(), want.Record()));
}

// Entries in list order (newest first), each with its 65-byte name field
// and its last 7 bytes as sent; at most the count asked for.
TEST_F(ClusterCommandsTest, ListClustersHonoursTheCount) {
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 1), 1, "one"), 0);
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), 2, "two"), 0);
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 3), 3, "three"), 0);
    struct Case {
        u32 ulCount;
        std::vector<const char*> names;
    };
    // Covers a count of zero, one below the number of clusters and one above it.
    const Case aCases[] = {{0, {}}, {2, {"three", "two"}}, {9, {"three", "two", "one"}}};
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.ulCount);
        EXC_Command req = Filled(EXC_COMMAND_ListClusters);
        req.U32(0x10, k.ulCount);
        EXC_Command want = Expected(req);
        // The count field is both input and output: asking for 9 with three clusters returns 3.
        want.U32(0x10, static_cast<u32>(k.names.size()));
        for (std::size_t i = 0; i < k.names.size(); ++i) {
            // Entries are 72 bytes apart, 65 of name and 7 untouched, so the third starts at 0x14
            // + 144 = 0xA4.
            want.Fill(0x14 + 72 * i, 65, 0).Text(0x14 + 72 * i, k.names[i]);
        }
        ASSERT_EQ(req.Run(), 0);
        EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
    }
}

// A count above what the record holds stops at the last entry that ends
// within it.
TEST_F(ClusterCommandsTest, ListClustersStopsAtTheRecordsEnd) {
    EXC_Command lim(EXC_COMMAND_SetExecutor);
    lim.U32(0x24C, 1000).U8(0x26E, 1);
    ASSERT_EQ(lim.Run(), 0);
    for (u32 i = 0; i < 890; ++i) {
        ASSERT_EQ(AddCluster(EXC_IpAddr(10, 1, static_cast<u8>(i >> 8), static_cast<u8>(i)), 1000 + i, "c"), 0);
    }
    EXC_Command list = Filled(EXC_COMMAND_ListClusters);
    list.U32(0x10, 1000);
    ASSERT_EQ(list.Run(), 0);
    EXPECT_EQ(list.R32(0x10), 888u);
    EXPECT_EQ(list.RText(0x14 + 72 * 887, 65), "c");
    // The tail behind the last whole entry is as sent.
    EXPECT_EQ(list.RBytes(0x14 + 72 * 888, rec::kRecordSize - (0x14 + 72 * 888)),
              std::vector<u8>(rec::kRecordSize - (0x14 + 72 * 888), kSentinel));
}

TEST_F(ClusterCommandsTest, AddAndRemoveRefusals) {
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    struct Case {
        const char* what;
        i32 iCode;
        u32 ulAddr;
        u32 ulKey;
        int iWant;
    };
    // One cluster exists beforehand, so each refusal can also be checked for leaving the count at
    // 1.
    const Case aCases[] = {
        {"own address", EXC_COMMAND_AddCluster, kNFA, 7, -33},
        {"key exists", EXC_COMMAND_AddCluster, EXC_IpAddr(10, 0, 0, 9), kClusterKey, -8},
        {"remove unknown key", EXC_COMMAND_RemoveCluster, 0, 0x999, -5},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c(k.iCode);
        c.Addr(0x10, k.ulAddr).U32(0x60, k.ulKey);
        EXPECT_EQ(c.Run(), k.iWant);
        // A refused command reports -1 as its result and puts the specific code in the return
        // code, which Run also returns.
        EXPECT_EQ(c.Result(), -1);
        EXPECT_EQ(c.ReturnCode(), k.iWant);
        EXPECT_EQ(CS()->ulNumClusters, 1u);
    }
    // A full set.
    EXC_Command lim(EXC_COMMAND_SetExecutor);
    // The limit is lowered to the number already present, so the next add has no room and gets -9.
    lim.U32(0x24C, 1).U8(0x26E, 1);
    ASSERT_EQ(lim.Run(), 0);
    EXPECT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 9), 9), -9);
    EXPECT_EQ(CS()->ulNumClusters, 1u);
}

TEST_F(ClusterCommandsTest, RemoveClusterGivesBackItsPorts) {
    // Taken before anything is added, so the final comparison shows that both port elements went
    // back to the pool.
    const u32 ulPortsInUse = EXC_ModelBuilder::InUse(E()->mpPorts);
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    ASSERT_EQ(AddPort(kClusterKey, 443), 0);
    EXC_Command rm(EXC_COMMAND_RemoveCluster);
    rm.U32(0x60, kClusterKey);
    EXPECT_EQ(rm.Run(), 0);
    EXPECT_EQ(Cluster(kClusterKey), nullptr);
    EXPECT_EQ(EXC_ModelBuilder::InUse(E()->mpPorts), ulPortsInUse);
    // The same record is sent again; its key no longer matches a cluster.
    EXPECT_EQ(rm.Run(), -5);
}

TEST_F(ClusterCommandsTest, SetClusterChangesDefaultsForLaterPortsOnly) {
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    EXC_Command c(EXC_COMMAND_SetCluster);
    c.U32(CR::kKey, kClusterKey).I16(CR::kWeightBound, 8).U8(CR::kFlagWeightBound, 1);
    c.U64(CR::kStaleTimeout, 77).U8(CR::kFlagStaleTimeout, 1).U16(CR::kAffinityKind, 1).U8(CR::kFlagAffinityKind, 1);
    EXC_Command want = Expected(c);
    want.U8(CR::kFlagWeightBound, 0).U8(CR::kFlagStaleTimeout, 0).U8(CR::kFlagAffinityKind, 0);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
    const EXC_Cluster* pclus = Cluster(kClusterKey);
    EXPECT_EQ(pclus->sWeightBound, 8);
    EXPECT_EQ(pclus->ulStaleTimeout, 77u);
    EXPECT_EQ(pclus->usAffinityKind, 1);
    EXPECT_EQ(Port(kClusterKey, 80)->sWeightBound, 20);
    ASSERT_EQ(AddPort(kClusterKey, 81), 0);
    EXPECT_EQ(Port(kClusterKey, 81)->sWeightBound, 8);
    EXPECT_EQ(Port(kClusterKey, 81)->ulStaleTimeout, 77u);
}

TEST_F(ClusterCommandsTest, GetClusterStatusAndSetClusterCPS) {
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    EXC_Cluster* pclus = Cluster(kClusterKey);
    for (u32 i = 0; i < 8; ++i) pclus->aulPacketCounts[i] = 100 + i;
    pclus->ulBytesTransferred = 5000;
    pclus->ulBytesPerSecond = 83;

    EXC_Command cps = Filled(EXC_COMMAND_SetClusterCPS);
    cps.U32(rec::ClusterStatus::kKey, kClusterKey).U32(rec::ClusterStatus::kCPS, 321);
    const std::vector<u8> sent = cps.Record();
    ASSERT_EQ(cps.Run(), 0);
    EXPECT_TRUE(SameRecord(cps.Record(), sent));
    EXPECT_EQ(pclus->ulConnectionsPerSecond, 321u);

    EXC_Command req = Filled(EXC_COMMAND_GetClusterStatus);
    using ST = rec::ClusterStatus;
    req.U32(ST::kKey, kClusterKey);
    EXC_Command want = Expected(req);
    want.Addr(ST::kAddress, kClusterAddr).U32(ST::kNumPorts, 1);
    for (u32 i = 0; i < 8; ++i) want.U32(ST::kPacketCounts + 4 * i, 100 + i);
    want.U32(ST::kBytesTransferred, 5000).U32(ST::kBytesPerSecond, 83).U32(ST::kCPS, 321);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// Commands 7, 8, 9 and 72 fall back to the default cluster for a key that
// matches none; without a default cluster they fail with -5.
TEST_F(ClusterCommandsTest, UnknownKeyActsOnTheDefaultClusterWhenThereIsOne) {
    ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    constexpr u32 kUnknown = 0x4040;
    struct Case {
        i32 iCode;
        std::size_t ulKeyOff;
    };
    const Case aCases[] = {{EXC_COMMAND_GetCluster, 0x60},
                           {EXC_COMMAND_SetCluster, 0x60},
                           {EXC_COMMAND_GetClusterStatus, 0x10},
                           {EXC_COMMAND_SetClusterCPS, 0x10}};
    auto run = [&](const Case& k) {
        EXC_Command c(k.iCode);
        // One record serves all four commands: 0x26 with its flag is for the settings change and
        // 0x44 for the rate. The value preset at 0x14 lets the status check see that the address
        // was overwritten.
        c.U32(0x14, 0xFFFFFFFF).U32(k.ulKeyOff, kUnknown).I16(0x26, 9).U8(0x54, 1).U32(0x44, 55);
        const int iRc = c.Run();
        return std::make_pair(iRc, c);
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.iCode);
        auto [iRc, c] = run(k);
        EXPECT_EQ(iRc, -5);
        EXPECT_EQ(Cluster(kClusterKey)->sWeightBound, 20);
        EXPECT_EQ(Cluster(kClusterKey)->ulConnectionsPerSecond, 0u);
    }
    // A cluster at the null address acts as the default one; the same four commands now succeed.
    ASSERT_EQ(AddCluster(EXC_NULL_ADDRESS, 0xD, "default"), 0);
    const EXC_Cluster* pdef = Cluster(0xD);
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.iCode);
        auto [iRc, c] = run(k);
        EXPECT_EQ(iRc, 0);
        if (k.iCode == EXC_COMMAND_GetCluster) {
            // The reply carries the key of the cluster that answered, not the unknown key sent.
            EXPECT_EQ(c.R32(0x60), 0xDu);
        }
        if (k.iCode == EXC_COMMAND_GetClusterStatus) {
            EXPECT_EQ(c.R32(0x14), EXC_NULL_ADDRESS);
        }
    }
    EXPECT_EQ(pdef->sWeightBound, 9);
    EXPECT_EQ(pdef->ulConnectionsPerSecond, 55u);
    // The changes went to the default cluster and left the ordinary one as it was.
    EXPECT_EQ(Cluster(kClusterKey)->sWeightBound, 20);
}

}  // namespace
