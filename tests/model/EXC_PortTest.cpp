// Ports: creation from the cluster's defaults, the settings record, the
// server and rule lists, half-open counters, roll-ups and the teardown.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_Cluster.h"
#include "../../model/EXC_ClusterSet.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortChoice.h"
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_Rule.h"
#include "../../model/EXC_Server.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../../tools/lib/EXC_RecordOffsets.h"

namespace {

// Drives the port functions through in-memory clusters, ports, servers and rules, then checks
// return codes, list links, counters and pool use. Settings travel as a flat byte record: a value
// sits at its offset, a flag byte asks for it, and the update clears the flags of the fields it
// applied, so a refused field is still marked afterwards. Many tests therefore look at three
// things together: the returned code, the port's field and the flag. Tests on teardown take pool
// or block counts beforehand and compare them after the delete.
constexpr u32 kCluster = EXC_IpAddr(10, 1, 2, 3);
constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 7);
constexpr u32 kSrvA = EXC_IpAddr(10, 2, 0, 1);
constexpr u32 kSrvB = EXC_IpAddr(10, 2, 0, 2);

using PortRecord = std::array<u8, EXC_PSET_SIZE>;
using PS = rec::PortSettings<>;
using SS = rec::ServerSettings<>;

// Gives every test a fresh cluster with port 80 on it. Update, SetServerWeight, Record, Affinity
// and Choose each take lockExecutor themselves, so tests call them without holding it; tests that
// call the engine directly take the lock in their own scope.
class PortTest : public EXC_MachineTest {
public:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        // The optional delays the builder's construction until the base set-up has run; a plain
        // member would be built together with the fixture object.
        mb_.emplace();
        pclus_ = mb_->Cluster(kCluster, 1);
        pport_ = mb_->Port(pclus_, 80);
    }

    // The record is passed by non-const reference because the update writes to it: flags of
    // applied fields come back as 0. A test that needs the bytes it sent must copy them first.
    int Update(EXC_Port* pport, PortRecord& rec) {
        EXC_LockGuard g(tm_->E().lockExecutor);
        return EXC_PUpdatePort(pport, rec.data());
    }
    // A record that asks for one field.
    static PortRecord One(std::size_t flag, std::size_t off, u32 value, std::size_t width) {
        // Starting from all zeros leaves every other flag at 0, so only the one field is asked
        // for. The value is 32 bits wide, so an 8-byte field gets a zero high word; SetSticky is
        // the way to send a nonzero one. A width other than 1, 2, 4 or 8 would set the flag
        // without storing the value.
        PortRecord rec{};
        if (width == 8) EXC_St64(rec.data(), off, value);
        if (width == 4) EXC_St32(rec.data(), off, value);
        if (width == 2) EXC_St16(rec.data(), off, static_cast<u16>(value));
        if (width == 1) EXC_St8(rec.data(), off, static_cast<u8>(value));
        rec[flag] = 1;
        return rec;
    }
    // Takes the full 64 bits, so a test can send a value such as 1 << 32, whose low word is zero
    // although the whole is not.
    int SetSticky(EXC_Port* pport, u64 ullSticky) {
        PortRecord rec{};
        EXC_St64(rec.data(), PS::kStickyTime, ullSticky);
        rec[PS::kFlagStickyTime] = 1;
        return Update(pport, rec);
    }
    // usCode is the record's code, which is not always what ends up in sMethod: the content
    // routing code is stored as EXC_METHOD_NAT with bKCBR set to 1.
    int SetMethod(EXC_Port* pport, u16 usCode) {
        PortRecord rec = One(PS::kFlagMethod, PS::kMethod, usCode, 2);
        return Update(pport, rec);
    }
    int SetServerWeight(EXC_Server* pserver, i16 sWeight) {
        std::vector<u8> rec(EXC_SSET_SIZE, 0);
        // The cast keeps the bit pattern of a negative weight, so -1 is sent as 0xFFFF and is read
        // back as -1 in the server's signed field.
        EXC_St16(rec.data(), SS::kWeight, static_cast<u16>(sWeight));
        rec[SS::kFlagWeight] = 1;
        EXC_LockGuard g(tm_->E().lockExecutor);
        return EXC_SUpdateServer(pserver, rec.data());
    }
    // Takes no lock here, unlike Update, so a caller's own guard on lockExecutor is closed before
    // this is called.
    int DeleteServer(EXC_Port* pport, EXC_Server* pserver) { return EXC_PDeleteServer(pport, pserver); }

    // A client record of the cluster and port, given to a server.
    EXC_ConnectionRecord* Record(u16 usPortHost, u32 ulClient, u16 usClientPort, EXC_Server* pserver) {
        EXC_LockGuard g(tm_->E().lockExecutor);
        EXC_ConnectionRecord* pcr = nullptr;
        // Ports are given in host order and stored in network order; the addresses are already in
        // the form the table uses. Records that differ only in the client port are separate
        // entries, which is how the tests make several for one client.
        EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, ulClient, EXC_htons(usPortHost), EXC_htons(usClientPort), pcr), 0);
        // The insert call is not told about a server, so the owner is set by hand while the lock
        // is still held.
        if (pcr != nullptr) pcr->pserver = pserver;
        return pcr;
    }
    // Counts in one of two ways over the whole connection table. With a server it counts the
    // records that server owns and ignores usPortHost; with a null server it counts the records
    // whose cluster port is usPortHost, whoever owns them.
    u32 RecordsOf(EXC_Server* pserver, u16 usPortHost = 0) {
        u32 n = 0;
        for (EXC_MemoryPoolElement* pmpe : ctTheVXConnectionTable.apmpeBucket) {
            for (; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                const EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(pmpe);
                if (pserver != nullptr && pcr->pserver == pserver) ++n;
                // This condition and the one before exclude each other through pserver, so no
                // record is counted twice.
                if (pserver == nullptr && pcr->ulClusterPort == EXC_htons(usPortHost)) ++n;
            }
        }
        return n;
    }
    void Affinity(EXC_Port* pport, u32 ulClient, EXC_Server* pserver) {
        // lockExecutor is taken before lockAffinity. Code that takes both must keep one order, or
        // two threads could each wait for the other's lock.
        EXC_LockGuard ge(tm_->E().lockExecutor);
        EXC_LockGuard ga(tm_->E().lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int i = 0;
        // The entry goes to whatever table pat points at. That is the port's own table after
        // SetSticky, but the master's table when the port is a slave. Callers set a sticky time
        // first so that there is a table.
        EXPECT_EQ(EXC_ATInsertRecord(pport->pat, ulClient, pserver, &par, &i, nullptr), 0);
    }
    static u32 AffinityOf(const EXC_AffinityTable* pat, const EXC_Server* pserver) {
        u32 n = 0;
        // A port that never had a sticky time has a null pat, and a table can be without its
        // bucket block; both count as zero entries.
        if (pat == nullptr || pat->pate == nullptr) return 0;
        for (int b = 0; b < EXC_AFFINITY_BUCKETS; ++b) {
            for (EXC_MemoryPoolElement* pmpe = pat->pate[b]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
                if (EXC_MPData<EXC_AffinityRecord>(pmpe)->srv == pserver) ++n;
            }
        }
        return n;
    }
    // Sends one SYN through the chooser and hands back its return code, with the server in
    // ppserver. Client address and port are the same on every call, so on a sticky port repeated
    // calls meet the same affinity entry. The rule that matched is dropped.
    u8 Choose(EXC_Port* pport, EXC_Server** ppserver) {
        IPDP ipdp{};
        ipdp.da = kCluster;
        // usPort is already in network order and is copied as it is, while the literal client port
        // below has to be converted.
        ipdp.dp = pport->usPort;
        ipdp.sa = kClient;
        ipdp.sp = EXC_htons(40000);
        ipdp.f = 0x02;
        ipdp.tcpe = EXC_TCPE_SYN;
        ipdp.ucProtocol = EXC_IPDP_TCP;
        EXC_Rule* prule = nullptr;
        EXC_LockGuard g(tm_->E().lockExecutor);
        return EXC_PChooseRightServer(pport, &ipdp, &prule, ppserver, 0, nullptr);
    }

    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* pclus_ = nullptr;
    EXC_Port* pport_ = nullptr;
};

