// The cluster set and clusters: creation, lookups and their fall-backs,
// listing order, the settings record, deletion with everything it gives
// back, the HA owner test and the roll-ups.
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
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../model/EXC_Rule.h"
#include "../../model/EXC_Server.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../../tools/lib/EXC_RecordOffsets.h"

namespace {

using CS = rec::ClusterSettings<>;
using PS = rec::PortSettings<>;
using SS = rec::ServerSettings<>;

// Both addresses begin with 10 and so hash to bucket 10. With only a cluster at kAddrA present, a
// lookup of kAddrB has to reject a record in the right bucket, not merely find the bucket empty.
constexpr u32 kAddrA = EXC_IpAddr(10, 1, 2, 3);
constexpr u32 kAddrB = EXC_IpAddr(10, 9, 9, 9);

// Base fixture for the cluster set tests. The model builder makes clusters, ports, servers, rules
// and links where a test needs them to exist. Insert and Select call the set's own functions where
// the return code or the out pointer is what matters.
class ClusterSetTest : public EXC_MachineTest {
protected:
    // The base SetUp has to run first, because the tests and the builder work on the machine it
    // brings up. The optional delays the builder's construction until then.
    void SetUp() override {
        EXC_MachineTest::SetUp();
        mb_.emplace();
    }
    // This shares its name with the settings record alias CS. In a test body CS() finds this
    // method, while CS::kFlags and the like find the alias, since lookup before :: considers only
    // types, namespaces and templates.
    EXC_ClusterSet* CS() { return mb_->CS(); }
    // Returns the raw result of the insertion, so refusals can be checked by number. The command
    // lock is taken before the executor lock, the same order as in InsertPort, and every cluster
    // made here is named "c".
    int Insert(u32 ulAddress, u32 ulKey, EXC_Cluster** ppclus) {
        EXC_LockGuard gc(tm_->E().lockCommand);
        EXC_LockGuard ge(tm_->E().lockExecutor);
        return EXC_CSInsertCluster(CS(), ulAddress, ulKey, "c", ppclus);
    }
    // Drops the return code: a miss shows as null. The lookup falls back to the default cluster,
    // so once one exists an unknown address yields that cluster instead of null.
    EXC_Cluster* Select(u32 ulAddress) {
        EXC_Cluster* pclus = nullptr;
        (void)EXC_CSSelectCluster(CS(), ulAddress, &pclus);
        return pclus;
    }

    std::optional<EXC_ModelBuilder> mb_;
};

// Several later tests count on these start-up values. For example, a new cluster is expected to
// allow 8 ports and 32 servers, and a new port to have weight bound 20.
TEST_F(ClusterSetTest, InitStoresTheStartUpDefaults) {
    const EXC_ClusterSet& cs = *CS();
    EXPECT_EQ(cs.pexecutor, &tm_->E());
    EXPECT_EQ(cs.ulNumClusters, 0u);
    EXPECT_EQ(cs.ulMaxNumberOfClusters, 100u);
    EXPECT_EQ(cs.ulMaxNumberOfPorts, 8u);
    EXPECT_EQ(cs.ulMaxNumberOfServers, 32u);
    EXPECT_EQ(cs.ulStaleTimeout, 300u);
    EXPECT_EQ(cs.ulStickyTime, 0u);
    EXPECT_EQ(cs.usAffinityKind, 0);
    EXPECT_EQ(cs.sWeightBound, 20);
    EXPECT_EQ(cs.ucType, 3);
    EXPECT_EQ(cs.ucReplicate, 1);
    EXPECT_EQ(cs.ulSharedBandwidth, 0u);
    EXPECT_EQ(cs.pclusDefault, nullptr);
    EXPECT_EQ(cs.pclusHead, nullptr);
    for (const EXC_MemoryPoolElement* pmpe : cs.apmpeClusterHash) EXPECT_EQ(pmpe, nullptr);
}

TEST_F(ClusterSetTest, NewClusterCopiesTheSetDefaults) {
    // Set before the cluster is made and different from the start-up values 0 and 20, so the
    // cluster can only get 77 and 40 from the set's current fields.
    CS()->ulStickyTime = 77;
    CS()->sWeightBound = 40;
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 5, "web");
    ASSERT_NE(pclus, nullptr);
    EXPECT_EQ(pclus->pexecutor, &tm_->E());
    EXPECT_EQ(pclus->ulAddress, kAddrA);
    EXPECT_EQ(pclus->ulKey, 5u);
    EXPECT_STREQ(pclus->szName, "web");
    EXPECT_EQ(pclus->ulMaxNumberOfPorts, 8u);
    EXPECT_EQ(pclus->ulMaxNumberOfServers, 32u);
    EXPECT_EQ(pclus->ulStickyTime, 77u);
    EXPECT_EQ(pclus->sWeightBound, 40);
    EXPECT_EQ(pclus->ucType, 3);
    EXPECT_EQ(pclus->ucReplicate, 1);
    EXPECT_EQ(pclus->ulStaleTimeout, 300u);
    // The owner address is not among the set's fields checked at start-up; a new cluster begins
    // with the machine's own address here.
    EXPECT_EQ(pclus->ulFsmAddr, EXC_ModelBuilder::kNFA);
    EXPECT_EQ(pclus->aulProportions[0], 50u);
    EXPECT_EQ(pclus->aulProportions[1], 50u);
    EXPECT_EQ(pclus->aulProportions[2], 0u);
    EXPECT_EQ(pclus->aulProportions[3], 0u);
    EXPECT_EQ(pclus->ulNumPorts, 0u);
    EXPECT_EQ(pclus->pportDefault, nullptr);
    EXPECT_EQ(pclus->pportFTP, nullptr);
    EXPECT_EQ(pclus->pportHead, nullptr);
    // The bucket is the first octet, the lowest-addressed byte.
    EXPECT_EQ(EXC_MPData<EXC_Cluster>(CS()->apmpeClusterHash[10]), pclus);
}

