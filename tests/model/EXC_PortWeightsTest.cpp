/*
 * Drives the weight, mark-down, sticky-mask and shared-affinity functions of a port against a real
 * cluster, then reads the results straight from the port, server, rule-set and table fields. A
 * test builds ports and servers through the fixture's helpers, changes fields or settings under
 * lockExecutor, calls one engine function and compares the state before and after. The second
 * fixture builds on the first and adds ports that can share one affinity table. Helpers take port
 * numbers in host order, while the port stores its number in network order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionRecordInternal.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_Cluster.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortChoice.h"
#include "../../model/EXC_PortInternal.h"
#include "../../model/EXC_PortWeights.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

// SetUp gives each test a new cluster, so port numbers and server keys can repeat between tests.
// The helpers that write engine state take their lock themselves; tests that call engine functions
// directly take lockExecutor after the helpers have returned.
class PortWeightsTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        // The builder is held in an optional so that it is constructed here, after the base SetUp,
        // rather than together with the fixture object.
        mb_.emplace();
        clus_ = mb_->Cluster(kCluster, 1);
    }

    EXC_Port* NewPort(u16 usPort) { return mb_->Port(clus_, usPort); }
    // Deletes a port made for one case (a cluster holds 8 ports).
    void Drop(EXC_Port* pport) {
        EXC_LockGuard g(peTheVXExecutor->lockCommand);
        EXPECT_EQ(EXC_CDeletePort(pport->pclus, pport->usPort), 0);
    }
    // Servers with keys 1..n at 10.0.0.key, weights as given (types local).
    std::vector<EXC_Server*> Servers(EXC_Port* pport, std::vector<i16> weights, u32 ulFirstKey = 1) {
        std::vector<EXC_Server*> v;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            const u32 k = ulFirstKey + static_cast<u32>(i);
            v.push_back(mb_->Server(pport, k, EXC_IpAddr(10, 0, 0, static_cast<u8>(k))));
        }
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        for (std::size_t i = 0; i < weights.size(); ++i) v[i]->sWeight = weights[i];
        EXC_PSetMaxWeight(pport);
        return v;
    }
    // Applies the port settings record that holds only the given fields.
    int Settings(EXC_Port* pport, std::initializer_list<std::pair<std::size_t, u32>> fields) {
        // A zeroed record means that no field is given. Each field has a flag byte, set to 1 here,
        // and a value at a separate offset, so a setting with value 0 still differs from one left
        // out.
        u8 rec[EXC_PSET_SIZE] = {};
        for (auto [flag, value] : fields) {
            rec[flag] = 1;
            switch (flag) {
                case EXC_PSET_F_STICKY_TIME: EXC_St32(rec, EXC_PSET_STICKY_TIME, value); break;
                case EXC_PSET_F_STICKY_BITS: EXC_St32(rec, EXC_PSET_STICKY_BITS, value); break;
                // The master's port number is the one value converted to network order here,
                // matching how ports store their numbers.
                case EXC_PSET_F_CPA_MASTER: EXC_St16(rec, EXC_PSET_CPA_MASTER, EXC_htons(static_cast<u16>(value))); break;
                case EXC_PSET_F_MAX_HALF_OPEN: EXC_St32(rec, EXC_PSET_MAX_HALF_OPEN, value); break;
                // A flag without a case would mark a field as given while its value stayed 0, so
                // it fails the test.
                default: ADD_FAILURE() << "field " << flag; break;
            }
        }
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        return EXC_PUpdatePort(pport, rec);
    }
    // Asks for the port to join the affinity table of the port numbered usMasterHost. A port that
    // passes its own number asks to leave its master instead.
    int Cpa(EXC_Port* pport, u16 usMasterHost) {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        return EXC_PSetAffinityTableCPA(pport, EXC_htons(usMasterHost));
    }
    u32 Records(EXC_AffinityTable* pat) {
        u32 n = 0;
        // A table whose buckets were not allocated counts as empty rather than as an error.
        if (pat == nullptr || pat->pate == nullptr) return 0;
        for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i)
            for (EXC_MemoryPoolElement* p = pat->pate[i]; p != nullptr; p = p->pmpeNext) ++n;
        return n;
    }
    // Compares server pointers, not keys, so servers of two ports that share a key stay distinct.
    // Unlike Records it does not check for null: the table and its buckets must exist.
    bool Names(EXC_AffinityTable* pat, const EXC_Server* ps) {
        for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i)
            for (EXC_MemoryPoolElement* p = pat->pate[i]; p != nullptr; p = p->pmpeNext)
                if (EXC_MPData<EXC_AffinityRecord>(p)->srv == ps) return true;
        return false;
    }
    // Runs one server choice for a client and gives null unless the engine returns 1. On a sticky
    // port the choice also leaves an affinity record, which tests use to fill the table. The
    // destination port is copied as stored, already in network order; the fields not set stay 0.
    EXC_Server* Choose(EXC_Port* pport, u32 ulClient) {
        IPDP ipdp{};
        ipdp.sa = ulClient;
        ipdp.da = kCluster;
        ipdp.dp = pport->usPort;
        EXC_Rule* prule = nullptr;
        EXC_Server* ps = nullptr;
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        return EXC_PChooseRightServer(pport, &ipdp, &prule, &ps, 0, nullptr) == 1 ? ps : nullptr;
    }

    static constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* clus_ = nullptr;
};

TEST_F(PortWeightsTest, FiguresFollowTheWeights) {
    // Weights 3, 0, -1, 7 give a maximum of 7 and two nodes down, since both 0 and -1 count as
    // down. With no weight above 0 the expected maximum is half the bound, rounded down and at
    // least 1: bound 20 gives 10, bound 3 gives 1. bAllLocalsZero looks past remote servers, so a
    // remote at 5 beside a local at 0 leaves bAllZero at 0 but sets bAllLocalsZero to 1.
    struct Case {
        const char* pszWhat;
        std::vector<i16> weights;
        std::vector<u8> types;  // empty: all local
        i16 sBound;
        i32 lMaxWeight;
        u32 ulDown;
        u8 bAllZero;
        u8 bAllLocalsZero;
    } const cases[] = {
        {"mixed", {3, 0, -1, 7}, {}, 20, 7, 2, 0, 0},
        {"all zero", {0, 0}, {}, 20, 10, 2, 1, 1},
        {"all zero, bound 1", {0, -1}, {}, 1, 1, 2, 1, 1},
        {"all zero, bound 3", {0}, {}, 3, 1, 1, 1, 1},
        // The cluster's defaults refuse nothing, so a port can inherit a
        // bound below 1; the idle maximum is still at least 1.
        {"all zero, bound -4", {0}, {}, -4, 1, 1, 1, 1},
        {"only remotes up", {5, 0}, {EXC_SERVER_REMOTE, EXC_SERVER_LOCAL}, 20, 5, 1, 0, 1},
        {"a local up", {5, 2}, {EXC_SERVER_REMOTE, EXC_SERVER_LOCAL}, 20, 5, 0, 0, 0},
    };
    u16 usPort = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXC_Port* pport = NewPort(usPort++);
        std::vector<EXC_Server*> v = Servers(pport, c.weights);
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            pport->sWeightBound = c.sBound;
            for (std::size_t i = 0; i < c.types.size(); ++i) v[i]->ucType = c.types[i];
            // An arbitrary marker: a recalculation that reset the loop count would show up as a
            // value other than 77.
            pport->lLoopCount = 77;
            EXC_Server* psCursor = pport->pserverNextLoginNode;
            // Servers already computed the figures with the default bound and local types, so they
            // have to be computed again after the direct changes above.
            EXC_PSetMaxWeight(pport);
            EXPECT_EQ(pport->lMaxWeight, c.lMaxWeight);
            EXPECT_EQ(pport->ulNumNodesDown, c.ulDown);
            EXPECT_EQ(pport->bAllZero, c.bAllZero);
            EXPECT_EQ(pport->bAllLocalsZero, c.bAllLocalsZero);
            EXPECT_EQ(pport->lLoopCount, 77) << "the round robin's state is left alone";
            EXPECT_EQ(pport->pserverNextLoginNode, psCursor);
        }
        // Dropping the port after each case keeps the table of cases from running into the
        // cluster's limit of 8 ports.
        Drop(pport);
    }
}

TEST_F(PortWeightsTest, FiguresReachTheRulesSets) {
    EXC_Port* pport = NewPort(80);
    std::vector<EXC_Server*> v = Servers(pport, {4, 4});
    EXC_Rule* prule = mb_->Rule(pport, "r");
    // Each server sits alone in its own set, so a set's figures depend on one weight. Had the sets
    // kept the figures from the starting weights 4 and 4, neither would be all zero and the second
    // would not show 9.
    mb_->Link(prule, v[0], 0);
    mb_->Link(prule, v[1], 1);
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    v[0]->sWeight = 0;
    v[1]->sWeight = 9;
    EXC_PSetMaxWeight(pport);
    EXPECT_EQ(prule->assSets[0].bAllZero, 1);
    EXPECT_EQ(prule->assSets[0].ulNumNodesDown, 1u);
    EXPECT_EQ(prule->assSets[1].lMaxWeight, 9);
    EXPECT_EQ(prule->assSets[1].bAllZero, 0);
}

TEST_F(PortWeightsTest, WeightBound) {
    EXC_Port* pport = NewPort(80);
    std::vector<EXC_Server*> v = Servers(pport, {20, 6, 5, 3});
    // Key 10 keeps this server apart from keys 1 to 4 made above.
    EXC_Server* psDown = Servers(pport, {12}, 10)[0];
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    ASSERT_EQ(EXC_PMarkServerDown(pport, psDown), 0);

    // 0 and 101 lie just outside the accepted range of 1 to 100, and the last two are the limits
    // of i16. A refused value must leave both the bound and the weights as they were.
    for (i16 bad : {0, 101, -1, -32768, 32767}) {
        EXPECT_EQ(EXC_PSetWeightBound(pport, bad), EXC_PW_BOUND_REFUSED) << bad;
        EXPECT_EQ(pport->sWeightBound, 20);
        EXPECT_EQ(v[0]->sWeight, 20);
    }
    EXPECT_EQ(EXC_PSetWeightBound(pport, 5), 0);
    EXPECT_EQ(pport->sWeightBound, 5);
    // Weights above the new bound of 5 are cut to it: 20 and 6 become 5, while 5 and 3 stay.
    const i16 expect[] = {5, 5, 5, 3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i]->sWeight, expect[i]) << i;
    EXPECT_EQ(psDown->sWeight, -1);
    // The saved weight is not cut when the bound changes. The bound is applied at mark-up instead,
    // so the saved 12 comes back as 5, and the saved field returns to -1, meaning nothing is
    // saved.
    EXPECT_EQ(psDown->sSavedWeight, 12);
    EXPECT_EQ(pport->lMaxWeight, 5);
    ASSERT_EQ(EXC_PMarkServerUp(pport, psDown), 0);
    EXPECT_EQ(psDown->sWeight, 5);
    EXPECT_EQ(psDown->sSavedWeight, -1);
    // Raising the bound raises nobody; both ends of the range are accepted.
    EXPECT_EQ(EXC_PSetWeightBound(pport, 100), 0);
    EXPECT_EQ(v[0]->sWeight, 5);
    // The lowest bound cuts even the server at 3, which the earlier bound of 5 had left alone.
    EXPECT_EQ(EXC_PSetWeightBound(pport, 1), 0);
    EXPECT_EQ(v[3]->sWeight, 1);
}

TEST_F(PortWeightsTest, MarkingDownAndUp) {
    EXC_Port* pport = NewPort(80);
    std::vector<EXC_Server*> v = Servers(pport, {8, 4});
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    ASSERT_EQ(EXC_PMarkServerDown(pport, v[0]), 0);
    // -1 marks the server as down, and the old weight moves to sSavedWeight. The port's figures
    // follow within the same call: the maximum falls from 8 to the other server's 4.
    EXPECT_EQ(v[0]->sWeight, -1);
    EXPECT_EQ(v[0]->sSavedWeight, 8);
    EXPECT_EQ(pport->lMaxWeight, 4);
    EXPECT_EQ(pport->ulNumNodesDown, 1u);
    // A second mark-down keeps the saved weight.
    ASSERT_EQ(EXC_PMarkServerDown(pport, v[0]), 0);
    // Saving again would store the current -1 and lose the 8 that mark-up has to restore.
    EXPECT_EQ(v[0]->sSavedWeight, 8);
    // Mark-up of a server not at -1 does nothing.
    ASSERT_EQ(EXC_PMarkServerUp(pport, v[1]), 0);
    EXPECT_EQ(v[1]->sWeight, 4);
    ASSERT_EQ(EXC_PMarkServerUp(pport, v[0]), 0);
    EXPECT_EQ(v[0]->sWeight, 8);
    EXPECT_EQ(pport->lMaxWeight, 8);
    EXPECT_EQ(pport->ulNumNodesDown, 0u);
    // Set to -1 by the settings (nothing saved): it stays down.
    v[1]->sWeight = -1;
    v[1]->sSavedWeight = -1;
    EXC_PSetMaxWeight(pport);
    ASSERT_EQ(EXC_PMarkServerUp(pport, v[1]), 0);
    EXPECT_EQ(v[1]->sWeight, -1);
}

TEST_F(PortWeightsTest, MarkDownDropsTheServersRecords) {
    EXC_Port* pport = NewPort(80);
    // Stickiness takes both parts: the port's sticky time here and the flag on each server below.
    // Without them the two choices would leave no records to drop.
    ASSERT_EQ(Settings(pport, {{EXC_PSET_F_STICKY_TIME, 300}}), 0);
    std::vector<EXC_Server*> v = Servers(pport, {5, 5});
    for (EXC_Server* ps : v) ps->ulSticky = 1;
    EXC_Server* psFirst = Choose(pport, EXC_IpAddr(198, 51, 100, 1));
    EXC_Server* psSecond = Choose(pport, EXC_IpAddr(198, 51, 100, 2));
    ASSERT_NE(psFirst, nullptr);
    ASSERT_NE(psSecond, nullptr);
    // The two clients must land on different servers, so that the mark-down can be seen to remove
    // one server's record and keep the other's.
    ASSERT_NE(psFirst, psSecond);
    ASSERT_EQ(Records(pport->pat), 2u);

    EXC_ConnectionRecord* pcr = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, EXC_IpAddr(198, 51, 100, 1), pport->usPort, EXC_htons(40000), pcr), 0);
    pcr->pserver = psFirst;
    // The connection record is tied to the server by hand, so the server's count has to be raised
    // by hand as well; mark-down is then expected to bring it back to 0.
    EXC_CRCountConnection(psFirst);

    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    ASSERT_EQ(EXC_PMarkServerDown(pport, psFirst), 0);
    EXPECT_EQ(psFirst->ulActiveConnections, 0u);
    EXPECT_FALSE(Names(pport->pat, psFirst));
    EXPECT_TRUE(Names(pport->pat, psSecond));
    // The lookup runs under the connection table's own lock, taken while lockExecutor is held and
    // after the mark-down has returned.
    EXC_LockGuard gct(peTheVXExecutor->lockConnectionTable);
    EXPECT_EQ(EXC_CTLookup(pctTheVXConnectionTable, kCluster, EXC_IpAddr(198, 51, 100, 1), pport->usPort,
                           EXC_htons(40000)),
              nullptr);
}

// Mark-down drops the records that held half-open counts: the counts must
// go with them, once.
TEST_F(PortWeightsTest, MarkDownGivesHalfOpenCountsBackOnce) {
    EXC_Port* pport = NewPort(80);
    ASSERT_EQ(Settings(pport, {{EXC_PSET_F_MAX_HALF_OPEN, 10}}), 0);
    std::vector<EXC_Server*> v = Servers(pport, {5, 5});
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        // The counts are set directly, with the port's 5 being the sum of 3 and 2. Marking down
        // the first server takes its 3 off the port and zeroes its own count.
        v[0]->ulNumHalfOpen = 3;
        v[1]->ulNumHalfOpen = 2;
        pport->ulNumHalfOpen = 5;
        ASSERT_EQ(EXC_PMarkServerDown(pport, v[0]), 0);
        EXPECT_EQ(pport->ulNumHalfOpen, 2u);
        EXPECT_EQ(v[0]->ulNumHalfOpen, 0u);
        EXPECT_EQ(v[1]->ulNumHalfOpen, 2u);
    }
    // Deletion must not subtract the same 3 again. The server's count is already 0, so the port
    // stays at 2.
    ASSERT_EQ(EXC_PDeleteServer(pport, v[0]), 0);
    EXPECT_EQ(pport->ulNumHalfOpen, 2u);

    // Floored at 0 when the port counts fewer than the server.
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    // The port counts 2 at this point and the server 4. A plain unsigned subtraction would wrap to
    // 4294967294 instead of stopping at 0.
    v[1]->ulNumHalfOpen = 4;
    ASSERT_EQ(EXC_PMarkServerDown(pport, v[1]), 0);
    EXPECT_EQ(pport->ulNumHalfOpen, 0u);
}

TEST_F(PortWeightsTest, StickyMaskConversion) {
    // Bit counts outside 1 to 32 give mask 0.
    struct Case {
        u32 ulBits;
        u32 ulMask;  // network order
    } const cases[] = {
        {1, EXC_IpAddr(128, 0, 0, 0)},        {24, EXC_IpAddr(255, 255, 255, 0)},
        {32, EXC_IpAddr(255, 255, 255, 255)}, {16, EXC_IpAddr(255, 255, 0, 0)},
        {0, 0},                               {33, 0},
        {0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EXC_PStickyBitsToMask(c.ulBits), c.ulMask) << c.ulBits;
        // Mask 0 stands for several bit counts, 0 and 33 among them, so it cannot be turned back
        // into the one it came from.
        if (c.ulMask != 0) {
            EXPECT_EQ(EXC_PMaskToStickyBits(c.ulMask), c.ulBits) << c.ulBits;
        }
    }
    for (u32 bad : {0u, EXC_IpAddr(255, 0, 255, 0), EXC_IpAddr(0, 255, 255, 255), EXC_IpAddr(255, 255, 255, 1)})
        EXPECT_EQ(EXC_PMaskToStickyBits(bad), 0u);
}

class CrossPortAffinityTest : public PortWeightsTest {
protected:
    // A port with servers of the given keys and a sticky time (0: the table
    // is made but the port stays non-sticky; kNever: no table at all).
    static constexpr u32 kNever = 0xFFFFFFFFu;
    EXC_Port* Sticky(u16 usPort, u32 ulStickyTime, std::vector<u32> keys = {1, 2}) {
        EXC_Port* pport = NewPort(usPort);
        for (u32 k : keys) mb_->Server(pport, k, EXC_IpAddr(10, 0, static_cast<u8>(usPort & 0xFF), static_cast<u8>(k)));
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext) ps->ulSticky = 1;
        }
        if (ulStickyTime != kNever) {
            EXPECT_EQ(Settings(pport, {{EXC_PSET_F_STICKY_TIME, ulStickyTime}}), 0);
        }
        return pport;
    }
    u16 Num(EXC_Port* pport) { return EXC_ntohs(pport->usPort); }
};

TEST_F(CrossPortAffinityTest, JoiningChecksTheirSettings) {
    // The slave has keys 1 and 2 in each case. The key sets must be equal in both directions, so a
    // master with an extra key 3 is refused just like one that lacks key 2. Equal sticky times are
    // not enough either: two ports at 0 get their own result, EXC_CPA_NOT_STICKY.
    struct Case {
        const char* pszWhat;
        u32 ulMasterSticky;
        u32 ulSlaveSticky;
        u32 ulMasterBits;  // 0: mask left as created
        std::vector<u32> masterKeys;
        int iRc;
    } const cases[] = {
        {"same servers and settings", 300, 300, 0, {1, 2}, 0},
        {"sticky times differ", 300, 200, 0, {1, 2}, EXC_CPA_STICKY_DIFFERS},
        {"master not sticky", 0, 300, 0, {1, 2}, EXC_CPA_STICKY_DIFFERS},
        {"neither sticky", 0, 0, 0, {1, 2}, EXC_CPA_NOT_STICKY},
        {"masks differ", 300, 300, 24, {1, 2}, EXC_CPA_STICKY_DIFFERS},
        {"master lacks a key", 300, 300, 0, {1}, EXC_CPA_SERVERS_DIFFER},
        {"master has another key", 300, 300, 0, {1, 2, 3}, EXC_CPA_SERVERS_DIFFER},
        {"slave never sticky", 300, kNever, 0, {1, 2}, EXC_CPA_NO_OWN_TABLE},
    };
    u16 usPort = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXC_Port* pm = Sticky(usPort++, c.ulMasterSticky, c.masterKeys);
        if (c.ulMasterBits != 0) {
            ASSERT_EQ(Settings(pm, {{EXC_PSET_F_STICKY_BITS, c.ulMasterBits}}), 0);
        }
        EXC_Port* ps = Sticky(usPort++, c.ulSlaveSticky);
        // Kept so that a refused join can be shown to leave the slave's table pointer untouched.
        EXC_AffinityTable* patBefore = ps->pat;
        EXPECT_EQ(Cpa(ps, Num(pm)), c.iRc);
        if (c.iRc == 0) {
            // Joining copies no table: the slave's pat points at the table inside the master's
            // port object, so both ports read and write the same records.
            EXPECT_EQ(ps->pat, &pm->myAT);
            EXPECT_EQ(ps->pportCPAMaster, pm);
            EXPECT_EQ(pm->pportCPASlaves, ps);
        } else {
            EXPECT_EQ(ps->pat, patBefore);
            EXPECT_EQ(ps->pportCPAMaster, nullptr);
            EXPECT_EQ(pm->pportCPASlaves, nullptr);
        }
        // The slave goes first, while the master whose table it may be using still exists.
        Drop(ps);
        Drop(pm);
    }
}

// pportCPASlaves has two roles: on the master it is the head of the chain, on a slave the link to
// the next one. After both joins the chain runs from pm to s2 to s1.
TEST_F(CrossPortAffinityTest, ChainOfSlavesAndWhoMayJoinWhom) {
    EXC_Port* pm = Sticky(80, 300);
    EXC_Port* s1 = Sticky(81, 300);
    EXC_Port* s2 = Sticky(82, 300);
    EXC_Port* other = Sticky(83, 300);
    ASSERT_EQ(Cpa(s1, 80), 0);
    ASSERT_EQ(Cpa(s2, 80), 0);
    EXPECT_EQ(pm->pportCPASlaves, s2) << "newest first";
    EXPECT_EQ(s2->pportCPASlaves, s1);
    EXPECT_EQ(s1->pportCPASlaves, nullptr);
    EXPECT_EQ(s2->pat, pm->pat);

    // Roles do not nest: a slave cannot be named as master, and a port that has slaves cannot
    // become a slave itself.
    EXPECT_EQ(Cpa(other, 81), EXC_CPA_MASTER_IS_SLAVE);
    EXPECT_EQ(Cpa(s1, 83), EXC_CPA_NO_OWN_TABLE) << "already a slave";
    EXPECT_EQ(Cpa(pm, 83), EXC_CPA_IS_MASTER);
    EXPECT_EQ(Cpa(other, 83), EXC_CPA_NOT_SLAVE) << "its own number: not a slave";
    EXPECT_EQ(Cpa(other, 9999), EXC_CPA_NO_MASTER) << "no such port and no port 0";

    // Leaving from the middle of the chain.
    ASSERT_EQ(Cpa(s1, 81), 0);
    EXPECT_EQ(s2->pportCPASlaves, nullptr);
    EXPECT_EQ(s1->pat, &s1->myAT);
    EXPECT_EQ(s1->pportCPAMaster, nullptr);
    // The master's teardown releases the rest.
    {
        // EXC_PRemoveSlavesFromPort is called directly here, so lockExecutor has to be taken
        // around it.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXC_PRemoveSlavesFromPort(pm);
    }
    EXPECT_EQ(pm->pportCPASlaves, nullptr);
    EXPECT_EQ(s2->pat, &s2->myAT);
    EXPECT_EQ(s2->pportCPAMaster, nullptr);
}

// Port 0 stands for any number without a port; it must not find itself as
// the master it asks for.
TEST_F(CrossPortAffinityTest, DefaultPortCannotBecomeItsOwnMaster) {
    EXC_Port* p0 = Sticky(0, 300);
    // Puts one record in the table before the refused join, so that a join that went partly
    // through and disturbed the table would be noticed.
    ASSERT_EQ(Choose(p0, EXC_IpAddr(198, 51, 100, 5)) != nullptr, true);
    ASSERT_EQ(Records(p0->pat), 1u);
    // No port has number 8080, so the search for a master falls back to port 0, which is the port
    // asking. That has to end as no master found, with the links and the table unchanged.
    EXPECT_EQ(Cpa(p0, 8080), EXC_CPA_NO_MASTER);
    EXPECT_EQ(p0->pportCPAMaster, nullptr);
    EXPECT_EQ(p0->pportCPASlaves, nullptr);
    EXPECT_EQ(p0->pat, &p0->myAT);
    EXPECT_EQ(Records(p0->pat), 1u);
    // Another port still falls back to port 0 as its master.
    EXC_Port* p = Sticky(81, 300);
    // The same number works for port 81, because the fallback is now a different port with the
    // same keys and sticky time.
    EXPECT_EQ(Cpa(p, 8080), 0);
    EXPECT_EQ(p->pportCPAMaster, p0);
}

// A slave that leaves takes its servers' records out of the shared table,
// so that deleting those servers later leaves nothing naming them.
TEST_F(CrossPortAffinityTest, LeavingTakesTheSlavesRecordsAlong) {
    EXC_Port* pm = Sticky(80, 300);
    EXC_Port* ps = Sticky(81, 300);
    ASSERT_EQ(Cpa(ps, 80), 0);
    const u32 client = EXC_IpAddr(198, 51, 100, 9);
    EXC_Server* psChosen = Choose(ps, client);
    ASSERT_NE(psChosen, nullptr);
    ASSERT_EQ(psChosen->pport, ps);
    // The choice was made through the slave, yet the record lies in the master's table and points
    // at a server the slave owns. This is the pointer that must be gone before that server is
    // deleted.
    ASSERT_TRUE(Names(pm->pat, psChosen));
    // While joined, the master serves the client its own server of that key.
    EXC_Server* psMaster = Choose(pm, client);
    ASSERT_NE(psMaster, nullptr);
    EXPECT_EQ(psMaster->pport, pm);
    EXPECT_EQ(psMaster->ulServerIdKey, psChosen->ulServerIdKey);

    ASSERT_EQ(Cpa(ps, 81), 0);
    EXPECT_FALSE(Names(pm->pat, psChosen));
    // From here on a record still naming psChosen would point at a deleted server, which is why
    // the leave above must already have removed it.
    ASSERT_EQ(EXC_PDeleteServer(ps, psChosen), 0);
    for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i)
        for (EXC_MemoryPoolElement* p = pm->pat->pate[i]; p != nullptr; p = p->pmpeNext)
            EXPECT_EQ(EXC_MPData<EXC_AffinityRecord>(p)->srv->pport, pm);
    // The master's next choice for that client is a fresh one, recorded
    // with one of its own servers.
    EXC_Server* psNext = Choose(pm, client);
    ASSERT_NE(psNext, nullptr);
    EXPECT_EQ(psNext->pport, pm);
    // One record for the one client: the new choice must not sit beside a leftover from the time
    // the table was shared.
    EXPECT_EQ(Records(pm->pat), 1u);
    EXPECT_EQ(Records(ps->pat), 0u);
}

}  // namespace