TEST_F(PortTest, NewPortDefaults) {
    const EXC_Port& p = *pport_;
    EXPECT_EQ(p.ulMaxNumberOfRules, 1000u);
    // This is the priority the first rule will be given, so -1 here is a starting value and not an
    // error mark.
    EXPECT_EQ(p.iHighestRulePriority, -1);
    EXPECT_EQ(p.ulNextRuleId, 0u);
    // With no servers there is no weight above zero, so the port starts as all zero. Inserting the
    // first servers changes it to 0.
    EXPECT_EQ(p.bAllZero, 1);
    EXPECT_EQ(p.bAllLocalsZero, 0);
    EXPECT_EQ(p.bKCBR, 0);
    EXPECT_EQ(p.ulStickyClientAddrMask, 0xFFFFFFFFu);
    // Half of the inherited weight bound of 20.
    EXPECT_EQ(p.lMaxWeight, 10);
    EXPECT_EQ(p.lLoopCount, 10);
    EXPECT_EQ(p.pat, nullptr);
    EXPECT_EQ(p.pportCPAMaster, nullptr);
    EXPECT_EQ(p.pportCPASlaves, nullptr);
    EXPECT_EQ(p.ulMaxHalfOpen, 0u);
    EXPECT_EQ(p.pserverHead, nullptr);
    EXPECT_EQ(p.pruleHead, nullptr);
}

TEST_F(PortTest, HalfTheBoundIsTheFirstWeight) {
    struct Row {
        i16 sBound;
        i32 lMaxWeight;
    };
    // The bound is halved with integer division and then raised to at least 1: 20 gives 10 and 3
    // gives 1, while 1 and 0 would both give 0 and are lifted to 1.
    const Row rows[] = {{20, 10}, {1, 1}, {2, 1}, {3, 1}, {0, 1}, {100, 50}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sBound);
        // Initialising a local port directly lets the table include a bound of 0, which the
        // settings record refuses with 16.
        EXC_Port port{};
        ASSERT_EQ(EXC_PInit(&port, EXC_htons(1), pclus_, 32, 300, 0, 0, r.sBound, 3, EXC_METHOD_MAC, 1), 0);
        EXPECT_EQ(port.lMaxWeight, r.lMaxWeight);
        EXPECT_EQ(port.lLoopCount, r.lMaxWeight);
    }
    // The fixture's port was not touched by the loop and still has the bound of 20, so its new
    // server starts at 20 / 2 = 10.
    EXC_Server* ps = mb_->Server(pport_, 1, kSrvA);
    EXPECT_EQ(ps->sWeight, 10);
}

// ---- the settings record ----

// A full record, byte by byte at its payload offsets. Port 81 is a master
// with the same (no) servers, sticky time and mask, so every field applies.
const std::array<u8, EXC_PSET_SIZE> kPortRecord = {
    0x01, 0x00, 0x00, 0x00,                          // 0x00 cluster key
    0x00, 0x50,                                      // 0x04 port 80
    0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,              // 0x06 not used
    0x05, 0x00, 0x00, 0x00,                          // 0x0c server count (get only)
    0x10, 0x00, 0x00, 0x00,                          // 0x10 most servers 16
    0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x14 sticky 300
    0x01, 0x00,                                      // 0x1c affinity kind SSL
    0xEE, 0xEE,                                      // 0x1e not used
    0x18, 0x00, 0x00, 0x00,                          // 0x20 sticky prefix /24
    0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x24 stale 120
    0x0A, 0x00,                                      // 0x2c weight bound 10
    0x01,                                            // 0x2e TCP only
    0xEE,                                            // 0x2f not used
    0x02, 0x00,                                      // 0x30 NAT with content routing
    0x00,                                            // 0x32 replicate
    0xEE,                                            // 0x33 not used
    0x00, 0x51,                                      // 0x34 master port 81
    0xEE, 0xEE,                                      // 0x36 not used
    0x0A, 0x00, 0x00, 0x00,                          // 0x38 most half-open 10
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01,              // 0x3c flags 0x3c..0x41
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01,              //      0x42..0x47
    0x01,                                            // 0x48 reset on server down
};

TEST_F(PortTest, SettingsRecordAppliesEveryFieldAndClearsItsFlag) {
    EXC_Port* pportMaster = mb_->Port(pclus_, 81);
    // Besides matching the slave's sticky time, this makes the master's affinity table, which the
    // slave's pat is expected to point to after joining.
    ASSERT_EQ(SetSticky(pportMaster, 300), 0);
    PortRecord rec24 = One(PS::kFlagStickyPrefix, PS::kStickyPrefix, 24, 4);
    ASSERT_EQ(Update(pportMaster, rec24), 0);

    // The update clears flags in the record it is given, so it works on a copy and kPortRecord
    // stays intact for the byte comparison at the end.
    PortRecord rec = kPortRecord;
    EXPECT_EQ(Update(pport_, rec), 0);
    const EXC_Port& p = *pport_;
    EXPECT_EQ(p.ulMaxNumberOfServers, 16u);
    EXPECT_EQ(p.ulStickyTime, 300u);
    EXPECT_EQ(p.usAffinityKind, EXC_PORT_AFFINITY_SSL);
    // The record carries a prefix length and the port keeps a mask: 24 becomes 255.255.255.0.
    EXPECT_EQ(p.ulStickyClientAddrMask, EXC_IpAddr(255, 255, 255, 0));
    EXPECT_EQ(p.ulStaleTimeout, 120u);
    EXPECT_EQ(p.sWeightBound, 10);
    // A new bound recomputes the largest weight at once: 10 / 2 = 5.
    EXPECT_EQ(p.lMaxWeight, 5);
    EXPECT_EQ(p.ucType, 1);
    // Code 2 in the record is split over two fields, the method NAT and the content routing flag.
    EXPECT_EQ(p.sMethod, EXC_METHOD_NAT);
    EXPECT_EQ(p.bKCBR, 1);
    EXPECT_EQ(p.ucReplicate, 0);
    EXPECT_EQ(p.pportCPAMaster, pportMaster);
    // A slave has no separate view of affinity: its pat is the master's pointer, so entries made
    // through either port are seen by both.
    EXPECT_EQ(p.pat, pportMaster->pat);
    EXPECT_EQ(p.ulMaxHalfOpen, 10u);
    EXPECT_EQ(p.bResetOnServerDown, 1);
    // Asking for resets on one port also switches on rlResets, which belongs to the executor and
    // not to the port.
    EXPECT_EQ(tm_->E().rlResets.bEnabled, 1);
    // The port number and the server count in the record are not applied: the record says 5
    // servers, yet the port still has 0.
    EXPECT_EQ(p.usPort, EXC_htons(80));
    EXPECT_EQ(p.ulNumServers, 0u);
    for (std::size_t i = 0; i < rec.size(); ++i) {
        // Only the flag bytes may change, each from 1 to 0. Every other byte must come back as
        // sent, including the unused 0xEE ones, so a stray write anywhere in the record shows up
        // with its offset.
        const u8 want = (i >= PS::kFlags && i < PS::kFlags + PS::kNumFlags) ? 0 : kPortRecord[i];
        EXPECT_EQ(rec[i], want) << "offset 0x" << std::hex << i;
    }
}