TEST_F(ClusterSetTest, NameFillsTheFieldWithoutTerminatorWhenLong) {
    char szLong[80];
    std::memset(szLong, 'n', sizeof szLong);
    // Leaves 79 letters before the terminator, more than szName can hold. The helper Insert passes
    // a fixed short name, so this test takes the two locks and calls the insertion itself.
    szLong[79] = 0;
    EXC_Cluster* pclus = nullptr;
    {
        EXC_LockGuard gc(tm_->E().lockCommand);
        EXC_LockGuard ge(tm_->E().lockExecutor);
        ASSERT_EQ(EXC_CSInsertCluster(CS(), kAddrA, 1, szLong, &pclus), 0);
    }
    // Checked character by character, because a completely filled field has no terminating zero
    // and a string comparison would read past its end.
    for (char c : pclus->szName) EXPECT_EQ(c, 'n');
}

TEST_F(ClusterSetTest, InsertRefusals) {
    EXC_Cluster* pclus = nullptr;
    // The own address is refused before any other test, even on a full set.
    CS()->ulMaxNumberOfClusters = 0;
    // With the limit at 0 both refusals apply to this call. Getting -33 and not -9 shows which
    // test comes first.
    EXPECT_EQ(Insert(EXC_ModelBuilder::kNFA, 1, &pclus), -33);
    EXPECT_EQ(Insert(kAddrA, 1, &pclus), -9);
    EXPECT_EQ(pclus, nullptr);
    CS()->ulMaxNumberOfClusters = 100;
    ASSERT_EQ(Insert(kAddrA, 1, &pclus), 0);
    EXPECT_EQ(Insert(kAddrB, 1, &pclus), -8) << "a known key with another address";
    // pclus pointed to the first cluster after the successful insertion, so null here means that a
    // refusal overwrites the out pointer and does not leave the old value.
    EXPECT_EQ(pclus, nullptr);
    EXPECT_EQ(CS()->ulNumClusters, 1u);
}

// The same null address is refused with -33 while ulNFA is 0 and accepted once ulNFA is set, when
// it also becomes the set's default cluster.
TEST_F(ClusterSetTest, DefaultClusterNeedsAnOwnAddress) {
    tm_->E().ulNFA = 0;
    EXC_Cluster* pclus = nullptr;
    EXPECT_EQ(Insert(EXC_NULL_ADDRESS, 1, &pclus), -33);
    tm_->E().ulNFA = EXC_ModelBuilder::kNFA;
    EXPECT_EQ(Insert(EXC_NULL_ADDRESS, 1, &pclus), 0);
    EXPECT_EQ(CS()->pclusDefault, pclus);
}

TEST_F(ClusterSetTest, TheHundredAndFirstClusterIsRefused) {
    CS()->ulMaxNumberOfClusters = 100;
    // The loop below takes 100 elements from mpClusters, and an exhausted pool would answer -7.
    // The pool is seen to first, so that the refusal at the end comes from the limit.
    EXC_MPCheckSpace(&tm_->E().mpClusters, 6, EXC_MP_LOCK_EXECUTOR);
    EXC_Cluster* pclus = nullptr;
    for (u32 i = 0; i < 100; ++i) ASSERT_EQ(Insert(EXC_IpAddr(10, 0, 0, static_cast<u8>(i + 1)), i, &pclus), 0);
    EXPECT_EQ(Insert(kAddrB, 1000, &pclus), -9);
    EXPECT_EQ(CS()->ulNumClusters, 100u);
}

TEST_F(ClusterSetTest, EmptyPoolIsRefused) {
    // Lifts the limit well out of the way, so that the pool runs out first and the answer is -7
    // and not -9.
    CS()->ulMaxNumberOfClusters = 1000;
    const EXC_MemoryPool& mp = tm_->E().mpClusters;
    // Counted at run time, so the test does not depend on how many elements the pool starts with
    // or how many are already taken.
    const u32 ulFree = EXC_ModelBuilder::Capacity(mp) - EXC_ModelBuilder::InUse(mp);
    EXC_Cluster* pclus = nullptr;
    for (u32 i = 0; i < ulFree; ++i) ASSERT_EQ(Insert(EXC_IpAddr(10, 0, 1, static_cast<u8>(i + 1)), i, &pclus), 0);
    EXPECT_EQ(Insert(kAddrB, 1000, &pclus), -7);
    EXPECT_EQ(pclus, nullptr);
    EXPECT_EQ(CS()->ulNumClusters, ulFree);
}

TEST_F(ClusterSetTest, LookupsAndFallBacks) {
    EXC_Cluster* pclusA = mb_->Cluster(kAddrA, 1);
    EXC_Cluster* pclus = nullptr;
    struct Row {
        const char* what;
        // All four lookups have this signature, so one table can drive them; arg is an address or
        // a key depending on the function in the row.
        int (*fn)(EXC_ClusterSet*, u32, EXC_Cluster**);
        u32 arg;
        bool bWithDefault;
        int rc;
        int which;  // 0 none, 1 A, 2 default
    };
    // Rows without a default cluster first; the first row that needs one
    // adds it.
    const Row rows[] = {
        {"select by address, hit", EXC_CSSelectCluster, kAddrA, false, 0, 1},
        {"select by address, miss", EXC_CSSelectCluster, kAddrB, false, -5, 0},
        {"select by key, hit", EXC_CSSelectClusterByKey, 1, false, 0, 1},
        {"select by key, miss", EXC_CSSelectClusterByKey, 9, false, -5, 0},
        {"select by address, default", EXC_CSSelectCluster, kAddrB, true, 0, 2},
        {"select by address, hit beside a default", EXC_CSSelectCluster, kAddrA, true, 0, 1},
        {"find by address, no fall-back", EXC_CSFindCluster, kAddrB, true, -5, 0},
        {"select by key, default", EXC_CSSelectClusterByKey, 9, true, 0, 2},
        {"find by key, no fall-back", EXC_CSFindClusterByKey, 9, true, -5, 0},
    };
    EXC_Cluster* pclusDefault = nullptr;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The default stays for the remaining rows once it is added. A row that expects no default
        // must therefore stand before the first row that has bWithDefault set.
        if (r.bWithDefault && pclusDefault == nullptr) pclusDefault = mb_->Cluster(EXC_NULL_ADDRESS, 2);
        // A value that is neither null nor a real cluster. A lookup that fails without writing its
        // out pointer would leave 1 here and break the comparison below.
        pclus = reinterpret_cast<EXC_Cluster*>(1);
        EXPECT_EQ(r.fn(CS(), r.arg, &pclus), r.rc);
        EXC_Cluster* pclusWant = r.which == 1 ? pclusA : r.which == 2 ? pclusDefault : nullptr;
        EXPECT_EQ(pclus, pclusWant);
    }
}

