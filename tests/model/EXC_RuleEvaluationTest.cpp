// Rule evaluation against packets and requests, the set choosers and the
// text functions they share.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_CDHTTP.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortChoice.h"
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_Rule.h"
#include "../../model/EXC_RuleEvaluation.h"
#include "../../model/EXC_ServerSet.h"
#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

// A parsed request filled by hand; the texts live as long as the object.
class Request {
public:
    // Header appends at iNumHeaders, so this relies on a new EXC_CDHTTP counting no headers yet.
    Request() : pcd_(std::make_unique<EXC_CDHTTP>()) {}
    // The length travels beside the pointer because the text has no terminator. A later call
    // replaces the URI, and the earlier text stays allocated until the object goes.
    Request& URI(const std::string& s) {
        pcd_->pcURI = Keep(s);
        pcd_->ulURILength = static_cast<u32>(s.size());
        return *this;
    }
    // The four arrays share one index, so name, value and lengths of a header stay together. The
    // index is not checked here: callers must stay within the arrays. Equal names give separate
    // headers in call order, which the cases with two Cookie headers need.
    Request& Header(const std::string& name, const std::string& value) {
        const int i = pcd_->iNumHeaders++;
        pcd_->apcHeaderName[i] = Keep(name);
        pcd_->aulHeaderNameLength[i] = static_cast<u32>(name.size());
        pcd_->apcHeaderValue[i] = Keep(value);
        pcd_->aulHeaderValueLength[i] = static_cast<u32>(value.size());
        return *this;
    }
    Request& Cookie(const std::string& value) { return Header("Cookie", value); }
    // A borrowed pointer, valid while the Request lives.
    EXC_CDHTTP* CD() { return pcd_.get(); }

private:
    // Texts of a request are not terminated: keep them without a NUL after.
    char* Keep(const std::string& s) {
        // The extra byte takes a '#' where a terminator would be, so code that ignores the given
        // length reads on into a wrong character instead of stopping by luck.
        auto p = std::make_unique<char[]>(s.size() + 1);
        std::memcpy(p.get(), s.data(), s.size());
        p[s.size()] = '#';
        // Moving the owner into the vector does not move the characters, so pointers stored in the
        // request stay valid when the vector grows.
        texts_.push_back(std::move(p));
        return texts_.back().get();
    }
    std::unique_ptr<EXC_CDHTTP> pcd_;
    std::vector<std::unique_ptr<char[]>> texts_;
};

// A text into a fixed field, zero-filled.
template <std::size_t N>
void SetText(char (&field)[N], const char* psz) {
    // Bounded by the field: a text of N characters fills it without a terminator, and a longer one
    // is cut.
    const std::size_t n = strnlen(psz, N);
    std::memset(field, 0, N);
    std::memcpy(field, psz, n);
}

// Only the name must be given: {"a"} is a local server of weight 10 in set 0 without cookie value
// or clone id. The weight also carries the state: above 0 is up, 0 is down and -1 is marked down.
struct ServerSpec {
    const char* pszName;
    i16 sWeight = 10;
    u8 ucType = EXC_SERVER_LOCAL;
    u8 ucSet = 0;
    const char* pszCookieValue = "";
    const char* pszCloneID = "";
    // At weight 0 the value 1 still lets the passive cookie reach the server, while 2 does not.
    u32 ulQuiesced = 0;
};

// Public, so that the rows of a table can reach the model they set up.
class EvalTest : public EXC_MachineTest {
public:
    kern::VirtualClock& Clock() { return clock_; }

    void SetUp() override {
        EXC_MachineTest::SetUp();
        // Built here and not with the fixture, so that the machine's own set-up has run before the
        // model builder exists.
        mb_.emplace();
        NewPort();
    }

    // Gives a table row its own cluster, port and default rule, so hits, loop positions and
    // servers of the row before do not leak in. The increasing key keeps the clusters apart.
    // Fields of the executor are not reset and carry over to later rows.
    void NewPort() {
        EXC_Cluster* pclus = mb_->Cluster(EXC_IpAddr(10, 0, 0, 100), ++ulClusterKey_);
        pclus_ = pclus;
        pport_ = mb_->Port(pclus, 80);
        prule_ = AddRule("r", EXC_RULE_ALWAYS);
        servers_.clear();
    }

    // Type and affinity go in through the update record, each with its companion byte set to 1,
    // rather than by writing the fields directly.
    EXC_Rule* AddRule(const char* pszName, u8 ucType, u32 ulAffinityKind = EXC_AFFINITY_NONE) {
        EXC_Rule* pr = mb_->Rule(pport_, pszName);
        std::array<u8, EXC_RSET_SIZE> rec{};
        rec[EXC_RSET_TYPE] = ucType;
        rec[EXC_RSET_F_TYPE] = 1;
        EXC_St32(rec.data(), EXC_RSET_AFFINITY_KIND, ulAffinityKind);
        rec[EXC_RSET_F_AFFINITY_KIND] = 1;
        // Held across the update and released on return, so a caller must not already hold this
        // lock unless it can be taken twice.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_RUpdateRule(pr, rec.data()), 0);
        return pr;
    }

    // Servers linked into the rule's sets in the order given; set lists are
    // newest first, so the last given is the head.
    void AddServers(const std::vector<ServerSpec>& specs, EXC_Rule* prule = nullptr) {
        // Without a rule given, the servers go to the default rule of the current port.
        if (prule == nullptr) prule = prule_;
        for (const ServerSpec& sp : specs) {
            // Numbering goes on from the servers already added, so a second call for the same port
            // gets new keys. The first server has key 1 and address 10.0.1.1.
            const u32 ulKey = static_cast<u32>(servers_.size()) + 1;
            EXC_Server* ps = mb_->Server(pport_, ulKey, EXC_IpAddr(10, 0, 1, static_cast<u8>(ulKey)), sp.pszName);
            SetText(ps->CookieValue, sp.pszCookieValue);
            SetText(ps->CloneID, sp.pszCloneID);
            ps->ulQuiesced = sp.ulQuiesced;
            ps->sWeight = sp.sWeight;
            ps->ucType = sp.ucType;
            mb_->Link(prule, ps, sp.ucSet);
            servers_[sp.pszName] = ps;
        }
        // The weights were written straight into the servers, so the figures derived from them
        // must be worked out again. A test that changes a weight later has to repeat this or work
        // with old figures.
        EXC_PSetMaxWeight(pport_);
    }
    // An unknown name throws instead of quietly adding a null server to the map.
    EXC_Server* S(const char* pszName) { return servers_.at(pszName); }
    // Null becomes "(none)", so a missing server can be compared as text. The length is bounded
    // because a full name field has no terminator.
    std::string NameOf(const EXC_Server* ps) const {
        if (ps == nullptr) return "(none)";
        return std::string(ps->szName, strnlen(ps->szName, EXC_NAME_SIZE));
    }

    std::optional<EXC_ModelBuilder> mb_;
    u32 ulClusterKey_ = 0;
    EXC_Cluster* pclus_ = nullptr;
    EXC_Port* pport_ = nullptr;
    EXC_Rule* prule_ = nullptr;
    std::map<std::string, EXC_Server*> servers_;
};

// Markers that are compared but never dereferenced. They tell an out pointer left alone from one
// set to null, which matters because the choosers differ in this.
EXC_Server* const kUntouched = reinterpret_cast<EXC_Server*>(0x5a5a);
EXC_ServerSet* const kUntouchedSet = reinterpret_cast<EXC_ServerSet*>(0x5a5a);

// ---------------------------------------------------------------- offered set