// Each row sends one field to a new port and gives the expected code, whether the flag is cleared,
// and a check on the port. For a refused row the check confirms that the old value is still there.
TEST_F(PortTest, SettingsRecordFieldByField) {
    // Lies outside the 16-bit range of port numbers and is used by no other row, so it can't be
    // mistaken for a value to send.
    constexpr u32 kOwnNumber = 0xFFFFFFFFu;
    struct Row {
        const char* what;
        void (*prepare)(PortTest&, EXC_Port*);
        std::size_t flag;
        std::size_t off;
        std::size_t width;
        u32 value;
        int rc;
        bool bApplied;
        bool (*check)(const EXC_Port&);
    };
    // Lambdas without captures convert to the plain function pointers in Row, so the fixture comes
    // in as a parameter. Calling SetMethod through a PortTest reference from a test body works
    // because the helper is public.
    auto none = [](PortTest&, EXC_Port*) {};
    auto nat = [](PortTest& t, EXC_Port* p) { ASSERT_EQ(t.SetMethod(p, EXC_PORT_CODE_NAT), 0); };
    auto kcbr = [](PortTest& t, EXC_Port* p) { ASSERT_EQ(t.SetMethod(p, EXC_PORT_CODE_KCBR), 0); };
    // The rows show the edges of each range. An affinity kind is taken only with content routing
    // and gives -84 on a MAC or plain NAT port. Prefixes 0 and 33 give -59, while 1 is taken and
    // yields 128.0.0.0. Weight bounds 0 and 101 give 16, a positive code, so a test for negative
    // results alone would miss it.
    const Row rows[] = {
        {"most servers", none, PS::kFlagMaxNumberOfServers, PS::kMaxNumberOfServers, 4, 16, 0, true,
         [](const EXC_Port& p) { return p.ulMaxNumberOfServers == 16; }},
        {"sticky time", none, PS::kFlagStickyTime, PS::kStickyTime, 8, 300, 0, true,
         [](const EXC_Port& p) { return p.ulStickyTime == 300 && p.pat == &p.myAT; }},
        {"affinity kind, KCBR", kcbr, PS::kFlagAffinityKind, PS::kAffinityKind, 2, 1, 0, true,
         [](const EXC_Port& p) { return p.usAffinityKind == 1; }},
        {"affinity kind, MAC", none, PS::kFlagAffinityKind, PS::kAffinityKind, 2, 1, -84, false,
         [](const EXC_Port& p) { return p.usAffinityKind == 0; }},
        {"affinity kind, NAT", nat, PS::kFlagAffinityKind, PS::kAffinityKind, 2, 1, -84, false,
         [](const EXC_Port& p) { return p.usAffinityKind == 0; }},
        {"sticky prefix 1", none, PS::kFlagStickyPrefix, PS::kStickyPrefix, 4, 1, 0, true,
         [](const EXC_Port& p) { return p.ulStickyClientAddrMask == EXC_IpAddr(128, 0, 0, 0); }},
        {"sticky prefix 0", none, PS::kFlagStickyPrefix, PS::kStickyPrefix, 4, 0, -59, false,
         [](const EXC_Port& p) { return p.ulStickyClientAddrMask == 0xFFFFFFFFu; }},
        {"sticky prefix 33", none, PS::kFlagStickyPrefix, PS::kStickyPrefix, 4, 33, -59, false,
         [](const EXC_Port& p) { return p.ulStickyClientAddrMask == 0xFFFFFFFFu; }},
        {"stale time-out", none, PS::kFlagStaleTimeout, PS::kStaleTimeout, 8, 120, 0, true,
         [](const EXC_Port& p) { return p.ulStaleTimeout == 120; }},
        {"weight bound 1", none, PS::kFlagWeightBound, PS::kWeightBound, 2, 1, 0, true,
         [](const EXC_Port& p) { return p.sWeightBound == 1 && p.lMaxWeight == 1; }},
        {"weight bound 0", none, PS::kFlagWeightBound, PS::kWeightBound, 2, 0, 16, false,
         [](const EXC_Port& p) { return p.sWeightBound == 20; }},
        {"weight bound 101", none, PS::kFlagWeightBound, PS::kWeightBound, 2, 101, 16, false,
         [](const EXC_Port& p) { return p.sWeightBound == 20; }},
        {"protocol bits", none, PS::kFlagType, PS::kType, 1, 2, 0, true,
         [](const EXC_Port& p) { return p.ucType == 2; }},
        {"method", none, PS::kFlagMethod, PS::kMethod, 2, 1, 0, true,
         [](const EXC_Port& p) { return p.sMethod == EXC_METHOD_NAT; }},
        {"replicate", none, PS::kFlagReplicate, PS::kReplicate, 1, 0, 0, true,
         [](const EXC_Port& p) { return p.ucReplicate == 0; }},
        {"master without own table", none, PS::kFlagCpaMaster, PS::kCpaMaster, 2, EXC_htons(81), -87, false,
         [](const EXC_Port& p) { return p.pportCPAMaster == nullptr; }},
        {"leave without master", none, PS::kFlagCpaMaster, PS::kCpaMaster, 2, kOwnNumber, -52, false,
         [](const EXC_Port& p) { return p.pportCPAMaster == nullptr; }},
        {"most half-open", none, PS::kFlagMaxHalfOpen, PS::kMaxHalfOpen, 4, 10, 0, true,
         [](const EXC_Port& p) { return p.ulMaxHalfOpen == 10; }},
        {"reset on server down", none, PS::kFlagResetOnServerDown, PS::kResetOnServerDown, 1, 1, 0, true,
         [](const EXC_Port& p) { return p.bResetOnServerDown == 1; }},
    };
    // Every row has its own port number and deletes the port at the end, so no row inherits a
    // method, table or flag from the one before.
    u16 usPort = 1000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXC_Port* pport = mb_->Port(pclus_, usPort);
        ASSERT_NE(pport, nullptr);
        r.prepare(*this, pport);
        // kOwnNumber stands for the port's own number.
        const u32 ulValue = r.value == kOwnNumber ? pport->usPort : r.value;
        PortRecord rec = One(r.flag, r.off, ulValue, r.width);
        const PortRecord sent = rec;
        EXPECT_EQ(Update(pport, rec), r.rc);
        EXPECT_TRUE(r.check(*pport));
        for (std::size_t i = 0; i < rec.size(); ++i) {
            // One byte at most may differ from what was sent: the row's flag, and only when the
            // field was applied. A refused field keeps its flag, which is how the sender learns
            // which one failed.
            const u8 want = (i == r.flag && r.bApplied) ? 0 : sent[i];
            EXPECT_EQ(rec[i], want) << "offset 0x" << std::hex << i;
        }
        ASSERT_EQ(EXC_CDeletePort(pclus_, EXC_htons(usPort)), 0);
        ++usPort;
    }
}