// Two clusters may share an address as long as their keys differ. The newer one hides the older in
// lookups by address, and deleting it brings the older back into view.
TEST_F(ClusterSetTest, DuplicateAddressesNewestWinsAndOlderReappears) {
    EXC_Cluster* pclusOld = mb_->Cluster(kAddrA, 1);
    EXC_Cluster* pclusNew = mb_->Cluster(kAddrA, 2);
    EXPECT_EQ(Select(kAddrA), pclusNew);
    // Listing order: newest first.
    EXPECT_EQ(CS()->pclusHead, pclusNew);
    EXPECT_EQ(pclusNew->pclusNext, pclusOld);
    EXPECT_EQ(pclusOld->pclusPrev, pclusNew);
    EXPECT_EQ(pclusOld->pclusNext, nullptr);
    EXPECT_EQ(EXC_CSDeleteCluster(CS(), pclusNew), 0);
    EXPECT_EQ(Select(kAddrA), pclusOld);
    EXPECT_EQ(CS()->pclusHead, pclusOld);
    // The survivor is now the head of the list, so its back link to the deleted cluster must have
    // been cleared; otherwise it would point at a freed element.
    EXPECT_EQ(pclusOld->pclusPrev, nullptr);
}

// pclusDefault follows the newest null-address cluster. Deleting key 1 must clear the pointer only
// if it refers to that very cluster, and here it refers to key 2.
TEST_F(ClusterSetTest, DeletingAnOlderDefaultKeepsTheLiveDefault) {
    mb_->Cluster(EXC_NULL_ADDRESS, 1);
    EXC_Cluster* pclus2 = mb_->Cluster(EXC_NULL_ADDRESS, 2);
    ASSERT_EQ(CS()->pclusDefault, pclus2);
    EXPECT_EQ(EXC_CSDeleteClusterByKey(CS(), 1), 0);
    EXPECT_EQ(CS()->pclusDefault, pclus2);
    EXPECT_EQ(Select(kAddrB), pclus2);
    EXPECT_EQ(EXC_CSDeleteClusterByKey(CS(), 2), 0);
    EXC_Cluster* pclus = nullptr;
    EXPECT_EQ(EXC_CSSelectCluster(CS(), kAddrB, &pclus), -5);
}

// Unlike an ordinary duplicate address, an older default is not promoted. With keys 1 and 2 both
// at the null address, deleting key 2 leaves pclusDefault null, so unknown addresses get -5
// although key 1 still sits in its bucket.
TEST_F(ClusterSetTest, DeletingTheDefaultLeavesNoDefaultEvenWithAnOlderOne) {
    mb_->Cluster(EXC_NULL_ADDRESS, 1);
    mb_->Cluster(EXC_NULL_ADDRESS, 2);
    EXPECT_EQ(EXC_CSDeleteClusterByKey(CS(), 2), 0);
    EXPECT_EQ(CS()->pclusDefault, nullptr);
    EXC_Cluster* pclus = nullptr;
    EXPECT_EQ(EXC_CSSelectCluster(CS(), kAddrB, &pclus), -5);
    EXPECT_EQ(EXC_CSFindCluster(CS(), EXC_NULL_ADDRESS, &pclus), 0) << "the older one still exists";
}

TEST_F(ClusterSetTest, DeleteRefusals) {
    EXPECT_EQ(EXC_CSDeleteClusterByKey(CS(), 4), -5);
    EXPECT_EQ(EXC_CSDeleteCluster(CS(), nullptr), -5);
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 4);
    // A cluster record that is not in its bucket (same address, other key).
    EXC_Cluster copy = *pclus;
    // The copy's address leads to the right bucket, but no element there matches it. The deletion
    // has to answer -5 before it unlinks or counts anything, which the unchanged count of 1
    // confirms.
    copy.ulKey = 99;
    EXPECT_EQ(EXC_CSDeleteCluster(CS(), &copy), -5);
    EXPECT_EQ(CS()->ulNumClusters, 1u);
}

// Every pool the model uses, as counts in use.
struct PoolCounts {
    u32 clusters, ports, servers, rules, links, affinity;
    // Compares all six counts at once, so a test can hold a snapshot from before its work against
    // one from after the clean-up.
    bool operator==(const PoolCounts&) const = default;
};
// The values must follow the order of the struct's members. They are all u32, so two swapped
// entries would still compile.
PoolCounts Counts(const EXC_Executor& e) {
    return {EXC_ModelBuilder::InUse(e.mpClusters), EXC_ModelBuilder::InUse(e.mpPorts),
            EXC_ModelBuilder::InUse(e.mpServers),  EXC_ModelBuilder::InUse(e.mpRules),
            EXC_ModelBuilder::InUse(e.mpServerLinks), EXC_ModelBuilder::InUse(e.mpAffinityRecords)};
}

TEST_F(ClusterSetTest, DeletingAClusterGivesBackEveryChild) {
    const PoolCounts before = Counts(tm_->E());
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 1);
    // Ports 0 and 21 fill pportDefault and pportFTP, while 80 is an ordinary port. Deletion thus
    // has to handle both remembered ports as well as the plain list.
    for (u16 usPort : {0, 21, 80}) {
        EXC_Port* pport = mb_->Port(pclus, usPort);
        EXC_Server* ps1 = mb_->Server(pport, 1, EXC_IpAddr(10, 2, 0, 1));
        EXC_Server* ps2 = mb_->Server(pport, 2, EXC_IpAddr(10, 2, 0, 2));
        EXC_Rule* prule = mb_->Rule(pport, "r1");
        mb_->Link(prule, ps1, 0);
        mb_->Link(prule, ps2, 1);
    }
    // Guards the test itself: if the builder had taken nothing from the pools, the equality after
    // the deletion would prove nothing.
    EXPECT_NE(Counts(tm_->E()), before);
    EXPECT_EQ(EXC_CSDeleteCluster(CS(), pclus), 0);
    EXPECT_EQ(Counts(tm_->E()), before);
    EXPECT_EQ(CS()->ulNumClusters, 0u);
    EXPECT_EQ(CS()->pclusHead, nullptr);
    EXPECT_EQ(CS()->apmpeClusterHash[10], nullptr);
}