TEST_F(EvalTest, TheRuleOffersSetZeroWhileUsableElseAnUpSetOne) {
    // Set 0 is offered when it has an up server usable for the packet, otherwise set 1 when that
    // has one. With neither usable, an empty set 0 is still offered, while a set 0 whose servers
    // are down refuses the rule. For GRE a remote server does not count: a at 5 but remote, with b
    // local at 4 in set 1, offers set 1.
    struct Row {
        const char* pszDesc;
        std::vector<ServerSpec> servers;
        u8 bGre;
        int iOffered;  // 0, 1, or -1 for "not satisfied"
    } rows[] = {
        {"set 0 up", {{"a", 5}, {"b", 10, EXC_SERVER_LOCAL, 1}}, 0, 0},
        {"set 0 marked down, set 1 up", {{"a", -1}, {"b", -1}, {"c", 2, EXC_SERVER_LOCAL, 1}}, 0, 1},
        {"both sets down", {{"a", -1}, {"b", 0, EXC_SERVER_LOCAL, 1}}, 0, -1},
        {"set 0 empty, set 1 down: the empty set 0", {{"b", 0, EXC_SERVER_LOCAL, 1}}, 0, 0},
        {"set 0 empty, set 1 up", {{"b", 3, EXC_SERVER_LOCAL, 1}}, 0, 1},
        {"both empty", {}, 0, 0},
        {"set 0 remote only, for GRE", {{"a", 5, EXC_SERVER_REMOTE}, {"b", 4, EXC_SERVER_LOCAL, 1}}, 1, 1},
        {"set 0 remote only, not GRE", {{"a", 5, EXC_SERVER_REMOTE}, {"b", 4, EXC_SERVER_LOCAL, 1}}, 0, 0},
        {"set 0 local at 0 and remote up, for GRE", {{"a", 0}, {"r", 5, EXC_SERVER_REMOTE}, {"b", 4, EXC_SERVER_LOCAL, 1}},
         1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        NewPort();
        AddServers(row.servers);
        IPDP ipdp{};
        // The marker shows that a refusal really writes null.
        EXC_ServerSet* pss = kUntouchedSet;
        tm_->ClearLog();
        // Level 4 lets both texts looked for below into the log.
        peTheVXExecutor->iDebugLevel = 4;
        const u8 r = EXC_RIsSatisfied(prule_, &ipdp, &pss, row.bGre, nullptr);
        if (row.iOffered < 0) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(pss, nullptr);
            EXPECT_EQ(prule_->ulHits, 0u);
            const std::string log = tm_->LogText();
            EXPECT_NE(log.find("All servers down on rule\n"), std::string::npos);
            EXPECT_EQ(log.find("Rule type is"), std::string::npos);  // the rule is not evaluated
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(pss, &prule_->assSets[row.iOffered]);
            // Exactly one, since the rule is new for this row and was asked once.
            EXPECT_EQ(prule_->ulHits, 1u);
        }
    }
}

// A satisfied rule does not promise a server. The choosers must cope with a set without links,
// including the URI chooser, which then has no link count to divide by.
TEST_F(EvalTest, AnOfferedEmptySetGivesNoServer) {
    AddServers({{"b", 0, EXC_SERVER_LOCAL, 1}});
    IPDP ipdp{};
    EXC_ServerSet* pss = nullptr;
    ASSERT_EQ(EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr), 1);
    ASSERT_EQ(pss, &prule_->assSets[0]);
    Request req;
    // A complete request, so that the empty set is the reason for the refusal and not missing
    // content.
    req.URI("/x").Cookie("JSESSIONID=a:b");
    EXC_Server* ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerRoundRobin(pss, &ps, 0), 0);
    EXPECT_EQ(ps, nullptr);
    ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, req.CD(), 0), 0);
    EXPECT_EQ(ps, nullptr);
}

// ---------------------------------------------------------------- rule types

struct TypeCase {
    const char* pszDesc;
    u8 ucType;
    // Both ends of the range belong to it: for 1000 to 2000, port 2000 passes and 2001 does not.
    u32 ulBegin, ulEnd, ulScope;
    // Runs after the rule's fields are filled, so it can override them as well as set the port,
    // cluster or executor figures.
    std::function<void(EvalTest&, EXC_Rule*)> setup;
    u32 sa;   // network order
    u16 sp;   // host order
    u8 tos;
    bool bSatisfied;
};

// Adds nothing; it puts the tests of the rule types into a suite of their own.
class RuleTypeTest : public EvalTest {};