TEST_F(PortTest, MethodCodesMapToMethodAndContentFlag) {
    struct Row {
        std::vector<u16> codes;
        u16 sMethod;
        u8 bKCBR;
    };
    // A row is a sequence because the content flag depends on the path as well as on the last
    // code: 1 alone leaves bKCBR at 0, but 2 followed by 1 leaves it at 1.
    const Row rows[] = {
        {{0}, EXC_METHOD_MAC, 0},
        {{1}, EXC_METHOD_NAT, 0},
        {{2}, EXC_METHOD_NAT, 1},
        {{2, 1}, EXC_METHOD_NAT, 1},  // NAT keeps content routing
        {{2, 3}, EXC_METHOD_NAT, 1},  // a raw 3 is NAT too
        {{2, 0}, EXC_METHOD_MAC, 0},  // leaving NAT ends content routing
        {{2, 7}, 7, 0},               // unknown codes are stored raw
        {{7}, 7, 0},
    };
    for (const Row& r : rows) {
        EXC_Port* pport = mb_->Port(pclus_, 2000);
        // The update returns 0 for every code here, even for 7, which matches no known method, so
        // the return value says nothing about whether a code is known.
        for (u16 c : r.codes) EXPECT_EQ(SetMethod(pport, c), 0);
        EXPECT_EQ(pport->sMethod, r.sMethod) << "last code " << r.codes.back();
        EXPECT_EQ(pport->bKCBR, r.bKCBR) << "last code " << r.codes.back();
        ASSERT_EQ(EXC_CDeletePort(pclus_, EXC_htons(2000)), 0);
    }
}

TEST_F(PortTest, MacAfterContentRoutingForwardsLikeMac) {
    EXC_Server* ps = mb_->Server(pport_, 1, kSrvA);
    ASSERT_EQ(SetMethod(pport_, EXC_PORT_CODE_KCBR), 0);
    ASSERT_EQ(SetMethod(pport_, EXC_PORT_CODE_MAC), 0);
    EXPECT_EQ(pport_->bKCBR, 0);
    // The SYN is given a server at once, as on any MAC port.
    EXC_Server* pserver = nullptr;
    // Goes beyond the field check and asks the chooser itself, whose return of 1 with the server
    // filled in shows that the port takes the MAC path again.
    EXPECT_EQ(Choose(pport_, &pserver), 1);
    EXPECT_EQ(pserver, ps);
}

TEST_F(PortTest, ContentRoutingAndAffinityKindInOneRecord) {
    // The port starts as MAC, where an affinity kind alone is refused with -84. The record can
    // succeed as a whole only if the method is applied before the affinity kind, so this test
    // fixes the order of those two steps.
    PortRecord rec = One(PS::kFlagMethod, PS::kMethod, EXC_PORT_CODE_KCBR, 2);
    EXC_St16(rec.data(), PS::kAffinityKind, EXC_PORT_AFFINITY_SSL);
    rec[PS::kFlagAffinityKind] = 1;
    EXPECT_EQ(Update(pport_, rec), 0);
    EXPECT_EQ(pport_->usAffinityKind, EXC_PORT_AFFINITY_SSL);
    EXPECT_EQ(rec[PS::kFlagAffinityKind], 0);
}

TEST_F(PortTest, FirstStickySettingMakesTheTableEvenAtZero) {
    // The table is made because the field was set for the first time, whatever the value: even 0
    // leaves pat on the port's own table with its buckets allocated.
    EXPECT_EQ(SetSticky(pport_, 0), 0);
    EXPECT_EQ(pport_->pat, &pport_->myAT);
    EXPECT_NE(pport_->myAT.pate, nullptr);
    EXPECT_EQ(pport_->ulStickyTime, 0u);
}

TEST_F(PortTest, StickyZeroOverNonzeroEmptiesTheTable) {
    EXC_Server* ps = mb_->Server(pport_, 1, kSrvA);
    ASSERT_EQ(SetSticky(pport_, 300), 0);
    Affinity(pport_, kClient, ps);
    // Tested over 64 bits: a high word alone is not zero, and the low word
    // is what is applied.
    EXPECT_EQ(SetSticky(pport_, u64{1} << 32), 0);
    EXPECT_EQ(pport_->ulStickyTime, 0u);
    EXPECT_EQ(AffinityOf(pport_->pat, ps), 1u);
    // The previous step left ulStickyTime at 0. A nonzero time has to be in place again before
    // sending 0 can count as a change from nonzero to zero, which is what empties the table.
    ASSERT_EQ(SetSticky(pport_, 300), 0);
    EXPECT_EQ(SetSticky(pport_, 0), 0);
    EXPECT_EQ(AffinityOf(pport_->pat, ps), 0u);
    EXPECT_EQ(pport_->pat, &pport_->myAT) << "the table itself stays";
}

TEST_F(PortTest, EarlierRefusalRefusesTheStickyTimeOnlyWhenTheTableExists) {
    // Without a table the creation's result replaces the refusal.
    PortRecord rec = One(PS::kFlagAffinityKind, PS::kAffinityKind, 1, 2);
    EXC_St64(rec.data(), PS::kStickyTime, 50);
    rec[PS::kFlagStickyTime] = 1;
    // The affinity kind is refused with -84 on this MAC port. The sticky step then creates the
    // table, and the 0 from that creation overwrites the -84, so the call reports success while
    // the affinity flag stays at 1.
    EXPECT_EQ(Update(pport_, rec), 0);
    EXPECT_EQ(rec[PS::kFlagAffinityKind], 1);
    EXPECT_EQ(rec[PS::kFlagStickyTime], 0);
    EXPECT_EQ(pport_->ulStickyTime, 50u);
    // With a table it does not.
    EXC_St64(rec.data(), PS::kStickyTime, 70);
    // Only the sticky flag has to be set again. The affinity flag was never cleared, so this
    // second call asks for the refused field once more.
    rec[PS::kFlagStickyTime] = 1;
    // Now the table exists and nothing replaces the -84, so the sticky step is refused as well:
    // its flag stays set and the old time of 50 remains.
    EXPECT_EQ(Update(pport_, rec), -84);
    EXPECT_EQ(rec[PS::kFlagAffinityKind], 1);
    EXPECT_EQ(rec[PS::kFlagStickyTime], 1);
    EXPECT_EQ(pport_->ulStickyTime, 50u);
}