// A NAT port whose server holds return address R, a connection record and
// an affinity record.
struct HeldPort {
    EXC_Port* pport;
    EXC_Server* pserver;
};
// Settings go in through the same records and update calls that change live ports and servers.
// Checks are EXPECT and not ASSERT because the function returns a value, and ASSERT works only in
// functions returning void.
HeldPort MakeHeldPort(EXC_ModelBuilder& mb, EXC_Cluster* pclus, u32 ulReturn) {
    EXC_Executor& e = *peTheVXExecutor;
    EXC_Port* pport = mb.Port(pclus, 80);
    EXC_Server* ps = mb.Server(pport, 1, EXC_IpAddr(10, 2, 0, 1));
    EXC_LockGuard g(e.lockExecutor);
    // Starts as all zeros, so only the settings whose flag byte is set below take effect; the
    // port's other values stay as they were created.
    std::array<u8, EXC_PSET_SIZE> prec{};
    EXC_St16(prec.data(), PS::kMethod, EXC_PORT_CODE_NAT);
    prec[PS::kFlagMethod] = 1;
    // The sticky time is what gives the port its affinity table. A port without one has a null
    // pat, and the affinity insertion at the end needs that table.
    EXC_St64(prec.data(), PS::kStickyTime, 300);
    prec[PS::kFlagStickyTime] = 1;
    EXPECT_EQ(EXC_PUpdatePort(pport, prec.data()), 0);
    std::vector<u8> srec(EXC_SSET_SIZE, 0);
    EXC_St32(srec.data(), SS::kReturnAddress, ulReturn);
    srec[SS::kFlagReturnAddress] = 1;
    EXPECT_EQ(EXC_SUpdateServer(ps, srec.data()), 0);
    EXC_ConnectionRecord* pcr = nullptr;
    // The last argument is passed by name, not by address, and receives the new record. usPort is
    // already in network order, so only the client port 4000 is converted.
    EXPECT_EQ(EXC_CTINSERTRECORD(pclus->ulAddress, kAddrB, pport->usPort, EXC_htons(4000), pcr), 0);
    // Ties the connection to the server about to be deleted. The null test is needed because a
    // failed EXPECT above does not stop the function.
    if (pcr != nullptr) pcr->pserver = ps;
    // Taken on top of the executor lock, which this function still holds; both are released on
    // return.
    EXC_LockGuard ga(e.lockAffinity);
    EXC_AffinityRecord* par = nullptr;
    int i = 0;
    EXPECT_EQ(EXC_ATInsertRecord(pport->pat, kAddrB, ps, &par, &i, nullptr), 0);
    return {pport, ps};
}

// Gives 0 when the address has no record in the table, so a caller cannot tell a missing record
// from one whose count is zero.
u32 RefCount(u32 ulAddress) {
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(pratTheVXReturnAddressTable, ulAddress, &prar) != 0) return 0;
    return prar->refcnt.load();
}

// Walks every bucket chain of the connection table instead of using its lookup, so it finds a
// left-over record whatever client or port it belongs to.
u32 RecordsOfCluster(u32 ulAddress) {
    u32 n = 0;
    for (EXC_MemoryPoolElement* pmpe : ctTheVXConnectionTable.apmpeBucket) {
        for (; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
            if (EXC_MPData<EXC_ConnectionRecord>(pmpe)->ulClusterAddr == ulAddress) ++n;
        }
    }
    return n;
}

// Two clusters hold the same return address, which makes its count 2. Deleting the first must drop
// one reference and its own connection record, and leave the second cluster's record, server and
// reference alone.
TEST_F(ClusterSetTest, DeletingAClusterWhileRecordsAndReturnAddressesAreHeld) {
    constexpr u32 kReturn = EXC_IpAddr(192, 0, 2, 77);
    const PoolCounts before = Counts(tm_->E());
    EXC_Cluster* pclusA = mb_->Cluster(kAddrA, 1);
    EXC_Cluster* pclusB = mb_->Cluster(kAddrB, 2);
    MakeHeldPort(*mb_, pclusA, kReturn);
    const HeldPort heldB = MakeHeldPort(*mb_, pclusB, kReturn);
    ASSERT_EQ(RefCount(kReturn), 2u);
    ASSERT_EQ(RecordsOfCluster(kAddrA), 1u);
    // Taken after both clusters are complete, so the difference measured below comes from the
    // deletion alone.
    const std::size_t ulBlocks = kern::LiveKmallocBlocks();

    EXPECT_EQ(EXC_CSDeleteCluster(CS(), pclusA), 0);
    EXPECT_EQ(RefCount(kReturn), 1u) << "exactly the deleted server's reference";
    EXPECT_EQ(RecordsOfCluster(kAddrA), 0u);
    EXPECT_EQ(RecordsOfCluster(kAddrB), 1u);
    EXPECT_EQ(kern::LiveKmallocBlocks(), ulBlocks - 1) << "the port's bucket block";
    EXPECT_EQ(heldB.pserver->pport, heldB.pport);

    EXPECT_EQ(EXC_CSDeleteCluster(CS(), pclusB), 0);
    EXPECT_EQ(RefCount(kReturn), 0u);
    EXPECT_EQ(RecordsOfCluster(kAddrB), 0u);
    // These counts include the affinity records, so both ports must have returned theirs to the
    // pool along with the servers and ports.
    EXPECT_EQ(Counts(tm_->E()), before);
}

TEST_F(ClusterSetTest, ReusedElementStartsWithoutPorts) {
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 1);
    mb_->Port(pclus, 0);
    mb_->Port(pclus, 21);
    // The element is noted while the cluster is still alive. After the deletion it serves only for
    // comparing addresses.
    EXC_MemoryPoolElement* pmpe = EXC_MPElementOf(pclus);
    ASSERT_EQ(EXC_CSDeleteCluster(CS(), pclus), 0);
    EXC_Cluster* pclusNew = mb_->Cluster(kAddrB, 2);
    // A precondition for the checks below: only when the same memory is used again can old port
    // pointers from the deleted cluster show up in the new one.
    ASSERT_EQ(EXC_MPElementOf(pclusNew), pmpe) << "the freed element is taken again";
    EXPECT_EQ(pclusNew->pportDefault, nullptr);
    EXPECT_EQ(pclusNew->pportFTP, nullptr);
    EXPECT_EQ(pclusNew->pmpePortHead, nullptr);
    EXPECT_EQ(pclusNew->ulNumPorts, 0u);
}

