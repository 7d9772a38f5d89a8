// Port commands 10 to 15 and 80.
#include "../../model/EXC_PortWeights.h"
#include "EXC_CommandTest.h"

namespace {

using PR = PortRec;

// Each test starts with one cluster under kClusterKey and no ports. Tests add ports through the
// commands, then compare both the reply record and the port in the model.
class PortCommandsTest : public EXC_CommandTest {
protected:
    void SetUp() override {
        EXC_CommandTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its cluster.
        ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
    }
};

TEST_F(PortCommandsTest, AddPortAppliesItsFlaggedSettings) {
    EXC_Command c(EXC_COMMAND_AddPort);
    c.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, 80);
    // The affinity kind is refused on a port with the MAC method, which a new port has (see the
    // -84 case below). This record sends both fields and succeeds, so the method has to be applied
    // before the affinity kind is checked.
    c.U16(PR::kMethod, 2).U16(PR::kAffinityKind, 1).U64(PR::kStaleTimeout, 90).U32(PR::kMaxHalfOpen, 50);
    c.U8(PR::kResetOnServerDown, 1).U32(PR::kMaxNumberOfServers, 7).U8(PR::kType, 1).U8(PR::kReplicate, 0);
    const std::size_t aFlags[] = {PR::kFlagMethod,       PR::kFlagAffinityKind,       PR::kFlagStaleTimeout,
                                  PR::kFlagMaxHalfOpen,  PR::kFlagResetOnServerDown,  PR::kFlagMaxNumberOfServers,
                                  PR::kFlagType,         PR::kFlagReplicate};
    for (std::size_t f : aFlags) c.U8(f, 1);
    c.I16(PR::kWeightBound, 30);  // without its flag
    // The expected reply is taken before Run, because Run writes its reply into the same record.
    // What differs afterwards is that the flag of each applied setting is cleared; the values stay
    // as sent.
    EXC_Command want = Expected(c);
    for (std::size_t f : aFlags) want.U8(f, 0);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));

    const EXC_Port* pport = Port(kClusterKey, 80);
    ASSERT_NE(pport, nullptr);
    EXPECT_EQ(pport->sMethod, EXC_METHOD_NAT);
    EXPECT_EQ(pport->bKCBR, 1);
    EXPECT_EQ(pport->usAffinityKind, EXC_PORT_AFFINITY_SSL);
    EXPECT_EQ(pport->ulStaleTimeout, 90u);
    EXPECT_EQ(pport->ulMaxHalfOpen, 50u);
    EXPECT_EQ(pport->bResetOnServerDown, 1);
    // The port's setting is not enough by itself: the executor's reset list has to be enabled as
    // well.
    EXPECT_EQ(E()->rlResets.bEnabled, 1);
    EXPECT_EQ(pport->ulMaxNumberOfServers, 7u);
    EXPECT_EQ(pport->ucType, 1);
    EXPECT_EQ(pport->ucReplicate, 0);
    // The 30 sent without its flag is ignored, and the port keeps the 20 it was created with.
    EXPECT_EQ(pport->sWeightBound, 20);
}

// The update's code is the command's; the port stays, its flags tell which
// field was refused. The weight bound's code is positive.
TEST_F(PortCommandsTest, RefusedSettingsKeepThePortAndReturnTheCode) {
    struct Case {
        const char* what;
        u16 usPort;
        Extra set;
        std::size_t ulFlag;
        int iWant;
    };
    // The cases sit just outside the accepted ranges: 0 and 101 for the weight bound, 33 for the
    // prefix. Each uses a port number of its own, because the port stays after the refusal and
    // adding it again would give -3.
    const Case aCases[] = {
        {"bound 0", 81, [](EXC_Command& c) { c.I16(PR::kWeightBound, 0).U8(PR::kFlagWeightBound, 1); },
         PR::kFlagWeightBound, 16},
        {"bound 101", 82, [](EXC_Command& c) { c.I16(PR::kWeightBound, 101).U8(PR::kFlagWeightBound, 1); },
         PR::kFlagWeightBound, 16},
        {"affinity kind on MAC", 83, [](EXC_Command& c) { c.U16(PR::kAffinityKind, 1).U8(PR::kFlagAffinityKind, 1); },
         PR::kFlagAffinityKind, -84},
        {"prefix 33", 84, [](EXC_Command& c) { c.U32(PR::kStickyPrefix, 33).U8(PR::kFlagStickyPrefix, 1); },
         PR::kFlagStickyPrefix, -59},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c(EXC_COMMAND_AddPort);
        c.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, k.usPort);
        k.set(c);
        const int iRc = c.Run();
        EXPECT_EQ(iRc, k.iWant);
        EXPECT_NE(iRc, 0);
        // The result word is -1 for any of these refusals, even where the code itself is the
        // positive 16. A caller that tests for a negative return code would miss that one.
        EXPECT_EQ(c.Result(), -1);
        EXPECT_EQ(c.ReturnCode(), k.iWant);
        // An applied setting has its flag cleared, so a flag still at 1 marks the refused field.
        EXPECT_EQ(c.R8(k.ulFlag), 1);
        EXPECT_NE(Port(kClusterKey, k.usPort), nullptr);
    }
}

