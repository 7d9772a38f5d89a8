// Rule commands 18 to 26 and 81.
#include <string>

#include "../../model/EXC_Server.h"
#include "../../model/EXC_ServerSet.h"
#include "EXC_CommandTest.h"

namespace {

// The port number that the tests use. RuleRec::kPort is something else: the offset of the port
// field in the record.
constexpr u16 kPort = 80;

// Each test starts with one cluster, one port and three servers with the keys 1, 2 and 3, but no
// rule. P and R look the objects up in the model at every call, so R gives nullptr once a rule has
// been removed.
class RuleCommandsTest : public EXC_CommandTest {
protected:
    void SetUp() override {
        EXC_CommandTest::SetUp();
        ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
        ASSERT_EQ(AddPort(kClusterKey, kPort), 0);
        ASSERT_EQ(AddServer(kClusterKey, kPort, 1, EXC_IpAddr(10, 1, 0, 1), "alpha"), 0);
        ASSERT_EQ(AddServer(kClusterKey, kPort, 2, EXC_IpAddr(10, 1, 0, 2), "beta"), 0);
        ASSERT_EQ(AddServer(kClusterKey, kPort, 3, EXC_IpAddr(10, 1, 0, 3), "gamma"), 0);
    }
    EXC_Port* P() { return Port(kClusterKey, kPort); }
    EXC_Rule* R(const char* pszName) { return Rule(kClusterKey, kPort, pszName); }
    // The name's offset is a parameter because the commands differ: the add, remove, get and set
    // commands read it at 0x16, the status and CPS commands at 0x20. Text writes no terminator, so
    // a Filled record needs a zero byte put behind a shorter name by hand.
    static EXC_Command Named(i32 iCode, const std::string& name, std::size_t ulNameOff = rec::kSelRuleName) {
        EXC_Command c(iCode);
        c.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort).Text(ulNameOff, name);
        return c;
    }
};

TEST_F(RuleCommandsTest, AddRuleAppliesItsSettings) {
    EXC_Command c = Named(EXC_COMMAND_AddRule, "images");
    const std::size_t aFlags[] = {RuleRec::kFlagType,      RuleRec::kFlagBeginRange, RuleRec::kFlagEndRange,
                                  RuleRec::kFlagPriority,  RuleRec::kFlagUserValue,  RuleRec::kFlagTOS,
                                  RuleRec::kFlagCookieName};
    c.U8(RuleRec::kType, 1).U32(RuleRec::kBeginRange, 100).U32(RuleRec::kEndRange, 200).I32(RuleRec::kPriority, 5);
    c.U32(RuleRec::kUserValue, 9).U8(RuleRec::kTOSMustBeZero, 0x10).U8(RuleRec::kTOSMustBeOne, 0x20);
    // The hash id is sent without raising a flag for it and is still expected in the rule. The
    // scope on the next line does have a flag, and without it the 2 is ignored and the rule's
    // scope stays 0.
    c.Text(RuleRec::kCookieName, "JSESSIONID").Text(RuleRec::kHashID, "hash");
    c.U32(RuleRec::kScope, 2);  // without its flag
    for (std::size_t f : aFlags) c.U8(f, 1);
    // Taken before Run, which writes into the same record. A successful add differs from the
    // request by the cleared flags. The single TOS flag covers both TOS bytes.
    EXC_Command want = Expected(c);
    for (std::size_t f : aFlags) want.U8(f, 0);
    ASSERT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
    const EXC_Rule* pr = R("images");
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->ucType, 1);
    EXPECT_EQ(pr->ulBeginRange, 100u);
    EXPECT_EQ(pr->ulEndRange, 200u);
    EXPECT_EQ(pr->iPriority, 5);
    EXPECT_EQ(pr->ulUserValue, 9u);
    EXPECT_EQ(pr->ucTOSMustBeZero, 0x10);
    EXPECT_EQ(pr->ucTOSMustBeOne, 0x20);
    EXPECT_STREQ(pr->szCookieName, "JSESSIONID");
    EXPECT_STREQ(pr->szHashID, "hash");
    EXPECT_EQ(pr->ulScope, 0u);
    EXPECT_EQ(P()->ulNumRules, 1u);
}