TEST_F(ClusterSetTest, DeletingTheWholeSetGivesBackEverything) {
    const PoolCounts before = Counts(tm_->E());
    for (u32 k = 1; k <= 3; ++k) {
        EXC_Cluster* pclus = mb_->Cluster(k == 3 ? EXC_NULL_ADDRESS : EXC_IpAddr(10, 0, 0, static_cast<u8>(k)), k);
        EXC_Port* pport = mb_->Port(pclus, 80);
        mb_->Server(pport, 1, EXC_IpAddr(10, 2, 0, 1));
        mb_->Rule(pport, "r");
    }
    EXPECT_EQ(EXC_CSDelete(CS()), 0);
    EXPECT_EQ(Counts(tm_->E()), before);
    EXPECT_EQ(CS()->pclusHead, nullptr);
    EXPECT_EQ(CS()->pclusDefault, nullptr);
    EXPECT_EQ(CS()->ulNumClusters, 0u);
    // The set itself can still be read after EXC_CSDelete; only its contents are gone, and each
    // bucket must be empty again.
    for (const EXC_MemoryPoolElement* pmpe : CS()->apmpeClusterHash) EXPECT_EQ(pmpe, nullptr);
}

// ---- ports of a cluster ----

class ClusterPortTest : public ClusterSetTest {
protected:
    // The base SetUp must come first, since it creates the builder that makes pclus_. Each port
    // test thus starts with one cluster without ports.
    void SetUp() override {
        ClusterSetTest::SetUp();
        pclus_ = mb_->Cluster(kAddrA, 1);
    }
    // Takes the port in host order and converts it, so tests can write 80 as it reads. It returns
    // the code of EXC_CInsertPort, under the same two locks as a cluster insertion.
    int InsertPort(u16 usPortHost, EXC_Port** ppport) {
        EXC_LockGuard gc(tm_->E().lockCommand);
        EXC_LockGuard ge(tm_->E().lockExecutor);
        return EXC_CInsertPort(pclus_, EXC_htons(usPortHost), ppport);
    }
    // piRc is optional. Tests that need to tell "not found" (-1) from a fall-back to port 0 pass
    // it; the others only look at the pointer.
    EXC_Port* SelectPort(u16 usPortHost, int* piRc = nullptr) {
        EXC_Port* pport = nullptr;
        const int iRc = EXC_CSelectPort(pclus_, EXC_htons(usPortHost), &pport);
        if (piRc != nullptr) *piRc = iRc;
        return pport;
    }
    EXC_Cluster* pclus_ = nullptr;
};

TEST_F(ClusterPortTest, NewPortCopiesTheClusterDefaults) {
    // These five values are changed on the cluster after it was made, so the port can only have
    // them from its cluster and not from the set.
    pclus_->ulMaxNumberOfServers = 7;
    pclus_->ulStaleTimeout = 99;
    pclus_->sWeightBound = 8;
    pclus_->ucType = 1;
    pclus_->ucReplicate = 0;
    EXC_Port* pport = mb_->Port(pclus_, 443);
    EXPECT_EQ(pport->usPort, EXC_htons(443));
    EXPECT_EQ(pport->pclus, pclus_);
    EXPECT_EQ(pport->ulMaxNumberOfServers, 7u);
    EXPECT_EQ(pport->ulStaleTimeout, 99u);
    EXPECT_EQ(pport->sWeightBound, 8);
    // Half the weight bound: 8 gives 4, and a later test sees 6 give 3.
    EXPECT_EQ(pport->lMaxWeight, 4);
    EXPECT_EQ(pport->ucType, 1);
    EXPECT_EQ(pport->ucReplicate, 0);
    EXPECT_EQ(pport->sMethod, EXC_METHOD_MAC);
    EXPECT_EQ(pport->pat, nullptr) << "no sticky time inherited";
    EXPECT_EQ(pclus_->ulNumPorts, 1u);
    EXPECT_EQ(pclus_->pportHead, pport);
}

TEST_F(ClusterPortTest, InsertRefusals) {
    EXC_Port* pport = nullptr;
    ASSERT_EQ(InsertPort(80, &pport), 0);
    // A port number may occur only once in a cluster, whereas the set accepts a second cluster
    // with the same address.
    EXPECT_EQ(InsertPort(80, &pport), -3);
    EXPECT_EQ(pport, nullptr);
    // The limit equals the number of ports already there, so the next new port is refused with -4.
    pclus_->ulMaxNumberOfPorts = 1;
    EXPECT_EQ(InsertPort(81, &pport), -4);
    // Raised again so that the following insertions run into the end of the pool (-2) and not into
    // the limit.
    pclus_->ulMaxNumberOfPorts = 1000;
    const EXC_MemoryPool& mp = tm_->E().mpPorts;
    const u32 ulFree = EXC_ModelBuilder::Capacity(mp) - EXC_ModelBuilder::InUse(mp);
    for (u32 i = 0; i < ulFree; ++i) ASSERT_EQ(InsertPort(static_cast<u16>(1000 + i), &pport), 0);
    EXPECT_EQ(InsertPort(9999, &pport), -2);
    EXPECT_EQ(pport, nullptr);
    // Port 80 plus the ports from the loop. None of the three refusals was counted.
    EXPECT_EQ(pclus_->ulNumPorts, 1 + ulFree);
}

TEST_F(ClusterPortTest, PortLookupsFallBackToPortZero) {
    EXC_Port* pport80 = mb_->Port(pclus_, 80);
    int iRc = 0;
    EXPECT_EQ(SelectPort(80, &iRc), pport80);
    EXPECT_EQ(iRc, 0);
    // No port 0 exists yet, so there is nothing to fall back to. The same lookup succeeds further
    // down once port 0 has been added.
    EXPECT_EQ(SelectPort(8080, &iRc), nullptr);
    EXPECT_EQ(iRc, -1);
    EXC_Port* pport0 = mb_->Port(pclus_, 0);
    EXPECT_EQ(pclus_->pportDefault, pport0);
    EXPECT_EQ(SelectPort(8080, &iRc), pport0);
    EXPECT_EQ(iRc, 0);
    EXPECT_EQ(EXC_CPortExist(pclus_, EXC_htons(80)), 0);
    EXPECT_EQ(EXC_CPortExist(pclus_, EXC_htons(8080)), -1) << "no fall-back";
    // Listing order: newest first.
    EXPECT_EQ(pclus_->pportHead, pport0);
    EXPECT_EQ(pport0->pportNext, pport80);
    EXPECT_EQ(pport80->pportPrev, pport0);
}