// A range type picks one figure by type and scope and compares it with the range. Where no figure
// exists, as for type 10 or CPS scope 3, the rule is refused even with the widest range, 0 to
// 0xffffffff.
TEST_F(RuleTypeTest, EachTypeIsSatisfiedAndNotSatisfiedByItsPackets) {
    const u32 kBase = 86400u * 20000u;  // a midnight
    // 18007 seconds. The odd seven seconds make a wrongly applied offset visible at the edges of
    // an hour.
    const u32 kOffset = 5u * 3600u + 7u;
    // Puts the wall clock at midnight plus the offset plus the wanted time, so the rule sees
    // hh:mm:ss after taking the offset off. 08:59:59 leaves 32399 seconds, hour 8, below 9.
    // 17:59:59 is still hour 17, so the end hour counts in full.
    auto at = [=](u32 hh, u32 mm, u32 ss) {
        return [=](EvalTest& t, EXC_Rule*) {
            peTheVXExecutor->ulTimeOffset = kOffset;
            t.Clock().SetWallSeconds(static_cast<long>(kBase + kOffset + hh * 3600u + mm * 60u + ss));
        };
    };
    auto none = [](EvalTest&, EXC_Rule*) {};
    const u32 kNet10 = 0x0a000000u;
    // In the byte order row 0xe803 is 1000 with its bytes swapped. Read properly it is 59395 and
    // out of range, but taken unconverted on a little-endian host it would pass as 1000.
    const TypeCase cases[] = {
        {"always", EXC_RULE_ALWAYS, 0, 0, 0, none, 0, 0, 0, true},
        {"unset", EXC_RULE_UNSET, 0, 0xffffffffu, 0, none, 0, 0, 0, false},
        {"unknown type 10", 10, 0, 0xffffffffu, 0, none, 0, 0, 0, false},
        {"client addr in 10/8", EXC_RULE_CLIENT_ADDR, kNet10, kNet10 | 0xffffffu, 0, none, EXC_IpAddr(10, 1, 2, 3), 0, 0, true},
        {"client addr low end", EXC_RULE_CLIENT_ADDR, kNet10, kNet10 | 0xffffffu, 0, none, EXC_IpAddr(10, 0, 0, 0), 0, 0, true},
        {"client addr below", EXC_RULE_CLIENT_ADDR, kNet10, kNet10 | 0xffffffu, 0, none, EXC_IpAddr(9, 255, 255, 255), 0, 0, false},
        {"client addr above", EXC_RULE_CLIENT_ADDR, kNet10, kNet10 | 0xffffffu, 0, none, EXC_IpAddr(11, 0, 0, 0), 0, 0, false},
        {"client port at begin", EXC_RULE_CLIENT_PORT, 1000, 2000, 0, none, 0, 1000, 0, true},
        {"client port at end", EXC_RULE_CLIENT_PORT, 1000, 2000, 0, none, 0, 2000, 0, true},
        {"client port above", EXC_RULE_CLIENT_PORT, 1000, 2000, 0, none, 0, 2001, 0, false},
        {"client port byte order", EXC_RULE_CLIENT_PORT, 1000, 2000, 0, none, 0, 0xe803, 0, false},
        {"time 09:00:00", EXC_RULE_TIME, 9, 17, 0, at(9, 0, 0), 0, 0, 0, true},
        {"time 08:59:59", EXC_RULE_TIME, 9, 17, 0, at(8, 59, 59), 0, 0, 0, false},
        {"time 17:59:59", EXC_RULE_TIME, 9, 17, 0, at(17, 59, 59), 0, 0, 0, true},
        {"time 18:00:00", EXC_RULE_TIME, 9, 17, 0, at(18, 0, 0), 0, 0, 0, false},
        {"cps of the port", EXC_RULE_CPS, 10, 20, 0,
         [](EvalTest& t, EXC_Rule* pr) { t.pport_->ulConnectionsPerSecond = 15; pr->ulConnectionsPerSecond = 99; }, 0, 0, 0, true},
        {"cps of the port, out of range", EXC_RULE_CPS, 10, 20, 0,
         [](EvalTest& t, EXC_Rule* pr) { t.pport_->ulConnectionsPerSecond = 21; pr->ulConnectionsPerSecond = 15; }, 0, 0, 0, false},
        {"cps of the rule", EXC_RULE_CPS, 10, 20, 1,
         [](EvalTest& t, EXC_Rule* pr) { t.pport_->ulConnectionsPerSecond = 99; pr->ulConnectionsPerSecond = 10; }, 0, 0, 0, true},
        {"cps of the rule, scope 2", EXC_RULE_CPS, 10, 20, 2,
         [](EvalTest&, EXC_Rule* pr) { pr->ulConnectionsPerSecond = 20; }, 0, 0, 0, true},
        {"cps scope 3 has no value", EXC_RULE_CPS, 0, 0xffffffffu, 3, none, 0, 0, 0, false},
        {"active conns of the port, lowered to its servers' sum", EXC_RULE_ACTIVE_CONNS, 0, 7, 0,
         [](EvalTest& t, EXC_Rule*) {
             // 50 is more than the servers' 4 + 3, so the port's figure drops to 7, the end of the
             // range. Left at 50 the rule would refuse.
             t.pport_->ulActiveConnections = 50;
             t.S("a")->ulActiveConnections = 4;
             t.S("b")->ulActiveConnections = 3;
         },
         0, 0, 0, true},
        {"active conns of the port, never raised", EXC_RULE_ACTIVE_CONNS, 5, 10, 0,
         [](EvalTest& t, EXC_Rule*) {
             // The figure stays at 3, below the begin of 5. Raised to 40 it would be refused as
             // well, so the separate test below checks the field itself.
             t.pport_->ulActiveConnections = 3;
             t.S("a")->ulActiveConnections = 40;
         },
         0, 0, 0, false},
        {"active conns of the rule", EXC_RULE_ACTIVE_CONNS, 5, 10, 4,
         [](EvalTest& t, EXC_Rule* pr) { t.pport_->ulActiveConnections = 0; pr->ulActiveConnections = 6; }, 0, 0, 0, true},
        {"bps of the port", EXC_RULE_BPS, 100, 200, 0,
         [](EvalTest& t, EXC_Rule* pr) { t.pport_->ulBytesPerSecond = 150; pr->ulBytesPerSecond = 0; }, 0, 0, 0, true},
        {"bps of the rule", EXC_RULE_BPS, 100, 200, 1,
         [](EvalTest& t, EXC_Rule* pr) { t.pport_->ulBytesPerSecond = 150; pr->ulBytesPerSecond = 201; }, 0, 0, 0, false},
        {"content without a tree", EXC_RULE_CONTENT, 0, 0, 0, none, 0, 0, 0, false},
        {"tos 0x10", EXC_RULE_TOS, 0, 0, 0, none, 0, 0, 0x10, true},
        {"tos 0x14", EXC_RULE_TOS, 0, 0, 0, none, 0, 0, 0x14, true},
        {"tos 0x18", EXC_RULE_TOS, 0, 0, 0, none, 0, 0, 0x18, false},
        {"tos 0x00", EXC_RULE_TOS, 0, 0, 0, none, 0, 0, 0x00, false},
        {"shared bw, executor limit 0", EXC_RULE_SHARED_BW, 0, 0, 0,
         [](EvalTest&, EXC_Rule*) { peTheVXExecutor->ulBandwidthLimit = 0; peTheVXExecutor->ulBytesPerSecond = 0; }, 0, 0, 0, false},
        {"shared bw, executor below", EXC_RULE_SHARED_BW, 0, 0, 0,
         [](EvalTest&, EXC_Rule*) { peTheVXExecutor->ulBandwidthLimit = 100; peTheVXExecutor->ulBytesPerSecond = 99; }, 0, 0, 0, true},
        {"shared bw, executor at its limit", EXC_RULE_SHARED_BW, 0, 0, 0,
         [](EvalTest&, EXC_Rule*) { peTheVXExecutor->ulBandwidthLimit = 100; peTheVXExecutor->ulBytesPerSecond = 100; }, 0, 0, 0, false},
        {"shared bw, cluster below", EXC_RULE_SHARED_BW, 0, 0, 0,
         [](EvalTest& t, EXC_Rule* pr) {
             // Bandwidth scope 1 compares the cluster's 50 with its own limit of 100. The executor
             // still stands at 100 of 100 from the row before, which would refuse.
             pr->ulBandwidthScope = 1;
             t.pclus_->ulSharedBandwidth = 100;
             t.pclus_->ulBytesPerSecond = 50;
         },
         0, 0, 0, true},
        {"shared bw, cluster limit 0", EXC_RULE_SHARED_BW, 0, 0, 0,
         [](EvalTest& t, EXC_Rule* pr) {
             // A limit of 0 means there is nothing to share, not that sharing is unlimited.
             pr->ulBandwidthScope = 1;
             t.pclus_->ulSharedBandwidth = 0;
         },
         0, 0, 0, false},
        {"shared bw, scope 2", EXC_RULE_SHARED_BW, 0, 0, 0,
         [](EvalTest&, EXC_Rule* pr) {
             pr->ulBandwidthScope = 2;
             peTheVXExecutor->ulBandwidthLimit = 100;
         },
         0, 0, 0, false},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.pszDesc);
        NewPort();
        // Two up servers in set 0, so the offered set is settled and the outcome depends on the
        // type alone.
        AddServers({{"a"}, {"b"}});
        prule_->ucType = c.ucType;
        prule_->ulBeginRange = c.ulBegin;
        prule_->ulEndRange = c.ulEnd;
        prule_->ulScope = c.ulScope;
        // Set for each row, though the TOS type alone uses the masks. Bit 0x10 must be set and
        // 0x08 clear: 0x14 passes because 0x04 is in neither mask, and 0x18 fails on 0x08.
        prule_->ucTOSMustBeOne = 0x10;
        prule_->ucTOSMustBeZero = 0x08;
        c.setup(*this, prule_);
        IPDP ipdp{};
        ipdp.sa = c.sa;
        // A packet carries its port in network order, so the host value of the case is converted
        // first.
        ipdp.sp = EXC_htons(c.sp);
        ipdp.tos = c.tos;
        EXC_ServerSet* pss = kUntouchedSet;
        EXPECT_EQ(EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr), c.bSatisfied ? 1 : 0);
        EXPECT_EQ(pss, c.bSatisfied ? &prule_->assSets[0] : nullptr);
        EXPECT_EQ(prule_->ulHits, c.bSatisfied ? 1u : 0u);
    }
}