TEST_F(RuleCommandsTest, AddRuleRefusals) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "taken"), 0);
    struct Case {
        const char* what;
        u32 ulKey;
        u16 usPort;
        const char* name;
        Extra extra;
        int iWant;
    };
    // The first three requests fail before a rule is made. The last one has a free name and fails
    // at its pattern, after which the rule must be gone again.
    const Case aCases[] = {
        {"no cluster", 0x999, kPort, "r", {}, -5},
        {"no port", kClusterKey, 81, "r", {}, -1},
        {"name exists", kClusterKey, kPort, "taken", {}, -46},
        {"pattern refused", kClusterKey, kPort, "content",
         [](EXC_Command& c) {
             c.U8(RuleRec::kType, 6).U8(RuleRec::kFlagType, 1);
             c.Text(RuleRec::kPattern, "&&bad").U8(RuleRec::kFlagPattern, 1);
         },
         -70},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c(EXC_COMMAND_AddRule);
        c.U32(RuleRec::kClusterKey, k.ulKey).Port(RuleRec::kPort, k.usPort).Text(RuleRec::kName, k.name);
        // Only the pattern case carries extra settings; the others leave this empty, and it must
        // not be called then.
        if (k.extra) k.extra(c);
        EXPECT_EQ(c.Run(), k.iWant);
        EXPECT_EQ(c.ReturnCode(), k.iWant);
    }
    // The refused rule does not stay.
    EXPECT_EQ(R("content"), nullptr);
    EXPECT_EQ(P()->ulNumRules, 1u);
    // The limit is lowered to the number of rules the port already has, so the next add is refused
    // with -47.
    P()->ulMaxNumberOfRules = 1;
    EXPECT_EQ(AddRule(kClusterKey, kPort, "more"), -47);
}

// A rule name of the field's full 21 bytes, followed by nonzero bytes, is
// one name everywhere: added, listed with its terminator, found by the
// removal, get and set, and by the status command's own name field.
TEST_F(RuleCommandsTest, FullLengthRuleNameFollowedByOtherBytes) {
    const std::string name = "abcdefghijklmnopqrstu";
    ASSERT_EQ(name.size(), 21u);
    // The type right behind the name, and the range words behind it, are
    // nonzero: none of them is part of the name.
    EXC_Command add = Named(EXC_COMMAND_AddRule, name);
    // The name starts at 0x16 and is 21 bytes long, so it ends right before the type at 0x2B and
    // has no room for a terminator. A reader that went on to the next zero byte would take the
    // type and the range words into the name.
    add.U8(0x2B, 4).U8(0xB6, 1).U32(0x2C, 0xFFFFFFFF);
    ASSERT_EQ(add.Run(), 0);
    EXPECT_EQ(P()->ulNumRules, 1u);
    ASSERT_NE(R(name.c_str()), nullptr);
    EXPECT_EQ(std::string(R(name.c_str())->szName, 21), name);
    EXPECT_EQ(R(name.c_str())->ucType, 4);
    // The first 20 characters name no rule, so a lookup compares the whole name and does not
    // accept a prefix.
    EXPECT_EQ(R(name.substr(0, 20).c_str()), nullptr);

    EXC_Command list = Filled(EXC_COMMAND_ListRules);
    list.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 5);
    ASSERT_EQ(list.Run(), 0);
    EXPECT_EQ(list.R32(0x18), 1u);
    EXPECT_EQ(list.RText(0x1C, 28), name);
    // List entries have 28 bytes, so even the longest name gets a terminator there, at byte 21.
    // Byte 22 must still hold the fill.
    EXPECT_EQ(list.R8(0x1C + 21), 0);
    EXPECT_EQ(list.R8(0x1C + 22), kSentinel);

    EXC_Command get = Named(EXC_COMMAND_GetRule, name);
    get.Fill(0x2B, 8, 0xEE);
    EXPECT_EQ(get.Run(), 0);
    // The 0xEE sent here is replaced by the rule's type, while the name in front of it stays as
    // sent.
    EXPECT_EQ(get.R8(0x2B), 4);
    EXPECT_EQ(get.RBytes(0x16, 21), std::vector<u8>(name.begin(), name.end()));

    EXC_Command set = Named(EXC_COMMAND_SetRule, name);
    set.U8(0x2B, 7).U8(0xB6, 1);
    EXPECT_EQ(set.Run(), 0);
    EXPECT_EQ(R(name.c_str())->ucType, 7);

    // The status commands' name field is 24 bytes: the name ends in it.
    EXC_Command status = Named(EXC_COMMAND_GetRuleStatus, name, 0x20);
    // The field runs from 0x20 to 0x37. The terminator goes to 0x35, and the two bytes left behind
    // it are nonzero to show that they are not read as part of the name.
    status.U8(0x20 + 21, 0).Fill(0x20 + 22, 2, 'Z');
    EXPECT_EQ(status.Run(), 0);
    EXPECT_EQ(status.R32(0x38), R(name.c_str())->ulId);

    EXC_Command rm = Named(EXC_COMMAND_RemoveRule, name);
    rm.U8(0x2B, 0x7F);
    EXPECT_EQ(rm.Run(), 0);
    EXPECT_EQ(P()->ulNumRules, 0u);
}