TEST_F(PortTest, LaterOverwritingStepHidesAnEarlierRefusal) {
    PortRecord rec = One(PS::kFlagAffinityKind, PS::kAffinityKind, 1, 2);
    EXC_St16(rec.data(), PS::kWeightBound, 30);
    rec[PS::kFlagWeightBound] = 1;
    // The weight bound step writes its own result over the -84 of the affinity step. A return of 0
    // thus does not prove that every field was applied; a caller has to look at the flags.
    EXPECT_EQ(Update(pport_, rec), 0);
    EXPECT_EQ(rec[PS::kFlagAffinityKind], 1) << "only the flag tells";
    EXPECT_EQ(pport_->sWeightBound, 30);
}

TEST_F(PortTest, InheritedStickyTimeMakesTheTableAtCreation) {
    // Defaults are copied when a port is created, so the cluster is changed first and a second
    // port made; the fixture's port 80 already exists and would not show it.
    pclus_->ulStickyTime = 300;
    EXC_Port* pport = mb_->Port(pclus_, 443);
    ASSERT_NE(pport, nullptr);
    EXPECT_EQ(pport->ulStickyTime, 300u);
    EXPECT_EQ(pport->pat, &pport->myAT);
    EXPECT_NE(pport->myAT.pate, nullptr);
    EXC_Server* ps = mb_->Server(pport, 1, kSrvA);
    EXC_Server* pserver = nullptr;
    EXPECT_EQ(Choose(pport, &pserver), 1);
    EXPECT_EQ(pserver, ps);
    // No entry was put in by hand here. The single one counted was made by the choice itself,
    // which shows that the inherited table is in use.
    EXPECT_EQ(AffinityOf(pport->pat, ps), 1u);
}

TEST_F(PortTest, MostHalfOpenZeroClearsEveryCount) {
    EXC_Server* psA = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* psB = mb_->Server(pport_, 2, kSrvB);
    // The three counts are set by hand to agree with each other: 5 on the port is 2 on one server
    // plus 3 on the other. A limit of 0 must clear all three, or the port and server counts would
    // no longer add up.
    pport_->ulNumHalfOpen = 5;
    psA->ulNumHalfOpen = 2;
    psB->ulNumHalfOpen = 3;
    PortRecord rec = One(PS::kFlagMaxHalfOpen, PS::kMaxHalfOpen, 0, 4);
    EXPECT_EQ(Update(pport_, rec), 0);
    EXPECT_EQ(pport_->ulNumHalfOpen, 0u);
    EXPECT_EQ(psA->ulNumHalfOpen, 0u);
    EXPECT_EQ(psB->ulNumHalfOpen, 0u);
}

// ---- servers ----

TEST_F(PortTest, ServerInsertAndLookups) {
    EXC_Server* psA = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* psB = mb_->Server(pport_, 2, kSrvB);
    EXPECT_EQ(pport_->pserverHead, psB) << "newest first";
    EXPECT_EQ(psB->pserverNext, psA);
    EXPECT_EQ(psA->pserverPrev, psB);
    EXPECT_EQ(pport_->pserverNextLoginNode, psA) << "the first server is the cursor";
    EXPECT_EQ(pport_->ulNumServers, 2u);
    EXPECT_EQ(pport_->ulNumNodesLocal, 2u);
    EXPECT_EQ(pport_->bAllZero, 0);
    EXPECT_EQ(pport_->bAllLocalsZero, 0);
    EXPECT_EQ(psA->pport, pport_);
    EXC_Server* ps = nullptr;
    EXPECT_EQ(EXC_PSelectServer(pport_, 2, &ps), 0);
    EXPECT_EQ(ps, psB);
    // A miss also sets the output pointer to null, so the server found by the call before can't be
    // taken for the result.
    EXPECT_EQ(EXC_PSelectServer(pport_, 3, &ps), -11);
    EXPECT_EQ(ps, nullptr);
    EXPECT_EQ(EXC_PSelectServerByAddr(pport_, kSrvA, &ps), 0);
    EXPECT_EQ(ps, psA);
    EXPECT_EQ(EXC_PSelectServerByAddr(pport_, kClient, &ps), -11);
}

TEST_F(PortTest, ServerInsertRefusals) {
    mb_->Server(pport_, 1, kSrvA);
    EXC_Server* ps = nullptr;
    // lockCommand is taken before lockExecutor, and both are held for all the inserts below. The
    // first server is added before that, through the builder.
    EXC_LockGuard gc(tm_->E().lockCommand);
    EXC_LockGuard ge(tm_->E().lockExecutor);
    // The key 1 is already in use, which gives -14 although the address is new. Addresses may
    // repeat: the loop below inserts many servers that share kSrvB.
    EXPECT_EQ(EXC_PInsertServer(pport_, "s", 1, kSrvB, 0, nullptr, nullptr, nullptr, &ps), -14);
    EXPECT_EQ(ps, nullptr);
    // The pool is not grown here: take what is left, then one more.
    const EXC_MemoryPool& mp = tm_->E().mpServers;
    const u32 ulFree = EXC_ModelBuilder::Capacity(mp) - EXC_ModelBuilder::InUse(mp);
    for (u32 i = 0; i < ulFree; ++i)
        ASSERT_EQ(EXC_PInsertServer(pport_, "s", 10 + i, kSrvB, 0, nullptr, nullptr, nullptr, &ps), 0);
    // This code shows only while the port is below its own limit. The pool therefore has to run
    // out before the port reaches its 32 servers.
    EXPECT_EQ(EXC_PInsertServer(pport_, "s", 99, kSrvB, 0, nullptr, nullptr, nullptr, &ps), -13);
    EXPECT_EQ(ps, nullptr);
    // The pool is still empty at this point, yet the result changes from -13 to -15, so the port's
    // limit is tested before an element is asked for.
    pport_->ulMaxNumberOfServers = pport_->ulNumServers;
    EXPECT_EQ(EXC_PInsertServer(pport_, "s", 99, kSrvB, 0, nullptr, nullptr, nullptr, &ps), -15);
    EXPECT_EQ(pport_->ulNumServers, 1 + ulFree);
}