// The corrected figure is written back into the port as a side effect of the evaluation: 50
// becomes 4 + 3 = 7, while 2 is already below the sum and stays.
TEST_F(RuleTypeTest, ActiveConnectionsOfThePortAreLoweredNotRaised) {
    AddServers({{"a"}, {"b"}});
    prule_->ucType = EXC_RULE_ACTIVE_CONNS;
    prule_->ulEndRange = 100;
    S("a")->ulActiveConnections = 4;
    S("b")->ulActiveConnections = 3;
    IPDP ipdp{};
    EXC_ServerSet* pss = nullptr;
    pport_->ulActiveConnections = 50;
    (void)EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr);
    EXPECT_EQ(pport_->ulActiveConnections, 7u);
    pport_->ulActiveConnections = 2;
    (void)EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr);
    EXPECT_EQ(pport_->ulActiveConnections, 2u);
}

// For scope 2 the flag of set 0 alone refuses the rule, even when a is marked down and set 1 would
// be the one offered.
TEST_F(RuleTypeTest, CpsScopeTwoRefusesWhileSetZeroIsAllAboveItsMaxima) {
    AddServers({{"a"}, {"b", 10, EXC_SERVER_LOCAL, 1}});
    prule_->ucType = EXC_RULE_CPS;
    prule_->ulScope = 2;
    prule_->ulEndRange = 0xffffffffu;
    prule_->assSets[0].bAllAboveCPSMax = 1;
    IPDP ipdp{};
    // The refusal leaves the out set as it was, whichever set was offered.
    for (i16 sWeightA : {i16{10}, i16{-1}}) {
        S("a")->sWeight = sWeightA;
        // Brings the figures of set 0 in line with the weight just written.
        EXC_SSSetMaxWeight(&prule_->assSets[0]);
        // Set again so the pass does not depend on what the recomputation does with the flag.
        prule_->assSets[0].bAllAboveCPSMax = 1;
        EXC_ServerSet* pss = kUntouchedSet;
        EXPECT_EQ(EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr), 0);
        // Other refusals write null into the out set; this one returns before touching it.
        EXPECT_EQ(pss, kUntouchedSet);
        EXPECT_EQ(prule_->ulHits, 0u);
    }
    // The last pass left a at -1, so with the flag gone the rule is satisfied and offers set 1.
    prule_->assSets[0].bAllAboveCPSMax = 0;
    EXC_ServerSet* pss = nullptr;
    EXPECT_EQ(EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr), 1);
    EXPECT_EQ(pss, &prule_->assSets[1]);
}

TEST_F(RuleTypeTest, RangeTypesLogTheirFigures) {
    AddServers({{"a"}});
    prule_->ucType = EXC_RULE_CLIENT_PORT;
    prule_->ulBeginRange = 1000;
    prule_->ulEndRange = 2000;
    peTheVXExecutor->iDebugLevel = 4;
    tm_->ClearLog();
    IPDP ipdp{};
    // Stored in network order; the log must show it converted back to 1500.
    ipdp.sp = EXC_htons(1500);
    EXC_ServerSet* pss = nullptr;
    EXPECT_EQ(EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr), 1);
    const std::string log = tm_->LogText();
    const char* texts[] = {"Rule type is 2\n", "prule->ulBeginRange is 1000\n", "prule->ulEndRange is 2000\n",
                           "ulRuleVariable is 1500\n"};
    std::size_t at = 0;
    for (const char* t : texts) {
        // Each search starts at the previous find, so the texts must come in this order, though
        // other entries may lie between them.
        const std::size_t found = log.find(t, at);
        EXPECT_NE(found, std::string::npos) << t;
        if (found != std::string::npos) at = found;
    }
}

TEST_F(RuleTypeTest, TimeRuleWritesItsOffsetWithoutALineEnd) {
    AddServers({{"a"}});
    prule_->ucType = EXC_RULE_TIME;
    // Hours 0 to 23 cover any time of day, so the clock needs no setting.
    prule_->ulBeginRange = 0;
    prule_->ulEndRange = 23;
    peTheVXExecutor->ulTimeOffset = 18007;
    IPDP ipdp{};
    EXC_ServerSet* pss = nullptr;
    // The text needs level 1; at level 0 the rule is evaluated just the same but writes nothing.
    struct Row {
        int iLevel;
        bool bWritten;
    } rows[] = {{0, false}, {1, true}, {4, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.iLevel);
        peTheVXExecutor->iDebugLevel = row.iLevel;
        tm_->ClearLog();
        EXPECT_EQ(EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, nullptr), 1);
        const std::string log = tm_->LogText();
        // The value is right-aligned in ten columns: five blanks and the five digits of 18007. The
        // whole text is 16 characters long, which the offset below relies on.
        const std::size_t at = log.find("R -QTR     18007");
        EXPECT_EQ(at != std::string::npos, row.bWritten);
        // Level 4 is used for this check because it brings further entries, so something follows
        // the text.
        if (row.iLevel == 4 && at != std::string::npos) {
            // The next entry follows directly.
            EXPECT_EQ(log.substr(at + 16, 1), "[");
        }
    }
}

// ---------------------------------------------------------------- set round robin