TEST_F(PortCommandsTest, AddAndRemoveRefusals) {
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    // This cluster may hold one port. The add of port 80 below fills it, so port 81 is refused
    // with -4.
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), 2, "small", [](EXC_Command& c) {
        c.U32(ClusterRec::kMaxNumberOfPorts, 1).U8(ClusterRec::kFlagMaxNumberOfPorts, 1);
    }),
              0);
    ASSERT_EQ(AddPort(2, 80), 0);
    // The default cluster exists so that the -5 for key 0x999 means something: with a fall-back,
    // the port would land here and the count of 0 at the end would not hold.
    ASSERT_EQ(AddCluster(EXC_NULL_ADDRESS, 0xD, "default"), 0);
    struct Case {
        const char* what;
        i32 iCode;
        u32 ulKey;
        u16 usPort;
        int iWant;
    };
    const Case aCases[] = {
        {"add: no cluster (no default fall-back)", EXC_COMMAND_AddPort, 0x999, 80, -5},
        {"add: port exists", EXC_COMMAND_AddPort, kClusterKey, 80, -3},
        {"add: cluster full", EXC_COMMAND_AddPort, 2, 81, -4},
        {"remove: no cluster", EXC_COMMAND_RemovePort, 0x999, 80, -5},
        {"remove: no port", EXC_COMMAND_RemovePort, kClusterKey, 81, -1},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c(k.iCode);
        // Both commands read the cluster key at 0x10 and the port number at 0x14, so one request
        // layout serves the whole table.
        c.U32(0x10, k.ulKey).Port(0x14, k.usPort);
        EXPECT_EQ(c.Run(), k.iWant);
        EXPECT_EQ(c.ReturnCode(), k.iWant);
    }
    EXPECT_EQ(Cluster(kClusterKey)->ulNumPorts, 1u);
    EXPECT_EQ(Cluster(2)->ulNumPorts, 1u);
    EXPECT_EQ(Cluster(0xD)->ulNumPorts, 0u);
}

// Removal names the exact port: port 0 answers for no other number here.
TEST_F(PortCommandsTest, RemovePortHasNoFallBack) {
    ASSERT_EQ(AddPort(kClusterKey, 0), 0);
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    EXC_Command c(EXC_COMMAND_RemovePort);
    // Port 99 does not exist but port 0 does. With the fall-back that the other lookups use, this
    // request would remove port 0.
    c.U32(0x10, kClusterKey).Port(0x14, 99);
    EXPECT_EQ(c.Run(), -1);
    c.Port(0x14, 80);
    EXPECT_EQ(c.Run(), 0);
    // The Port helper looks up the exact number as well, so nullptr here is not hidden by port 0,
    // which still exists.
    EXPECT_EQ(Port(kClusterKey, 80), nullptr);
    EXPECT_NE(Port(kClusterKey, 0), nullptr);
}

