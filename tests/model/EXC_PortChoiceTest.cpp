/*
 * Calls EXC_PChooseRightServer on small model ports and checks the server it hands out, the rule
 * it names and the affinity records it leaves. Servers, Mark and Change prepare a port, and Choose
 * then builds a packet and makes the choice under lockExecutor. The port's cursor and loop count
 * carry over from one choice to the next, so table cases mostly use a port of their own and Drop
 * it afterwards. PortAffinityTest adds a sticky time: a choice that uses a record raises its
 * count, GiveBack lowers it, and advancing clock_ ages it.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_AffinityTable.h"
#include "../../model/EXC_Cluster.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortChoice.h"
#include "../../model/EXC_PortWeights.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../../runtime/EXC_Time.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

// The outputs of one choice. Choose presets ps to the sentinel's address, which separates three
// outcomes: a server, a null written by the call, and a field the call never touched.
struct Pick {
    u8 bChose;
    EXC_Server* ps;
    EXC_Rule* prule;
};

class PortChoiceTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        mb_.emplace();
        clus_ = mb_->Cluster(kCluster, 1);
        port_ = mb_->Port(clus_, 80);
    }

    // Servers in list order (the head first) with these weights; all local,
    // active and sticky unless changed.
    std::vector<EXC_Server*> Servers(std::vector<i16> weights, EXC_Port* pport = nullptr) {
        // A default argument cannot name a member, so null stands for port_ here and in the
        // helpers below.
        if (pport == nullptr) pport = port_;
        const u32 ulFirst = nextKey_;
        // The list is newest first: add in reverse so that index 0 is the head.
        for (std::size_t i = weights.size(); i-- > 0;)
            mb_->Server(pport, ulFirst + static_cast<u32>(i), EXC_IpAddr(10, 0, 1, static_cast<u8>(ulFirst + i)));
        nextKey_ += static_cast<u32>(weights.size());
        std::vector<EXC_Server*> v;
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        // Collects only as many servers as were just added. They are at the front of the list, so
        // any older ones on the same port are left out and keep their weights.
        for (EXC_Server* ps = pport->pserverHead; ps != nullptr && v.size() < weights.size(); ps = ps->pserverNext)
            v.push_back(ps);
        for (std::size_t i = 0; i < v.size(); ++i) {
            v[i]->sWeight = weights[i];
            v[i]->ulSticky = 1;
        }
        // Has to follow the weight assignments, because the loop count set below is copied from
        // the lMaxWeight it computes.
        EXC_PSetMaxWeight(pport);
        // A fresh cycle from the head.
        pport->pserverNextLoginNode = pport->pserverHead;
        pport->lLoopCount = pport->lMaxWeight;
        return v;
    }
    // Deletes a port made for one case (a cluster holds 8 ports).
    void Drop(EXC_Port* pport) {
        // Deletion is a command and is made under lockCommand, unlike the other helpers that use
        // lockExecutor. Afterwards the port and its server pointers are dangling, so this comes
        // last in a case.
        EXC_LockGuard g(peTheVXExecutor->lockCommand);
        EXPECT_EQ(EXC_CDeletePort(pport->pclus, pport->usPort), 0);
    }
    // Changes servers the way the settings do: figures recomputed after.
    template <typename F>
    void Change(F&& f, EXC_Port* pport = nullptr) {
        // Runs f with the lock already held, so f sets fields directly and does not call helpers
        // such as Choose that take it themselves. The maximum weight is recomputed before the lock
        // is released, so no choice sees new weights with an old maximum.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        f();
        EXC_PSetMaxWeight(pport == nullptr ? port_ : pport);
    }
    // Quiesce marks and types by list index, as Change makes them.
    void Mark(const std::vector<EXC_Server*>& v, const std::vector<u32>& quiesced, const std::vector<u8>& types,
              EXC_Port* pport) {
        // Indexes quiesced and types by the servers' positions, so both must have at least as many
        // entries as v.
        Change(
            [&] {
                for (std::size_t i = 0; i < v.size(); ++i) {
                    v[i]->ulQuiesced = quiesced[i];
                    v[i]->ucType = types[i];
                }
            },
            pport);
    }
    // Sets only the sticky time: the other flags in the zeroed record stay 0. An unsigned 32-bit
    // count of seconds is stored with EXC_St32, in the byte form the record uses.
    void SetSticky(u32 ulSeconds, EXC_Port* pport = nullptr) {
        u8 rec[EXC_PSET_SIZE] = {};
        rec[EXC_PSET_F_STICKY_TIME] = 1;
        EXC_St32(rec, EXC_PSET_STICKY_TIME, ulSeconds);
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        ASSERT_EQ(EXC_PUpdatePort(pport == nullptr ? port_ : pport, rec), 0);
    }
    // Source port, destination address and the final null argument are the same for every call, so
    // repeated choices differ only in the client address, the GRE flag and the port's own state.
    Pick Choose(u32 ulClient = kClient, u8 bGre = 0, EXC_Port* pport = nullptr) {
        if (pport == nullptr) pport = port_;
        IPDP ipdp{};
        ipdp.sa = ulClient;
        ipdp.sp = EXC_htons(40000);
        ipdp.da = kCluster;
        ipdp.dp = pport->usPort;
        Pick p{0, &sentinel_, nullptr};
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        p.bChose = EXC_PChooseRightServer(pport, &ipdp, &p.prule, &p.ps, bGre, nullptr);
        return p;
    }
    // What a caller that makes no connection does after a choice.
    void GiveBack(u32 ulClient, EXC_Server* ps) {
        // Goes to the table of the port that owns the server, so it undoes a choice only when the
        // server belongs to the port that made it.
        EXC_ATDisconnectClient(ps->pport->pat, ulClient, ps->Listeners[0].ipaListenerAddress);
    }
    // Returns null unless the select finds a record. The pointer refers to the live record in the
    // table, which lets a test watch num, age and srv change, but it must not be used once the
    // record has been collected or removed.
    EXC_AffinityRecord* Record(u32 ulClient, EXC_Port* pport = nullptr) {
        if (pport == nullptr) pport = port_;
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        EXC_AffinityRecord* par = nullptr;
        int i = 0;
        return EXC_ATSelectRecord(pport->pat, ulClient, 0, &par, &i, nullptr) == EXC_AT_OK ? par : nullptr;
    }
    // Walks the chain of every bucket, so it counts records of all clients and not just one.
    u32 Records(EXC_Port* pport = nullptr) {
        if (pport == nullptr) pport = port_;
        u32 n = 0;
        for (int i = 0; i < EXC_AFFINITY_BUCKETS; ++i)
            for (EXC_MemoryPoolElement* p = pport->pat->pate[i]; p != nullptr; p = p->pmpeNext) ++n;
        return n;
    }
    void Collect() {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        ASSERT_EQ(EXC_ATGarbageCollect(port_->pat), EXC_AT_OK);
    }
    // Setting the type to EXC_RULE_ALWAYS makes the rule satisfied for any packet. It starts with
    // no servers linked; a test that wants a choice from it calls Link.
    EXC_Rule* AlwaysRule(const char* pszName) {
        EXC_Rule* prule = mb_->Rule(port_, pszName);
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        prule->ucType = EXC_RULE_ALWAYS;
        return prule;
    }

    static constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
    static constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* clus_ = nullptr;
    EXC_Port* port_ = nullptr;
    u32 nextKey_ = 1;
    EXC_Server sentinel_{};  // an out server's value before a call
};

// Translates a pointer into a table position; -1 stands for anything that is not one of the case's
// servers, such as null or the sentinel.
int IndexOf(const std::vector<EXC_Server*>& v, const EXC_Server* ps) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == ps) return static_cast<int>(i);
    return -1;
}

// Zero and negative weights get no turn and add nothing to the period, so {1, -1, 4} repeats after
// 5 choices with counts 1, 0 and 4.
TEST_F(PortChoiceTest, RoundRobinHandsOutServersByWeight) {
    struct Case {
        const char* pszWhat;
        std::vector<i16> weights;
    } const cases[] = {
        {"3 and 1", {3, 1}},
        {"equal", {1, 1, 1}},
        {"5 3 2", {5, 3, 2}},
        {"zero weight between", {2, 0, 2}},
        {"marked down between", {1, -1, 4}},
        {"one server", {7}},
        {"steep", {10, 1}},
        {"at the bound", {20, 13, 1, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // The port number is derived from the position in the table, so each case has a different
        // one.
        EXC_Port* pport = mb_->Port(clus_, static_cast<u16>(3000 + (&c - cases)));
        std::vector<EXC_Server*> v = Servers(c.weights, pport);
        int iPeriod = 0;
        for (i16 w : c.weights) iPeriod += w > 0 ? w : 0;
        std::vector<int> seq;
        // Five periods leave three to check after the first two are skipped. For {3, 1} that is 20
        // choices and nine overlapping windows of four, starting at 8 to 16.
        for (int n = 0; n < 5 * iPeriod; ++n) {
            Pick p = Choose(kClient, 0, pport);
            ASSERT_EQ(p.bChose, 1);
            EXPECT_EQ(p.prule, nullptr);
            seq.push_back(IndexOf(v, p.ps));
        }
        // Past the first cycle every window of one period holds each server
        // exactly its weight's number of times.
        for (int start = 2 * iPeriod; start + iPeriod <= static_cast<int>(seq.size()); ++start) {
            std::vector<int> count(v.size(), 0);
            for (int k = start; k < start + iPeriod; ++k) ++count[static_cast<std::size_t>(seq[k])];
            for (std::size_t i = 0; i < v.size(); ++i)
                EXPECT_EQ(count[i], c.weights[i] > 0 ? c.weights[i] : 0) << "server " << i << " from " << start;
        }
        Drop(pport);
    }
}

// Overwrites the round robin's state with values that include a null cursor and loop counts
// outside the range of the weights, such as -5 and 40. Unlike the test above it skips no choices:
// each of the 13 windows of four must already hold the first server three times.
TEST_F(PortChoiceTest, ThreeToOneFromAnyStartingState) {
    std::vector<EXC_Server*> v = Servers({3, 1});
    for (int iCursor = 0; iCursor < 3; ++iCursor) {
        for (i32 lLoop : {-5, 0, 1, 2, 3, 4, 40}) {
            SCOPED_TRACE(testing::Message() << "cursor " << iCursor << " loop count " << lLoop);
            {
                EXC_LockGuard g(peTheVXExecutor->lockExecutor);
                port_->pserverNextLoginNode = iCursor < 2 ? v[static_cast<std::size_t>(iCursor)] : nullptr;
                port_->lLoopCount = lLoop;
            }
            std::vector<int> seq;
            for (int n = 0; n < 16; ++n) seq.push_back(IndexOf(v, Choose().ps));
            for (int start = 0; start + 4 <= 16; ++start) {
                int nFirst = 0;
                for (int k = start; k < start + 4; ++k) nFirst += seq[static_cast<std::size_t>(k)] == 0;
                EXPECT_EQ(nFirst, 3) << "window at " << start;
            }
        }
    }
}

// The quiesce mark has levels: 2 takes a server out of the round robin, 1 does not. A remote
// server is passed over only for a GRE packet; with bGre 0 it takes its turns.
TEST_F(PortChoiceTest, RoundRobinSkipsWhatMayNotServe) {
    struct Case {
        const char* pszWhat;
        std::vector<i16> weights;
        std::vector<u32> quiesced;
        std::vector<u8> types;
        u8 bGre;
        std::vector<bool> chosen;
    } const cases[] = {
        {"marked down", {5, -1, 5}, {0, 0, 0}, {0, 0, 0}, 0, {true, false, true}},
        {"quiesced hard", {5, 5}, {2, 0}, {0, 0}, 0, {false, true}},
        {"quiesced soft still serves", {5, 5}, {1, 0}, {0, 0}, 0, {true, true}},
        {"remote for a GRE packet", {5, 5}, {0, 0}, {EXC_SERVER_REMOTE, 0}, 1, {false, true}},
        {"remote for a local packet", {5, 5}, {0, 0}, {EXC_SERVER_REMOTE, 0}, 0, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXC_Port* pport = mb_->Port(clus_, static_cast<u16>(4000 + (&c - cases)));
        std::vector<EXC_Server*> v = Servers(c.weights, pport);
        Mark(v, c.quiesced, c.types, pport);
        std::vector<int> count(v.size(), 0);
        // With weights {5, 5} forty choices cover four periods, so a server that may serve is
        // bound to appear. Only whether it appeared is checked, not how often.
        for (int n = 0; n < 40; ++n) {
            Pick p = Choose(kClient, c.bGre, pport);
            ASSERT_EQ(p.bChose, 1);
            ++count[static_cast<std::size_t>(IndexOf(v, p.ps))];
        }
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(count[i] > 0, c.chosen[i]) << "server " << i;
        Drop(pport);
    }
}

// When nobody can serve, the search ends: a port without rules hands out
// its head all the same (never a remote one to a GRE packet); a port with
// rules gives nothing.
TEST_F(PortChoiceTest, GivingUp) {
    struct Case {
        const char* pszWhat;
        std::vector<i16> weights;
        std::vector<u32> quiesced;
        std::vector<u8> types;
        u8 bGre;
        u8 bNoRulesChose;
    } const cases[] = {
        {"all marked down", {-1, -1}, {0, 0}, {0, 0}, 0, 1},
        {"all at weight 0", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0, 1},
        {"all quiesced hard", {5, 5}, {2, 2}, {0, 0}, 0, 1},
        {"all down, GRE, remote head", {-1, -1}, {0, 0}, {EXC_SERVER_REMOTE, 0}, 1, 0},
        {"all down, GRE, local head", {-1, -1}, {0, 0}, {0, EXC_SERVER_REMOTE}, 1, 1},
        {"GRE, every server remote", {5, 5}, {0, 0}, {EXC_SERVER_REMOTE, EXC_SERVER_REMOTE}, 1, 0},
    };
    for (const Case& c : cases) {
        for (bool bRule : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.pszWhat << (bRule ? ", with a rule" : ", no rules"));
            // Doubling the index leaves room for bRule, so both variants of a case get different
            // ports: the fourth case uses 5006 without a rule and 5007 with one.
            EXC_Port* pport = mb_->Port(clus_, static_cast<u16>(5000 + 2 * (&c - cases) + bRule));
            std::vector<EXC_Server*> v = Servers(c.weights, pport);
            Mark(v, c.quiesced, c.types, pport);
            // A new rule is unset: no packet satisfies it.
            if (bRule) mb_->Rule(pport, "never");
            // Repeated because giving up must not leave the port in a state that changes the next
            // answer.
            for (int n = 0; n < 3; ++n) {
                Pick p = Choose(kClient, c.bGre, pport);
                const u8 bExpect = bRule ? 0 : c.bNoRulesChose;
                ASSERT_EQ(p.bChose, bExpect);
                // A failed search writes null to the out server. If it gives a server at all, that
                // is the head, even one that is marked down or hard quiesced.
                EXPECT_EQ(p.ps, bExpect ? v[0] : nullptr);
            }
            Drop(pport);
        }
    }
}

// The null here is written by the call, since Choose started ps at the sentinel.
TEST_F(PortChoiceTest, PortWithoutServers) {
    Pick p = Choose();
    EXPECT_EQ(p.bChose, 0);
    EXPECT_EQ(p.ps, nullptr);
}

// A datagram (or any choice without a connection record) on a content-routed
// port has no request to parse and no ClientHello of its own: it is chosen
// as after a failed parse, by the rules and the round robin, and makes no
// affinity record whatever the port's kind.
TEST_F(PortChoiceTest, ContentRoutedPortWithoutARecordChoosesAsAfterAFailedParse) {
    struct Case {
        const char* pszWhat;
        u32 ulSticky;
        u16 usKind;
        bool bRule;
    } const cases[] = {
        {"no affinity", 0, EXC_PORT_AFFINITY_CLIENT, false},
        {"SSL affinity", 60, EXC_PORT_AFFINITY_SSL, false},
        {"client affinity", 60, EXC_PORT_AFFINITY_CLIENT, false},
        {"a satisfied rule", 0, EXC_PORT_AFFINITY_CLIENT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        EXC_Port* pport = mb_->Port(clus_, static_cast<u16>(6000 + (&c - cases)));
        // Makes the port content-routed and sets its affinity kind and sticky time in a single
        // update.
        u8 rec[EXC_PSET_SIZE] = {};
        rec[EXC_PSET_F_METHOD] = 1;
        EXC_St16(rec, EXC_PSET_METHOD, EXC_PORT_CODE_KCBR);
        rec[EXC_PSET_F_AFFINITY_KIND] = 1;
        EXC_St16(rec, EXC_PSET_AFFINITY_KIND, c.usKind);
        rec[EXC_PSET_F_STICKY_TIME] = 1;
        EXC_St32(rec, EXC_PSET_STICKY_TIME, c.ulSticky);
        {
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            ASSERT_EQ(EXC_PUpdatePort(pport, rec), 0);
        }
        std::vector<EXC_Server*> v = Servers({5, 5}, pport);
        EXC_Rule* prule = nullptr;
        if (c.bRule) {
            prule = mb_->Rule(pport, "always");
            Change([&] { prule->ucType = EXC_RULE_ALWAYS; }, pport);
            // The rule's set holds only the second server, so a result of v[1] on the first choice
            // cannot come from the port's round robin, which would begin with v[0].
            mb_->Link(prule, v[1]);
        }
        // The same client asks twice. Without a rule it gets v[0] and then v[1], even with 60
        // seconds of sticky time, so the first choice has bound nothing.
        for (int n = 0; n < 2; ++n) {
            const Pick p = Choose(kClient, 0, pport);
            ASSERT_EQ(p.bChose, 1);
            EXPECT_EQ(p.ps, c.bRule ? v[1] : v[static_cast<std::size_t>(n)]);
            EXPECT_EQ(p.prule, prule);
        }
        EXPECT_EQ(Records(pport), 0u);
        Drop(pport);
    }
    // The flag alone, on a port whose method went back to MAC, is an
    // ordinary port for the choice.
    std::vector<EXC_Server*> v = Servers({5});
    // Sets the flag directly, without the method that the settings record would bring, and expects
    // the ordinary round robin.
    Change([&] { port_->bKCBR = 1; });
    EXPECT_EQ(Choose().ps, v[0]);
}

// Only the last server is linked to the rule, so getting it four times in a row shows that the
// rule's set is used and not the port's list. Each choice adds one hit.
TEST_F(PortChoiceTest, SatisfiedRuleChoosesFromItsSet) {
    std::vector<EXC_Server*> v = Servers({5, 5, 5});
    EXC_Rule* prule = AlwaysRule("always");
    mb_->Link(prule, v[2]);
    for (int n = 0; n < 4; ++n) {
        Pick p = Choose();
        ASSERT_EQ(p.bChose, 1);
        EXPECT_EQ(p.ps, v[2]);
        EXPECT_EQ(p.prule, prule);
    }
    EXPECT_EQ(prule->ulHits, 4u);
}

// A satisfied rule is final even when it has no server to give: the search goes neither to the
// second rule nor to the port's servers. In contrast to a port without servers, the out fields are
// not written, so ps still holds the sentinel.
TEST_F(PortChoiceTest, SatisfiedRuleWithEmptySetsEndsTheChoice) {
    Servers({5, 5});
    AlwaysRule("first");
    AlwaysRule("second");
    // Saved beforehand because a fallback to the port's round robin could be visible in the cursor
    // or the loop count alone.
    EXC_Server* psCursor = port_->pserverNextLoginNode;
    const i32 lLoop = port_->lLoopCount;
    Pick p = Choose();
    EXPECT_EQ(p.bChose, 0);
    EXPECT_EQ(p.ps, &sentinel_) << "out server untouched";
    EXPECT_EQ(p.prule, nullptr) << "out rule untouched";
    EXPECT_EQ(port_->pserverNextLoginNode, psCursor) << "no port round robin";
    EXPECT_EQ(port_->lLoopCount, lLoop);
    // Only the first satisfied rule was evaluated.
    EXPECT_EQ(port_->pruleHead->ulHits, 1u);
    EXPECT_EQ(port_->pruleHead->pruleNext->ulHits, 0u);
}

// Gives port_ a sticky time and two equal, sticky servers. The round robin starts at v_[0], so a
// new client's first choice goes there and the next one decided by the round robin goes to v_[1].
class PortAffinityTest : public PortChoiceTest {
protected:
    void SetUp() override {
        PortChoiceTest::SetUp();
        SetSticky(kSticky);
        v_ = Servers({5, 5});
    }
    static constexpr u32 kSticky = 60;
    std::vector<EXC_Server*> v_;
};

TEST_F(PortAffinityTest, ClientReturnsWithinTheStickyTime) {
    Pick first = Choose();
    ASSERT_EQ(first.bChose, 1);
    ASSERT_EQ(first.ps, v_[0]);
    EXC_AffinityRecord* par = Record(kClient);
    // The first choice creates the record with a count of 1, for the connection it is assumed to
    // lead to.
    ASSERT_NE(par, nullptr);
    EXPECT_EQ(par->srv, v_[0]);
    EXPECT_EQ(par->num, 1u);

    // Open connections hold it: a second one goes to the same server.
    Pick second = Choose();
    EXPECT_EQ(second.ps, v_[0]);
    EXPECT_EQ(par->num, 2u);
    // One give-back for each choice: the count falls from 2 to 0, and from then on the sticky time
    // decides whether the record is still good.
    GiveBack(kClient, v_[0]);
    GiveBack(kClient, v_[0]);
    EXPECT_EQ(par->num, 0u);
    const u32 ulStamp = par->age;

    // Aged exactly the sticky time: still reused, although the round robin
    // would now give the other server.
    clock_.AdvanceSeconds(kSticky);
    // The limit is inclusive: an age of exactly 60 seconds still counts as within the sticky time.
    EXPECT_EQ(Choose().ps, v_[0]);
    EXPECT_EQ(par->num, 1u);
    GiveBack(kClient, v_[0]);

    // One second past: the round robin decides and the record follows it,
    // keeping its stamp.
    clock_.AdvanceSeconds(kSticky + 1);
    // The use 60 seconds later gave the record a newer stamp, so the 61 seconds run from that last
    // use and not from the first.
    const u32 ulLastUse = par->age;
    EXPECT_NE(ulLastUse, ulStamp);
    Pick moved = Choose();
    // The choices answered from the record did not move the round robin, so its next server is
    // still v_[1]. The existing record is rewritten to it, which is why the table holds one record
    // and not two.
    EXPECT_EQ(moved.ps, v_[1]);
    EXPECT_EQ(par->srv, v_[1]);
    EXPECT_EQ(par->num, 1u);
    EXPECT_EQ(par->age, ulLastUse);
    EXPECT_EQ(Records(), 1u);
}

// Marking a server down removes the client's record at once, without waiting for its age. The next
// choice then makes a new one for the server that is left.
TEST_F(PortAffinityTest, ClientMovesWhenItsServerIsMarkedDown) {
    ASSERT_EQ(Choose().ps, v_[0]);
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        ASSERT_EQ(EXC_PMarkServerDown(port_, v_[0]), 0);
    }
    EXPECT_EQ(Record(kClient), nullptr);
    Pick p = Choose();
    EXPECT_EQ(p.ps, v_[1]);
    ASSERT_NE(Record(kClient), nullptr);
    EXPECT_EQ(Record(kClient)->srv, v_[1]);
}

TEST_F(PortAffinityTest, WhichRecordsAreReused) {
    struct Case {
        const char* pszWhat;
        i16 sWeight;
        u32 ulQuiesced;
        u8 ucType;
        u8 bGre;
        bool bReused;
    } const cases[] = {
        {"up", 5, 0, EXC_SERVER_LOCAL, 0, true},
        {"weight 0, quiesced soft", 0, 1, EXC_SERVER_LOCAL, 0, true},
        {"marked down, quiesced soft", -1, 1, EXC_SERVER_LOCAL, 0, true},
        {"weight 0", 0, 0, EXC_SERVER_LOCAL, 0, false},
        {"up, quiesced hard", 5, 2, EXC_SERVER_LOCAL, 0, false},
        {"remote, local packet", 5, 0, EXC_SERVER_REMOTE, 0, true},
        {"remote, GRE packet", 5, 0, EXC_SERVER_REMOTE, 1, false},
    };
    u8 n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        const u32 client = EXC_IpAddr(203, 0, 113, n++);
        // Bind the client to v_[0], then leave the round robin pointing at it.
        EXC_AffinityRecord* par = nullptr;
        {
            // Inserting directly binds the client to v_[0] without a choice and leaves the count
            // at 1.
            EXC_LockGuard g(peTheVXExecutor->lockAffinity);
            int i = 0;
            ASSERT_EQ(EXC_ATInsertRecord(port_->pat, client, v_[0], &par, &i, nullptr), EXC_AT_OK);
        }
        Change([&] {
            v_[0]->sWeight = c.sWeight;
            v_[0]->ulQuiesced = c.ulQuiesced;
            v_[0]->ucType = c.ucType;
            port_->pserverNextLoginNode = v_[0];
            port_->lLoopCount = 1;
        });
        Pick p = Choose(client, c.bGre);
        ASSERT_EQ(p.bChose, 1);
        if (c.bReused) {
            EXPECT_EQ(p.ps, v_[0]);
            // The count shows how the server was reached: reuse adds to the inserted 1 and gives
            // 2, while a rewrite for another server leaves it at 1. This matters for the case
            // "up", where the round robin could return v_[0] as well.
            EXPECT_EQ(par->num, 2u);
        } else {
            EXPECT_EQ(p.ps, v_[1]);
            EXPECT_EQ(par->srv, v_[1]) << "rewritten for the sticky server";
            EXPECT_EQ(par->num, 1u);
        }
        // Puts v_[0] back to its normal state, because all cases share the two servers and the
        // next one changes only what its row lists.
        Change([&] {
            v_[0]->sWeight = 5;
            v_[0]->ulQuiesced = 0;
            v_[0]->ucType = EXC_SERVER_LOCAL;
        });
    }
}

// Stickiness has to hold for the server as well as for the port: with ulSticky 0 on v_[0] the
// choice succeeds and makes no record.
TEST_F(PortAffinityTest, NonStickyServersMakeAndRewriteNoRecord) {
    Change([&] { v_[0]->ulSticky = 0; });
    ASSERT_EQ(Choose().ps, v_[0]);
    EXPECT_EQ(Records(), 0u);
    // A record whose server went hard-quiesced stays as it is when the
    // round robin picks a non-sticky server.
    EXC_AffinityRecord* par = nullptr;
    {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        int i = 0;
        ASSERT_EQ(EXC_ATInsertRecord(port_->pat, kClient, v_[1], &par, &i, nullptr), EXC_AT_OK);
    }
    // v_[1] can no longer be reused and v_[0] is the only one left to serve. Since v_[0] is not
    // sticky, the record is not rewritten and keeps both its server and its count.
    Change([&] {
        v_[1]->ulQuiesced = 2;
        port_->pserverNextLoginNode = v_[0];
    });
    EXPECT_EQ(Choose().ps, v_[0]);
    EXPECT_EQ(par->srv, v_[1]);
    EXPECT_EQ(par->num, 1u);
}

// Empties the pool of affinity records, so a server is found but its record cannot be made. The
// whole choice then fails and ps is null, which keeps a caller from using a server that the table
// does not know about.
TEST_F(PortAffinityTest, FailedInsertRefusesTheChoice) {
    std::vector<EXC_MemoryPoolElement*> taken;
    for (EXC_MemoryPoolElement* p; (p = EXC_MPTake(&peTheVXExecutor->mpAffinityRecords)) != nullptr;)
        taken.push_back(p);
    Pick p = Choose();
    EXPECT_EQ(p.bChose, 0);
    EXPECT_EQ(p.ps, nullptr) << "no server left behind in the out field";
    // Once the elements are back the same choice succeeds, so the failure has left nothing behind
    // that blocks the client.
    for (EXC_MemoryPoolElement* e : taken) EXC_MPReturn(e);
    EXPECT_EQ(Choose().bChose, 1);
}

// Puts a server of port 81 into the table of port 80. The record is followed even though its
// server is not in this port's list, and the counter goes up by one.
TEST_F(PortAffinityTest, RecordOfAServerMissingHereKeepsItsOwnServer) {
    EXC_Port* pother = mb_->Port(clus_, 81);
    EXC_Server* psForeign = mb_->Server(pother, 99, EXC_IpAddr(10, 0, 9, 9));
    EXC_AffinityRecord* par = nullptr;
    {
        EXC_LockGuard g(peTheVXExecutor->lockAffinity);
        int i = 0;
        ASSERT_EQ(EXC_ATInsertRecord(port_->pat, kClient, psForeign, &par, &i, nullptr), EXC_AT_OK);
    }
    const u32 ulBefore = EXC_DbgGet(EXC_DBGW_AFFINITY_SERVER_GONE);
    EXPECT_EQ(Choose().ps, psForeign);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_AFFINITY_SERVER_GONE), ulBefore + 1);
}

// Session affinity does not apply to a port without content routing, and it does not fall back to
// client affinity either: the same client gets v_[0], then v_[1], and no record is made.
TEST_F(PortAffinityTest, SessionKindOnAnOrdinaryPortUsesNoAffinity) {
    Change([&] { port_->usAffinityKind = EXC_PORT_AFFINITY_SSL; });
    EXPECT_EQ(Choose().ps, v_[0]);
    EXPECT_EQ(Choose().ps, v_[1]);
    EXPECT_EQ(Records(), 0u);
}

// Callers that make no connection give the count back at once, so the
// record ages from its last use and nothing stays pinned.
TEST_F(PortAffinityTest, ChoicesWithoutConnectionAgeOut) {
    struct Case {
        const char* pszWhat;
        int iChoices;
        u32 ulGap;
    } const cases[] = {{"three datagrams", 3, 10}, {"a start whose insert fails", 1, 0}};
    // Taken before the first case and compared after each one, so a record that left the table
    // without going back to the pool would be noticed.
    const u32 ulBase = EXC_ModelBuilder::InUse(peTheVXExecutor->mpAffinityRecords);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        u32 ulLast = 0;
        EXC_Server* psFirst = nullptr;
        for (int n = 0; n < c.iChoices; ++n) {
            // The gap comes before each choice, so three datagrams are used at 10, 20 and 30
            // seconds. The record has to carry the time of the last one.
            clock_.AdvanceSeconds(c.ulGap);
            Pick p = Choose();
            ASSERT_EQ(p.bChose, 1);
            if (psFirst == nullptr) psFirst = p.ps;
            EXPECT_EQ(p.ps, psFirst);
            ulLast = getVxTime();
            GiveBack(kClient, p.ps);
        }
        EXC_AffinityRecord* par = Record(kClient);
        ASSERT_NE(par, nullptr);
        EXPECT_EQ(par->num, 0u);
        EXPECT_EQ(par->age, ulLast);
        // At exactly 60 seconds the collector keeps the record and one second later it removes it,
        // the same inclusive limit that a choice applies. Had a count been left above 0, the
        // record would have stayed.
        clock_.AdvanceSeconds(kSticky);
        Collect();
        EXPECT_EQ(Records(), 1u);
        clock_.AdvanceSeconds(1);
        Collect();
        EXPECT_EQ(Records(), 0u);
        EXPECT_EQ(EXC_ModelBuilder::InUse(peTheVXExecutor->mpAffinityRecords), ulBase);
    }
}

// Fifty clients return in three rounds. The first round notes each client's server and the later
// ones must give the same, even though other clients were served in between.
TEST_F(PortAffinityTest, ManyClientsLeaveExactCounts) {
    std::map<u32, EXC_Server*> bound;
    for (int round = 0; round < 3; ++round) {
        for (u8 n = 1; n <= 50; ++n) {
            const u32 client = EXC_IpAddr(198, 18, n, n);
            Pick p = Choose(client);
            ASSERT_EQ(p.bChose, 1);
            if (round == 0)
                bound[client] = p.ps;
            else
                EXPECT_EQ(p.ps, bound[client]);
        }
    }
    for (auto& [client, ps] : bound) {
        EXC_AffinityRecord* par = Record(client);
        ASSERT_NE(par, nullptr);
        // Three choices without a give-back leave a count of exactly 3, and three calls of
        // GiveBack bring it to 0. After 61 seconds a single collection then clears all fifty
        // records.
        EXPECT_EQ(par->num, 3u);
        for (int k = 0; k < 3; ++k) GiveBack(client, ps);
        EXPECT_EQ(par->num, 0u);
    }
    EXPECT_EQ(Records(), 50u);
    clock_.AdvanceSeconds(kSticky + 1);
    Collect();
    EXPECT_EQ(Records(), 0u);
}

}  // namespace