TEST_F(PortTest, ServerDeleteMovesTheCursorAndGivesTheElementBack) {
    const u32 ulBefore = EXC_ModelBuilder::InUse(tm_->E().mpServers);
    EXC_Server* psA = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* psB = mb_->Server(pport_, 2, kSrvB);
    EXC_Server* psC = mb_->Server(pport_, 3, EXC_IpAddr(10, 2, 0, 3));
    EXC_Port* pportOther = mb_->Port(pclus_, 81);
    EXPECT_EQ(DeleteServer(pportOther, psA), -11) << "another port's server";
    // List C, B, A. The cursor on B moves to A; on A, the last, it wraps.
    pport_->pserverNextLoginNode = psB;
    EXPECT_EQ(DeleteServer(pport_, psB), 0);
    EXPECT_EQ(pport_->pserverNextLoginNode, psA);
    EXPECT_EQ(DeleteServer(pport_, psA), 0);
    EXPECT_EQ(pport_->pserverNextLoginNode, psC);
    EXPECT_EQ(pport_->pserverHead, psC);
    EXPECT_EQ(psC->pserverNext, nullptr);
    EXPECT_EQ(pport_->ulNumServers, 1u);
    EXPECT_EQ(pport_->ulNumNodesLocal, 1u);
    // Two servers are gone and neither is left in the count of down nodes; a leftover would make
    // the port appear to have servers that it no longer has.
    EXPECT_EQ(pport_->ulNumNodesDown, 0u);
    EXPECT_EQ(DeleteServer(pport_, psC), 0);
    EXPECT_EQ(pport_->pserverNextLoginNode, nullptr);
    EXPECT_EQ(pport_->pmpeServerHead, nullptr);
    EXPECT_EQ(EXC_ModelBuilder::InUse(tm_->E().mpServers), ulBefore);
}

TEST_F(PortTest, DeletingAnUpServerLeavesTheOtherChosen) {
    EXC_Server* psA = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* psB = mb_->Server(pport_, 2, kSrvB);
    ASSERT_EQ(SetSticky(pport_, 300), 0);
    Record(80, kClient, 1234, psA);
    Affinity(pport_, kClient, psA);
    EXPECT_EQ(DeleteServer(pport_, psA), 0);
    EXPECT_EQ(RecordsOf(psA), 0u);
    EXPECT_EQ(AffinityOf(pport_->pat, psA), 0u);
    EXPECT_EQ(pport_->ulNumNodesDown, 0u);
    // All three calls come from kClient, whose affinity entry named psA. If the delete had left
    // that entry behind, the sticky lookup would still lead to the removed server.
    for (int i = 0; i < 3; ++i) {
        EXC_Server* pserver = nullptr;
        EXPECT_EQ(Choose(pport_, &pserver), 1);
        EXPECT_EQ(pserver, psB);
    }
}

TEST_F(PortTest, ServerMarkedDownBySettingsLeavesNoRecordWhenDeleted) {
    EXC_Server* psA = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* psB = mb_->Server(pport_, 2, kSrvB);
    ASSERT_EQ(SetSticky(pport_, 300), 0);
    Record(80, kClient, 1234, psA);
    Record(80, kClient, 1235, psB);
    Affinity(pport_, kClient, psA);
    // A weight of -1 marks the server down through its settings, which leaves its connection and
    // affinity records in place. The delete that follows can't assume that a server already down
    // has been cleaned up.
    ASSERT_EQ(SetServerWeight(psA, -1), 0);
    ASSERT_EQ(psA->sWeight, -1);
    ASSERT_EQ(RecordsOf(psA), 1u) << "the settings keep the records";
    EXPECT_EQ(DeleteServer(pport_, psA), 0);
    EXPECT_EQ(RecordsOf(psA), 0u);
    EXPECT_EQ(AffinityOf(pport_->pat, psA), 0u);
    // The clean-up goes by owner: the other server's record is for the same client and port and
    // has to stay.
    EXPECT_EQ(RecordsOf(psB), 1u);
    EXPECT_EQ(pport_->ulNumNodesDown, 0u);
}

// Runs the same delete with and without marking the server down first. Both ways must end with the
// same counts, so whichever step comes first takes the server's share off and the other must not
// repeat it.
TEST_F(PortTest, HalfOpenCountsAreTakenOffOnce) {
    struct Row {
        const char* what;
        bool bMarkDownFirst;
    };
    for (const Row& r : {Row{"mark down, then delete", true}, Row{"delete at once", false}}) {
        SCOPED_TRACE(r.what);
        EXC_Port* pport = mb_->Port(pclus_, 3000);
        PortRecord rec = One(PS::kFlagMaxHalfOpen, PS::kMaxHalfOpen, 10, 4);
        ASSERT_EQ(Update(pport, rec), 0);
        EXC_Server* psA = mb_->Server(pport, 1, kSrvA);
        EXC_Server* psB = mb_->Server(pport, 2, kSrvB);
        for (u16 i = 0; i < 5; ++i) {
            // Five records split 3 to psA and 2 to psB. Record has released lockExecutor by the
            // time the guard below takes it for the increment.
            EXC_ConnectionRecord* pcr = Record(3000, kClient, static_cast<u16>(5000 + i), i < 3 ? psA : psB);
            EXC_LockGuard g(tm_->E().lockExecutor);
            EXC_CRIncrementHalfOpen(pcr, pport);
        }
        ASSERT_EQ(pport->ulNumHalfOpen, 5u);
        ASSERT_EQ(psA->ulNumHalfOpen, 3u);
        if (r.bMarkDownFirst) {
            EXC_LockGuard g(tm_->E().lockExecutor);
            EXPECT_EQ(EXC_PMarkServerDown(pport, psA), 0);
        }
        if (r.bMarkDownFirst) {
            // Marking down already takes off the three of psA: 5 - 3 = 2.
            EXPECT_EQ(pport->ulNumHalfOpen, 2u);
        }
        EXPECT_EQ(DeleteServer(pport, psA), 0);
        // Still 2 after the delete. Taking three off a second time would drive the unsigned count
        // below zero and wrap it to a huge number.
        EXPECT_EQ(pport->ulNumHalfOpen, 2u);
        EXPECT_EQ(psB->ulNumHalfOpen, 2u);
        // Both rows use port 3000, so it has to go before the next row creates it again.
        ASSERT_EQ(EXC_CDeletePort(pclus_, EXC_htons(3000)), 0);
    }
}

// ---- rules ----

TEST_F(PortTest, RuleInsertGivesPriorityAndIdInTurn) {
    EXC_Rule* pr1 = mb_->Rule(pport_, "first");
    EXC_Rule* pr2 = mb_->Rule(pport_, "second");
    // A rule gets the value of iHighestRulePriority before it is raised. The first takes -1 and
    // moves it to 0, the second takes 0 and moves it to 1, so afterwards the field holds the next
    // priority to give out, not the highest in use.
    EXPECT_EQ(pr1->iPriority, -1);
    EXPECT_EQ(pr1->ulId, 0u);
    EXPECT_EQ(pr2->iPriority, 0);
    EXPECT_EQ(pr2->ulId, 1u);
    EXPECT_EQ(pport_->iHighestRulePriority, 1);
    EXPECT_EQ(pport_->ulNextRuleId, 2u);
    EXPECT_EQ(pport_->ulNumRules, 2u);
    EXPECT_EQ(pport_->pruleHead, pr2) << "new rules go to the head";
    EXPECT_EQ(pr2->pruleNext, pr1);
    EXPECT_EQ(pr1->prulePrev, pr2);
    EXPECT_EQ(pr1->pport, pport_);
}