TEST_F(PortCommandsTest, ListPortsWritesThePortNumbersOnly) {
    for (u16 us : {80, 443, 8080}) ASSERT_EQ(AddPort(kClusterKey, us), 0);
    struct Case {
        u32 ulCount;
        std::vector<u16> ports;
    };
    // The newest port comes first. The word at 0x14 goes in as the room for entries and comes back
    // as the number written: a request for 2 returns 8080 and 443, a request for 100 returns 3.
    const Case aCases[] = {{0, {}}, {2, {8080, 443}}, {100, {8080, 443, 80}}};
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.ulCount);
        EXC_Command req = Filled(EXC_COMMAND_ListPorts);
        req.U32(0x10, kClusterKey).U32(0x14, k.ulCount);
        EXC_Command want = Expected(req);
        want.U32(0x14, static_cast<u32>(k.ports.size()));
        // Entries are 8 bytes apart and just the port number in them is written, at 0x18, 0x20 and
        // 0x28. The other bytes must keep the fill.
        for (std::size_t i = 0; i < k.ports.size(); ++i) want.Port(0x18 + 8 * i, k.ports[i]);
        ASSERT_EQ(req.Run(), 0);
        EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
    }
}

TEST_F(PortCommandsTest, GetPortFillsTheSettingsPositions) {
    ASSERT_EQ(AddPort(kClusterKey, 80, [](EXC_Command& c) {
        c.U64(PR::kStickyTime, 600).U32(PR::kStickyPrefix, 24).U16(PR::kMethod, 1).I16(PR::kWeightBound, 30);
        c.U8(PR::kType, 1).U8(PR::kReplicate, 0).U32(PR::kMaxHalfOpen, 50).U8(PR::kResetOnServerDown, 1);
        c.U64(PR::kStaleTimeout, 0xFFFFFFFF).U32(PR::kMaxNumberOfServers, 12);
        // All flags are raised in one go, then lowered again for two fields that this request
        // gives no value.
        c.Fill(PR::kFlags, PR::kNumFlags, 1).U8(PR::kFlagAffinityKind, 0).U8(PR::kFlagCpaMaster, 0);
    }), 0);
    ASSERT_EQ(AddServer(kClusterKey, 80, 1, EXC_IpAddr(10, 1, 0, 1)), 0);
    EXC_Command req = Filled(EXC_COMMAND_GetPort);
    req.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, 80);
    // Only the positions set below may change. The affinity kind is not among them, so GetPort has
    // to leave that field as sent; GetPortStatus reports it.
    EXC_Command want = Expected(req);
    want.U32(PR::kNumServers, 1).U32(PR::kMaxNumberOfServers, 12).U64(PR::kStickyTime, 600);
    want.U32(PR::kStickyPrefix, 24).U64(PR::kStaleTimeout, 0xFFFFFFFFull).I16(PR::kWeightBound, 30);
    // A port that has joined no master reports its own number as the master, here 80.
    want.U8(PR::kType, 1).U16(PR::kMethod, 1).U8(PR::kReplicate, 0).Port(PR::kCpaMaster, 80);
    want.U32(PR::kMaxHalfOpen, 50).U8(PR::kResetOnServerDown, 1);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// A method other than MAC or NAT has no code: 0x40 keeps what was sent. A
// mask without prefix form reports 0 and fails after filling the rest.
TEST_F(PortCommandsTest, GetPortWithoutMethodCodeOrPrefix) {
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    EXC_Port* pport = Port(kClusterKey, 80);
    pport->sMethod = 7;
    pport->ulStickyClientAddrMask = EXC_IpAddr(255, 0, 255, 0);
    EXC_Command req = Filled(EXC_COMMAND_GetPort);
    req.U32(0x10, kClusterKey).Port(0x14, 80);
    EXPECT_EQ(req.Run(), -1);
    EXPECT_EQ(req.Result(), -1);
    EXPECT_EQ(req.R16(0x40), 0xA5A5);
    EXPECT_EQ(req.R32(0x30), 0u);
    // This byte and the word at 0x20 no longer hold the fill, which shows that they were written
    // although the command returns -1.
    EXPECT_EQ(req.R8(0x58), 0);
    EXPECT_EQ(req.R32(0x20), 32u);

    EXC_Command st = Filled(EXC_COMMAND_GetPortStatus);
    st.U32(0x10, kClusterKey).Port(0x14, 80);
    // The status command succeeds on the same port, since the mask does not make it fail. It
    // treats the unknown method like GetPort and leaves its field at 0x46 as sent.
    ASSERT_EQ(st.Run(), 0);
    EXPECT_EQ(st.R16(0x46), 0xA5A5);
}