TEST_F(ClusterPortTest, FtpControlPortIsRemembered) {
    EXC_Port* pport = mb_->Port(pclus_, 21);
    EXPECT_EQ(pclus_->pportFTP, pport);
    // Deleting the port must also clear pportFTP, or the cluster would keep a pointer to an
    // element that is back in the pool.
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(21)), 0);
    EXPECT_EQ(pclus_->pportFTP, nullptr);
}

TEST_F(ClusterPortTest, DeletePortGivesBackItsChildren) {
    // Taken with pclus_ already in place, so the counts match again once both ports are gone while
    // the cluster itself stays.
    const PoolCounts before = Counts(tm_->E());
    EXC_Port* pport = mb_->Port(pclus_, 80);
    EXC_Port* pportOther = mb_->Port(pclus_, 81);
    EXC_Server* ps = mb_->Server(pport, 1, EXC_IpAddr(10, 2, 0, 1));
    EXC_Rule* prule = mb_->Rule(pport, "r");
    mb_->Link(prule, ps, 0);
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(8080)), -1);
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(80)), 0);
    EXPECT_EQ(pclus_->ulNumPorts, 1u);
    // Port 80 was the older one and stood at the end of the list. With it gone, port 81 is both
    // head and tail, so both its links must be null.
    EXPECT_EQ(pclus_->pportHead, pportOther);
    EXPECT_EQ(pportOther->pportNext, nullptr);
    EXPECT_EQ(pportOther->pportPrev, nullptr);
    EXPECT_EQ(EXC_CDeletePort(pclus_, EXC_htons(81)), 0);
    EXPECT_EQ(Counts(tm_->E()), before);
    EXPECT_EQ(pclus_->pmpePortHead, nullptr);
}

// The lookup an unknown port number gets right after the unlinking's lock
// hold is released.
struct AfterUnlink {
    // The start values 99 and 1 are results the lookup is not expected to give, so a lookup that
    // did not write them would stand out.
    int iRc = 99;
    EXC_Port* pport = reinterpret_cast<EXC_Port*>(1);
    bool bRan = false;
};

// Runs a lookup at the moment the deletion first releases the executor lock. By then pportDefault
// must already be cleared; otherwise port 9999 would fall back to a port that is being taken
// apart.
TEST_F(ClusterPortTest, DeletedPortZeroIsNeverFoundOnceUnlinked) {
    mb_->Port(pclus_, 80);
    mb_->Port(pclus_, 0);
    AfterUnlink after;
    kern::SetLockReleaseHook(tm_->M(), "lockExecutor", [&] {
        if (after.bRan) return;
        // Set before the lookup, so that a release of the lock during it returns from the hook at
        // once and does not recurse. Later releases are ignored too, which keeps the first result.
        after.bRan = true;
        after.iRc = EXC_CSelectPort(pclus_, EXC_htons(9999), &after.pport);
    });
    EXPECT_EQ(EXC_CDeletePort(pclus_, 0), 0);
    // The hook holds a reference to the local variable after, so it is removed before further
    // calls and before the test ends.
    kern::SetLockReleaseHook(tm_->M(), "lockExecutor", {});
    // Without this the checks below would compare only the start values if the lock had never been
    // released.
    ASSERT_TRUE(after.bRan);
    EXPECT_EQ(after.iRc, -1);
    EXPECT_EQ(after.pport, nullptr);
    EXPECT_EQ(pclus_->pportDefault, nullptr);
    EXPECT_NE(SelectPort(80), nullptr);
}

TEST_F(ClusterPortTest, ChangedDefaultsReachOnlyLaterPorts) {
    EXC_Port* pportOld = mb_->Port(pclus_, 80);
    // All zeros except the two values and their flags, so the update changes just the server limit
    // and the weight bound.
    std::array<u8, EXC_CSET_SIZE> rec{};
    EXC_St32(rec.data(), CS::kMaxNumberOfServers, 5);
    EXC_St8(rec.data(), CS::kFlagMaxNumberOfServers, 1);
    EXC_St16(rec.data(), CS::kWeightBound, 6);
    EXC_St8(rec.data(), CS::kFlagWeightBound, 1);
    EXPECT_EQ(EXC_CUpdateCluster(pclus_, rec.data()), 0);
    EXC_Port* pportNew = mb_->Port(pclus_, 81);
    EXPECT_EQ(pportOld->ulMaxNumberOfServers, 32u);
    EXPECT_EQ(pportOld->sWeightBound, 20);
    EXPECT_EQ(pportNew->ulMaxNumberOfServers, 5u);
    EXPECT_EQ(pportNew->sWeightBound, 6);
    // The maximum weight follows the bound the port inherited: 6 gives 3.
    EXPECT_EQ(pportNew->lMaxWeight, 3);
}

// ---- the settings record ----

// A full record with every flag set, byte by byte at its payload offsets.
const std::array<u8, CS::kName> kClusterRecord = {
    0xC0, 0x00, 0x02, 0x0A,                          // 0x00 address 192.0.2.10
    0x09, 0x00, 0x00, 0x00,                          // 0x04 most ports 9
    0x21, 0x00, 0x00, 0x00,                          // 0x08 most servers 33
    0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // 0x0c sticky 300, high word not applied
    0x01, 0x00,                                      // 0x14 affinity kind 1
    0x0C, 0x00,                                      // 0x16 weight bound 12
    0x01,                                            // 0x18 protocol bits
    0x00,                                            // 0x19 replicate
    0xAA, 0xAA,                                      // 0x1a not read
    0x58, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x1c stale 600, high word not applied
    0x40, 0x1F, 0x00, 0x00,                          // 0x24 shared bandwidth 8000
    0xBB, 0xBB, 0xBB, 0xBB,                          // 0x28 not read
    0x0A, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  // 0x2c proportions 10, 20,
    0x1E, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,  //      30, 40
    0xC0, 0x00, 0x02, 0xFE,                          // 0x3c HA machine 192.0.2.254
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40 flags 0x40..0x47
    0x01, 0x01, 0x01,                                //      0x48..0x4a
    0xCC,                                            // 0x4b not read
    0x07, 0x00, 0x00, 0x00,                          // 0x4c port count (get only)
    0x2A, 0x00, 0x00, 0x00,                          // 0x50 key
};