TEST_F(EvalTest, SetRoundRobinHandsOutServersByWeight) {
    // A weight is a share per cycle: 3 and 1 give a cycle of four choices. Servers that are down
    // or, for GRE, remote take no turn, while ulQuiesced 2 does not reduce the share of a server
    // that is up.
    struct Row {
        const char* pszDesc;
        std::vector<ServerSpec> servers;
        u8 bGre;
        std::vector<u32> shares;  // per server, in the order given, per cycle
    } rows[] = {
        {"3 and 1", {{"a", 3}, {"b", 1}}, 0, {3, 1}},
        {"2, 2 and 1", {{"a", 2}, {"b", 2}, {"c", 1}}, 0, {2, 2, 1}},
        {"down and marked down are skipped", {{"a", 5}, {"b", 0}, {"c", -1}, {"d", 5}}, 0, {5, 0, 0, 5}},
        {"hard quiesce is ignored", {{"a", 3, EXC_SERVER_LOCAL, 0, "", "", 2}, {"b", 1}}, 0, {3, 1}},
        {"GRE skips remote servers", {{"r", 3, EXC_SERVER_REMOTE}, {"l", 2}}, 1, {0, 2}},
        {"remote servers without GRE", {{"r", 3, EXC_SERVER_REMOTE}, {"l", 2}}, 0, {3, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        NewPort();
        AddServers(row.servers);
        u32 ulCycle = 0;
        for (u32 s : row.shares) ulCycle += s;
        std::map<const EXC_Server*, u32> counts;
        EXC_ServerSet* pss = &prule_->assSets[0];
        // Leave the start of the first cycle behind, then count whole cycles.
        for (u32 i = 0; i < 7 * ulCycle; ++i) {
            EXC_Server* ps = nullptr;
            ASSERT_EQ(EXC_SSChooseServerRoundRobin(pss, &ps, row.bGre), 1);
        }
        // Whole cycles make the counts exact wherever in a cycle the counting begins. For weights
        // 3 and 1 these are 400 calls, 300 for a and 100 for b.
        for (u32 i = 0; i < 100 * ulCycle; ++i) {
            EXC_Server* ps = nullptr;
            ASSERT_EQ(EXC_SSChooseServerRoundRobin(pss, &ps, row.bGre), 1);
            ++counts[ps];
        }
        for (std::size_t k = 0; k < row.servers.size(); ++k)
            EXPECT_EQ(counts[S(row.servers[k].pszName)], 100 * row.shares[k]) << row.servers[k].pszName;
    }
}

// Each row leaves no server that is both up and allowed for the packet. The search must then end
// and clear the out pointer instead of circling the links forever.
TEST_F(EvalTest, SetRoundRobinGivesUpWithoutAServer) {
    struct Row {
        const char* pszDesc;
        std::vector<ServerSpec> servers;
        u8 bGre;
    } rows[] = {
        {"no links", {}, 0},
        {"all down", {{"a", 0}, {"b", -1}}, 0},
        {"GRE and only remote servers", {{"r", 5, EXC_SERVER_REMOTE}}, 1},
        {"GRE and the local ones down", {{"r", 5, EXC_SERVER_REMOTE}, {"l", 0}}, 1},
        {"any non-zero bGre counts as GRE", {{"r", 5, EXC_SERVER_REMOTE}}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        NewPort();
        AddServers(row.servers);
        // Asked three times because the set keeps its loop position between calls, and a later
        // call must fail like the first.
        for (int i = 0; i < 3; ++i) {
            EXC_Server* ps = kUntouched;
            EXPECT_EQ(EXC_SSChooseServerRoundRobin(&prule_->assSets[0], &ps, row.bGre), 0);
            EXPECT_EQ(ps, nullptr);
        }
    }
}

// One server of weight 2 makes a cycle of two choices. With the flag set the call that reaches the
// end of the cycle returns nothing and the next one starts a new cycle, hence yes, yes, no.
// Without it the wrap happens inside the call.
TEST_F(EvalTest, CpsFlagEndsTheSetSearchOnlyAtTheEndOfACycle) {
    struct Row {
        u8 bFlag;
        std::vector<bool> chosen;
    } rows[] = {
        {1, {true, true, false, true, true, false}},
        {0, {true, true, true, true, true, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.bFlag));
        NewPort();
        AddServers({{"a", 2}});
        EXC_ServerSet& ss = prule_->assSets[0];
        ss.lLoopCount = ss.lMaxWeight;  // a cycle starts at the head
        // The position is set by hand together with the loop count, as the expected pattern
        // depends on starting at the head.
        ss.pslNextLoginNode = ss.pslHead;
        ss.bAllAboveCPSMax = row.bFlag;
        for (std::size_t i = 0; i < row.chosen.size(); ++i) {
            EXC_Server* ps = kUntouched;
            EXPECT_EQ(EXC_SSChooseServerRoundRobin(&ss, &ps, 0), row.chosen[i] ? 1 : 0) << i;
            EXPECT_EQ(ps, row.chosen[i] ? S("a") : nullptr) << i;
        }
    }
}

TEST_F(EvalTest, FirstUpTakesTheFirstUpLinkAllowedForThePacket) {
    struct Row {
        const char* pszDesc;
        std::vector<ServerSpec> servers;
        // This chooser knows 0 and 1 only: with 2 no server qualifies, whereas the set round robin
        // takes any non-zero value as GRE.
        u8 bGre;
        const char* pszWant;  // null: none, out untouched
    } rows[] = {
        {"first link is the newest", {{"a"}, {"b"}}, 0, "b"},
        {"down ones skipped", {{"a"}, {"b", 0}}, 0, "a"},
        {"GRE skips remote", {{"a"}, {"r", 5, EXC_SERVER_REMOTE}}, 1, "a"},
        {"GRE 2 qualifies nothing", {{"a"}}, 2, nullptr},
        {"all down", {{"a", -1}}, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        NewPort();
        AddServers(row.servers);
        EXC_Server* ps = kUntouched;
        EXPECT_EQ(EXC_SSChooseServerFirstUp(&prule_->assSets[0], &ps, row.bGre), row.pszWant ? 1 : 0);
        // Finding nothing leaves the out pointer as it was, unlike the set round robin, which
        // clears it.
        EXPECT_EQ(ps, row.pszWant ? S(row.pszWant) : kUntouched);
    }
}

// ---------------------------------------------------------------- URI hash

TEST(UriText, HashAndRotate) {
    // A fixed value pins the hash: a change to it would send known URIs to other servers.
    EXPECT_EQ(EXC_ulHashURI("abc", 3), 0x9481AAE2u);
    EXPECT_EQ(EXC_ulHashURI("", 0), 0u);
    // The bit pushed out at the top comes back at the bottom, so 0x80000001 becomes 3 and not 2.
    EXPECT_EQ(EXC_ulRotateLeft(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(EXC_ulRotateLeft(0x12345678u, 21), 0xCF02468Au);
    // Bytes are unsigned.
    EXPECT_NE(EXC_ulHashURI("\xff", 1), EXC_ulHashURI("\x7f", 1));
}

TEST(UriText, PathOfAUri) {
    // After "://" the path starts at the next '/', and a host without one gives "/". Text without
    // that form is returned whole, the query included, so a plain path and its absolute form come
    // out equal.
    struct Row {
        const char* pszURI;
        const char* pszPath;
    } rows[] = {
        {"/a/b?x", "/a/b?x"},
        {"scheme://host/a/b?x", "/a/b?x"},
        {"scheme://host", "/"},
        {"a:b/c", "a:b/c"},
        {"", ""},
        {"ab:/", "ab:/"},           // ':' too near the end, then a '/'
        {"abc:", "abc:"},
        {"x/y://h/p", "x/y://h/p"},  // a '/' before any ':'
        {"http://h:8080/p", "/p"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszURI);
        const i32 n = static_cast<i32>(std::strlen(row.pszURI));
        const char* pcPath = nullptr;
        const i32 len = EXC_FindURI(row.pszURI, &pcPath, n);
        ASSERT_NE(pcPath, nullptr);
        // The path is given as pointer and length, so the string must be built with the length and
        // not up to a terminator.
        EXPECT_EQ(std::string(pcPath, static_cast<std::size_t>(len)), row.pszPath);
    }
}

// The URI that the hash puts at a given link position of n.
std::string UriAt(u32 ulPosition, u32 n, const char* pszPrefix = "/p") {
    // Tries prefix0, prefix1 and so on without a limit, so ulPosition must be below n or the loop
    // never ends. The prefix should start with '/', because the chooser hashes the path and this
    // hashes the whole text.
    for (int i = 0;; ++i) {
        std::string s = std::string(pszPrefix) + std::to_string(i);
        if (EXC_ulHashURI(s.data(), static_cast<i32>(s.size())) % n == ulPosition) return s;
    }
}

// Position 0 is the head, the server linked last: after a, b, c it is c, then b, then a. k must be
// below the number of links, as the end of the list is not checked.
EXC_ServerLink* LinkAt(EXC_ServerSet* pss, u32 k) {
    EXC_ServerLink* psl = pss->pslHead;
    while (k-- > 0) psl = psl->pslNext;
    return psl;
}

TEST_F(EvalTest, UriHashPicksTheLinkAtTheHashPosition) {
    AddServers({{"a"}, {"b"}, {"c"}});
    EXC_ServerSet* pss = &prule_->assSets[0];
    for (const char* pszPath : {"/a/b", "/index.html", "/x?y=1", "/"}) {
        SCOPED_TRACE(pszPath);
        const u32 h = EXC_ulHashURI(pszPath, static_cast<i32>(std::strlen(pszPath)));
        // The expected server comes from the same rule the chooser follows, hash modulo the three
        // links, and not from a fixed name.
        EXC_Server* pWant = LinkAt(pss, h % 3)->pserver;
        // With and without scheme and host the path is the same, so both forms must reach the same
        // server.
        for (const std::string& uri : {std::string(pszPath), std::string("scheme://host") + pszPath}) {
            Request req;
            req.URI(uri);
            EXC_Server* ps = nullptr;
            EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, req.CD(), 0), 1);
            EXPECT_EQ(ps, pWant) << uri;
        }
    }
}

// When the hash lands on a down server, it is used again modulo the number of up ones. With a hash
// of 4, 4 % 3 = 1 is the down b, and 4 % 2 = 0 gives c. With 7, 7 % 3 = 1 again, but 7 % 2 = 1
// gives a.
TEST_F(EvalTest, UriHashAtADownServerPicksAmongTheUpOnes) {
    AddServers({{"a"}, {"b"}, {"c"}});
    EXC_ServerSet* pss = &prule_->assSets[0];
    EXC_Server* pDown = LinkAt(pss, 1)->pserver;  // b
    pDown->sWeight = 0;
    // The second pick needs the number of down servers, so it must be current before the chooser
    // runs.
    EXC_PSetMaxWeight(pport_);
    // The up servers in link order, c then a, because the second pick counts along the list.
    const std::vector<EXC_Server*> up = {LinkAt(pss, 0)->pserver, LinkAt(pss, 2)->pserver};
    for (int i = 0; i < 2; ++i) {
        const std::string uri = UriAt(1, 3, i == 0 ? "/x" : "/y");
        const u32 h = EXC_ulHashURI(uri.data(), static_cast<i32>(uri.size()));
        Request req;
        req.URI(uri);
        EXC_Server* ps = nullptr;
        EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, req.CD(), 0), 1);
        EXPECT_EQ(ps, up[h % 2]) << uri;
    }
}

TEST_F(EvalTest, UriHashWithoutAnswer) {
    AddServers({{"a"}, {"b"}, {"c"}});
    EXC_ServerSet* pss = &prule_->assSets[0];
    EXC_Server* ps = kUntouched;
    // Without a request there is nothing to hash, and the out pointer is cleared.
    EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, nullptr, 0), 0);
    EXPECT_EQ(ps, nullptr);

    // The down count is stale: the up servers are fewer than it says.
    LinkAt(pss, 2)->pserver->sWeight = 0;
    Request req;
    // Lands on position 2, the server just taken down. With the old count of 0 the second pick
    // looks for index 2 among the up servers, where only 0 and 1 exist, so it finds none and
    // leaves the out pointer alone.
    req.URI(UriAt(2, 3));
    ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, req.CD(), 0), 0);
    EXPECT_EQ(ps, kUntouched);

    for (EXC_ServerLink* psl = pss->pslHead; psl != nullptr; psl = psl->pslNext) psl->pserver->sWeight = -1;
    // Now the counts are current and show no up server, so the chooser clears the out pointer
    // instead.
    EXC_PSetMaxWeight(pport_);
    ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerURI(pss, &ps, req.CD(), 0), 0);
    EXPECT_EQ(ps, nullptr);
}