TEST_F(PortCommandsTest, MethodCodesAsTheControllerSeesThem) {
    struct Case {
        u16 usCode;
        u16 usWant;
    };
    const Case aCases[] = {{0, 0}, {1, 1}, {2, 2}};
    // Ports stay from case to case, so each code gets a new number: 80, 81 and 82.
    u16 usPort = 80;
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.usCode);
        ASSERT_EQ(AddPort(kClusterKey, usPort, [&](EXC_Command& c) {
            c.U16(PR::kMethod, k.usCode).U8(PR::kFlagMethod, 1);
        }), 0);
        EXC_Command get(EXC_COMMAND_GetPort);
        get.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, usPort);
        ASSERT_EQ(get.Run(), 0);
        EXPECT_EQ(get.R16(PR::kMethod), k.usWant);
        EXC_Command st(EXC_COMMAND_GetPortStatus);
        st.U32(rec::PortStatus::kClusterKey, kClusterKey).Port(rec::PortStatus::kPort, usPort);
        ASSERT_EQ(st.Run(), 0);
        EXPECT_EQ(st.R16(rec::PortStatus::kMethod), k.usWant);
        ++usPort;
    }
}

TEST_F(PortCommandsTest, GetPortStatusAndSetPortCPS) {
    ASSERT_EQ(AddPort(kClusterKey, 80, [](EXC_Command& c) {
        c.U16(PR::kMethod, 2).U8(PR::kFlagMethod, 1).U16(PR::kAffinityKind, 1).U8(PR::kFlagAffinityKind, 1);
    }), 0);
    ASSERT_EQ(AddServer(kClusterKey, 80, 1, EXC_IpAddr(10, 1, 0, 1)), 0);
    ASSERT_EQ(AddServer(kClusterKey, 80, 2, EXC_IpAddr(10, 1, 0, 2)), 0);
    ASSERT_EQ(AddRule(kClusterKey, 80, "r"), 0);
    EXC_Port* pport = Port(kClusterKey, 80);
    // The counters are set in the model directly, because no traffic runs here. Distinct values
    // show a field that lands in the wrong position.
    pport->ulActiveConnections = 3;
    pport->ulNumHalfOpen = 4;
    pport->ulBytesTransferred = 6000;
    pport->ulBytesPerSecond = 100;
    pport->ulResetsSent = 9;

    EXC_Command cps = Filled(EXC_COMMAND_SetPortCPS);
    using ST = rec::PortStatus;
    cps.U32(ST::kClusterKey, kClusterKey).Port(ST::kPort, 80).U32(ST::kCPS, 77);
    const std::vector<u8> sent = cps.Record();
    ASSERT_EQ(cps.Run(), 0);
    // SetPortCPS has nothing to report, so the record has to come back exactly as it was sent.
    EXPECT_TRUE(SameRecord(cps.Record(), sent));

    EXC_Command req = Filled(EXC_COMMAND_GetPortStatus);
    req.U32(ST::kClusterKey, kClusterKey).Port(ST::kPort, 80);
    EXC_Command want = Expected(req);
    // The 77 was stored by the SetPortCPS above, so this also checks that both commands work on
    // the same value. The 10 comes from servers added without a weight of their own.
    want.U32(ST::kCPS, 77).U32(ST::kActiveConnections, 3).U32(ST::kNumHalfOpen, 4).U32(ST::kNumServers, 2);
    want.U32(ST::kNumRules, 1).U32(ST::kNumNodesDown, 0).I32(ST::kMaxWeight, 10).U32(ST::kNumNodesLocal, 2);
    want.U32(ST::kBytesTransferred, 6000).U32(ST::kBytesPerSecond, 100).U32(ST::kResetsSent, 9);
    want.U16(ST::kAffinityKind, 1).U16(ST::kMethod, 2);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// Every port lookup but the removal's falls back to port 0: a set on a
// missing number changes port 0. The cluster has no such fall-back.
TEST_F(PortCommandsTest, MissingPortNumberActsOnPortZero) {
    ASSERT_EQ(AddPort(kClusterKey, 0), 0);
    ASSERT_EQ(AddPort(kClusterKey, 80), 0);
    EXC_Command set(EXC_COMMAND_SetPort);
    // Port 99 does not exist, so the bound of 6 goes to port 0. Port 80 keeps its 20, which shows
    // that the fall-back picks port 0 and not just some port of the cluster.
    set.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, 99).I16(PR::kWeightBound, 6).U8(PR::kFlagWeightBound, 1);
    ASSERT_EQ(set.Run(), 0);
    EXPECT_EQ(Port(kClusterKey, 0)->sWeightBound, 6);
    EXPECT_EQ(Port(kClusterKey, 80)->sWeightBound, 20);

    EXC_Command cps(EXC_COMMAND_SetPortCPS);
    cps.U32(0x10, kClusterKey).Port(0x14, 99).U32(0x18, 5);
    ASSERT_EQ(cps.Run(), 0);
    EXPECT_EQ(Port(kClusterKey, 0)->ulConnectionsPerSecond, 5u);

    EXC_Command get(EXC_COMMAND_GetPort);
    get.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, 99);
    ASSERT_EQ(get.Run(), 0);
    EXPECT_EQ(get.R16(PR::kWeightBound), 6);
    EXPECT_EQ(get.RPort(PR::kCpaMaster), 0);  // port 0's own number

    // The default cluster gets a port 0, so a fall-back to it would let these commands succeed.
    // The -5 proves that an unknown cluster key stops them before any port is looked up.
    ASSERT_EQ(AddCluster(EXC_NULL_ADDRESS, 0xD, "default"), 0);
    ASSERT_EQ(AddPort(0xD, 0), 0);
    for (i32 iCode : {EXC_COMMAND_GetPort, EXC_COMMAND_SetPort, EXC_COMMAND_GetPortStatus, EXC_COMMAND_SetPortCPS,
                      EXC_COMMAND_ListPorts}) {
        SCOPED_TRACE(iCode);
        EXC_Command c(iCode);
        c.U32(0x10, 0x999).Port(0x14, 0);
        EXPECT_EQ(c.Run(), -5);
    }
    EXC_Command nocl(EXC_COMMAND_GetPort);
    nocl.U32(0x10, 2).Port(0x14, 80);
    EXPECT_EQ(nocl.Run(), -5);
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), 2), 0);
    // The same request now gets past the cluster lookup and fails at the port, because the new
    // cluster has neither port 80 nor port 0.
    EXPECT_EQ(nocl.Run(), -1);  // a cluster without port 0
}