// A text of more than 21 characters in the 24-byte name field of 23 and 81
// is no rule's name, not the rule named by its first 21 characters.
TEST_F(RuleCommandsTest, LongerNameInTheStatusFieldNamesNoRule) {
    const std::string name = "abcdefghijklmnopqrstu";
    ASSERT_EQ(AddRule(kClusterKey, kPort, name.c_str()), 0);
    EXC_Rule* pr = R(name.c_str());
    ASSERT_NE(pr, nullptr);
    pr->ulConnectionsPerSecond = 5;
    // The texts have 22, 23 and 24 characters. The longest fills the field completely, which is
    // why the terminator below is written only for the shorter two; at 24 it would land on 0x38,
    // outside the field.
    for (const std::string& text : {name + "X", name + "XY", name + "XYZ"}) {
        SCOPED_TRACE(text);
        EXC_Command status = Filled(EXC_COMMAND_GetRuleStatus);
        status.U32(0x10, kClusterKey).Port(0x14, kPort).Text(0x20, text);
        if (text.size() < 24) status.U8(0x20 + text.size(), 0);
        const std::vector<u8> sent = status.Record();
        EXPECT_EQ(status.Run(), -44);
        // The expected record is the request with just the two result words changed, so a failed
        // lookup may write nothing else.
        EXC_Command want(EXC_COMMAND_GetRuleStatus);
        want.Record() = sent;
        want.I32(rec::kResult, -1).I32(rec::kReturnCode, -44);
        EXPECT_TRUE(SameRecord(status.Record(), want.Record()));

        EXC_Command cps(EXC_COMMAND_SetRuleCPS);
        cps.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 77).Text(0x20, text);
        EXPECT_EQ(cps.Run(), -44);
        // The 77 must not reach the rule whose name is the first 21 characters of the text.
        EXPECT_EQ(pr->ulConnectionsPerSecond, 5u);
    }
}

// The link commands' name at 0x5E holds a rule name's 21 bytes; the byte
// after them is padding before the listener count.
TEST_F(RuleCommandsTest, FullLengthRuleNameAtTheLinkSelector) {
    const std::string name = "abcdefghijklmnopqrstu";
    ASSERT_EQ(AddRule(kClusterKey, kPort, name.c_str()), 0);
    // The order matters: the drop needs the link that the use command made just before it.
    for (i32 iCode : {EXC_COMMAND_RuleUseServer, EXC_COMMAND_RuleDropServer}) {
        SCOPED_TRACE(iCode);
        EXC_Command c(iCode);
        // The name's 21 bytes end at 0x72, so the nonzero byte at 0x73 directly follows the last
        // character.
        c.U32(0x54, 2).U32(0x58, kClusterKey).Port(0x5C, kPort).Text(0x5E, name).U8(0x73, 'Z');
        EXPECT_EQ(c.Run(), 0);
        EXPECT_EQ(R(name.c_str())->assSets[0].ulNumServers, iCode == EXC_COMMAND_RuleUseServer ? 1u : 0u);
    }
}

TEST_F(RuleCommandsTest, RemoveRuleGivesBackItsLinks) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
    // Counted after the rule was added and before it has links, so the later comparison concerns
    // the links alone.
    const u32 ulLinks = EXC_ModelBuilder::InUse(E()->mpServerLinks);
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 1), 0);
    // The second link goes into set 1, so the removal has to empty both sets for the count to
    // return to its start.
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 2, 1), 0);
    EXC_Command rm = Named(EXC_COMMAND_RemoveRule, "r");
    EXPECT_EQ(rm.Run(), 0);
    EXPECT_EQ(R("r"), nullptr);
    EXPECT_EQ(EXC_ModelBuilder::InUse(E()->mpServerLinks), ulLinks);
    // The same request again finds no rule, which gives -44.
    EXPECT_EQ(rm.Run(), -44);
}