// ---------------------------------------------------------------- JSESSIONID

struct SessionCase {
    const char* pszDesc;
    const char* pszURI;
    // Name and value pairs in request order; the order counts when several of them carry a session
    // id.
    std::vector<std::pair<std::string, std::string>> headers;
    const char* pszWant;  // null: none
};

TEST_F(EvalTest, JSessionIdMatchesACloneIdPrefix) {
    // The id runs from the first "jsessionid=" to '?', ';' or the end. The part before the first
    // ':' is the session, and the parts after it are entries; an id without ':' is one entry. A
    // server matches when its clone id starts the entry, as "clone" does for "clone1". Entry order
    // goes before set order, so "backup" in the URI picks s3 from set 1 although the cookie names
    // s1.
    const SessionCase cases[] = {
        {"first clone entry", "/", {{"Cookie", "JSESSIONID=ABC:clone1:clone2"}}, "s1"},
        {"second clone entry", "/", {{"Cookie", "JSESSIONID=ABC:zz:c2x"}}, "s2"},
        {"set 1 is searched too", "/a;jsessionid=XYZ:backup", {}, "s3"},
        {"no ':' takes the whole id", "/app;jsessionid=c2", {}, "s2"},
        {"case of the key ignored", "/", {{"Cookie", "x=1; jSessionId=S:c2"}}, "s2"},
        {"clone id inside the entry, not at its start", "/", {{"Cookie", "JSESSIONID=ABC:xclone1"}}, nullptr},
        {"entry shorter than the clone id", "/", {{"Cookie", "JSESSIONID=ABC:lone"}}, nullptr},
        {"a prefix of the clone id is not enough", "/", {{"Cookie", "JSESSIONID=ABC:clon"}}, nullptr},
        {"header name case ignored", "/", {{"cOOKIE", "JSESSIONID=A:c2"}}, "s2"},
        {"other headers ignored", "/", {{"Cookie2", "JSESSIONID=A:c2"}, {"X-Id", "JSESSIONID=A:c2"}}, nullptr},
        {"'?' ends the id", "/a;jsessionid=S:zz?x=:c2", {}, nullptr},
        {"';' ends the id", "/", {{"Cookie", "JSESSIONID=S:zz; x=:c2"}}, nullptr},
        {"an empty entry matches nothing", "/", {{"Cookie", "JSESSIONID=S::c2"}}, "s2"},
        {"only the first jsessionid= of a text", "/", {{"Cookie", "JSESSIONID=S:zz; JSESSIONID=T:c2"}}, nullptr},
        {"every Cookie header", "/", {{"Cookie", "a=1"}, {"Cookie", "JSESSIONID=S:c2"}}, "s2"},
        {"entries in order, the URI first", "/a;jsessionid=S:backup", {{"Cookie", "JSESSIONID=S:clone1"}}, "s3"},
        {"no session id", "/plain", {{"Cookie", "a=b"}}, nullptr},
    };
    // The server with the empty clone id is added last to set 0 and is its head. An empty text
    // starts any entry, so the rows without a match show that it is passed over.
    AddServers({{"s1", 10, EXC_SERVER_LOCAL, 0, "", "clone"},
                {"s2", 10, EXC_SERVER_LOCAL, 0, "", "c2"},
                {"s3", 10, EXC_SERVER_LOCAL, 1, "", "backup"},
                {"empty", 10, EXC_SERVER_LOCAL, 0, "", ""}});
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.pszDesc);
        Request req;
        req.URI(c.pszURI);
        for (const auto& [n, v] : c.headers) req.Header(n, v);
        EXC_Server* ps = kUntouched;
        EXPECT_EQ(EXC_SSChooseServerJSessionID(prule_, &ps, req.CD(), 0), c.pszWant ? 1 : 0);
        EXPECT_EQ(NameOf(ps == kUntouched ? nullptr : ps), c.pszWant ? c.pszWant : "(none)");
        if (!c.pszWant) {
            // No match leaves the out pointer untouched; the passive cookie chooser clears it.
            EXPECT_EQ(ps, kUntouched);
        }
    }
}

TEST_F(EvalTest, JSessionIdSkipsDownServersAndNeedsARequest) {
    // Both have the same clone id, but s1 is down, so the search must go on into set 1 and not end
    // at the first match.
    AddServers({{"s1", 0, EXC_SERVER_LOCAL, 0, "", "clone"}, {"s2", 2, EXC_SERVER_LOCAL, 1, "", "clone"}});
    Request req;
    req.URI("/").Cookie("JSESSIONID=A:clone1");
    EXC_Server* ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerJSessionID(prule_, &ps, req.CD(), 0), 1);
    EXPECT_EQ(ps, S("s2"));
    ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerJSessionID(prule_, &ps, nullptr, 0), 0);
    EXPECT_EQ(ps, kUntouched);
}