TEST_F(ClusterSetTest, SettingsRecordAppliesEveryFieldAndClearsItsFlag) {
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 1);
    std::array<u8, EXC_CSET_SIZE> rec{};
    // Fills the record up to where the name begins; the name and whatever follows it stay zero.
    std::memcpy(rec.data(), kClusterRecord.data(), kClusterRecord.size());
    // The update writes into the record it is given, so an untouched copy is kept for the byte by
    // byte comparison at the end.
    const std::array<u8, EXC_CSET_SIZE> sent = rec;
    EXPECT_EQ(EXC_CUpdateCluster(pclus, rec.data()), 0);

    EXPECT_EQ(pclus->ulMaxNumberOfPorts, 9u);
    EXPECT_EQ(pclus->ulMaxNumberOfServers, 33u);
    EXPECT_EQ(pclus->ulStickyTime, 300u);
    EXPECT_EQ(pclus->usAffinityKind, 1);
    EXPECT_EQ(pclus->sWeightBound, 12);
    EXPECT_EQ(pclus->ucType, 1);
    EXPECT_EQ(pclus->ucReplicate, 0);
    EXPECT_EQ(pclus->ulStaleTimeout, 600u);
    EXPECT_EQ(pclus->ulSharedBandwidth, 8000u);
    EXPECT_EQ(pclus->aulProportions[0], 10u);
    EXPECT_EQ(pclus->aulProportions[1], 20u);
    EXPECT_EQ(pclus->aulProportions[2], 30u);
    EXPECT_EQ(pclus->aulProportions[3], 40u);
    EXPECT_EQ(pclus->ulFsmAddr, EXC_IpAddr(192, 0, 2, 254));
    // Not settings: address, key, name and port count stay.
    EXPECT_EQ(pclus->ulAddress, kAddrA);
    // The record carries key 42 and port count 7, so a value copied by mistake would differ from
    // the expected 1 and 0.
    EXPECT_EQ(pclus->ulKey, 1u);
    EXPECT_EQ(pclus->ulNumPorts, 0u);

    // Only the eleven flags changed, each to 0.
    for (std::size_t i = 0; i < rec.size(); ++i) {
        // The flags occupy 0x40 to 0x4a. The filler 0xCC right behind them at 0x4b must survive,
        // which catches an update that clears one byte too many.
        const u8 want = (i >= CS::kFlags && i < CS::kFlags + CS::kNumFlags) ? 0 : sent[i];
        EXPECT_EQ(rec[i], want) << "offset 0x" << std::hex << i;
    }
}

TEST_F(ClusterSetTest, SettingsRecordFieldByField) {
    struct Row {
        std::size_t flag;
        const char* field;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer. Each widens its field to u32, so one comparison serves all of them.
        u32 (*get)(const EXC_Cluster&);
        // The value from kClusterRecord. It has to differ from what a new cluster starts with, or
        // a setting that was never applied would pass: replicate is 0 against 1, type 1 against 3,
        // stale timeout 600 against 300.
        u32 want;
    };
    const Row rows[] = {
        {CS::kFlagMaxNumberOfPorts, "ulMaxNumberOfPorts", [](const EXC_Cluster& c) { return c.ulMaxNumberOfPorts; }, 9},
        {CS::kFlagMaxNumberOfServers, "ulMaxNumberOfServers",
         [](const EXC_Cluster& c) { return c.ulMaxNumberOfServers; }, 33},
        {CS::kFlagStickyTime, "ulStickyTime", [](const EXC_Cluster& c) { return c.ulStickyTime; }, 300},
        {CS::kFlagAffinityKind, "usAffinityKind", [](const EXC_Cluster& c) { return u32{c.usAffinityKind}; }, 1},
        {CS::kFlagWeightBound, "sWeightBound", [](const EXC_Cluster& c) { return static_cast<u32>(c.sWeightBound); },
         12},
        {CS::kFlagType, "ucType", [](const EXC_Cluster& c) { return u32{c.ucType}; }, 1},
        {CS::kFlagReplicate, "ucReplicate", [](const EXC_Cluster& c) { return u32{c.ucReplicate}; }, 0},
        {CS::kFlagStaleTimeout, "ulStaleTimeout", [](const EXC_Cluster& c) { return c.ulStaleTimeout; }, 600},
        {CS::kFlagSharedBandwidth, "ulSharedBandwidth", [](const EXC_Cluster& c) { return c.ulSharedBandwidth; }, 8000},
        {CS::kFlagFsmAddr, "ulFsmAddr", [](const EXC_Cluster& c) { return c.ulFsmAddr; }, EXC_IpAddr(192, 0, 2, 254)},
        {CS::kFlagProportions, "aulProportions[3]", [](const EXC_Cluster& c) { return c.aulProportions[3]; }, 40},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.field);
        // A fresh cluster for each row, with the flag's offset as a key, so changes from one row
        // do not reach the next.
        EXC_Cluster* pclus = mb_->Cluster(kAddrA, static_cast<u32>(r.flag));
        const EXC_Cluster before = *pclus;
        std::array<u8, EXC_CSET_SIZE> rec{};
        std::memcpy(rec.data(), kClusterRecord.data(), kClusterRecord.size());
        // The values of all settings stay in the record but only one flag is set. It is 0x80 and
        // not 1, which shows that a flag counts when it is nonzero.
        for (std::size_t f = CS::kFlags; f < CS::kFlags + CS::kNumFlags; ++f) rec[f] = (f == r.flag) ? 0x80 : 0;
        EXPECT_EQ(EXC_CUpdateCluster(pclus, rec.data()), 0);
        EXPECT_EQ(r.get(*pclus), r.want);
        EXPECT_EQ(rec[r.flag], 0);
        // Fields without their flag stay.
        for (const Row& o : rows) {
            if (o.flag != r.flag) {
                EXPECT_EQ(o.get(*pclus), o.get(before)) << o.field;
            }
        }
        EXPECT_EQ(EXC_CSDeleteCluster(CS(), pclus), 0);
    }
}

// ---- HA owner test ----