TEST_F(PortTest, RuleLookupComparesLengthAndBytes) {
    EXC_Rule* prAb = mb_->Rule(pport_, "ab");
    char szFull[EXC_RULE_NAME_SIZE];
    std::memset(szFull, 'z', sizeof szFull);  // 21 bytes, no terminator
    EXC_Rule* prFull = nullptr;
    {
        EXC_LockGuard g(tm_->E().lockExecutor);
        // The name fills the whole field and has no terminator, so neither the insert nor the
        // lookups may rely on finding a zero byte; they have to stop at EXC_RULE_NAME_SIZE.
        ASSERT_EQ(EXC_PInsertRule(pport_, szFull, &prFull), 0);
    }
    EXC_Rule* prule = nullptr;
    EXPECT_EQ(EXC_PSelectRule(pport_, "ab", &prule), 0);
    EXPECT_EQ(prule, prAb);
    // Both "abc" and "a" share their first bytes with the stored "ab". A comparison over the
    // shorter length alone would accept them.
    EXPECT_EQ(EXC_PSelectRule(pport_, "abc", &prule), -44);
    EXPECT_EQ(prule, nullptr);
    EXPECT_EQ(EXC_PSelectRule(pport_, "a", &prule), -44);
    EXPECT_EQ(EXC_PSelectRule(pport_, szFull, &prule), 0);
    EXPECT_EQ(prule, prFull);
}

TEST_F(PortTest, RuleRefusalsAndDelete) {
    const u32 ulBefore = EXC_ModelBuilder::InUse(tm_->E().mpRules);
    EXC_Rule* pr = mb_->Rule(pport_, "r");
    EXC_LockGuard g(tm_->E().lockExecutor);
    EXC_Rule* prule = nullptr;
    EXPECT_EQ(EXC_PInsertRule(pport_, "r", &prule), -46);
    EXPECT_EQ(prule, nullptr);
    pport_->ulMaxNumberOfRules = 1;
    // The name is new, so the refusal comes from the limit of one rule and not from the duplicate
    // test, which gives -46.
    EXPECT_EQ(EXC_PInsertRule(pport_, "s", &prule), -47);
    EXC_Rule foreign{};
    // A rule that is not on the port's list gives the same -44 as a failed lookup, and the list is
    // left alone.
    EXPECT_EQ(EXC_PDeleteRule(pport_, &foreign), -44);
    EXPECT_EQ(EXC_PDeleteRule(pport_, pr), 0);
    EXPECT_EQ(pport_->ulNumRules, 0u);
    EXPECT_EQ(pport_->pruleHead, nullptr);
    EXPECT_EQ(pport_->pmpeRuleHead, nullptr);
    EXPECT_EQ(EXC_ModelBuilder::InUse(tm_->E().mpRules), ulBefore);
}

TEST_F(PortTest, RuleInsertWithAnEmptyPool) {
    // The port's limit has to lie above the number of free elements, or the loop would end with
    // the limit's -47 and never reach the empty pool's -45.
    pport_->ulMaxNumberOfRules = 1000;
    const EXC_MemoryPool& mp = tm_->E().mpRules;
    const u32 ulFree = EXC_ModelBuilder::Capacity(mp) - EXC_ModelBuilder::InUse(mp);
    EXC_LockGuard g(tm_->E().lockExecutor);
    EXC_Rule* prule = nullptr;
    for (u32 i = 0; i < ulFree; ++i) {
        // Names must differ, because a repeated one would be refused as a duplicate before using
        // up an element.
        const std::string name = "r" + std::to_string(i);
        ASSERT_EQ(EXC_PInsertRule(pport_, name.c_str(), &prule), 0);
    }
    EXPECT_EQ(EXC_PInsertRule(pport_, "last", &prule), -45);
    EXPECT_EQ(prule, nullptr);
}

// ---- half-open counters ----

TEST_F(PortTest, HalfOpenCounterNeverGoesBelowZero) {
    // Both functions have to accept a null port and return without doing anything.
    EXC_PIncrementHalfOpen(nullptr);
    EXC_PClearHalfOpen(nullptr);
    tm_->E().iDebugLevel = 3;
    EXC_PIncrementHalfOpen(pport_);
    EXPECT_EQ(pport_->ulNumHalfOpen, 1u);
    tm_->ClearLog();
    EXC_PClearHalfOpen(pport_);
    EXPECT_EQ(pport_->ulNumHalfOpen, 0u);
    // The logged number is the count after the decrement, so a step from 1 to 0 prints 0.
    EXPECT_NE(tm_->LogText().find("]EXC_PClearHalfOpen pport->numHalfOpen=0\n"), std::string::npos);
    EXPECT_EQ(tm_->LogText().find("already"), std::string::npos);
    tm_->ClearLog();
    EXC_PClearHalfOpen(pport_);
    // The count is unsigned: one more decrement from 0 would give 4294967295, and the port would
    // look flooded with half-open connections.
    EXPECT_EQ(pport_->ulNumHalfOpen, 0u);
    const std::string log = tm_->LogText();
    // At zero the function logs the notice and then still prints the count, so both lines are
    // expected from the one call.
    EXPECT_NE(log.find("EXC_PClearHalfOpen pport->numHalfOpen already == 0, not decrementing\n"), std::string::npos);
    EXPECT_NE(log.find("EXC_PClearHalfOpen pport->numHalfOpen=0\n"), std::string::npos);
}

// ---- roll-up, dump, byte order ----

TEST_F(PortTest, RulesSumTheirServersBeforeTheServersClear) {
    EXC_Server* psA = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* psB = mb_->Server(pport_, 2, kSrvB);
    EXC_Rule* prule = mb_->Rule(pport_, "r");
    // Only psA is linked, so the rule's sum (300) differs from the port's (300 + 30 = 330), and a
    // mix-up of the two would show.
    mb_->Link(prule, psA, 0);
    psA->ulBytesTransferred = 300;
    psB->ulBytesTransferred = 30;
    {
        EXC_LockGuard g(tm_->E().lockExecutor);
        // The last argument is the divisor for the rates: 330 / 30 = 11 for the port and 300 / 30
        // = 10 for psA. The servers' byte counts are reset during the call, so the rule has to be
        // summed first; after the reset it would get 0.
        EXC_PCalculateBPS(6, pport_, 30);
    }
    EXPECT_EQ(prule->ulBytesTransferred, 300u);
    EXPECT_EQ(pport_->ulBytesTransferred, 330u);
    EXPECT_EQ(pport_->ulBytesPerSecond, 11u);
    EXPECT_EQ(psA->ulBytesTransferred, 0u);
    EXPECT_EQ(psA->ulBytesPerSecond, 10u);
}