TEST_F(EvalTest, JSessionIdStopsAtSixtyFourEntries) {
    AddServers({{"s1", 10, EXC_SERVER_LOCAL, 0, "", "target"}});
    std::string id = "JSESSIONID=S";
    // 64 entries come first and make the target the 65th, which is no longer looked at. The
    // leading S is the session and does not count as an entry.
    for (int i = 0; i < 64; ++i) id += ":x" + std::to_string(i);
    Request req;
    req.URI("/").Cookie(id + ":target");
    EXC_Server* ps = kUntouched;
    EXPECT_EQ(EXC_SSChooseServerJSessionID(prule_, &ps, req.CD(), 0), 0);
    Request req63;
    std::string id63 = "JSESSIONID=S";
    // One entry fewer makes the target the 64th, the last one still compared.
    for (int i = 0; i < 63; ++i) id63 += ":x" + std::to_string(i);
    req63.URI("/").Cookie(id63 + ":target");
    EXPECT_EQ(EXC_SSChooseServerJSessionID(prule_, &ps, req63.CD(), 0), 1);
    EXPECT_EQ(ps, S("s1"));
}

// ---------------------------------------------------------------- passive cookie

struct CookieCase {
    const char* pszDesc;
    // Copied into a field of the size a rule uses, since the chooser takes the name from such a
    // field.
    const char* pszCookieName;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* pszWant;
};

TEST_F(EvalTest, PassiveCookieMatchesTheServersValueInTheNamedCookie) {
    // The cookie name must match whole and in case, while the header name ignores case. The
    // server's value may stand anywhere between '=' and ';', so "xxSRV1yy" finds SRV1. If several
    // servers match, set 0 goes first: "SRV1BK" contains the values of s1 and s3 and gives s1.
    const CookieCase cases[] = {
        {"value as a substring", "sess", {{"Cookie", "a=1; sess=xxSRV1yy; b=2"}}, "s1"},
        {"name is case-sensitive", "Sess", {{"Cookie", "a=1; sess=xxSRV1yy; b=2"}}, nullptr},
        {"whole value", "sess", {{"Cookie", "sess=SRV2"}}, "s2"},
        {"name must match whole", "sess", {{"Cookie", "xsess=SRV1; sessx=SRV1"}}, nullptr},
        {"set 1 is searched too", "sess", {{"Cookie", "sess=BK"}}, "s3"},
        {"no blank after ';'", "sess", {{"Cookie", "a=1;sess=SRV2"}}, "s2"},
        {"several blanks after ';'", "sess", {{"Cookie", "a=1;   sess=SRV2"}}, "s2"},
        {"value ends at ';'", "sess", {{"Cookie", "sess=SR; V1=SRV1"}}, nullptr},
        {"header name case ignored", "sess", {{"COOKIE", "sess=SRV1"}}, "s1"},
        {"other headers ignored", "sess", {{"Cookie2", "sess=SRV1"}, {"Set-Cookie", "sess=SRV1"}}, nullptr},
        {"a later Cookie header", "sess", {{"Cookie", "a=1"}, {"Cookie", "sess=SRV1"}}, "s1"},
        {"a pair without '='", "sess", {{"Cookie", "sess"}}, nullptr},
        {"an empty value", "sess", {{"Cookie", "sess="}}, nullptr},
        {"'=' inside a value", "sess", {{"Cookie", "b=sess=SRV1"}}, nullptr},
        {"set 0 first", "sess", {{"Cookie", "sess=SRV1BK"}}, "s1"},
    };
    // The server with the empty value is the head of set 0. An empty text is contained in any
    // value, so it would win each row if it were not passed over.
    AddServers({{"s1", 10, EXC_SERVER_LOCAL, 0, "SRV1"},
                {"s2", 10, EXC_SERVER_LOCAL, 0, "SRV2"},
                {"s3", 10, EXC_SERVER_LOCAL, 1, "BK"},
                {"empty", 10, EXC_SERVER_LOCAL, 0, ""}});
    for (const CookieCase& c : cases) {
        SCOPED_TRACE(c.pszDesc);
        Request req;
        for (const auto& [n, v] : c.headers) req.Header(n, v);
        char acName[EXC_COOKIE_NAME_SIZE] = {};
        SetText(acName, c.pszCookieName);
        EXC_Server* ps = kUntouched;
        EXPECT_EQ(EXC_SSChooseServerPassiveCookie(prule_, &ps, acName, req.CD(), 0), c.pszWant ? 1 : 0);
        // Works because a failed call has set the pointer to null; the marker would be read as a
        // server here.
        EXPECT_EQ(NameOf(ps), c.pszWant ? c.pszWant : "(none)");
    }
}

TEST_F(EvalTest, PassiveCookieEligibility) {
    // A positive weight qualifies whatever ulQuiesced is. At 0 or below the server is still chosen
    // with ulQuiesced 1, except at -1: 0 with 1 and -3 with 1 pass, while -1 with 1 and 0 with 2
    // do not.
    struct Row {
        i16 sWeight;
        u32 ulQuiesced;
        bool bChosen;
    } rows[] = {
        {5, 0, true}, {5, 2, true}, {0, 1, true}, {-3, 1, true}, {-1, 1, false}, {0, 0, false}, {0, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sWeight) + "/" + std::to_string(row.ulQuiesced));
        NewPort();
        AddServers({{"s1", row.sWeight, EXC_SERVER_LOCAL, 0, "SRV1", "", row.ulQuiesced}});
        Request req;
        req.Cookie("sess=SRV1");
        EXC_Server* ps = kUntouched;
        EXPECT_EQ(EXC_SSChooseServerPassiveCookie(prule_, &ps, "sess", req.CD(), 0), row.bChosen ? 1 : 0);
        EXPECT_EQ(ps, row.bChosen ? S("s1") : nullptr);
    }
    EXC_Server* ps = kUntouched;
    // A missing request also clears the out pointer here, unlike in the session id chooser.
    EXPECT_EQ(EXC_SSChooseServerPassiveCookie(prule_, &ps, "sess", nullptr, 0), 0);
    EXPECT_EQ(ps, nullptr);
}

TEST_F(EvalTest, PassiveCookieTextsFillingTheirFieldsNeedNoTerminator) {
    std::string value(EXC_COOKIE_VALUE_SIZE, 'v');
    AddServers({{"s1", 10, EXC_SERVER_LOCAL, 0, ""}});
    // Copies exactly the field size, so no terminator fits and the comparison has to stop at the
    // end of the field.
    std::memcpy(S("s1")->CookieValue, value.data(), EXC_COOKIE_VALUE_SIZE);
    EXC_Rule* pr = prule_;
    std::memset(pr->szCookieName, 'n', EXC_COOKIE_NAME_SIZE);
    const std::string name(EXC_COOKIE_NAME_SIZE, 'n');
    Request req;
    // The x on both sides keeps the value a mere part of the cookie's text, so the substring
    // search is used at full length.
    req.Cookie(name + "=x" + value + "x");
    EXC_Server* ps = nullptr;
    EXPECT_EQ(EXC_SSChooseServerPassiveCookie(pr, &ps, pr->szCookieName, req.CD(), 0), 1);
    EXPECT_EQ(ps, S("s1"));
    Request shorter;
    // One v fewer than the server's value. A match here would mean that the field is not compared
    // to its end.
    shorter.Cookie(name + "=x" + value.substr(1) + "x");
    EXPECT_EQ(EXC_SSChooseServerPassiveCookie(pr, &ps, pr->szCookieName, shorter.CD(), 0), 0);
}

// ---------------------------------------------------------------- GRE

