/*
 * Exercises the connection table against a small model of one cluster, one port and two servers:
 * hashing, insert, lookup, delete, removal by server or port, the half-open purge, the half-open
 * client report and the statistics log. Most tests build records through the fixture's helpers,
 * which set the state directly and make the counter moves such a record would have caused. They
 * then call one table operation and compare what is left in the buckets, counters, ephemeral ports
 * and affinity records. Several finish with an audit that recounts the table against the counters,
 * so a helper that miscounts would break them as surely as the table would.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionRecordInternal.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../platform/kernel/kernel.h"
#include "../../runtime/EXC_Hash.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_Time.h"
#include "../support/EXC_CounterAudit.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

// Addresses and ports are kept in network byte order, as the records hold them, so they go into
// keys, hashes and comparisons without conversion.
constexpr u32 kCluster = EXC_IpAddr(10, 0, 0, 1);
constexpr u32 kCluster2 = EXC_IpAddr(10, 0, 0, 2);
constexpr u32 kServerA = EXC_IpAddr(10, 1, 1, 5);
constexpr u32 kServerB = EXC_IpAddr(10, 1, 1, 6);
constexpr u32 kClient = EXC_IpAddr(192, 168, 1, 2);
constexpr u32 kReturnAddr = EXC_IpAddr(10, 9, 9, 9);
constexpr u16 kHttp = EXC_htons(80);

// The way back from a record to its element is pcr->pmpe; bucket chains link elements, so walks
// need this direction.
EXC_ConnectionRecord* RecordOf(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_ConnectionRecord>(pmpe); }

// Shared fixture: kCluster:80 with servers A (key 7) and B (key 8), both sending from kReturnAddr.
// Its helpers take the executor lock before the table lock wherever both are held, and new tests
// must keep that order.
class ConnectionTableTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        // mb_ is optional so that it is built here, after the base SetUp has run, and not together
        // with the fixture object.
        mb_.emplace();
        pclus_ = mb_->Cluster(kCluster, 1);
        pport_ = mb_->Port(pclus_, 80);
        psA_ = mb_->Server(pport_, 7, kServerA);
        psB_ = mb_->Server(pport_, 8, kServerB);
        (void)EXC_RATInit(pratTheVXReturnAddressTable);
        // NatHalf draws its ephemeral ports from this entry, so without it no server half could be
        // built. PortsInUse would then report 0 for want of a record.
        ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheVXReturnAddressTable, 0, kReturnAddr), 0);
        psA_->ulReturnAddress = kReturnAddr;
        psB_->ulReturnAddress = kReturnAddr;
    }

    EXC_ConnectionTable* CT() { return pctTheVXConnectionTable; }
    EXC_Executor& E() { return tm_->E(); }

    // A client record on kCluster:80, counted as its state says.
    EXC_ConnectionRecord* Client(u32 client, u16 clientPortHost, u8 state, EXC_Server* ps, u8 flags = 0) {
        // Starts as null so that a failed insert shows up as a null return as well as a failed
        // expectation.
        EXC_ConnectionRecord* pcr = nullptr;
        EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, client, kHttp, EXC_htons(clientPortHost), pcr), 0);
        if (pcr == nullptr) return nullptr;
        pcr->pserver = ps;
        pcr->tcpflgmsk = flags;
        pcr->ucPreviousTCPState = state;
        pcr->ucCurrentTCPState = state;
        // Must come last: Count reads the server, the flags and the current state, all of which
        // were set just above.
        Count(pcr);
        return pcr;
    }

    // The server half of a NAT connection, with its ephemeral port.
    EXC_ConnectionRecord* NatHalf(EXC_ConnectionRecord* pcr, u8 state) {
        // The port is taken from the return address table first because it is part of the record's
        // key. Deleting the record is what gives it back, which the tests check through
        // PortsInUse.
        u16 usPort = 0;
        EXPECT_EQ(EXC_RATGetPort(pratTheVXReturnAddressTable, kReturnAddr, &usPort), 0);
        EXC_ConnectionRecord* pcrNat = nullptr;
        // The key is seen from the server: the return address and ephemeral port stand in the
        // cluster's place, the server's address and mapped port in the client's.
        EXPECT_EQ(EXC_CTINSERTRECORD(kReturnAddr, pcr->pserver->Listeners[0].ipaListenerAddress, usPort,
                                     pcr->pserver->Listeners[0].usMapPort, pcrNat),
                  0);
        if (pcrNat == nullptr) return nullptr;
        // Of the client half's flags just the advisor bit is carried over, so both halves are
        // counted or neither is. An affinity mark stays on the client half alone.
        pcrNat->tcpflgmsk = static_cast<u8>(EXC_CRF_SERVER_SIDE | (pcr->tcpflgmsk & EXC_CRF_ADVISOR));
        pcrNat->pserver = pcr->pserver;
        pcrNat->pcrNAT = pcr;
        // Overwrites an earlier link. Calling this twice for one client half leaves the first
        // server half pointing at it with no link back, a situation one of the delete tests relies
        // on.
        pcr->pcrNAT = pcrNat;
        pcrNat->ucPreviousTCPState = state;
        pcrNat->ucCurrentTCPState = state;
        Count(pcrNat);
        return pcrNat;
    }

    // The counter moves that brought a record to its state.
    static void Count(EXC_ConnectionRecord* pcr) {
        // Records without a server or with the advisor flag move no counters, so a test that needs
        // one counted has to do it by hand.
        if (pcr->pserver == nullptr || (pcr->tcpflgmsk & EXC_CRF_ADVISOR) != 0) return;
        const u8 s = pcr->ucCurrentTCPState;
        // Each side has one state that means not counted yet: CLOSD for a server half, LISTN for a
        // client half. A client half in CLOSD would therefore be counted.
        if (EXC_CRIsServerSide(pcr) ? s == CLOSD : s == LISTN) return;
        EXC_CRCountConnection(pcr->pserver);
        // A closing record is counted as active first and then moved, so it ends up in the
        // finished counts. For example, one LSTAK record leaves active at 0 and finished at 1.
        if (!EXC_CRIsOpenState(s)) EXC_CRMoveToClosing(pcr->pserver);
    }

    // Walks all buckets, so the result covers both halves of NAT connections and records of any
    // cluster.
    int Records() {
        int n = 0;
        for (EXC_MemoryPoolElement* h : CT()->apmpeBucket)
            for (EXC_MemoryPoolElement* p = h; p != nullptr; p = p->pmpeNext) ++n;
        return n;
    }

    // Compares addresses without reading through pcr, so it can be asked about a record that was
    // just deleted. The answer holds until a later insert reuses the element. It searches every
    // bucket and does not depend on the record's own iHTI.
    bool InTable(const EXC_ConnectionRecord* pcr) {
        for (EXC_MemoryPoolElement* h : CT()->apmpeBucket)
            for (EXC_MemoryPoolElement* p = h; p != nullptr; p = p->pmpeNext)
                if (RecordOf(p) == pcr) return true;
        return false;
    }

    // Adds up the ephemeral ports marked as taken for kReturnAddr, or returns 0 when that address
    // has no entry.
    u32 PortsInUse() {
        EXC_ReturnAddressRecord* prar = nullptr;
        if (EXC_RATSelectRecord(pratTheVXReturnAddressTable, kReturnAddr, &prar) != 0) return 0;
        u32 n = 0;
        // The counter is wider than a port number, so the loop ends even for a last port of 65535,
        // where a 16-bit counter would wrap to 0.
        for (u32 p = EXC_EPT_FIRST_PORT; p <= EXC_EPT_LAST_PORT; ++p)
            n += static_cast<u32>(EXC_EPTQueryPort(&prar->ept, static_cast<u16>(p)));
        return n;
    }

    // Takes the pointer by reference because the table sets it to null once the record is gone and
    // leaves it alone when it could not delete. Pass a copy if the old address is still needed for
    // comparison.
    void Delete(EXC_ConnectionRecord*& pcr) {
        EXC_LockGuard ge(E().lockExecutor);
        EXC_LockGuard gt(E().lockConnectionTable);
        EXC_CTDeleteRecord(CT(), pcr);
    }
    // The removal and purge helpers hold just the executor lock when they call in, unlike Delete,
    // which also holds the table lock.
    int RemoveServer(EXC_Server* ps) {
        EXC_LockGuard ge(E().lockExecutor);
        return EXC_CTRemoveServer(CT(), ps);
    }
    int RemovePort(EXC_Port* pp) {
        EXC_LockGuard ge(E().lockExecutor);
        return EXC_CTRemovePort(CT(), pp);
    }
    int Purge(EXC_ConnectionRecord* pcr) {
        EXC_LockGuard ge(E().lockExecutor);
        return EXC_CTDeleteHalfOpenConns(CT(), pcr);
    }

    // Gives the port an affinity table by turning on a sticky time. It has to run before Affinity,
    // which inserts into pport_->pat.
    void MakeSticky() {
        u8 s[EXC_PSET_SIZE] = {};
        EXC_St64(s, EXC_PSET_STICKY_TIME, 300);
        // The setting travels as a value plus a flag field saying that it is present; both are
        // written here, and the rest of the buffer stays zero.
        EXC_St8(s, EXC_PSET_F_STICKY_TIME, 1);
        EXC_LockGuard g(E().lockExecutor);
        ASSERT_EQ(EXC_PUpdatePort(pport_, s), 0);
        ASSERT_NE(pport_->pat, nullptr);
    }
    EXC_AffinityRecord* Affinity(u32 client, EXC_Server* ps, u32 num) {
        EXC_LockGuard g(E().lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int idx = 0;
        EXPECT_EQ(EXC_ATInsertRecord(pport_->pat, client, ps, &par, &idx, nullptr), 0);
        // Overwrites the count left by the insert, so a test can choose a start value from which
        // one release and two releases look different.
        if (par != nullptr) par->num = num;
        return par;
    }

    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* pclus_ = nullptr;
    EXC_Port* pport_ = nullptr;
    EXC_Server* psA_ = nullptr;
    EXC_Server* psB_ = nullptr;
};

// The key is hashed byte for byte as held: cluster address, cluster port,
// client address, client port (0 on the FTP control port).
TEST_F(ConnectionTableTest, HashIndexOfTheKeyBytes) {
    // hashedClientPort is what should enter the hash, which differs from clp on port 21: with
    // client port 40000 the last two key bytes are still 0.
    struct Case {
        u32 ca, cla;
        u16 cp, clp;
        u16 hashedClientPort;
    };
    const Case cases[] = {
        {kCluster, kClient, kHttp, EXC_htons(40000), EXC_htons(40000)},
        {kClient, kCluster, EXC_htons(40000), kHttp, kHttp},
        {kCluster, kClient, EXC_htons(21), EXC_htons(40000), 0},
        {kCluster, kClient, EXC_htons(21), 0, 0},
        {0xFFFFFFFFu, 0, 0xFFFF, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        // 4 + 2 + 4 + 2 bytes. The order here is address, port, address, port, whereas
        // EXC_CTHashIndex takes both addresses first and then both ports.
        u8 key[12];
        std::memcpy(key, &c.ca, 4);
        std::memcpy(key + 4, &c.cp, 2);
        std::memcpy(key + 6, &c.cla, 4);
        std::memcpy(key + 10, &c.hashedClientPort, 2);
        // The mask keeps the low 14 bits of the CRC, so indexes run from 0 to 16383.
        EXPECT_EQ(EXC_CTHashIndex(c.ca, c.cla, c.cp, c.clp), EXC_CTHashCrc16(key, sizeof key) & 0x3FFF);
    }
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(EXC_CTHashCrc16(check, sizeof check), 0xBB3D);
    // Different client ports on the FTP control port must share a bucket, or a lookup with client
    // port 0 would search the wrong chain.
    EXPECT_EQ(EXC_CTHashIndex(kCluster, kClient, EXC_htons(21), EXC_htons(1111)),
              EXC_CTHashIndex(kCluster, kClient, EXC_htons(21), EXC_htons(2222)));
}

// Buckets computed apart from the module, from the CRC's definition (bit by
// bit, reflected 0xA001, initial 0, no final XOR) over the key bytes. Each
// row is the output of this command with its own key in the last line:
//   python3 -c 'from functools import reduce as R; import socket as S
//   f = lambda r: R(lambda r, _: (r >> 1) ^ (0xA001 * (r & 1)), range(8), r)
//   crc = lambda d: R(lambda r, b: f(r ^ b), d, 0)
//   key = lambda ca, cp, cl, clp: (S.inet_aton(ca) + cp.to_bytes(2, "big") + S.inet_aton(cl)
//                                  + (0 if cp == 21 else clp).to_bytes(2, "big"))
//   print(hex(crc(b"123456789")), hex(crc(key("10.0.0.1", 80, "192.168.1.2", 40000)) & 0x3FFF))'
// which prints 0xbb3d 0x19fd.
TEST_F(ConnectionTableTest, HashIndexGoldenBuckets) {
    struct Row {
        u32 ulClusterAddr;
        u16 usClusterPortHost;
        u32 ulClientAddr;
        u16 usClientPortHost;
        int iBucket;
    };
    // The first two rows are one connection with its ends swapped, and they land in different
    // buckets: the hash depends on direction. The rows for ports 21 and 20 show that the zeroed
    // client port applies to 21 and not to its neighbour.
    const Row rows[] = {
        {EXC_IpAddr(10, 0, 0, 1), 80, EXC_IpAddr(192, 168, 1, 2), 40000, 0x19FD},
        {EXC_IpAddr(192, 168, 1, 2), 40000, EXC_IpAddr(10, 0, 0, 1), 80, 0x2D7A},
        {EXC_IpAddr(192, 0, 2, 10), 443, EXC_IpAddr(198, 51, 100, 7), 1025, 0x3F6E},
        {EXC_IpAddr(172, 16, 5, 4), 8080, EXC_IpAddr(10, 20, 30, 40), 65000, 0x13C2},
        // The FTP control port hashes the client port as 0.
        {EXC_IpAddr(10, 0, 0, 1), 21, EXC_IpAddr(192, 168, 1, 2), 40000, 0x2D81},
        {EXC_IpAddr(10, 0, 0, 1), 21, EXC_IpAddr(192, 168, 1, 2), 0, 0x2D81},
        {EXC_IpAddr(10, 0, 0, 1), 20, EXC_IpAddr(192, 168, 1, 2), 40000, 0x1DF9},
        {EXC_IpAddr(255, 255, 255, 255), 65535, EXC_IpAddr(0, 0, 0, 0), 65535, 0x3E55},
        {EXC_IpAddr(0, 0, 0, 0), 0, EXC_IpAddr(0, 0, 0, 0), 0, 0x0000},
        {EXC_IpAddr(1, 2, 3, 4), 1, EXC_IpAddr(5, 6, 7, 8), 2, 0x16AD},
    };
    // Ports are written in host order in the rows to match the command above and are converted
    // here, because the hash works on the bytes as held.
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row of bucket 0x" << std::hex << r.iBucket);
        EXPECT_EQ(EXC_CTHashIndex(r.ulClusterAddr, r.ulClientAddr, EXC_htons(r.usClusterPortHost),
                                  EXC_htons(r.usClientPortHost)),
                  r.iBucket);
    }
    const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(EXC_CTHashCrc16(check, sizeof check), 0xBB3D);
}

TEST_F(ConnectionTableTest, InsertLinksAnInitialisedRecord) {
    // Moves the clock off its starting value so that a record left with the start time would not
    // pass the ts check below.
    clock_.AdvanceSeconds(77);
    EXC_ConnectionRecord* pcr = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, kHttp, EXC_htons(40000), pcr), 0);
    ASSERT_NE(pcr, nullptr);
    // The record remembers its own bucket; deletion looks for it there and does not hash the key
    // again.
    EXPECT_EQ(pcr->iHTI, EXC_CTHashIndex(kCluster, kClient, kHttp, EXC_htons(40000)));
    EXPECT_EQ(EXC_MPData<EXC_ConnectionRecord>(pcr->pmpe), pcr);
    // The new element is the head of its bucket. Other tests use this to build chains in a known
    // order, last inserted first.
    EXPECT_EQ(CT()->apmpeBucket[pcr->iHTI], pcr->pmpe);
    EXPECT_EQ(pcr->ucCurrentTCPState, CLOSD);
    EXPECT_EQ(pcr->ts, getVxTime());
    EXPECT_EQ(EXC_CRValidateContents("insert", pcr), 0);
}

// A chain walk reads one cache line per record: every element starts on a
// line, two lines apart, the chain link and the key in its first.
TEST_F(ConnectionTableTest, RecordElementsStartOnACacheLine) {
    const EXC_MemoryPoolChunk* pmpc = E().mpConnectionRecords.pmpcFirst;
    ASSERT_NE(pmpc, nullptr);
    EXPECT_EQ(pmpc->ulStride, EXC_CR_ELEMENT_STRIDE);
    // A different client port each time keeps the keys distinct, and 400 records test the
    // alignment well beyond the first few elements.
    for (u16 usPort = 1; usPort <= 400; ++usPort) {
        EXC_ConnectionRecord* pcr = nullptr;
        ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, kHttp, EXC_htons(usPort), pcr), 0);
        const auto ulAddr = reinterpret_cast<std::uintptr_t>(pcr->pmpe);
        ASSERT_EQ(ulAddr % 64, 0u) << "record " << usPort;
        // Taking the address just past the field checks that its last byte, and not merely its
        // first, lies within the 64 bytes.
        ASSERT_LT(reinterpret_cast<std::uintptr_t>(&pcr->usClientPort + 1) - ulAddr, 64u);
        ASSERT_LT(reinterpret_cast<std::uintptr_t>(&pcr->pmpe->pmpeNext + 1) - ulAddr, 64u);
    }
}

TEST_F(ConnectionTableTest, InsertRefusesAMatchingRecord) {
    struct Case {
        const char* name;
        u16 cp, clp1, clp2;
        int rc2;
    };
    const Case cases[] = {
        {"same key", kHttp, EXC_htons(40000), EXC_htons(40000), EXC_CT_DUPLICATE},
        {"other client port", kHttp, EXC_htons(40000), EXC_htons(40001), 0},
        {"client port 0 on port 80 is a port like any", kHttp, EXC_htons(40000), 0, 0},
        {"client port 0 on FTP control finds the control record", EXC_htons(21), EXC_htons(40000), 0,
         EXC_CT_DUPLICATE},
        {"two FTP control connections of one client", EXC_htons(21), EXC_htons(40000), EXC_htons(40001), 0},
    };
    u32 client = EXC_IpAddr(172, 16, 0, 1);
    for (const Case& c : cases) {
        client += EXC_IpAddr(0, 0, 0, 1);  // a fresh key per case
        EXC_ConnectionRecord* p1 = nullptr;
        ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, client, c.cp, c.clp1, p1), 0) << c.name;
        const int before = Records();
        // Starts as a valid pointer so that the null check below proves that a refused insert
        // clears its output.
        EXC_ConnectionRecord* p2 = p1;
        // On port 21 a client port of 0 matches the record with port 40000, so the insert is
        // refused. Ports 40000 and 40001 share that bucket too but do not match each other, so
        // both are kept.
        EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, client, c.cp, c.clp2, p2), c.rc2) << c.name;
        EXPECT_EQ(p2 == nullptr, c.rc2 != 0) << c.name;
        EXPECT_EQ(Records(), before + (c.rc2 == 0 ? 1 : 0)) << c.name;
    }
}

TEST_F(ConnectionTableTest, LookupFollowsTheMatchRule) {
    EXC_ConnectionRecord* pcrWeb = Client(kClient, 40000, ESTBD, psA_);
    EXC_ConnectionRecord* pcrFtp = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(21), EXC_htons(40001), pcrFtp), 0);
    // Held across all lookups, and taken after the inserts above, which run without it.
    EXC_LockGuard g(E().lockConnectionTable);
    struct Case {
        const char* name;
        u32 ca, cla;
        u16 cp, clp;
        EXC_ConnectionRecord* found;
    };
    // The two cases with client port 0 differ only in the cluster port: 0 acts as a wildcard on 21
    // and as an ordinary, unmatched port on 80.
    const Case cases[] = {
        {"exact", kCluster, kClient, kHttp, EXC_htons(40000), pcrWeb},
        {"other client port", kCluster, kClient, kHttp, EXC_htons(40002), nullptr},
        {"client port 0 on port 80", kCluster, kClient, kHttp, 0, nullptr},
        {"other cluster", kCluster2, kClient, kHttp, EXC_htons(40000), nullptr},
        {"other client", kCluster, kServerA, kHttp, EXC_htons(40000), nullptr},
        {"FTP control, exact", kCluster, kClient, EXC_htons(21), EXC_htons(40001), pcrFtp},
        {"FTP control, client port 0", kCluster, kClient, EXC_htons(21), 0, pcrFtp},
        {"FTP control, other client port", kCluster, kClient, EXC_htons(21), EXC_htons(40009), nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(EXC_CTLookup(CT(), c.ca, c.cla, c.cp, c.clp), c.found) << c.name;
}

// Same model with a single chunk of connection records, small enough to be filled by a short loop.
class ConnectionTableSmallPoolTest : public ConnectionTableTest {
protected:
    EXC_TestOptions Options() override {
        EXC_TestOptions o;
        o.ulConnectionChunks = 1;
        return o;
    }
};

TEST_F(ConnectionTableSmallPoolTest, InsertFailsWhenNoElementIsFree) {
    // Counted from the chunks and not assumed, because the test must use exactly the elements
    // still free.
    u32 free = 0;
    for (const EXC_MemoryPoolChunk* c = E().mpConnectionRecords.pmpcFirst; c != nullptr; c = c->pmpcNext.load())
        free += c->ulNumElements - c->ulNumInUse.load();
    // Keeps the ports of the filling loop between 1000 and 1999, so that they stay clear of port
    // 9. A clash there would return a duplicate error and not the shortage under test.
    ASSERT_LT(free, 1000u);
    EXC_ConnectionRecord* pcr = nullptr;
    for (u32 i = 0; i < free; ++i) ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, kHttp, EXC_htons(1000 + i), pcr), 0);
    const int before = Records();
    EXPECT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, kHttp, EXC_htons(9), pcr), EXC_CT_NO_ELEMENT);
    EXPECT_EQ(pcr, nullptr);
    // A failed insert must leave no half-linked record behind.
    EXPECT_EQ(Records(), before);
}

// Three FTP control connections of one client share a bucket; deletion
// unlinks each wherever it lies and returns its element.
TEST_F(ConnectionTableTest, DeleteUnlinksHeadMiddleAndTail) {
    const u32 inUse = EXC_ModelBuilder::InUse(E().mpConnectionRecords);
    EXC_ConnectionRecord* pcr[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(21), EXC_htons(static_cast<u16>(3000 + i)), pcr[i]),
                  0);
    const int idx = pcr[0]->iHTI;
    // Lists the bucket from head to tail and checks each back link on the way, so every comparison
    // below also tests that the neighbours of a deleted element were joined in both directions.
    auto bucket = [&] {
        std::vector<EXC_ConnectionRecord*> v;
        EXC_MemoryPoolElement* prev = nullptr;
        for (EXC_MemoryPoolElement* p = CT()->apmpeBucket[idx]; p != nullptr; p = p->pmpeNext) {
            EXPECT_EQ(p->pmpePrev, prev);
            prev = p;
            v.push_back(RecordOf(p));
        }
        return v;
    };
    EXPECT_EQ(bucket(), (std::vector<EXC_ConnectionRecord*>{pcr[2], pcr[1], pcr[0]}));
    // Deletion nulls the pointer it is given, so copies are passed and pcr[] keeps the addresses
    // for the expected lists.
    EXC_ConnectionRecord* pMid = pcr[1];
    Delete(pMid);
    EXPECT_EQ(pMid, nullptr);
    EXPECT_EQ(bucket(), (std::vector<EXC_ConnectionRecord*>{pcr[2], pcr[0]}));
    EXC_ConnectionRecord* pHead = pcr[2];
    Delete(pHead);
    EXPECT_EQ(bucket(), (std::vector<EXC_ConnectionRecord*>{pcr[0]}));
    EXC_ConnectionRecord* pTail = pcr[0];
    Delete(pTail);
    EXPECT_TRUE(bucket().empty());
    // An element that was unlinked but not returned to the pool would show here as one more in use
    // than at the start.
    EXPECT_EQ(EXC_ModelBuilder::InUse(E().mpConnectionRecords), inUse);
}

TEST_F(ConnectionTableTest, DeleteLeavesRecordsOutsideTheTable) {
    // A record on the stack that was initialised but not inserted. Delete must leave both the
    // record and the caller's pointer alone.
    EXC_ConnectionRecord tmp{};
    ASSERT_EQ(EXC_CRInit(&tmp, kCluster, kClient, kHttp, EXC_htons(5)), 0);
    EXC_ConnectionRecord* p = &tmp;
    Delete(p);
    EXPECT_EQ(p, &tmp);

    // An element missing from the bucket its record names.
    EXC_ConnectionRecord* pcr = Client(kClient, 40000, ESTBD, psA_);
    const i32 idx = pcr->iHTI;
    // Points the record at the next bucket, wrapping from the last to the first, so that the
    // search for its element finds nothing.
    pcr->iHTI = (idx + 1) % EXC_CT_HASH_BUCKETS;
    EXC_ConnectionRecord* q = pcr;
    Delete(q);
    EXPECT_EQ(q, pcr);
    // Put back because a later deletion looks for the record in the bucket named here.
    pcr->iHTI = idx;
    EXPECT_TRUE(InTable(pcr));
}

TEST_F(ConnectionTableTest, DeleteGivesBackPortChainAndHalfOpenCount) {
    EXC_ConnectionRecord* pcr = Client(kClient, 40000, SNRCV, psA_);
    EXC_ConnectionRecord* pcrNat = NatHalf(pcr, SNSNT);
    EXC_CRIncrementHalfOpen(pcr, pport_);
    for (int i = 0; i < 2; ++i) {
        sk_buff* skb = alloc_skb(128, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        // Each buffer is put in front of the previous one, giving a chain of two. Freeing just the
        // head would raise the counter by 1, not 2.
        skb->next = pcr->pnpsBufData;
        pcr->pnpsBufData = skb;
    }
    EXPECT_EQ(PortsInUse(), 1u);
    const u32 freed = dbgTheVXDebug.aulWord[EXC_DBGW_BUFFERS_FREED].load();

    // The server half goes first: that returns the ephemeral port and clears the client half's
    // link, so deleting the client half afterwards does not touch a freed partner.
    EXC_ConnectionRecord* p = pcrNat;
    Delete(p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(PortsInUse(), 0u);
    EXPECT_EQ(pcr->pcrNAT, nullptr);

    p = pcr;
    Delete(p);
    EXPECT_EQ(dbgTheVXDebug.aulWord[EXC_DBGW_BUFFERS_FREED].load(), freed + 2);
    EXPECT_EQ(psA_->ulNumHalfOpen, 0u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 0u);
}

// A partner that was replaced by a newer half keeps its link to that half.
TEST_F(ConnectionTableTest, DeleteClearsThePartnersLinkOnlyWhenItPointsBack) {
    // The advisor flag is copied to both server halves, so none of the three records is counted
    // and the audit at the end can pass.
    EXC_ConnectionRecord* pcr = Client(kClient, 40000, LISTN, psA_, EXC_CRF_ADVISOR);
    EXC_ConnectionRecord* pcrOld = NatHalf(pcr, CLOSD);
    EXC_ConnectionRecord* pcrNew = NatHalf(pcr, CLOSD);
    ASSERT_EQ(pcr->pcrNAT, pcrNew);
    ASSERT_EQ(pcrOld->pcrNAT, pcr);
    Delete(pcrOld);
    EXPECT_EQ(pcr->pcrNAT, pcrNew);
    // Two ports were taken, one for each server half; the old half gives back its own and the
    // newer one keeps its port.
    EXPECT_EQ(PortsInUse(), 1u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// The partner goes only while its link names the record, completed and
// released only when it was counted and the caller asks for it; the
// record's link is cleared either way.
TEST_F(ConnectionTableTest, DeletePartnerCompletesACountedPartnerWhenAsked) {
    const struct {
        const char* name;
        u8 natState;
        bool bComplete;
        bool bReplaced;
        u32 dComplete;
        u32 dActive;  // the partner's count left behind
        bool bGone;
    } cases[] = {
        {"counted, completed", ESTBD, true, false, 1, 0, true},
        {"counted, left to the caller", ESTBD, false, false, 0, 1, true},
        {"never counted", CLOSD, true, false, 0, 0, true},
        {"replaced by a newer half", ESTBD, true, true, 0, 1, false},
    };
    u16 usClientPort = 41000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXC_ConnectionRecord* pcr = Client(kClient, usClientPort++, ESTBD, psA_);
        // Read before the server half is made, so the differences below cover that half alone.
        // Cases that leave a count behind would upset fixed totals in later rows, which is why
        // each case takes its own baseline.
        const u32 ulActive = psA_->ulActiveConnections;
        const u32 ulComplete = psA_->ulCompleteConnections;
        EXC_ConnectionRecord* pcrNat = NatHalf(pcr, c.natState);
        // Inserted for every case but in LISTN, which is not counted, so it does not disturb the
        // differences.
        EXC_ConnectionRecord* pcrOther = Client(kClient, usClientPort++, LISTN, psA_);
        // Makes the partner point at some other record, as if the link from pcr were out of date.
        if (c.bReplaced) pcrNat->pcrNAT = pcrOther;
        {
            EXC_LockGuard ge(E().lockExecutor);
            EXC_LockGuard gt(E().lockConnectionTable);
            EXC_CTDeletePartner(CT(), pcr, c.bComplete);
        }
        EXPECT_EQ(pcr->pcrNAT, nullptr);
        EXPECT_EQ(InTable(pcrNat), !c.bGone);
        // The partner may be read only in this case; in the others its element has gone back to
        // the pool.
        if (!c.bGone) {
            EXPECT_EQ(pcrNat->pcrNAT, pcrOther);
        }
        EXPECT_EQ(PortsInUse(), c.bGone ? 0u : 1u);
        EXPECT_EQ(psA_->ulCompleteConnections - ulComplete, c.dComplete);
        EXPECT_EQ(psA_->ulActiveConnections - ulActive, c.dActive);
        EXPECT_TRUE(InTable(pcr));
        // Returns the surviving half's ephemeral port, so that the next case would again start
        // from none in use.
        if (!c.bGone) Delete(pcrNat);
    }
}

TEST_F(ConnectionTableTest, DeleteOfTheClientHalfReleasesOwedAffinityOnce) {
    MakeSticky();
    // Starting at 2 separates one release from two: a server half that also released would bring
    // the count to 0 and not to 1.
    EXC_AffinityRecord* par = Affinity(kClient, psA_, 2);
    ASSERT_NE(par, nullptr);
    EXC_ConnectionRecord* pcr = Client(kClient, 40000, SNRCV, psA_);
    EXC_CRSetAffinity(pcr);
    EXC_ConnectionRecord* pcrNat = NatHalf(pcr, SNSNT);
    Delete(pcrNat);  // the server half owes nothing
    EXPECT_EQ(par->num, 2u);
    Delete(pcr);
    EXPECT_EQ(par->num, 1u);
}

TEST_F(ConnectionTableTest, RemoveServerReleasesByState) {
    struct Row {
        u8 state;
        u8 flags;
    };
    const Row rows[] = {{SNRCV, 0}, {ESTBD, 0}, {ESTBD, 0}, {LSTAK, 0}, {TIMWT, 0}};
    u16 cport = 1000;
    for (const Row& r : rows) Client(kClient, cport++, r.state, psA_, r.flags);
    EXC_ConnectionRecord* pcrB = Client(kClient, cport++, ESTBD, psB_);
    // This client half uses server B's address as its client address but belongs to server A, so
    // it must go with A. Matching by address in place of pserver would go wrong here.
    EXC_ConnectionRecord* pcrNat = NatHalf(Client(kServerB, 1, ESTBD, psA_), ESTBD);
    // Active are SNRCV, two ESTBD and both halves of the NAT connection, making 5; LSTAK and TIMWT
    // make the 2 finished. All 7 are removed and counted as complete.
    ASSERT_EQ(psA_->ulActiveConnections, 5u);
    ASSERT_EQ(psA_->ulFINishedConnections, 2u);
    ASSERT_EQ(E().ullFinConnections.load(), 2u);
    ASSERT_EQ(PortsInUse(), 1u);

    EXPECT_EQ(RemoveServer(psA_), 7);
    EXPECT_EQ(psA_->ulActiveConnections, 0u);
    EXPECT_EQ(psA_->ulFINishedConnections, 0u);
    EXPECT_EQ(psA_->ulCompleteConnections, 7u);
    EXPECT_EQ(pport_->ulActiveConnections, 1u);  // server B's record
    EXPECT_EQ(E().ullFinConnections.load(), 0u);
    EXPECT_EQ(PortsInUse(), 0u);
    EXPECT_FALSE(InTable(pcrNat));
    EXPECT_TRUE(InTable(pcrB));
    EXPECT_EQ(Records(), 1);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A closing record whose executor count is already 0 takes the port's
// active count instead.
TEST_F(ConnectionTableTest, RemoveServerFallsBackToThePortsActiveCount) {
    EXC_ConnectionRecord* pcr = Client(kClient, 40000, LSTAK, psA_);
    Client(kClient, 40001, ESTBD, psB_);
    ASSERT_NE(pcr, nullptr);
    // Puts the executor's count out of step with the closing record, which had raised it to 1.
    E().ullFinConnections = 0;
    ASSERT_EQ(pport_->ulActiveConnections, 1u);
    EXPECT_EQ(RemoveServer(psA_), 1);
    // The 1 taken away belonged to server B's record, which is still in the table, so the port's
    // count is now one below its open records.
    EXPECT_EQ(pport_->ulActiveConnections, 0u);
    EXPECT_EQ(psA_->ulFINishedConnections, 0u);
}

// Operator records moved no counter, so removing them moves none; held
// half-open counts go back with their records; affinity stays for the
// server's own affinity removal.
TEST_F(ConnectionTableTest, RemoveServerSparesOtherConnectionsCounts) {
    MakeSticky();
    EXC_AffinityRecord* par = Affinity(kClient, psA_, 2);
    pport_->ulMaxHalfOpen = 2;
    // Uncounted because of LISTN, whereas the next record is uncounted because of its advisor
    // flag; both still have to be removed.
    Client(kClient, 1000, LISTN, psA_, EXC_CRF_IDLE_OPERATOR);
    EXC_ConnectionRecord* pcrOp = Client(kClient, 1001, SNRCV, psA_, EXC_CRF_ADVISOR);
    EXC_CRIncrementHalfOpen(pcrOp, pport_);
    EXC_ConnectionRecord* pcrEst = Client(kClient, 1002, ESTBD, psA_);
    EXC_CRSetAffinity(pcrEst);
    EXC_ConnectionRecord* pcrH1 = Client(kClient, 1003, SNRCV, psA_);
    EXC_ConnectionRecord* pcrH2 = Client(kClient, 1004, SNRCV, psA_);
    EXC_CRIncrementHalfOpen(pcrH1, pport_);
    EXC_CRIncrementHalfOpen(pcrH2, pport_);
    Client(kClient, 1005, ESTBD, psB_);
    // Three counts were taken although the limit is 2: taking a count does not stop at the limit.
    ASSERT_EQ(pport_->ulNumHalfOpen, 3u);
    const u32 portActive = pport_->ulActiveConnections;

    // Five records go, on ports 1000 to 1004, but just 1002, 1003 and 1004 were counted, hence 3
    // completed and the port's active count down by 3.
    EXPECT_EQ(RemoveServer(psA_), 5);
    EXPECT_EQ(psA_->ulCompleteConnections, 3u);
    EXPECT_EQ(pport_->ulActiveConnections, portActive - 3);
    EXPECT_EQ(psA_->ulNumHalfOpen, 0u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 0u);
    EXPECT_EQ(par->num, 2u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

TEST_F(ConnectionTableTest, RemovePortTakesTheRecordsThePortsNumberLeadsTo) {
    // Port number 0 is the cluster's default port, which answers for numbers that have no port of
    // their own.
    EXC_Port* pportDefault = mb_->Port(pclus_, 0);
    EXC_Cluster* pclus2 = mb_->Cluster(kCluster2, 2);
    mb_->Port(pclus2, 80);
    auto insert = [&](u32 ca, u32 cla, u16 cpHost) {
        EXC_ConnectionRecord* p = nullptr;
        EXPECT_EQ(EXC_CTINSERTRECORD(ca, cla, EXC_htons(cpHost), EXC_htons(5555), p), 0);
        return p;
    };
    EXC_ConnectionRecord* pcr80 = insert(kCluster, kClient, 80);
    EXC_ConnectionRecord* pcr8080 = insert(kCluster, kClient, 8080);  // no port 8080: the default port's
    EXC_ConnectionRecord* pcrOther = insert(kCluster2, kClient, 80);
    EXC_ConnectionRecord* pcrRet = insert(kReturnAddr, kServerA, 80);  // not the cluster's address

    E().iDebugLevel = 1;
    tm_->ClearLog();
    // Matching needs both the cluster's address and the port number, so the records for port 80 on
    // the second cluster and on the return address survive.
    EXPECT_EQ(RemovePort(pport_), 1);
    EXPECT_FALSE(InTable(pcr80));
    EXPECT_TRUE(InTable(pcr8080));
    EXPECT_TRUE(InTable(pcrOther));
    EXPECT_TRUE(InTable(pcrRet));
    EXPECT_NE(tm_->LogText().find("----CTRP pport = "), std::string::npos);

    // With 8080 not configured, its record belongs to the default port and goes with it.
    EXPECT_EQ(RemovePort(pportDefault), 1);
    EXPECT_FALSE(InTable(pcr8080));
    EXPECT_TRUE(InTable(pcrOther));
}

// The guard's purge, limit 2, with the given record among the deleted.
TEST_F(ConnectionTableTest, PurgeDeletesTheHalfOpenConnectionsOfTheClusterPort) {
    pport_->ulMaxHalfOpen = 2;
    auto halfOpen = [&](u16 cport, u8 state) {
        // Counted by Client first and then as half-open, so a LISTN record made here holds a
        // half-open count without being an active connection.
        EXC_ConnectionRecord* p = Client(kClient, cport, state, psA_);
        EXC_CRIncrementHalfOpen(p, pport_);
        return p;
    };
    // The SYN that turned the guard on: counted by the guard, its NAT half
    // not yet.
    EXC_ConnectionRecord* pcrGiven = halfOpen(1000, LISTN);
    // Client did not count this record because it is in LISTN, so the guard's count is added by
    // hand. Without it the purge would complete a connection that was never counted.
    EXC_CRCountConnection(psA_);
    EXC_ConnectionRecord* pcrNatGiven = NatHalf(pcrGiven, CLOSD);
    EXC_ConnectionRecord* pcrH1 = halfOpen(1001, SNRCV);
    EXC_ConnectionRecord* pcrH2 = halfOpen(1002, SNRCV);
    // A NAT connection whose client half counted its server half.
    EXC_ConnectionRecord* pcrN1 = halfOpen(1003, SNRCV);
    EXC_ConnectionRecord* pcrNat1 = NatHalf(pcrN1, SNSNT);
    EXC_ConnectionRecord* pcrEst = Client(kClient, 1004, ESTBD, psA_);
    EXC_ConnectionRecord* pcrIdleOp = Client(kClient, 1005, LISTN, psA_, EXC_CRF_IDLE_OPERATOR);
    EXC_ConnectionRecord* pcrOp = Client(kClient, 1006, SNRCV, psA_, EXC_CRF_ADVISOR);
    EXC_CRIncrementHalfOpen(pcrOp, pport_);
    EXC_ConnectionRecord* pcrOtherPort = nullptr;
    // Same addresses but port 81: half-open by state, yet outside the purged cluster port.
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, kClient, EXC_htons(81), EXC_htons(1007), pcrOtherPort), 0);
    pcrOtherPort->ucCurrentTCPState = SNRCV;
    ASSERT_EQ(PortsInUse(), 2u);
    // Held by the given record, the two plain ones, the NAT connection and the operator record.
    ASSERT_EQ(pport_->ulNumHalfOpen, 5u);
    const u32 total = psA_->ulTotalConnections;

    // Counts client halves: the two server halves are deleted along with them but are not part of
    // the result.
    EXPECT_EQ(Purge(pcrGiven), 4);
    for (EXC_ConnectionRecord* p : {pcrGiven, pcrNatGiven, pcrH1, pcrH2, pcrN1, pcrNat1}) EXPECT_FALSE(InTable(p));
    for (EXC_ConnectionRecord* p : {pcrEst, pcrIdleOp, pcrOp, pcrOtherPort}) EXPECT_TRUE(InTable(p));
    EXPECT_EQ(PortsInUse(), 0u);
    // The operator record keeps its count until its connection ends.
    EXPECT_EQ(pport_->ulNumHalfOpen, 1u);
    EXPECT_EQ(psA_->ulNumHalfOpen, 1u);
    EXPECT_EQ(psA_->ulActiveConnections, 1u);
    EXPECT_EQ(psA_->ulCompleteConnections, 5u);  // four client halves, one counted server half
    // The running total records connections ever made, so a purge must not lower it.
    EXPECT_EQ(psA_->ulTotalConnections, total);
    EXPECT_COUNTERS_MATCH_TABLE();
}

// A NAT half right behind its client half in the walk's bucket: the walk
// goes on past it to the records behind.
TEST_F(ConnectionTableTest, PurgeWalksPastANatHalfThatWasTheNextElement) {
    // The server half first (it ends up behind), the client half last.
    u16 usEph = 0;
    // The ephemeral port is taken before any record exists because it decides which bucket the
    // server half will fall into.
    ASSERT_EQ(EXC_RATGetPort(pratTheVXReturnAddressTable, kReturnAddr, &usEph), 0);
    const u16 usMap = psA_->Listeners[0].usMapPort;
    const int idx = EXC_CTHashIndex(kReturnAddr, kServerA, usEph, usMap);
    std::vector<u16> clientPorts;
    // Looks for client ports whose records share the server half's bucket. The client port is the
    // last 16 bits fed to a 16-bit CRC, so the 65536 values spread evenly, 4 to each of the 16384
    // buckets. Leaving out port 0, at least 3 remain, so two are found whatever the ephemeral port
    // is.
    for (u32 p = 1; p < 65536 && clientPorts.size() < 2; ++p)
        if (EXC_CTHashIndex(kCluster, kClient, kHttp, EXC_htons(static_cast<u16>(p))) == idx)
            clientPorts.push_back(static_cast<u16>(p));
    ASSERT_EQ(clientPorts.size(), 2u);

    EXC_ConnectionRecord* pcrBehind = Client(kClient, clientPorts[1], SNRCV, psA_);
    EXC_ConnectionRecord* pcrNat = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kReturnAddr, kServerA, usEph, usMap, pcrNat), 0);
    EXC_ConnectionRecord* pcr = Client(kClient, clientPorts[0], SNRCV, psA_);
    // Linked by hand because NatHalf would insert the server half after its client half and so
    // place it in front.
    pcrNat->tcpflgmsk = EXC_CRF_SERVER_SIDE;
    pcrNat->pserver = psA_;
    pcrNat->pcrNAT = pcr;
    pcr->pcrNAT = pcrNat;
    pcrNat->ucCurrentTCPState = SNSNT;
    Count(pcrNat);
    // These three checks pin the order client half, server half, third record. Deleting the first
    // also removes the second, so a walk that had merely saved its next element would step onto a
    // freed one.
    ASSERT_EQ(CT()->apmpeBucket[idx], pcr->pmpe);
    ASSERT_EQ(pcr->pmpe->pmpeNext, pcrNat->pmpe);
    ASSERT_EQ(pcrNat->pmpe->pmpeNext, pcrBehind->pmpe);

    // A copy keeps the address and port readable after the purge has deleted the record itself.
    EXC_ConnectionRecord given = *pcr;
    // The client half and the record behind it; the server half goes too but is not counted.
    EXPECT_EQ(Purge(&given), 2);
    EXPECT_EQ(CT()->apmpeBucket[idx], nullptr);
    EXPECT_EQ(PortsInUse(), 0u);
    EXPECT_COUNTERS_MATCH_TABLE();
}

TEST_F(ConnectionTableTest, PurgeReleasesOwedAffinity) {
    MakeSticky();
    EXC_AffinityRecord* par = Affinity(kClient, psA_, 1);
    EXC_ConnectionRecord* pcr = Client(kClient, 1000, SNRCV, psA_);
    EXC_CRSetAffinity(pcr);
    EXC_ConnectionRecord given = *pcr;
    EXPECT_EQ(Purge(&given), 1);
    EXPECT_EQ(par->num, 0u);
}

TEST_F(ConnectionTableTest, PurgeTraces) {
    EXC_ConnectionRecord* pcr = Client(kClient, 1000, SNRCV, psA_);
    E().iDebugLevel = 1;
    // Cleared after the record is made, so the text searched below comes from the purge.
    tm_->ClearLog();
    EXC_ConnectionRecord given = *pcr;
    EXPECT_EQ(Purge(&given), 1);
    const std::string log = tm_->LogText();
    EXPECT_NE(log.find("EXC_CTDeleteHalfOpenConns_1: ulClusterAddr.....=0x[100000A], ulClusterPort.....=0x[5000]\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("EXC_CTDeleteHalfOpenConns: deleted 1 connections\n"), std::string::npos) << log;
}

// Adds a helper that builds a request, runs the report on it and returns the same buffer, since
// the answer is written into the request record.
class AttackingAddrReportTest : public ConnectionTableTest {
protected:
    std::vector<u8> Report(u32 ca, u16 cp) {
        // The filler makes bytes the report did not write recognisable, so tests can tell a
        // written 0 from an untouched field and find where the entries end.
        std::vector<u8> rec(64016, 0xEE);
        EXC_St32(rec.data(), EXC_AAR_OFF_CLUSTER_ADDR, ca);
        EXC_St16(rec.data(), EXC_AAR_OFF_CLUSTER_PORT, cp);
        EXPECT_EQ(EXC_CTdoAttackingAddrReport(CT(), rec.data()), 0);
        return rec;
    }
};

TEST_F(AttackingAddrReportTest, ReportBytes) {
    // Leaves room for the oldest stamp below, so that now - 500 does not drop below zero and wrap.
    clock_.AdvanceSeconds(1000);
    const u32 now = getVxTime();
    const u32 x = EXC_IpAddr(1, 2, 3, 4);
    const u32 y = EXC_IpAddr(5, 6, 7, 8);
    Client(x, 1, SNRCV, psA_)->ts = now - 10;
    Client(x, 2, SNRCV, psA_)->ts = now - 20;
    Client(y, 3, LISTN, psA_)->ts = now - 31;
    // If this record were included, the average would be 561 / 4 = 140 and the total 4.
    Client(y, 4, ESTBD, psA_)->ts = now - 500;  // open: not half-open
    EXC_ConnectionRecord* pOther = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, x, EXC_htons(81), EXC_htons(5), pOther), 0);

    const std::vector<u8> rec = Report(kCluster, kHttp);
    // The number of clients listed, while offset 36 holds the number of half-open records: client
    // x has two of them but gets one entry.
    EXPECT_EQ(EXC_Ld32(rec.data(), 24), 2u);
    EXPECT_EQ(EXC_Ld32(rec.data(), 28), 20u);  // (10 + 20 + 31) / 3
    EXPECT_EQ(EXC_Ld32(rec.data(), 32), 0u);
    EXPECT_EQ(EXC_Ld32(rec.data(), 36), 3u);
    // Entries in walk order; the two clients' order follows their buckets.
    std::vector<std::pair<u32, u32>> entries;
    // Entries start at offset 40 and take 8 bytes each, the client address and then its record
    // count, so two entries end at 56.
    for (int i = 0; i < 2; ++i)
        entries.emplace_back(EXC_Ld32(rec.data(), 40 + 8 * i), EXC_Ld32(rec.data(), 44 + 8 * i));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::pair<u32, u32>>{{x, 2}, {y, 1}}));
    EXPECT_EQ(rec[56], 0xEE);  // nothing written behind the entries
    EXPECT_EQ(rec[16], 0x0A);  // the request stays
}

TEST_F(AttackingAddrReportTest, EmptyReport) {
    const std::vector<u8> rec = Report(kCluster, kHttp);
    // With no records the average must be a written 0, with no division by the count of 0.
    for (std::size_t off : {24u, 28u, 32u, 36u}) EXPECT_EQ(EXC_Ld32(rec.data(), off), 0u) << off;
}

// The lock drops between buckets, so a record can be stamped after the
// walk read the time: its age counts 0 instead of wrapping the sum.
TEST_F(AttackingAddrReportTest, RecordStampedAfterNowAgesZero) {
    clock_.AdvanceSeconds(1000);
    // Unsigned subtraction would turn an age of -5 seconds into 4294967291.
    Client(kClient, 1, SNRCV, psA_)->ts = getVxTime() + 5;
    std::vector<u8> rec = Report(kCluster, kHttp);
    EXPECT_EQ(EXC_Ld32(rec.data(), 28), 0u);
    EXPECT_EQ(EXC_Ld32(rec.data(), 36), 1u);

    Client(kClient, 2, SNRCV, psA_)->ts = getVxTime() - 8;
    rec = Report(kCluster, kHttp);
    // The record from the future still counts in the divisor: (0 + 8) / 2 = 4.
    EXPECT_EQ(EXC_Ld32(rec.data(), 28), 4u);
}

class AttackingAddrFullReportTest : public AttackingAddrReportTest {
protected:
    EXC_TestOptions Options() override {
        EXC_TestOptions o;
        // One chunk holds far fewer records than the 8000 this test inserts.
        o.ulConnectionChunks = 46;
        return o;
    }
};

TEST_F(AttackingAddrFullReportTest, ListsAtMost7996Clients) {
    for (u32 i = 0; i < 8000; ++i) {
        EXC_ConnectionRecord* pcr = nullptr;
        const u32 client = EXC_IpAddr(100, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i));
        ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, client, kHttp, EXC_htons(7), pcr), 0) << i;
        // A new record starts in CLOSD, so the state is set by hand to make it half-open.
        pcr->ucCurrentTCPState = SNRCV;
    }
    const std::vector<u8> rec = Report(kCluster, kHttp);
    EXPECT_EQ(EXC_Ld32(rec.data(), 24), 7996u);
    // The total goes on counting after the list is full: the 4 clients without an entry are still
    // included.
    EXPECT_EQ(EXC_Ld32(rec.data(), 36), 8000u);
    // Entry 7996 starts at 40 + 7995 * 8 = 64000, with its count 4 bytes further on. One more
    // would need bytes 64008 to 64015, which must still hold the filler.
    EXPECT_EQ(EXC_Ld32(rec.data(), 64000 + 4), 1u);  // the last entry ends at 64008
    EXPECT_EQ(rec[64008], 0xEE);
}

TEST_F(ConnectionTableTest, StateStatisticsLog) {
    CTStateStats ss{};
    // The first index picks the row and the second the column: [0][0] is CLOSD under SYN, [3][1]
    // is SNRCV under ACK, and [7][8] is Other under Unknown, the last of nine columns.
    ss.aulCount[0][0] = 1;
    ss.aulCount[3][1] = 22;
    ss.aulCount[7][8] = 1234567890;
    E().iDebugLevel = 1;
    tm_->ClearLog();
    EXC_CTLogStateStats("ClientCRs:", &ss, 0);
    const std::string log = tm_->LogText();
    EXPECT_NE(log.find("ClientCRs:   SYN        ACK        FIN     SYNACK     FINACK        RST      UNSET     SYNFIN    "
                       "Unknown\n"),
              std::string::npos)
        << log;
    // Eight columns of 11 characters each. A ten-digit count still leaves one space before it, so
    // even the largest 32-bit value does not run into its neighbour.
    const std::string zeros8 = "          0          0          0          0          0          0          0          0";
    EXPECT_NE(log.find("CLOSD          1" + zeros8 + " \n"), std::string::npos) << log;
    // Cutting 11 characters drops one column: the 0, the 22 and seven more zeros make the nine.
    EXPECT_NE(log.find("SNRCV          0         22" + zeros8.substr(11) + " \n"), std::string::npos) << log;
    EXPECT_NE(log.find("Other" + zeros8 + " 1234567890 \n"), std::string::npos) << log;
    for (const char* row : {"LISTN ", "SNSNT ", "ESTBD ", "LSTAK ", "TIMWT "})
        EXPECT_NE(log.find(std::string(row) + "         0" + zeros8 + " \n"), std::string::npos) << row;
}

// The audit finds counters that drifted from the table and links that do
// not pair.
TEST_F(ConnectionTableTest, AuditFindsDriftedCounters) {
    pport_->ulMaxHalfOpen = 2;
    EXC_ConnectionRecord* pcr = Client(kClient, 1, SNRCV, psA_);
    EXC_CRIncrementHalfOpen(pcr, pport_);
    NatHalf(pcr, SNSNT);
    Client(kClient, 2, TIMWT, psB_);
    Client(kClient, 3, LISTN, psB_, EXC_CRF_IDLE_OPERATOR);
    EXPECT_COUNTERS_MATCH_TABLE();

    // Each counter is moved by one without touching a record. Server A really has 2 active, the
    // client half and its server half, so the audit must report 3 against 2.
    ++psA_->ulActiveConnections;
    --E().ullFinConnections;
    const std::string report = EXC_AuditCounters();
    EXPECT_NE(report.find("key 7 active: table 2, counter 3"), std::string::npos) << report;
    EXPECT_NE(report.find("executor finished: table 1, counter 0"), std::string::npos) << report;
    // Both are restored so that the link check below starts from matching counters.
    --psA_->ulActiveConnections;
    ++E().ullFinConnections;

    EXC_ConnectionRecord other{};
    EXC_ConnectionRecord* pcrPartner = pcr->pcrNAT;
    pcr->pcrNAT = &other;
    EXPECT_NE(EXC_AuditCounters().find("outside the table"), std::string::npos);
    pcr->pcrNAT = pcrPartner;  // the teardown deletes the real partner
}

TEST_F(ConnectionTableTest, RemovePortLeavesNoCountOwedToTheFreedPort) {
    // A record of another address (the default cluster keys records by the
    // packet's own destination) that took its half-open count on this port.
    EXC_ConnectionRecord* pcr = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster2, kClient, kHttp, EXC_htons(5000), pcr), 0);
    pcr->ucPreviousTCPState = pcr->ucCurrentTCPState = SNRCV;
    pport_->ulMaxHalfOpen = 4;
    EXC_CRIncrementHalfOpen(pcr, pport_);
    ASSERT_EQ(pcr->pportHalfOpen, pport_);
    {
        EXC_LockGuard g(E().lockExecutor);
        // No record is removed, because this one is keyed to kCluster2, yet the call still has to
        // detach it from the port.
        EXPECT_EQ(EXC_CTRemovePort(pctTheVXConnectionTable, pport_), 0);
    }
    EXPECT_EQ(pcr->pportHalfOpen, nullptr);
    EXPECT_EQ(pcr->bHalfOpenHeld, 0);
    // Read after the removal, so that the check below isolates what EXC_CRClearHalfOpen does: with
    // the link gone it must not lower the port's count again or use the port.
    const u32 ulBefore = pport_->ulNumHalfOpen;
    EXC_CRClearHalfOpen(pcr);
    EXPECT_EQ(pport_->ulNumHalfOpen, ulBefore);
    EXC_LockGuard g(E().lockConnectionTable);
    EXC_CTDeleteRecord(pctTheVXConnectionTable, pcr);
}

}  // namespace