TEST_F(PortTest, PortDumpAtLevelFive) {
    tm_->E().iDebugLevel = 4;
    tm_->ClearLog();
    EXC_LogPortObject(pport_);
    // Nothing may be written at level 4, so the log is compared as a whole and not searched for
    // one line.
    EXPECT_EQ(tm_->LogText(), "");
    tm_->E().iDebugLevel = 5;
    pport_->ulBytesPerSecond = 42;
    EXC_LogPortObject(pport_);
    const std::string log = tm_->LogText();
    EXPECT_EQ(log.rfind("[", 0), 0u);
    EXPECT_NE(log.find("]EXC_LogPortObject:\n["), std::string::npos);
    EXPECT_NE(log.find("]ulMaxNumberOfServers. . . 32  \n"), std::string::npos);
    const std::string last = "]ulBytesPerSecond ........ 42  \n";
    ASSERT_GE(log.size(), last.size());
    // Compares the end of the log, so a line added after the byte rate would fail the test even if
    // the byte rate were still printed.
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    // Two fields that the settings record can change do not appear in the dump, so the log can't
    // be used to read them.
    EXPECT_EQ(log.find("bKCBR"), std::string::npos);
    EXPECT_EQ(log.find("usAffinityKind"), std::string::npos);
}

TEST_F(PortTest, HtonlTmpReversesTheBytes) {
    EXPECT_EQ(htonltmp(0x01020304u), 0x04030201u);
    // Reversing 0xFFFFFF00 gives 0x00FFFFFF, which equals EXC_IpAddr(255, 255, 255, 0). Addresses
    // here thus hold their first octet in the lowest byte, and a mask computed as a plain number
    // must be reversed before it is stored.
    EXPECT_EQ(htonltmp(0xFFFFFF00u), EXC_IpAddr(255, 255, 255, 0));
}

// ---- teardown ----

TEST_F(PortTest, DeletePortRemovesItsRecordsAndTable) {
    EXC_Port* pport0 = mb_->Port(pclus_, 0);
    EXC_Server* ps80 = mb_->Server(pport_, 1, kSrvA);
    EXC_Server* ps0 = mb_->Server(pport0, 1, kSrvA);
    ASSERT_EQ(SetSticky(pport_, 300), 0);
    Affinity(pport_, kClient, ps80);
    // These records have no server, so deleting the servers would not find them; they can only be
    // removed by their port.
    Record(80, kClient, 1000, nullptr);
    Record(8080, kClient, 1001, nullptr);  // falls back to port 0
    Record(0, kClient, 1002, nullptr);
    // Both counts are taken after all set-up is done, so the differences below come from the
    // delete alone.
    const u32 ulAffinityBefore = EXC_ModelBuilder::InUse(tm_->E().mpAffinityRecords);
    const std::size_t ulBlocksBefore = kern::LiveKmallocBlocks();
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(80)), 0);
    EXPECT_EQ(RecordsOf(nullptr, 80), 0u);
    // No port 8080 exists, so this record belongs to port 0. It must outlive port 80 and go only
    // when port 0 is deleted.
    EXPECT_EQ(RecordsOf(nullptr, 8080), 1u);
    EXPECT_EQ(RecordsOf(nullptr, 0), 1u);
    EXPECT_EQ(EXC_ModelBuilder::InUse(tm_->E().mpAffinityRecords), ulAffinityBefore - 1);
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocksBefore - 1) << "the bucket block is freed";
    EXPECT_EQ(EXC_CDeletePort(pclus_, 0), 0);
    EXPECT_EQ(RecordsOf(nullptr, 8080), 0u);
    EXPECT_EQ(RecordsOf(nullptr, 0), 0u);
    (void)ps0;
}

// Master 80 and slaves 81, 82 with the same server keys and sticky setting.
class CrossPortTest : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        // Each port gets server key 1 and a sticky time of 300 before any of them is joined, since
        // joining expects the slave to match its master. SetSticky also gives every port a table
        // of its own.
        for (u16 n : {80, 81, 82}) {
            EXC_Port* pport = n == 80 ? pport_ : mb_->Port(pclus_, n);
            ports_.push_back(pport);
            mb_->Server(pport, 1, kSrvA);
            ASSERT_EQ(SetSticky(pport, 300), 0);
        }
        // Runs as a second loop so that the master is complete before the first slave asks to join
        // it. Entries 1 and 2 are ports 81 and 82; entry 0 is the master.
        for (int i : {1, 2}) {
            PortRecord rec = One(PS::kFlagCpaMaster, PS::kCpaMaster, EXC_htons(80), 2);
            ASSERT_EQ(Update(ports_[i], rec), 0);
            ASSERT_EQ(ports_[i]->pportCPAMaster, pport_);
        }
    }
    // In the order 80, 81, 82, so ports_[0] is the same object as pport_.
    std::vector<EXC_Port*> ports_;
};

TEST_F(CrossPortTest, DeletingAMasterReleasesItsSlaves) {
    EXC_Server* psSlave = ports_[1]->pserverHead;
    // While port 81 is a slave this entry lands in the master's table, which is about to go away
    // with the master.
    Affinity(ports_[1], kClient, psSlave);
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(80)), 0);
    for (int i : {1, 2}) {
        EXPECT_EQ(ports_[i]->pportCPAMaster, nullptr);
        EXPECT_EQ(ports_[i]->pportCPASlaves, nullptr);
        // Each slave falls back to its own table from SetSticky. A pat still pointing into the
        // deleted master would be followed by the next sticky lookup.
        EXPECT_EQ(ports_[i]->pat, &ports_[i]->myAT);
    }
    EXC_Server* pserver = nullptr;
    // Same client as the entry lost with the master: the choice has to succeed using the slave's
    // own table.
    EXPECT_EQ(Choose(ports_[1], &pserver), 1);
    EXPECT_EQ(pserver, psSlave);
}

TEST_F(CrossPortTest, DeletingASlaveLeavesTheMastersChainAndTable) {
    EXC_Server* psSlave = ports_[2]->pserverHead;
    Affinity(ports_[2], kClient, psSlave);
    // Put in through port 82 and found through port 80, which confirms that the table is shared
    // before the slave is deleted.
    ASSERT_EQ(AffinityOf(pport_->pat, psSlave), 1u);
    const std::size_t ulBlocksBefore = kern::LiveKmallocBlocks();
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(82)), 0);
    EXPECT_EQ(pport_->pportCPASlaves, ports_[1]);
    EXPECT_EQ(ports_[1]->pportCPASlaves, nullptr);
    EXPECT_EQ(pport_->pat, &pport_->myAT);
    EXPECT_NE(pport_->myAT.pate, nullptr) << "the master keeps its table";
    // The master's table survives, but the entry naming the deleted port's server must leave it,
    // or the master's table would point to an element already given back.
    EXPECT_EQ(AffinityOf(pport_->pat, psSlave), 0u);
    // The slave kept its own bucket block the whole time it was using the master's table, so its
    // delete frees exactly one block. Two would mean that the shared one had gone as well.
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocksBefore - 1) << "only the slave's own block";
}

}  // namespace