// Regression: the content choosers took no bGre and could hand a GRE packet a
// remote server. A remote match is skipped (or, for the hash, counts as no
// choice) and the set round robin decides.
TEST_F(EvalTest, ContentChoosersNeverGiveAGrePacketARemoteServer) {
    struct Row {
        const char* pszDesc;
        u32 ulAffinityKind;
        std::function<void(Request&)> fill;
    } rows[] = {
        {"passive cookie", EXC_AFFINITY_PASSIVE_COOKIE, [](Request& r) { r.URI("/").Cookie("sess=RSRV"); }},
        {"clone id", EXC_AFFINITY_JSESSIONID, [](Request& r) { r.URI("/").Cookie("JSESSIONID=S:rclone"); }},
        {"URI hash", EXC_AFFINITY_URI, [](Request&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        NewPort();
        // A second rule with the affinity of the row; the default rule stays until the servers are
        // linked and is then deleted.
        EXC_Rule* pr = AddRule("content", EXC_RULE_ALWAYS, row.ulAffinityKind);
        // The cookie row needs the name; the other two choosers are not given it.
        SetText(pr->szCookieName, "sess");
        // L first: R is the head of the set.
        AddServers({{"L", 10, EXC_SERVER_LOCAL, 0, "LSRV", "lclone"}, {"R", 10, EXC_SERVER_REMOTE, 0, "RSRV", "rclone"}},
                   pr);
        // Only the content rule decides.
        {
            // The block limits the lock to the deletion, because the loop below takes it again.
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            ASSERT_EQ(EXC_PDeleteRule(pport_, prule_), 0);
        }
        Request req;
        row.fill(req);
        if (row.ulAffinityKind == EXC_AFFINITY_URI) req.URI(UriAt(0, 2));  // position 0: R
        struct Want {
            u8 bGre;
            const char* pszServer;
        } wants[] = {{0, "R"}, {1, "L"}};
        for (const Want& w : wants) {
            SCOPED_TRACE(static_cast<int>(w.bGre));
            // The chooser alone.
            EXC_Server* ps = kUntouched;
            u8 r = 0;
            if (row.ulAffinityKind == EXC_AFFINITY_PASSIVE_COOKIE)
                r = EXC_SSChooseServerPassiveCookie(pr, &ps, pr->szCookieName, req.CD(), w.bGre);
            else if (row.ulAffinityKind == EXC_AFFINITY_JSESSIONID)
                r = EXC_SSChooseServerJSessionID(pr, &ps, req.CD(), w.bGre);
            else
                r = EXC_SSChooseServerURI(&pr->assSets[0], &ps, req.CD(), w.bGre);
            // R matches the content in each row, but as a remote server it is no answer for GRE,
            // so the chooser alone reports none.
            EXPECT_EQ(r, w.bGre == 0 ? 1 : 0);
            if (w.bGre == 0) {
                EXPECT_EQ(ps, S("R"));
            }
            // Through the rule walk, which falls back to the set round robin.
            IPDP ipdp{};
            EXC_Rule* prOut = nullptr;
            ps = nullptr;
            // Needed for the walk over the port's rules; it is released at the end of the pass,
            // before the next one takes it.
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            // For GRE the content chooser gives nothing and the set round robin finds L, the one
            // local server. Without GRE the content match R stands.
            EXPECT_EQ(EXC_PChooseServerRoundRobin(pport_, &ipdp, &prOut, &ps, w.bGre, req.CD()), 1);
            EXPECT_EQ(NameOf(ps), w.pszServer);
            // The fallback stays inside the same rule and does not move on to another one.
            EXPECT_EQ(prOut, pr);
        }
    }
}

// ---------------------------------------------------------------- text functions

TEST(RuleText, StrNCaseCmp) {
    // The result is 0 or -1 and says nothing about order. A text that ends before n characters
    // counts as different even if both are equal, as "ab" and "ab" with n = 3. A length of 0 or
    // less compares nothing and gives 0, while a null text gives -1.
    struct Row {
        const char* a;
        const char* b;
        i32 n;
        int iWant;
    } rows[] = {
        {"Cookie", "cOOKIE", 6, 0},
        {"Host: x", "host", 4, 0},
        {"abc", "abd", 3, -1},
        {"abc", "abd", 2, 0},
        {"ab", "ab", 3, -1},  // equal but shorter than n
        {"ab", "abc", 3, -1},
        {"x", "y", 0, 0},
        {"x", "y", -1, 0},
        {nullptr, "a", 1, -1},
        {"a", nullptr, 1, -1},
        {"[", "{", 1, -1},  // only letters fold
        {"\xc4", "\xe4", 1, -1},
    };
    for (const Row& row : rows) {
        // A string cannot be built from a null pointer, so the label replaces it.
        SCOPED_TRACE(std::string(row.a ? row.a : "(null)") + " / " + (row.b ? row.b : "(null)"));
        EXPECT_EQ(EXC_strncasecmp(row.a, row.b, row.n), row.iWant);
    }
    // Tests both ends of the letter range and its neighbours: '@' comes just before 'A' and '['
    // just after 'Z'.
    EXPECT_EQ(EXC_tolower('A'), 'a');
    EXPECT_EQ(EXC_tolower('Z'), 'z');
    EXPECT_EQ(EXC_tolower('@'), '@');
    EXPECT_EQ(EXC_tolower('['), '[');
    EXPECT_EQ(EXC_tolower('a'), 'a');
}

TEST(RuleText, Contains) {
    // The result is the position of the first match counted from 0, -1 for no match and -2 for a
    // null or empty text. "SRV1" in "xxSRV1yy" gives 2. For "aab" in "aaab" the search must resume
    // one character after a partial match, which gives 1.
    struct Row {
        const char* needle;
        const char* hay;
        i32 nl;
        // The lengths rule, not the terminators: with 3 characters of "abcd", "bc" is found at 1
        // but "cd" is not found.
        i32 hl;
        i32 iWant;
        i32 iWantCaseless;
    } rows[] = {
        {"clone", "clone1", 5, 6, 0, 0},
        {"SRV1", "xxSRV1yy", 4, 8, 2, 2},
        {"srv1", "xxSRV1yy", 4, 8, -1, 2},
        {"abc", "ab", 3, 2, -1, -1},
        {"q", "abc", 1, 3, -1, -1},
        {"", "abc", 0, 3, -2, -2},
        {"a", "", 1, 0, -2, -2},
        {nullptr, "abc", 1, 3, -2, -2},
        {"a", nullptr, 1, 3, -2, -2},
        {"aab", "aaab", 3, 4, 1, 1},
        {"\xc4", "\xe4", 1, 1, -1, -1},  // no folding above 0x7f
        {"JSESSIONID=", "x;jsessionid=1", 11, 14, -1, 2},
        {"bc", "abcd", 2, 3, 1, 1},      // bounded by the haystack length
        {"cd", "abcd", 2, 3, -1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.needle ? row.needle : "(null)") + " in " + (row.hay ? row.hay : "(null)"));
        EXPECT_EQ(EXC_contains(row.needle, row.hay, row.nl, row.hl), row.iWant);
        EXPECT_EQ(EXC_contains_caseinsensitive(row.needle, row.hay, row.nl, row.hl), row.iWantCaseless);
    }
}

TEST(RuleText, StrLenStopsAtLineEndsAndTheField) {
    // Counts up to a carriage return, a line feed, the terminator or ulMax, whichever comes first:
    // "abcdef" with a limit of 4 gives 4. Null counts as an empty text.
    struct Row {
        const char* s;
        u32 ulMax;
        i32 iWant;
    } rows[] = {
        {"abc", 100, 3}, {"ab\rc", 100, 2}, {"ab\nc", 100, 2}, {"", 100, 0}, {"abcdef", 4, 4}, {nullptr, 100, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(EXC_strlen(row.s, row.ulMax), row.iWant) << (row.s ? row.s : "(null)");
}

}  // namespace