// Entries of 28 bytes in evaluation order: each name with its terminator,
// the rest of the entry as sent.
TEST_F(RuleCommandsTest, ListRulesInPriorityOrder) {
    // Added in the order 5, 1, 3, so neither a list by age nor one by reverse age would pass.
    const std::pair<const char*, i32> aRules[] = {{"five", 5}, {"one", 1}, {"three", 3}};
    for (const auto& [name, prio] : aRules) {
        // The priority is copied into a capture of its own because, before C++20, a lambda cannot
        // capture a structured binding by its name.
        ASSERT_EQ(AddRule(kClusterKey, kPort, name, [p = prio](EXC_Command& c) { c.I32(0x44, p).U8(0xB9, 1); }), 0);
    }
    struct Case {
        u32 ulCount;
        std::vector<const char*> names;
    };
    // A list that is cut short keeps the rules with the lowest priority numbers: room for 2 gives
    // "one" and "three". Room for 50 returns a count of 3.
    const Case aCases[] = {{0, {}}, {2, {"one", "three"}}, {50, {"one", "three", "five"}}};
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.ulCount);
        EXC_Command req = Filled(EXC_COMMAND_ListRules);
        req.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, k.ulCount);
        EXC_Command want = Expected(req);
        want.U32(0x18, static_cast<u32>(k.names.size()));
        for (std::size_t i = 0; i < k.names.size(); ++i) {
            // Entry 1 starts at 0x38, so "three" ends with its terminator at 0x3D. The bytes from
            // there to the next entry keep the fill.
            want.Text(0x1C + 28 * i, k.names[i]).U8(0x1C + 28 * i + std::strlen(k.names[i]), 0);
        }
        ASSERT_EQ(req.Run(), 0);
        EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
    }
}

// Rules added without a priority get the port's next one (-1, then 0)
// and are placed by it: the older, lower one is listed first.
TEST_F(RuleCommandsTest, RulesAddedWithoutPriorityAreListedLowestFirst) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "first"), 0);
    ASSERT_EQ(AddRule(kClusterKey, kPort, "second"), 0);
    EXC_Command req = Filled(EXC_COMMAND_ListRules);
    req.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 10);
    EXC_Command want = Expected(req);
    want.U32(0x18, 2).Text(0x1C, "first").U8(0x1C + 5, 0).Text(0x1C + 28, "second").U8(0x1C + 28 + 6, 0);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// The lookups of 20 and 26: a missing cluster -5; a port number the cluster
// lacks -1 while the cluster has no port 0, and port 0 when it has one; for
// 26 a missing rule -44. A failed lookup leaves the whole record as sent but
// for the result words.
TEST_F(RuleCommandsTest, ListLookupFailuresAndThePortZeroFallBack) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
    constexpr u32 kOther = 2;  // a cluster with a port 0
    ASSERT_EQ(AddCluster(EXC_IpAddr(10, 0, 0, 2), kOther), 0);
    ASSERT_EQ(AddPort(kOther, 0), 0);
    ASSERT_EQ(AddServer(kOther, 0, 5, EXC_IpAddr(10, 2, 0, 5), "zero"), 0);
    ASSERT_EQ(AddRule(kOther, 0, "z"), 0);
    ASSERT_EQ(Link(kOther, 0, "z", 5), 0);
    struct Case {
        const char* what;
        i32 iCode;
        u32 ulClusterKey;
        u16 usPort;
        const char* rule;
        int iWant;
        Extra reply;  // what a success writes, on the request
    };
    // When port 81 falls back to port 0, the rule is looked up in port 0 alone. "r" therefore
    // gives -44 on the second cluster, although the first cluster has a rule of that name.
    const Case aCases[] = {
        {"20: no cluster", EXC_COMMAND_ListRules, 0x999, kPort, "", -5, {}},
        {"20: no port", EXC_COMMAND_ListRules, kClusterKey, 81, "", -1, {}},
        {"20: port 0 for 81", EXC_COMMAND_ListRules, kOther, 81, "", 0,
         [](EXC_Command& w) { w.U32(0x18, 1).Text(0x1C, "z").U8(0x1D, 0); }},
        {"26: no cluster", EXC_COMMAND_ListRuleServers, 0x999, kPort, "r", -5, {}},
        {"26: no port", EXC_COMMAND_ListRuleServers, kClusterKey, 81, "r", -1, {}},
        {"26: no rule", EXC_COMMAND_ListRuleServers, kClusterKey, kPort, "x", -44, {}},
        {"26: port 0 lacks the rule", EXC_COMMAND_ListRuleServers, kOther, 81, "r", -44, {}},
        {"26: port 0 for 81", EXC_COMMAND_ListRuleServers, kOther, 81, "z", 0,
         [](EXC_Command& w) { w.U32(0x2C, 1).Text(0x30 + 8, "zero").U8(0x30 + 8 + 4, 0); }},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c = Filled(k.iCode);
        c.U32(0x10, k.ulClusterKey).Port(0x14, k.usPort);
        // The two commands keep the count in different places: 20 has it at 0x18, while 26 has the
        // rule's name at 0x16 and the count behind it at 0x2C.
        if (k.iCode == EXC_COMMAND_ListRules) {
            c.U32(0x18, 9);
        } else {
            c.Text(0x16, k.rule).U8(0x16 + std::strlen(k.rule), 0).U32(0x2C, 9);
        }
        // The copy is made before Run. On failure the result word is -1 and the return code tells
        // the reason; on success both are 0 and the case adds what the reply contains.
        EXC_Command want = c;
        want.I32(rec::kResult, k.iWant == 0 ? 0 : -1).I32(rec::kReturnCode, k.iWant);
        if (k.reply) k.reply(want);
        EXPECT_EQ(c.Run(), k.iWant);
        EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
    }
}

