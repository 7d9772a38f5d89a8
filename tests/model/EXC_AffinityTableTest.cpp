/*
 * Exercises the affinity table, which ties a client address or an SSL session id to a server, by
 * calling it and then looking at its buckets, pool counters and log. The main fixture builds one
 * port with an embedded table and three servers; tests change the port's mask, sticky time or kind
 * between calls and move a test clock to make records age. Insert, select and garbage collection
 * run with the affinity lock held, often through small helpers, while disconnect, server removal,
 * emptying and delete are called with it free.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../model/EXC_AffinityTable.h"
#include "../../platform/kernel/kernel.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../../runtime/EXC_Time.h"
#include "../support/EXC_MachineTest.h"

namespace {

// The table reads only a few fields of its owner and of the servers it
// names, so plain records stand in for them here.
class AffinityTableTest : public EXC_MachineTest {
protected:
    // The full mask makes each address a client of its own until a test narrows it, and the sticky
    // time of 60 seconds is the figure the expiry tests count from. Mask, time and kind are
    // changed later without a new EXC_ATInit, so the table has to read them from its port at each
    // call.
    void SetUp() override {
        EXC_MachineTest::SetUp();
        std::memset(&port_, 0, sizeof port_);
        port_.usPort = EXC_htons(80);
        port_.ulStickyTime = 60;
        port_.ulStickyClientAddrMask = 0xFFFFFFFFu;
        port_.usAffinityKind = EXC_PORT_AFFINITY_CLIENT;
        for (int i = 0; i < 3; ++i) {
            std::memset(&servers_[i], 0, sizeof servers_[i]);
            servers_[i].Listeners[0].ipaListenerAddress = EXC_IpAddr(10, 0, 0, static_cast<u8>(i + 1));
            servers_[i].ulServerIdKey = static_cast<u32>(i + 1);
        }
        ASSERT_EQ(EXC_ATInit(&port_.myAT, &port_), EXC_AT_OK);
        port_.pat = &port_.myAT;
    }
    void TearDown() override {
        // A test that has already called EXC_ATDelete leaves pate null, and the table is then not
        // released a second time.
        if (port_.myAT.pate != nullptr) EXC_ATDelete(&port_.myAT);
        EXC_MachineTest::TearDown();
    }

    EXC_AffinityTable* T() { return &port_.myAT; }
    EXC_Lock& Lock() { return peTheVXExecutor->lockAffinity; }

    // Takes the lock itself, so it must not be called with the lock held. The call fills locals
    // that are copied out whatever the result, so a test can look at the record pointer after a
    // refusal too. With a session id, a successful insert hands the id block over to the table.
    int Insert(u32 ulClient, EXC_Server* ps, EXC_AffinityRecord** ppar = nullptr, int* pi = nullptr,
               EXC_SSLSessionId* pid = nullptr) {
        EXC_LockGuard g(Lock());
        EXC_AffinityRecord* par = nullptr;
        int i = 0;
        const int rc = EXC_ATInsertRecord(T(), ulClient, ps, &par, &i, pid);
        if (ppar != nullptr) *ppar = par;
        if (pi != nullptr) *pi = i;
        return rc;
    }
    // Unlike Insert, this passes the caller's ppar straight to the call. The index starts at -5,
    // which is no bucket, so a value the call did not write stands out.
    int Select(u32 ulClient, u32 ulServerAddr, EXC_AffinityRecord** ppar, int* pi = nullptr,
               EXC_SSLSessionId* pid = nullptr) {
        EXC_LockGuard g(Lock());
        int i = -5;
        const int rc = EXC_ATSelectRecord(T(), ulClient, ulServerAddr, ppar, &i, pid);
        if (pi != nullptr) *pi = i;
        return rc;
    }
    // EXC_AT_OK is expected whether or not a record was old enough to go; tests read the effect
    // from Count.
    void Collect() {
        EXC_LockGuard g(Lock());
        EXPECT_EQ(EXC_ATGarbageCollect(T()), EXC_AT_OK);
    }
    // Records per bucket, walked both ways to check the links.
    u32 Count(int iBucket = -1) {
        // An iBucket of -1 counts the whole table, any other value just that bucket.
        u32 n = 0;
        for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i) {
            if (iBucket >= 0 && i != iBucket) continue;
            // Restarts at null for each bucket, because the head element must have no predecessor;
            // a stale back link after an unlink shows up here.
            EXC_MemoryPoolElement* prev = nullptr;
            for (EXC_MemoryPoolElement* p = T()->pate[i]; p != nullptr; p = p->pmpeNext) {
                EXPECT_EQ(p->pmpePrev, prev) << "bucket " << i;
                prev = p;
                ++n;
            }
        }
        return n;
    }
    // Adds up the use counters of all chunks in the executor's record pool. The pool is not owned
    // by this table, so tests compare with a figure taken earlier and not with zero.
    u32 InUse() {
        u32 n = 0;
        for (const EXC_MemoryPoolChunk* c = peTheVXExecutor->mpAffinityRecords.pmpcFirst; c != nullptr;
             c = c->pmpcNext.load())
            n += c->ulNumInUse.load();
        return n;
    }
    // The block comes from kmalloc because a successful insert passes its ownership to the table,
    // which frees it with the record. Bytes past the given ones stay 0, so a short id has defined
    // values at positions 3 and 7, which choose its bucket.
    EXC_SSLSessionId* NewId(std::initializer_list<u8> bytes) {
        auto* pid = static_cast<EXC_SSLSessionId*>(kmalloc(sizeof(EXC_SSLSessionId), GFP_ATOMIC));
        std::memset(pid, 0, sizeof *pid);
        u16 n = 0;
        for (u8 b : bytes) pid->id[n++] = b;
        pid->length = n;
        return pid;
    }
    // To be called before the first insert of a test: with this kind a select needs a session id,
    // and without it a session id is refused.
    void UseSsl() {
        port_.usAffinityKind = EXC_PORT_AFFINITY_SSL;
    }

    EXC_Port port_;
    EXC_Server servers_[3];
    EXC_AffinityRecord sentinel_{};  // an out record's value before a call
};

TEST_F(AffinityTableTest, BucketsFollowTheMaskedAddressBytes) {
    struct Case {
        u32 ulClient;
        u32 ulMask;
        u32 ulBucket;
    } const cases[] = {
        {EXC_IpAddr(192, 0, 2, 77), EXC_IpAddr(255, 255, 255, 0), 78},   // 3*192 + 7*2 = 590
        {EXC_IpAddr(192, 0, 2, 77), EXC_IpAddr(255, 255, 255, 255), (590 + 3 * 77) % 256},
        {EXC_IpAddr(1, 2, 3, 4), EXC_IpAddr(255, 255, 255, 255), (3 + 14 + 21 + 12) % 256},
        {EXC_IpAddr(0, 0, 0, 0), EXC_IpAddr(255, 255, 255, 255), 0},
    };
    for (const Case& c : cases) {
        port_.ulStickyClientAddrMask = c.ulMask;
        EXC_AffinityRecord* par = nullptr;
        int i = -1;
        ASSERT_EQ(Insert(c.ulClient, &servers_[0], &par, &i), EXC_AT_OK);
        EXPECT_EQ(static_cast<u32>(i), c.ulBucket);
        EXPECT_EQ(EXC_ATClientHash(c.ulClient & c.ulMask), c.ulBucket);
        EXPECT_EQ(par->cli, c.ulClient & c.ulMask);
        EXPECT_EQ(Count(i), 1u);
        // Empties the table before the mask changes, so no record stored under the old mask is
        // left for the next case.
        EXC_ATDeallocateHashtableContents(T());
    }
}

TEST_F(AffinityTableTest, MaskedClientsShareOneRecord) {
    port_.ulStickyClientAddrMask = EXC_IpAddr(255, 255, 255, 0);
    EXC_AffinityRecord* par = nullptr;
    ASSERT_EQ(Insert(EXC_IpAddr(192, 0, 2, 77), &servers_[0], &par), EXC_AT_OK);
    EXPECT_EQ(par->cli, EXC_IpAddr(192, 0, 2, 0));
    // A new address record already counts one connection, that of the caller who inserted it. Its
    // age stays 0 until the last connection is released.
    EXPECT_EQ(par->num, 1u);
    EXPECT_EQ(par->age, 0u);
    EXPECT_EQ(par->srv, &servers_[0]);

    for (u32 a : {EXC_IpAddr(192, 0, 2, 1), EXC_IpAddr(192, 0, 2, 200)}) {
        EXC_AffinityRecord* parFound = nullptr;
        int i = 0;
        EXPECT_EQ(Select(a, 0, &parFound, &i), EXC_AT_OK);
        EXPECT_EQ(parFound, par);
        EXPECT_EQ(i, 78);
    }
    // A second insert for the same masked client is refused and adds nothing.
    EXC_AffinityRecord* parDup = par;
    // Another server is named on purpose: the client alone is the key, so a client cannot be tied
    // to two servers at once.
    EXPECT_EQ(Insert(EXC_IpAddr(192, 0, 2, 1), &servers_[1], &parDup), EXC_AT_RECORD_EXISTS);
    EXPECT_EQ(parDup, nullptr);
    EXPECT_EQ(Count(), 1u);
}

// A server address of 0 matches any server. Otherwise the record has to belong to that server, and
// a mismatch counts as no record even though the client is known.
TEST_F(AffinityTableTest, SelectMatchesTheServerAddressWhenGiven) {
    const u32 c = EXC_IpAddr(198, 51, 100, 7);
    ASSERT_EQ(Insert(c, &servers_[1]), EXC_AT_OK);
    struct Case {
        u32 ulServerAddr;
        int iRc;
    } const cases[] = {
        {0, EXC_AT_OK},
        {servers_[1].Listeners[0].ipaListenerAddress, EXC_AT_OK},
        {servers_[0].Listeners[0].ipaListenerAddress, EXC_AT_NO_RECORD},
    };
    for (const Case& k : cases) {
        EXC_AffinityRecord* par = nullptr;
        EXPECT_EQ(Select(c, k.ulServerAddr, &par), k.iRc);
    }
    EXC_AffinityRecord* par = nullptr;
    EXPECT_EQ(Select(EXC_IpAddr(198, 51, 100, 8), 0, &par), EXC_AT_NO_RECORD);
}

TEST_F(AffinityTableTest, RefusedArgumentsChangeNothing) {
    // Set before the calls, since the end of the test looks for their messages in the log.
    peTheVXExecutor->iDebugLevel = 3;
    EXC_SSLSessionId id{};
    id.length = 4;
    EXC_AffinityRecord* par = nullptr;
    int i = 0;
    {
        // The lock is taken once here and the functions are called directly, because the helpers
        // would lock again and cannot pass a null table or index pointer.
        EXC_LockGuard g(Lock());
        EXPECT_EQ(EXC_ATSelectRecord(nullptr, 1, 0, &par, &i, nullptr), EXC_AT_BAD_ARGUMENT);
        EXPECT_EQ(EXC_ATSelectRecord(T(), 1, 0, nullptr, &i, nullptr), EXC_AT_BAD_ARGUMENT);
        EXPECT_EQ(EXC_ATSelectRecord(T(), 1, 0, &par, nullptr, nullptr), EXC_AT_BAD_ARGUMENT);
        EXPECT_EQ(EXC_ATSelectRecord(T(), 1, 0, &par, &i, &id), EXC_AT_BAD_ARGUMENT);
        EXPECT_EQ(EXC_ATInsertRecord(nullptr, 1, &servers_[0], &par, &i, nullptr), EXC_AT_BAD_ARGUMENT);
        // Insert reports the select's refusal of a session id as an existing record.
        par = &sentinel_;
        EXPECT_EQ(EXC_ATInsertRecord(T(), 1, &servers_[0], &par, &i, &id), EXC_AT_RECORD_EXISTS);
        EXPECT_EQ(par, nullptr);
    }
    EXPECT_EQ(Count(), 0u);
    const std::string log = tm_->LogText();
    for (const char* t : {"EXC_ATSR() pat=null\n", "EXC_ATSR() ppar=null\n", "EXC_ATSR() piATHashTableIndex=null\n",
                          "ATSR() SSL data passed into address affinity type\n", "EXC_ATIR() pat=null\n"})
        EXPECT_NE(log.find(t), std::string::npos) << t;
}

// Follows one record from two connections to none. The age is stamped when the count reaches 0 and
// not at earlier releases, so a client's sticky time starts to run after its last connection has
// ended.
TEST_F(AffinityTableTest, DisconnectsAgeTheRecordFromTheLastOne) {
    const u32 c = EXC_IpAddr(203, 0, 113, 9);
    const u32 srvAddr = servers_[0].Listeners[0].ipaListenerAddress;
    EXC_AffinityRecord* par = nullptr;
    ASSERT_EQ(Insert(c, &servers_[0], &par), EXC_AT_OK);
    // Stands for a second connection; the insert itself counted one.
    par->num = 2;
    clock_.AdvanceSeconds(5);
    // One connection is left, so the age must remain 0: a stamp here would let the record expire
    // under a live connection.
    EXC_ATDisconnectClient(T(), c, srvAddr);
    EXPECT_EQ(par->num, 1u);
    EXPECT_EQ(par->age, 0u);
    // Another server's address finds nothing to release.
    EXC_ATDisconnectClient(T(), c, servers_[1].Listeners[0].ipaListenerAddress);
    EXPECT_EQ(par->num, 1u);
    clock_.AdvanceSeconds(5);
    const u32 ulLast = getVxTime();
    EXC_ATDisconnectClient(T(), c, srvAddr);
    EXPECT_EQ(par->num, 0u);
    EXPECT_EQ(par->age, ulLast);
    // A further release keeps it at 0 and restamps it.
    EXC_ATDisconnectClient(T(), c, 0);
    EXPECT_EQ(par->num, 0u);

    // Expiry needs more than the sticky time. With 60 seconds, a record stamped at t is kept at t
    // + 60 and collected at t + 61.
    clock_.AdvanceSeconds(port_.ulStickyTime);
    Collect();
    EXPECT_EQ(Count(), 1u) << "aged exactly the sticky time";
    clock_.AdvanceSeconds(1);
    Collect();
    EXPECT_EQ(Count(), 0u);
}

// A caller that makes no connection (a datagram, a start whose record could
// not be made) gives the count straight back: the record then ages from the
// last use and is collected after the sticky time of silence.
TEST_F(AffinityTableTest, UsesWithoutConnectionLeaveNothingPinned) {
    struct Case {
        const char* pszWhat;
        int iUses;
        u32 ulGap;
    } const cases[] = {{"three datagrams", 3, 7}, {"one failed start", 1, 0}};
    const u32 c = EXC_IpAddr(203, 0, 113, 50);
    const u32 srvAddr = servers_[2].Listeners[0].ipaListenerAddress;
    const u32 ulBase = InUse();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pszWhat);
        u32 ulLast = 0;
        // With a gap of 7 the three uses fall at 7, 14 and 21 seconds. The last stamp is 21, so
        // the record is still there at 81 and gone at 82.
        for (int u = 0; u < k.iUses; ++u) {
            clock_.AdvanceSeconds(k.ulGap);
            {
                // The guard's scope ends before the release below, which is called with the lock
                // free.
                EXC_LockGuard g(Lock());
                EXC_AffinityRecord* par = nullptr;
                int i = 0;
                // A found record needs its count raised by the caller, while a newly inserted one
                // starts at 1. Either way exactly one count is held for the EXC_ATDisconnectClient
                // that follows.
                if (EXC_ATSelectRecord(T(), c, 0, &par, &i, nullptr) == EXC_AT_OK)
                    par->num += 1;
                else
                    ASSERT_EQ(EXC_ATInsertRecord(T(), c, &servers_[2], &par, &i, nullptr), EXC_AT_OK);
            }
            ulLast = getVxTime();
            EXC_ATDisconnectClient(T(), c, srvAddr);
        }
        EXC_AffinityRecord* par = nullptr;
        ASSERT_EQ(Select(c, 0, &par), EXC_AT_OK);
        EXPECT_EQ(par->num, 0u);
        EXPECT_EQ(par->age, ulLast);
        clock_.AdvanceSeconds(port_.ulStickyTime);
        Collect();
        EXPECT_EQ(Count(), 1u);
        clock_.AdvanceSeconds(1);
        Collect();
        EXPECT_EQ(Count(), 0u);
        // Being unlinked is not enough: the element must also be back in the pool, or each silent
        // client would cost one for good.
        EXPECT_EQ(InUse(), ulBase);
    }
}

TEST_F(AffinityTableTest, SelectDropsExpiredClientRecordsOnTheWay) {
    // Two clients in one bucket: (3a+7b+7c+3d) is the same for 1.0.0.0 and 0.0.0.1.
    const u32 a = EXC_IpAddr(1, 0, 0, 0);
    const u32 b = EXC_IpAddr(0, 0, 0, 1);
    ASSERT_EQ(EXC_ATClientHash(a), EXC_ATClientHash(b));
    EXC_AffinityRecord* parA = nullptr;
    EXC_AffinityRecord* parB = nullptr;
    ASSERT_EQ(Insert(a, &servers_[0], &parA), EXC_AT_OK);
    ASSERT_EQ(Insert(b, &servers_[1], &parB), EXC_AT_OK);
    // Takes away the connection counted by the insert, so that a can age. Record b keeps its count
    // of 1 and therefore does not expire, however far the clock moves.
    parA->num = 0;
    parA->age = getVxTime();
    clock_.AdvanceSeconds(port_.ulStickyTime + 1);
    // b is at the head, so the walk meets it first and stops: a stays.
    EXC_AffinityRecord* par = nullptr;
    EXPECT_EQ(Select(b, 0, &par), EXC_AT_OK);
    EXPECT_EQ(Count(), 2u);
    // A miss walks the whole bucket and drops the expired a; b is in use.
    const u32 miss = EXC_IpAddr(2, 0, 0, 255);  // 6 + 765 = 771, bucket 3 as well
    ASSERT_EQ(EXC_ATClientHash(miss), EXC_ATClientHash(a));
    EXPECT_EQ(Select(miss, 0, &par), EXC_AT_NO_RECORD);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(Select(b, 0, &par), EXC_AT_OK);
}

TEST_F(AffinityTableTest, RemoveServerLeavesOtherServersRecords) {
    // Odd n go to servers_[1], which gives 20 records for each server. Client 10.1.n.n hashes to
    // (37 + 10n) mod 256, from 47 for n = 1 to 181 for n = 40, all different, so the removal has
    // to go through the table and not just one bucket.
    for (u8 n = 1; n <= 40; ++n) ASSERT_EQ(Insert(EXC_IpAddr(10, 1, n, n), &servers_[n % 2]), EXC_AT_OK);
    const u32 ulBase = InUse();
    EXC_ATRemoveServer(T(), &servers_[1]);
    EXPECT_EQ(Count(), 20u);
    EXPECT_EQ(InUse(), ulBase - 20);
    for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i)
        for (EXC_MemoryPoolElement* p = T()->pate[i]; p != nullptr; p = p->pmpeNext)
            EXPECT_EQ(EXC_MPData<EXC_AffinityRecord>(p)->srv, &servers_[0]);
    EXC_ATRemoveServer(nullptr, &servers_[0]);  // no table: nothing to do
}

TEST_F(AffinityTableTest, OperatorDeleteOfAClient) {
    const u32 c = EXC_IpAddr(192, 0, 2, 30);
    ASSERT_EQ(Insert(c, &servers_[0]), EXC_AT_OK);
    ASSERT_EQ(Insert(EXC_IpAddr(192, 0, 2, 31), &servers_[0]), EXC_AT_OK);
    EXC_AffinityRecord* par = &sentinel_;
    int i = -1;
    // The record still counts the connection from its insert; an operator's delete takes it all
    // the same, without waiting for the count or the age.
    EXPECT_EQ(EXC_ATDeleteSDARecord(T(), c, &par, &i), EXC_AT_OK);
    EXPECT_EQ(par, nullptr) << "the removed element is back in its pool";
    EXPECT_EQ(static_cast<u32>(i), EXC_ATClientHash(c));
    EXPECT_EQ(Count(), 1u);
    par = &sentinel_;
    // The first delete left nothing for this client, and the out pointer is nulled on this path as
    // well.
    EXPECT_EQ(EXC_ATDeleteSDARecord(T(), c, &par, &i), EXC_AT_NO_RECORD);
    EXPECT_EQ(par, nullptr);
    EXPECT_EQ(EXC_ATDeleteSDARecord(nullptr, c, &par, &i), EXC_AT_BAD_ARGUMENT);
}

// Session records all carry client 0, so a lookup by address 0 would match each of these three.
// The call has to refuse by the port's kind before it looks at a bucket.
TEST_F(AffinityTableTest, OperatorDeleteNeverReachesSessionRecords) {
    UseSsl();
    // Ids whose bytes 3 and 7 add up to 256: bucket 0, where client 0 hashes too.
    for (u8 k = 1; k <= 3; ++k) {
        EXC_SSLSessionId* pid = NewId({k, 0, 0, 0x80, 0, 0, 0, 0x80});
        ASSERT_EQ(Insert(0, &servers_[0], nullptr, nullptr, pid), EXC_AT_OK);
    }
    ASSERT_EQ(Count(0), 3u);
    EXC_AffinityRecord* par = &sentinel_;
    int i = 0;
    EXPECT_EQ(EXC_ATDeleteSDARecord(T(), 0, &par, &i), EXC_AT_BAD_ARGUMENT);
    EXPECT_EQ(par, nullptr);
    EXPECT_EQ(Count(0), 3u);
}

TEST_F(AffinityTableTest, SessionRecordsExpireFromCreation) {
    UseSsl();
    port_.ulStickyTime = 100;
    // Taken before the id is allocated, so getting back to this figure at the end means that the
    // id block was freed too.
    const u32 ulBlocks = kern::LiveKmallocBlocks();
    EXC_SSLSessionId* pid = NewId({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXC_AffinityRecord* par = nullptr;
    int i = -1;
    ASSERT_EQ(Insert(0, &servers_[1], &par, &i, pid), EXC_AT_OK);
    // A session id's bucket is the sum of its bytes at positions 3 and 7, here 4 + 8 = 12.
    EXPECT_EQ(static_cast<u32>(i), (4u + 8u) % 256);
    EXPECT_EQ(par->cli, 0u);
    EXPECT_EQ(par->num, 1u);
    // Session records are stamped at creation, whereas address records start with age 0 and are
    // stamped on release.
    EXPECT_EQ(par->age, getVxTime());
    EXPECT_EQ(par->pSSLSessionId, pid);

    struct Probe {
        std::initializer_list<u8> bytes;
        int iRc;
    } const probes[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, EXC_AT_OK},
        {{1, 2, 3, 4, 5, 6, 7, 8}, EXC_AT_NO_RECORD},        // shorter: another length
        {{1, 2, 3, 4, 5, 6, 7, 8, 10}, EXC_AT_NO_RECORD},
    };
    // All three ids have 4 and 8 at positions 3 and 7 and so land in bucket 12. The two misses
    // therefore come from comparing length and bytes, not from looking in another bucket. A select
    // does not take the id over, so a local one will do.
    for (const Probe& p : probes) {
        EXC_SSLSessionId id{};
        u16 n = 0;
        for (u8 b : p.bytes) id.id[n++] = b;
        id.length = n;
        EXC_AffinityRecord* parFound = nullptr;
        EXPECT_EQ(Select(0, 0, &parFound, nullptr, &id), p.iRc);
    }
    // A zero length and a missing id are refused as bad arguments, not reported as a miss.
    EXC_SSLSessionId empty{};
    EXC_AffinityRecord* parFound = nullptr;
    EXPECT_EQ(Select(0, 0, &parFound, nullptr, &empty), EXC_AT_BAD_ARGUMENT);
    EXPECT_EQ(Select(0, 0, &parFound, nullptr, nullptr), EXC_AT_BAD_ARGUMENT);
    // Use does not keep it: it goes sticky-time seconds after creation.
    par->num = 50;
    clock_.AdvanceSeconds(100);
    Collect();
    EXPECT_EQ(Count(), 1u);
    clock_.AdvanceSeconds(1);
    Collect();
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks) << "the holder went with the record";
}

// The two ways of expiring a record differ for a stamp ahead of the clock. As a u32, now minus age
// is 4294966296 here, far above the sticky time; the collector keeps the record all the same,
// while a select that meets it removes it and reports a miss.
TEST_F(AffinityTableTest, FutureSessionStampSurvivesCollectionButNotSelect) {
    UseSsl();
    EXC_SSLSessionId* pid = NewId({9, 9, 9, 9});
    EXC_AffinityRecord* par = nullptr;
    ASSERT_EQ(Insert(0, &servers_[0], &par, nullptr, pid), EXC_AT_OK);
    par->age = getVxTime() + 1000;
    Collect();
    EXPECT_EQ(Count(), 1u);
    EXC_SSLSessionId probe{};
    probe.id[0] = probe.id[1] = probe.id[2] = probe.id[3] = 9;
    probe.length = 4;
    EXC_AffinityRecord* parFound = nullptr;
    EXPECT_EQ(Select(0, 0, &parFound, nullptr, &probe), EXC_AT_NO_RECORD);
    EXPECT_EQ(Count(), 0u);
}

TEST_F(AffinityTableTest, EmptyingAndDeleteGiveEverythingBack) {
    UseSsl();
    const u32 ulBlocks = kern::LiveKmallocBlocks();
    const u32 ulBase = InUse();
    // Each insert hands over one id block, hence ten more live blocks. Five bytes of value k put
    // the record in bucket k, as position 7 is 0.
    for (u8 k = 0; k < 10; ++k) ASSERT_EQ(Insert(0, &servers_[0], nullptr, nullptr, NewId({k, k, k, k, k})), 0);
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks + 10);
    EXC_ATDeallocateHashtableContents(T());
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(InUse(), ulBase);
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks);
    // Still usable.
    ASSERT_EQ(Insert(0, &servers_[0], nullptr, nullptr, NewId({1})), EXC_AT_OK);

    // Release: records, holders and the bucket block.
    EXC_ATDelete(T());
    // The base figure already included the bucket block made in SetUp, so a complete release ends
    // one below it.
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks - 1);
    EXPECT_EQ(InUse(), ulBase);
    EXPECT_EQ(T()->pport, nullptr);
    EXPECT_EQ(T()->pate, nullptr);
    EXC_AffinityRecord* par = nullptr;
    EXPECT_EQ(Select(0, 0, &par), EXC_AT_BAD_ARGUMENT);
}

TEST_F(AffinityTableTest, InsertWithoutAFreeElement) {
    std::vector<EXC_MemoryPoolElement*> taken;
    // Drains the record pool until it has nothing more to give, so the insert meets a real
    // shortage.
    for (EXC_MemoryPoolElement* p; (p = EXC_MPTake(&peTheVXExecutor->mpAffinityRecords)) != nullptr;)
        taken.push_back(p);
    EXC_AffinityRecord* par = &sentinel_;
    EXPECT_EQ(Insert(EXC_IpAddr(192, 0, 2, 1), &servers_[0], &par), EXC_AT_NO_MEMORY);
    EXPECT_EQ(par, nullptr);
    EXPECT_EQ(Count(), 0u);
    // The pool belongs to the executor, so the elements go back before the test ends.
    for (EXC_MemoryPoolElement* p : taken) EXC_MPReturn(p);
}

TEST_F(AffinityTableTest, InitArguments) {
    EXC_AffinityTable at{};
    EXPECT_EQ(EXC_ATInit(nullptr, &port_), EXC_AT_BAD_ARGUMENT);
    EXPECT_EQ(EXC_ATInit(&at, nullptr), EXC_AT_BAD_ARGUMENT);
    // A refused init leaves the table untouched; compare the failed allocation in the last test,
    // where pport is already set.
    EXPECT_EQ(at.pport, nullptr);
    const std::string log = tm_->LogText();
    EXPECT_NE(log.find("EXC_ATInit() pat=null\n"), std::string::npos);
    EXPECT_NE(log.find("EXC_ATInit() pport=null\n"), std::string::npos);
}

// Derives from the machine fixture directly, because the SetUp of AffinityTableTest insists on a
// successful EXC_ATInit.
class AffinityTableNoBlockTest : public EXC_MachineTest {
protected:
    EXC_TestOptions Options() override {
        EXC_TestOptions o;
        o.bPateTable = false;  // empty reserve
        return o;
    }
};

TEST_F(AffinityTableNoBlockTest, NoBucketBlockLeavesAnUnusableTable) {
    EXC_Port port{};
    port.ulStickyClientAddrMask = 0xFFFFFFFFu;
    port.ulStickyTime = 10;
    // With the reserve empty as well, the init has nowhere to get its buckets from. The fault is
    // cleared straight after the call, so later allocations are not affected.
    kern::FailKmallocIf([](std::size_t, gfp_t) { return true; });
    EXPECT_EQ(EXC_ATInit(&port.myAT, &port), EXC_AT_NO_MEMORY);
    kern::ClearKmallocFaults();
    // The owner is set although there are no buckets, so a non-null pport does not mean a usable
    // table; pate has to be tested.
    EXPECT_EQ(port.myAT.pport, &port);
    EXPECT_EQ(port.myAT.pate, nullptr);
    EXC_Server server{};
    EXC_AffinityRecord* par = nullptr;
    int i = 0;
    {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        EXPECT_EQ(EXC_ATInsertRecord(&port.myAT, 1, &server, &par, &i, nullptr), EXC_AT_BAD_ARGUMENT);
        EXPECT_EQ(EXC_ATSelectRecord(&port.myAT, 1, 0, &par, &i, nullptr), EXC_AT_BAD_ARGUMENT);
        EXPECT_EQ(EXC_ATGarbageCollect(&port.myAT), EXC_AT_BAD_ARGUMENT);
    }
    // These calls return no status, so all that can be asked of them is to come back without
    // touching the missing bucket block.
    EXC_ATDisconnectClient(&port.myAT, 1, 0);
    EXC_ATRemoveServer(&port.myAT, &server);
    EXC_ATDeallocateHashtableContents(&port.myAT);
    EXC_ATDelete(&port.myAT);
}

}  // namespace