TEST_F(ClusterSetTest, OwnerTestByModeAddressAndState) {
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 1);
    constexpr u32 kPri = EXC_IpAddr(192, 0, 2, 1);
    constexpr u32 kBkp = EXC_IpAddr(192, 0, 2, 2);
    constexpr u32 kOther = EXC_IpAddr(192, 0, 2, 3);
    struct Row {
        const char* what;
        u32 mode;
        u32 fsmAddr;
        u8 priState;
        u8 bkpState;
        // 1 when the cluster's traffic is forwarded here, 0 when it is not, and -1 when neither
        // machine's address matches the cluster's owner in mutual mode.
        int want;
    };
    // In single mode the owner address plays no part: the primary machine answers, with 1 for idle
    // and listen and 0 for standby. In mutual mode the cluster's address picks the machine, and of
    // the states tried only active gives 1.
    const Row rows[] = {
        {"single, other owner, idle", HA_MODE_SINGLE, kOther, VX_IDLE, VX_STANDBY, 1},
        {"single, listen", HA_MODE_SINGLE, kBkp, VX_LISTEN, VX_ACTIVE, 1},
        {"single, standby", HA_MODE_SINGLE, kBkp, VX_STANDBY, VX_ACTIVE, 0},
        {"mutual, primary active", HA_MODE_MUTUAL, kPri, VX_ACTIVE, VX_STANDBY, 1},
        {"mutual, primary preempt", HA_MODE_MUTUAL, kPri, VX_PREEMPT, VX_ACTIVE, 0},
        {"mutual, primary elect", HA_MODE_MUTUAL, kPri, VX_ELECT, VX_ACTIVE, 0},
        {"mutual, backup active", HA_MODE_MUTUAL, kBkp, VX_STANDBY, VX_ACTIVE, 1},
        {"mutual, backup standby", HA_MODE_MUTUAL, kBkp, VX_ACTIVE, VX_STANDBY, 0},
        {"mutual, no owner", HA_MODE_MUTUAL, kOther, VX_ACTIVE, VX_ACTIVE, -1},
    };
    EXC_Executor& e = tm_->E();
    e.fsmPri.addr = kPri;
    e.fsmBkp.addr = kBkp;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The mode is set on the primary machine alone, for the mutual rows too; both machines get
        // their state from the row.
        e.fsmPri.mode = r.mode;
        e.fsmPri.settings.state = r.priState;
        e.fsmBkp.settings.state = r.bkpState;
        pclus->ulFsmAddr = r.fsmAddr;
        EXPECT_EQ(EXC_CIsFsmForwardingForCluster(pclus), r.want);
    }
}

// ---- roll-ups ----

TEST_F(ClusterSetTest, LongestActiveCookieStickyTimeLeavesTheGivenRuleOut) {
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 1);
    EXC_Port* pport1 = mb_->Port(pclus, 80);
    EXC_Port* pport2 = mb_->Port(pclus, 81);
    EXC_Rule* prA = mb_->Rule(pport1, "a");
    EXC_Rule* prB = mb_->Rule(pport2, "b");
    EXC_Rule* prC = mb_->Rule(pport2, "c");
    prA->ulAffinityKind = EXC_AFFINITY_ACTIVE_COOKIE;
    prA->ulStickyTime = 100;
    prB->ulAffinityKind = EXC_AFFINITY_ACTIVE_COOKIE;
    // Read as a signed number this would be -16 and lose to 100.
    prB->ulStickyTime = 0xFFFFFFF0u;  // compared unsigned
    prC->ulAffinityKind = EXC_AFFINITY_PASSIVE_COOKIE;
    // The largest value of all, but on a passive cookie rule. It must not win, since only active
    // cookie rules count.
    prC->ulStickyTime = 0xFFFFFFFFu;
    tm_->ClearLog();
    EXPECT_EQ(EXC_CResetLongestACStickytime(pclus, nullptr), 0);
    EXPECT_EQ(pclus->ulLongestACStickyTime, 0xFFFFFFF0u);
    // Leaving out prB makes the result fall from 0xFFFFFFF0 to 100, so the value is worked out
    // anew on each call and not merely raised. The rule left in is on the other port, so both
    // ports are visited.
    EXPECT_EQ(EXC_CResetLongestACStickytime(pclus, prB), 0);
    EXPECT_EQ(pclus->ulLongestACStickyTime, 100u);
    EXPECT_NE(tm_->LogText().find("EXC_CRLACS: Saving a stickytime of 100.\n"), std::string::npos);
}

TEST_F(ClusterSetTest, ByteRatesRollUpServersPortsCluster) {
    EXC_Cluster* pclus = mb_->Cluster(kAddrA, 1);
    EXC_Port* pport1 = mb_->Port(pclus, 80);
    EXC_Port* pport2 = mb_->Port(pclus, 81);
    EXC_Server* ps1 = mb_->Server(pport1, 1, EXC_IpAddr(10, 2, 0, 1));
    EXC_Server* ps2 = mb_->Server(pport1, 2, EXC_IpAddr(10, 2, 0, 2));
    EXC_Server* ps3 = mb_->Server(pport2, 1, EXC_IpAddr(10, 2, 0, 1));
    ps1->ulBytesTransferred = 600;
    ps2->ulBytesTransferred = 60;
    ps3->ulBytesTransferred = 540;
    // Matches the level 6 passed to the calculation below, so that the summary line checked at the
    // end is written to the log.
    tm_->E().iDebugLevel = 6;
    tm_->ClearLog();
    {
        EXC_LockGuard g(tm_->E().lockExecutor);
        // Sums servers into ports and ports into the cluster, then divides by the 60 seconds: 600
        // + 60 = 660 gives 11, 540 gives 9, and the cluster's 1200 gives 20.
        EXC_CCalculateBPS(6, pclus, 60);
    }
    EXPECT_EQ(pport1->ulBytesTransferred, 660u);
    EXPECT_EQ(pport1->ulBytesPerSecond, 11u);
    EXPECT_EQ(pport2->ulBytesTransferred, 540u);
    EXPECT_EQ(pport2->ulBytesPerSecond, 9u);
    EXPECT_EQ(pclus->ulBytesTransferred, 1200u);
    EXPECT_EQ(pclus->ulBytesPerSecond, 20u);
    // The next period has to start from zero; bytes left here would be added to the port and the
    // cluster a second time.
    EXPECT_EQ(ps1->ulBytesTransferred, 0u) << "the server's period count is cleared";
    EXPECT_NE(tm_->LogText().find("CCBPS: clus 0x302010A bt=1200 bps=20\n"), std::string::npos) << tm_->LogText();
}

}  // namespace