// Command 21 fills the settings positions; the name, the flags, the spare
// bytes and the hash id stay as sent.
TEST_F(RuleCommandsTest, GetRuleFillsTheSettingsPositions) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r", [](EXC_Command& c) {
        using R = RuleRec;
        c.U8(R::kType, 4).U32(R::kBeginRange, 10).U32(R::kEndRange, 90).U32(R::kScope, 1);
        // The sticky time needs more than 32 bits here. GetRule is expected to report 0x120, the
        // lower half, in a field whose upper half is written as 0.
        c.U32(R::kAffinityKind, 3).U64(R::kStickyTime, 0x500000120ull).I32(R::kPriority, -4);
        c.U32(R::kBandwidthScope, 1).U32(R::kUserValue, 77).U8(R::kTOSMustBeZero, 1).U8(R::kTOSMustBeOne, 2);
        c.Text(R::kCookieName, "SID").Text(R::kHashID, "hid");
        // All flags are raised at once and the pattern's is lowered again, because this request
        // sends no pattern.
        c.Fill(R::kFlags, R::kNumFlags, 1).U8(R::kFlagPattern, 0);
    }), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 1), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 2), 0);
    // This link goes into set 1. GetRule is expected to report 2 servers, so it counts the links
    // of set 0 only.
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 3, 1), 0);
    EXC_Command req = Filled(EXC_COMMAND_GetRule);
    req.U32(RuleRec::kClusterKey, kClusterKey).Port(RuleRec::kPort, kPort).Text(RuleRec::kName, "r");
    // The record is filled with nonzero bytes, so without this zero the name would run on behind
    // the "r".
    req.U8(RuleRec::kName + 1, 0);
    EXC_Command want = Expected(req);
    {
        using R = RuleRec;
        want.U8(R::kType, 4).U32(R::kBeginRange, 10).U32(R::kEndRange, 90).U32(R::kScope, 1);
        want.U32(R::kAffinityKind, 3).U64(R::kStickyTime, 0x120).I32(R::kPriority, -4);
        // A rule without a pattern reports 100 zero bytes, not an untouched field. The cookie name
        // is handled alike: its 100 bytes are zero apart from the text.
        want.U32(R::kBandwidthScope, 1).U32(R::kUserValue, 77).Fill(R::kPattern, 100, 0);
        want.U8(R::kTOSMustBeZero, 1).U8(R::kTOSMustBeOne, 2).U32(R::kNumServers, 2);
        want.Fill(R::kCookieName, 100, 0).Text(R::kCookieName, "SID");
    }
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
}