// A port whose record asks for a sticky time and a cross-port master joins
// the master under lockCommand and lockExecutor (the join's flush takes
// lockAffinity itself).
TEST_F(PortCommandsTest, AddPortJoiningAMasterTakesNoAffinityLockItself) {
    ASSERT_EQ(AddPort(kClusterKey, 80, [](EXC_Command& c) { c.U64(PR::kStickyTime, 300).U8(PR::kFlagStickyTime, 1); }),
              0);
    EXC_Command c(EXC_COMMAND_AddPort);
    c.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, 81).U64(PR::kStickyTime, 300).U8(PR::kFlagStickyTime, 1);
    // The master is named by its port number and is looked up in the same cluster, so port 80 has
    // to exist before this request runs. Both ports ask for the same sticky time of 300.
    c.Port(PR::kCpaMaster, 80).U8(PR::kFlagCpaMaster, 1);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(c.R8(PR::kFlagCpaMaster), 0);
    const EXC_Port* pmaster = Port(kClusterKey, 80);
    const EXC_Port* pslave = Port(kClusterKey, 81);
    ASSERT_NE(pslave, nullptr);
    EXPECT_EQ(pslave->pportCPAMaster, pmaster);
    // Equal pointers mean that the two ports share one object, not two copies with the same
    // content. The links are checked in both directions: slave to master here, master to slave
    // below.
    EXPECT_EQ(pslave->pat, pmaster->pat);
    EXPECT_EQ(pmaster->pportCPASlaves, pslave);

    EXC_Command get = Filled(EXC_COMMAND_GetPort);
    get.U32(PR::kClusterKey, kClusterKey).Port(PR::kPort, 81);
    ASSERT_EQ(get.Run(), 0);
    // A joined port reports its master's number, where a port without a master reports its own.
    EXPECT_EQ(get.RPort(PR::kCpaMaster), 80);
}

}  // namespace