// The set command keeps the rule when its pattern is refused, with the
// other fields applied.
TEST_F(RuleCommandsTest, SetRuleWithARefusedPatternKeepsTheRule) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
    EXC_Command c = Named(EXC_COMMAND_SetRule, "r");
    // The refused pattern does not undo the rest: the type and the user value are applied.
    // AddRule, given the same type and pattern, takes the whole rule out again.
    c.U8(RuleRec::kType, 6).U8(RuleRec::kFlagType, 1).Text(RuleRec::kPattern, "&&bad").U8(RuleRec::kFlagPattern, 1);
    c.U32(RuleRec::kUserValue, 5).U8(RuleRec::kFlagUserValue, 1);
    EXPECT_EQ(c.Run(), -70);
    // As with ports, the flag left at 1 marks the refused field, and the cleared one belongs to a
    // value that was applied.
    EXPECT_EQ(c.R8(RuleRec::kFlagPattern), 1);
    EXPECT_EQ(c.R8(RuleRec::kFlagUserValue), 0);
    ASSERT_NE(R("r"), nullptr);
    EXPECT_EQ(R("r")->ucType, 6);
    EXPECT_EQ(R("r")->ulUserValue, 5u);
    EXPECT_EQ(R("r")->ppnPattern, nullptr);

    EXC_Command missing = Named(EXC_COMMAND_SetRule, "nope");
    EXPECT_EQ(missing.Run(), -44);
    EXC_Command get = Named(EXC_COMMAND_GetRule, "nope");
    EXPECT_EQ(get.Run(), -44);
}

TEST_F(RuleCommandsTest, GetRuleStatusAndSetRuleCPS) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "first"), 0);
    ASSERT_EQ(AddRule(kClusterKey, kPort, "second"), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "second", 1), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "second", 2), 0);
    Server(kClusterKey, kPort, 2)->sWeight = 0;
    {
        // The weight above is changed in the model and not through a command, so the set's maximum
        // is worked out again by hand, under the executor's lock. The block ends before the
        // commands run, so the lock is not held across them.
        EXC_LockGuard g(E()->lockExecutor);
        EXC_SSSetMaxWeight(&R("second")->assSets[0]);
    }
    EXC_Rule* pr = R("second");
    pr->ulHits = 17;
    pr->ulActiveConnections = 4;
    pr->ulBytesTransferred = 2000;
    pr->ulBytesPerSecond = 33;

    EXC_Command cps = Filled(EXC_COMMAND_SetRuleCPS);
    // Written into a Filled record, so "second" needs its terminator at 0x26, right behind its six
    // characters.
    cps.U32(0x10, kClusterKey).Port(0x14, kPort).U32(0x18, 61).Text(0x20, "second").U8(0x26, 0);
    const std::vector<u8> sent = cps.Record();
    ASSERT_EQ(cps.Run(), 0);
    EXPECT_TRUE(SameRecord(cps.Record(), sent));
    EXPECT_EQ(pr->ulConnectionsPerSecond, 61u);

    EXC_Command req = Filled(EXC_COMMAND_GetRuleStatus);
    req.U32(0x10, kClusterKey).Port(0x14, kPort).Text(0x20, "second").U8(0x26, 0);
    EXC_Command want = Expected(req);
    // The word at 0x38 is the rule's id, which is 1 for this second rule. The 61 at 0x18 was
    // stored by the SetRuleCPS command above.
    want.U32(0x18, 61).U32(0x1C, 4).U32(0x38, 1).U32(0x3C, 17).U32(0x40, 2).U32(0x44, 1).I32(0x48, 10);
    want.U32(0x4C, 2).U32(0x50, 2000).U32(0x54, 33);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));

    // The name at 0x16 is not the status command's.
    EXC_Command wrong = Named(EXC_COMMAND_GetRuleStatus, "second");
    EXPECT_EQ(wrong.Run(), -44);
}

// The whole word at 0x79C is compared with 1 before it is narrowed.
TEST_F(RuleCommandsTest, RuleUseServerSetSelector) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
    struct Case {
        u32 ulKey;
        u32 ulSel;
        int iSet;
    };
    // Only the exact value 1 selects set 1. The low byte of 0x101 is also 1, so narrowing the word
    // first would put server 3 into the wrong set. Server 1 is linked twice, which is allowed
    // because the sets differ.
    const Case aCases[] = {{1, 1, 1}, {1, 0, 0}, {2, 2, 0}, {3, 0x101, 0}};
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.ulSel);
        ASSERT_EQ(Link(kClusterKey, kPort, "r", k.ulKey, k.ulSel), 0);
        EXC_ServerLink* psl = nullptr;
        EXPECT_EQ(EXC_SSSelectServerLink(&R("r")->assSets[k.iSet], Server(kClusterKey, kPort, k.ulKey), &psl), 0);
    }
    // Set 0 holds the servers 1, 2 and 3, and set 1 holds server 1 alone.
    EXPECT_EQ(R("r")->assSets[0].ulNumServers, 3u);
    EXPECT_EQ(R("r")->assSets[1].ulNumServers, 1u);
}

TEST_F(RuleCommandsTest, LinkRefusals) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 1), 0);
    struct Case {
        const char* what;
        i32 iCode;
        u32 ulClusterKey;
        const char* rule;
        u32 ulServerKey;
        u32 ulSet;
        int iWant;
    };
    // Server 1 is linked in set 0 before the cases run. Using it there again gives -51, while
    // dropping it from set 1 gives -48, because a link counts for its own set only.
    const Case aCases[] = {
        {"use: no cluster", EXC_COMMAND_RuleUseServer, 0x999, "r", 2, 0, -5},
        {"use: no rule", EXC_COMMAND_RuleUseServer, kClusterKey, "x", 2, 0, -44},
        {"use: no server", EXC_COMMAND_RuleUseServer, kClusterKey, "r", 0x77, 0, -11},
        {"use: linked already", EXC_COMMAND_RuleUseServer, kClusterKey, "r", 1, 0, -51},
        {"drop: no server", EXC_COMMAND_RuleDropServer, kClusterKey, "r", 0x77, 0, -11},
        {"drop: not linked", EXC_COMMAND_RuleDropServer, kClusterKey, "r", 2, 0, -48},
        {"drop: not in set 1", EXC_COMMAND_RuleDropServer, kClusterKey, "r", 1, 1, -48},
        {"drop: no rule", EXC_COMMAND_RuleDropServer, kClusterKey, "x", 1, 0, -44},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        EXC_Command c(k.iCode);
        c.U32(0x54, k.ulServerKey).U32(0x58, k.ulClusterKey).Port(0x5C, kPort).Text(0x5E, k.rule).U32(0x79C, k.ulSet);
        EXPECT_EQ(c.Run(), k.iWant);
    }
    // None of the refused requests may have added or removed a link. The valid drop below then
    // empties the set.
    EXPECT_EQ(R("r")->assSets[0].ulNumServers, 1u);
    EXPECT_EQ(Link(kClusterKey, kPort, "r", 1, 0, EXC_COMMAND_RuleDropServer), 0);
    EXPECT_EQ(R("r")->assSets[0].ulNumServers, 0u);
}

// Only set 0, in link order (newest first); the key word is not written.
TEST_F(RuleCommandsTest, ListRuleServersListsSetZero) {
    ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 1), 0);
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 3), 0);
    // Server 2 is linked in set 1, so "beta" must not appear in the list.
    ASSERT_EQ(Link(kClusterKey, kPort, "r", 2, 1), 0);
    EXC_Command req = Filled(EXC_COMMAND_ListRuleServers);
    req.U32(0x10, kClusterKey).Port(0x14, kPort).Text(0x16, "r").U8(0x17, 0).U32(0x2C, 10);
    EXC_Command want = Expected(req);
    // Entries are 88 bytes apart from 0x30, with the server's name 8 bytes in, so the names stand
    // at 0x38 and 0x90. The word at 0x2C goes in as the room for 10 entries and comes back as 2.
    want.U32(0x2C, 2).Text(0x30 + 8, "gamma").U8(0x30 + 8 + 5, 0).Text(0x30 + 88 + 8, "alpha");
    want.U8(0x30 + 88 + 8 + 5, 0);
    ASSERT_EQ(req.Run(), 0);
    EXPECT_TRUE(SameRecord(req.Record(), want.Record()));

    EXC_Command one = Filled(EXC_COMMAND_ListRuleServers);
    one.U32(0x10, kClusterKey).Port(0x14, kPort).Text(0x16, "r").U8(0x17, 0).U32(0x2C, 1);
    ASSERT_EQ(one.Run(), 0);
    EXPECT_EQ(one.R32(0x2C), 1u);
    // With room for one entry, the place of the second name must be left as sent, although a
    // second server is linked.
    EXPECT_EQ(one.R8(0x30 + 88 + 8), kSentinel);
}

}  // namespace
