// Rules and server sets: settings records, priority order, links, set
// figures and the CPS bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_Cluster.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_PortWeights.h"
#include "../../model/EXC_Rule.h"
#include "../../model/EXC_RuleEvaluation.h"
#include "../../model/EXC_Server.h"
#include "../../model/EXC_ServerSet.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../../tools/lib/EXC_RecordOffsets.h"

namespace {

using Record = std::array<u8, EXC_RSET_SIZE>;
using RS = rec::RuleSettings<>;
using SS = rec::ServerSettings<>;

// Writes the bytes one after another from off. The offset is taken by value, so the caller's copy
// does not move. The caller has to keep off plus the number of bytes within EXC_RSET_SIZE, because
// operator[] does not check the range.
void Put(Record& rec, std::size_t off, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) rec[off++] = b;
}

// Gives each test one cluster and one port to hang rules and servers on. The helpers work on
// whatever pport_ points to, so a test that needs a fresh port per row simply repoints pport_ and
// goes on using them.
class RuleTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        // The builder is constructed here and not together with the fixture, so that it comes into
        // being after the base SetUp has run.
        mb_.emplace();
        pclus_ = mb_->Cluster(EXC_IpAddr(10, 0, 0, 100), 1);
        pport_ = mb_->Port(pclus_, 80);
    }

    EXC_Rule* AddRule(const char* pszName) { return mb_->Rule(pport_, pszName); }
    EXC_Server* AddServer(u32 ulKey) {
        return mb_->Server(pport_, ulKey, EXC_IpAddr(10, 0, 1, static_cast<u8>(ulKey)),
                           ("s" + std::to_string(ulKey)).c_str());
    }

    // Takes the executor lock for the length of the call, so a caller that holds it in a block of
    // its own closes that block first. The record is not const because the update clears the flag
    // of a field it has applied, and tests read the flags back.
    int Update(EXC_Rule* prule, Record& rec) {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        return EXC_RUpdateRule(prule, rec.data());
    }
    // The signed priority travels as its 32-bit pattern, so -7 is stored as 0xfffffff9 and read
    // back as -7.
    void SetPriority(EXC_Rule* prule, i32 iPriority) {
        Record rec{};
        EXC_St32(rec.data(), RS::kPriority, static_cast<u32>(iPriority));
        rec[RS::kFlagPriority] = 1;
        EXPECT_EQ(Update(prule, rec), 0);
    }
    // Type and end range go into one record and so into one update. Without ulEndRange the end
    // range flag stays 0 and the rule keeps the range it has.
    void SetType(EXC_Rule* prule, u8 ucType, std::optional<u32> ulEndRange = std::nullopt) {
        Record rec{};
        rec[RS::kType] = ucType;
        rec[RS::kFlagType] = 1;
        if (ulEndRange) {
            EXC_St32(rec.data(), RS::kEndRange, *ulEndRange);
            rec[RS::kFlagEndRange] = 1;
        }
        EXPECT_EQ(Update(prule, rec), 0);
    }
    // Weights are changed the way the server settings do: the field, then
    // the port's recompute.
    void SetWeight(EXC_Server* ps, i16 sWeight) {
        // Writing the field alone leaves the figures of the sets stale; the recompute below brings
        // them up to date. It runs on pport_, so ps has to belong to the port the fixture points
        // to at that moment.
        ps->sWeight = sWeight;
        EXC_PSetMaxWeight(pport_);
    }
    // Types go through the server's settings record itself.
    void SetServerType(EXC_Server* ps, u8 ucType) {
        u8 rec[EXC_SSET_SIZE] = {};
        rec[SS::kType] = ucType;
        rec[SS::kFlagType] = 1;
        // The guard lives to the end of the method, so the flag is read back with the lock still
        // held.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_SUpdateServer(ps, rec), 0);
        EXPECT_EQ(rec[SS::kFlagType], 0);
    }

    // Lists the names from head to tail, which is the order of evaluation. The length is bounded
    // by EXC_RULE_NAME_SIZE because a name may fill its array and then has no terminator.
    std::vector<std::string> Order() const {
        std::vector<std::string> v;
        for (const EXC_Rule* pr = pport_->pruleHead; pr != nullptr; pr = pr->pruleNext)
            v.emplace_back(pr->szName, strnlen(pr->szName, EXC_RULE_NAME_SIZE));
        return v;
    }
    // The list read backwards must be the same list.
    void ExpectLinksConsistent() const {
        std::vector<const EXC_Rule*> fwd;
        // Starts as null, so the head must have a null prulePrev; after that each rule must point
        // back to the one visited just before it.
        const EXC_Rule* pLast = nullptr;
        for (const EXC_Rule* pr = pport_->pruleHead; pr != nullptr; pr = pr->pruleNext) {
            EXPECT_EQ(pr->prulePrev, pLast);
            fwd.push_back(pr);
            pLast = pr;
        }
        // Compares the length of the chain with the port's counter, which catches a rule that is
        // counted but no longer reachable, or reachable but not counted.
        EXPECT_EQ(fwd.size(), pport_->ulNumRules);
    }

    // Held as an optional because it is filled in SetUp, not when the fixture object is built.
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* pclus_ = nullptr;
    EXC_Port* pport_ = nullptr;
};

// ---------------------------------------------------------------- creation

TEST_F(RuleTest, NewRuleIsUnsetWithEmptySetsAndLogsItsCreation) {
    // Cleared first, so that the line searched for below can only come from this rule. 80 is
    // 0x0050; with its two bytes swapped it reads 0x5000, which is the 20480 in that line.
    tm_->ClearLog();
    EXC_Rule* pr = AddRule("r1");
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(pr->pport, pport_);
    EXPECT_EQ(pr->ucType, EXC_RULE_UNSET);
    // The first rule of a port gets -1 and the second 0, so an unset priority is a real place in
    // the order and not a marker for "none".
    EXPECT_EQ(pr->iPriority, -1);
    EXPECT_EQ(pr->ulId, 0u);
    EXPECT_EQ(pr->ulUserValue, 1u);
    EXPECT_EQ(pr->ulHits, 0u);
    EXPECT_EQ(pr->ppnPattern, nullptr);
    // Both sets start alike. An empty set counts as all zero, and its maximum weight is then half
    // the bound rather than 0.
    for (const EXC_ServerSet& ss : pr->assSets) {
        EXPECT_EQ(ss.prule, pr);
        EXPECT_EQ(ss.ulNumServers, 0u);
        EXPECT_EQ(ss.bAllZero, 1);
        EXPECT_EQ(ss.bAllLocalsZero, 0);
        EXPECT_EQ(ss.bAllAboveCPSMax, 0);
        EXPECT_EQ(ss.lMaxWeight, 10);  // bound 20 / 2
        EXPECT_EQ(ss.lLoopCount, 10);
        EXPECT_EQ(ss.pslHead, nullptr);
    }
    const std::array<char, EXC_HASH_ID_SIZE> zeros{};
    EXPECT_EQ(std::memcmp(pr->szHashID, zeros.data(), EXC_HASH_ID_SIZE), 0);
    // The port number as stored (network order of 80).
    EXPECT_NE(tm_->LogText().find("RInit(): port=20480 name=r1 priority=-1 id=0(0x0)\n"), std::string::npos);

    IPDP ipdp{};
    EXC_ServerSet* pss = nullptr;
    EXPECT_EQ(EXC_RIsSatisfied(pr, &ipdp, &pss, 0, nullptr), 0);
    // An evaluation that ends in "not satisfied" must not count as a hit.
    EXPECT_EQ(pr->ulHits, 0u);
}

TEST_F(RuleTest, CreationLogNeedsTheRuleMaskBit) {
    // Clears the rule bit and leaves the other mask bits set, so the missing line is due to that
    // one bit.
    peTheVXExecutor->ulDebugMask = ~EXC_DBG_RULE;
    tm_->ClearLog();
    AddRule("quiet");
    EXPECT_EQ(tm_->LogText().find("RInit()"), std::string::npos);
}

TEST_F(RuleTest, NameFillingAllTwentyOneBytesNeedsNoTerminator) {
    // The name is followed by bytes that must never be read as part of it.
    struct {
        // The two char arrays lie next to each other, so a read past the 21st byte would run into
        // "XYZ" and show up in the log or in the lookup.
        char acName[EXC_RULE_NAME_SIZE];
        char acAfter[4];
    } text;
    // The literal has the 21 letters a to u plus a terminator. Copying EXC_RULE_NAME_SIZE bytes
    // leaves the terminator out.
    std::memcpy(text.acName, "abcdefghijklmnopqrstu", EXC_RULE_NAME_SIZE);
    std::memcpy(text.acAfter, "XYZ", 4);
    tm_->ClearLog();
    EXC_Rule* pr = AddRule(text.acName);
    ASSERT_NE(pr, nullptr);
    EXPECT_EQ(std::memcmp(pr->szName, "abcdefghijklmnopqrstu", EXC_RULE_NAME_SIZE), 0);
    // The blank and "priority" directly after the u show that the log stopped at the last byte of
    // the name.
    EXPECT_NE(tm_->LogText().find("name=abcdefghijklmnopqrstu priority"), std::string::npos);
    EXC_Rule* pFound = nullptr;
    // The lookup is given the same unterminated text, so the comparison has to stop at 21 bytes as
    // well.
    EXPECT_EQ(EXC_PSelectRule(pport_, text.acName, &pFound), 0);
    EXPECT_EQ(pFound, pr);
}

// ---------------------------------------------------------------- settings

struct FieldCase {
    const char* pszField;
    std::size_t flag;
    std::size_t off;
    std::vector<u8> bytes;  // as they lie in the payload
    // Has to be false for a newly made rule, because the test first sends the value without its
    // flag and expects no effect. A value equal to the rule's default, such as 1 for ulUserValue,
    // would therefore not do.
    std::function<bool(const EXC_Rule&)> applied;
};

TEST_F(RuleTest, EachFlaggedFieldIsReadAtItsOffsetAndItsFlagCleared) {
    // One hundred letters and no terminator: index 25 is 'z' and index 26 starts again at 'a'. A
    // copy that stopped one byte early or forced a terminator would fail the comparison.
    std::vector<u8> cookie100(EXC_COOKIE_NAME_SIZE);
    for (std::size_t i = 0; i < cookie100.size(); ++i) cookie100[i] = static_cast<u8>('a' + i % 26);
    // Numbers lie with the low byte first: 2c 01 00 00 is 0x012c, or 300, and f9 ff ff ff is -7.
    // The sticky time takes eight bytes, of which the rule keeps the low four, so the 5 in the
    // upper half must leave no trace. The two TOS masks are adjacent bytes that share a single
    // flag.
    const FieldCase cases[] = {
        {"ucType", RS::kFlagType, RS::kType, {0x07}, [](const EXC_Rule& r) { return r.ucType == 7; }},
        {"ulBeginRange", RS::kFlagBeginRange, RS::kBeginRange, {0x00, 0x00, 0x00, 0x0a},
         [](const EXC_Rule& r) { return r.ulBeginRange == 0x0a000000u; }},
        {"ulEndRange", RS::kFlagEndRange, RS::kEndRange, {0xff, 0xff, 0xff, 0x0a},
         [](const EXC_Rule& r) { return r.ulEndRange == 0x0affffffu; }},
        {"ulScope", RS::kFlagScope, RS::kScope, {0x02, 0, 0, 0}, [](const EXC_Rule& r) { return r.ulScope == 2; }},
        {"ulAffinityKind", RS::kFlagAffinityKind, RS::kAffinityKind, {0x04, 0, 0, 0},
         [](const EXC_Rule& r) { return r.ulAffinityKind == EXC_AFFINITY_JSESSIONID; }},
        {"ulStickyTime low word", RS::kFlagStickyTime, RS::kStickyTime, {0x2c, 0x01, 0, 0, 0x05, 0, 0, 0},
         [](const EXC_Rule& r) { return r.ulStickyTime == 300; }},
        {"iPriority", RS::kFlagPriority, RS::kPriority, {0xf9, 0xff, 0xff, 0xff},
         [](const EXC_Rule& r) { return r.iPriority == -7; }},
        {"ulBandwidthScope", RS::kFlagBandwidthScope, RS::kBandwidthScope, {0x01, 0, 0, 0},
         [](const EXC_Rule& r) { return r.ulBandwidthScope == 1; }},
        {"ulUserValue", RS::kFlagUserValue, RS::kUserValue, {0x78, 0x56, 0x34, 0x12},
         [](const EXC_Rule& r) { return r.ulUserValue == 0x12345678u; }},
        {"TOS masks", RS::kFlagTOS, RS::kTOSMustBeZero, {0x08, 0x10},
         [](const EXC_Rule& r) { return r.ucTOSMustBeZero == 0x08 && r.ucTOSMustBeOne == 0x10; }},
        {"szCookieName, all 100 bytes", RS::kFlagCookieName, RS::kCookieName, cookie100,
         [&cookie100](const EXC_Rule& r) {
             return std::memcmp(r.szCookieName, cookie100.data(), EXC_COOKIE_NAME_SIZE) == 0;
         }},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.pszField);
        // Each case has a rule of its own, so a value left by an earlier case cannot make a check
        // pass.
        EXC_Rule* pr = AddRule(c.pszField);
        ASSERT_NE(pr, nullptr);
        Record rec{};
        for (std::size_t i = 0; i < c.bytes.size(); ++i) rec[c.off + i] = c.bytes[i];
        // Without its flag the field is not applied.
        Record recNoFlag = rec;
        // Sent as a copy because the update may write to the record; rec stays as built for the
        // second pass.
        EXPECT_EQ(Update(pr, recNoFlag), 0);
        EXPECT_FALSE(c.applied(*pr));
        rec[c.flag] = 1;
        EXPECT_EQ(Update(pr, rec), 0);
        EXPECT_TRUE(c.applied(*pr));
        // A cleared flag is the caller's sign that the field was taken over. The refused pattern
        // in the next test keeps its flag for the same reason.
        EXPECT_EQ(rec[c.flag], 0);
    }
}

TEST_F(RuleTest, PatternThatDoesNotParseIsRefusedWithItsFlagKept) {
    EXC_Rule* pr = AddRule("content");
    Record rec{};
    // A doubled operator.
    const char acPattern[] = "Host=shop*&&URI=/x";
    // The length leaves out the terminator. The rest of the record is zero, so the text still ends
    // where it should.
    std::memcpy(rec.data() + RS::kPattern, acPattern, sizeof acPattern - 1);
    rec[RS::kFlagPattern] = 1;
    rec[RS::kType] = EXC_RULE_CONTENT;
    rec[RS::kFlagType] = 1;
    // Only the low byte is written. The other three are zero already, so the value reads as 9.
    rec[RS::kUserValue] = 9;
    rec[RS::kFlagUserValue] = 1;
    // The code is not 0 although part of the record has been applied, so a caller may not take a
    // failure to mean that the rule is unchanged.
    EXPECT_EQ(Update(pr, rec), EXC_R_PATTERN_REFUSED);
    EXPECT_EQ(rec[RS::kFlagPattern], 1);
    EXPECT_EQ(pr->ppnPattern, nullptr);
    // The refused text is stored even so. Whether a rule has a usable pattern is told by
    // ppnPattern, not by szPattern.
    EXPECT_STREQ(pr->szPattern, acPattern);
    // The other fields of the record are still applied.
    EXPECT_EQ(rec[RS::kFlagType], 0);
    EXPECT_EQ(rec[RS::kFlagUserValue], 0);
    EXPECT_EQ(pr->ulUserValue, 9u);
    // A content rule without a tree is never satisfied.
    IPDP ipdp{};
    EXC_ServerSet* pss = nullptr;
    EXPECT_EQ(EXC_RIsSatisfied(pr, &ipdp, &pss, 0, nullptr), 0);
}

TEST_F(RuleTest, HashIdIsAppliedOnEveryUpdateCutTo32Characters) {
    EXC_Rule* pr = AddRule("h");
    peTheVXExecutor->iDebugLevel = 5;
    // 32 characters followed by "tail", 36 in all, so the stored form has to end after the F.
    const char acLong[] = "0123456789abcdef0123456789ABCDEFtail";
    struct Row {
        const char* pszText;
        const char* pszStored;
    } rows[] = {
        {"short", "short"},
        {acLong, "0123456789abcdef0123456789ABCDEF"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszText);
        // No flag is set in this record, and the hash is taken over all the same; it is the one
        // field here that does not wait for a flag.
        Record rec{};
        std::memcpy(rec.data() + RS::kHashID, row.pszText,
                    std::min<std::size_t>(std::strlen(row.pszText), EXC_HASH_ID_SIZE));
        tm_->ClearLog();
        EXPECT_EQ(Update(pr, rec), 0);
        EXPECT_STREQ(pr->szHashID, row.pszStored);
        // The last byte of the array is kept for the terminator, whatever length arrives, so
        // szHashID can be read as a C string.
        EXPECT_EQ(pr->szHashID[EXC_HASH_ID_SIZE - 1], '\0');
        EXPECT_NE(tm_->LogText().find(std::string("EXC_RUpdateRule: szHashID set to ") + row.pszStored + "\n"),
                  std::string::npos);
    }
}

TEST_F(RuleTest, GetFillsTheReportedOffsetsAndNothingElse) {
    EXC_Rule* pr = AddRule("g");
    EXC_Server* ps = AddServer(1);
    mb_->Link(pr, ps, 0);
    // The fields are set directly instead of through an update, so the test depends on nothing but
    // the getter.
    pr->ucType = EXC_RULE_TOS;
    pr->ulBeginRange = 0x01020304;
    pr->ulEndRange = 0x05060708;
    pr->ulScope = 1;
    pr->ulAffinityKind = 2;
    pr->ulStickyTime = 0x11223344;
    pr->iPriority = -2;
    pr->ulBandwidthScope = 1;
    pr->ulUserValue = 0xA0B0C0D0;
    std::memcpy(pr->szPattern, "URI=/x", 7);
    pr->ucTOSMustBeZero = 0x08;
    pr->ucTOSMustBeOne = 0x10;
    std::memcpy(pr->szCookieName, "sess", 5);
    std::memcpy(pr->szHashID, "hash", 5);

    Record rec;
    // Fills the record with a byte that none of the expected values contains, so each byte the
    // getter leaves alone can be told from one it wrote.
    rec.fill(0xEE);
    EXC_RGetRuleSettings(pr, rec.data());

    // Starts from the same filler and then lays the expected fields over it. No flag byte and no
    // hash appear here: both must keep 0xEE, even though the rule has a hash.
    Record want;
    want.fill(0xEE);
    Put(want, RS::kType, {0x07});
    Put(want, RS::kBeginRange, {0x04, 0x03, 0x02, 0x01});
    Put(want, RS::kEndRange, {0x08, 0x07, 0x06, 0x05});
    Put(want, RS::kScope, {0x01, 0, 0, 0});
    Put(want, RS::kAffinityKind, {0x02, 0, 0, 0});
    // The rule's 32-bit sticky time is written as an eight-byte field, so the upper four bytes
    // have to be zeros and not the filler.
    Put(want, RS::kStickyTime, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0});
    Put(want, RS::kPriority, {0xfe, 0xff, 0xff, 0xff});
    Put(want, RS::kBandwidthScope, {0x01, 0, 0, 0});
    Put(want, RS::kUserValue, {0xd0, 0xc0, 0xb0, 0xa0});
    // The whole pattern field is written, with zeros after the text. A getter that copied just the
    // text would leave 0xEE behind it.
    std::fill(want.begin() + RS::kPattern, want.begin() + RS::kPattern + EXC_PATTERN_SIZE, 0);
    Put(want, RS::kPattern, {'U', 'R', 'I', '=', '/', 'x'});
    Put(want, RS::kTOSMustBeZero, {0x08, 0x10});
    // The count comes from the one link made above; it is not a field the test sets itself.
    Put(want, RS::kNumServers, {0x01, 0, 0, 0});
    std::fill(want.begin() + RS::kCookieName, want.begin() + RS::kCookieName + EXC_COOKIE_NAME_SIZE, 0);
    Put(want, RS::kCookieName, {'s', 'e', 's', 's'});
    // Compares every byte and reports the offset, so a write beside a field is found as well as a
    // wrong value in one.
    for (std::size_t i = 0; i < rec.size(); ++i) EXPECT_EQ(rec[i], want[i]) << "offset 0x" << std::hex << i;
}

TEST_F(RuleTest, ActiveCookieStickyTimeReachesTheClusterAndLeavesWithTheRule) {
    EXC_Rule* pr = AddRule("ac");
    Record rec{};
    EXC_St32(rec.data(), RS::kAffinityKind, EXC_AFFINITY_ACTIVE_COOKIE);
    rec[RS::kFlagAffinityKind] = 1;
    EXC_St64(rec.data(), RS::kStickyTime, 300);
    rec[RS::kFlagStickyTime] = 1;
    EXPECT_EQ(Update(pr, rec), 0);
    EXPECT_EQ(pclus_->ulLongestACStickyTime, 300u);
    {
        // The block ends the lock before the cluster is checked.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_PDeleteRule(pport_, pr), 0);
    }
    // With its only active cookie rule gone the cluster falls back to 0, so the value is brought
    // down on deletion and not merely raised by updates.
    EXPECT_EQ(pclus_->ulLongestACStickyTime, 0u);
}

// ---------------------------------------------------------------- priority order

struct OrderCase {
    const char* pszDesc;
    // Rules added in this order; a priority is given with 0xa9, none means
    // the record carries no priority.
    std::vector<std::pair<const char*, std::optional<i32>>> adds;
    // Later priority changes.
    std::vector<std::pair<const char*, i32>> changes;
    // The names expected from head to tail once the additions and changes are done.
    std::vector<std::string> order;
};

TEST_F(RuleTest, RulesAreKeptInPriorityOrderAndEqualPrioritiesNeverSwap) {
    // In both single moves of the first group the list stands at b=1, c=3, a=5. When a drops to 3
    // it moves forward from the tail, meets c at 3 and stays behind it. When b rises to 3 it moves
    // back from the head, meets c at 3 and stays before it. A rule thus never passes one of equal
    // priority, and the side it comes from decides the result.
    const OrderCase cases[] = {
        {"5, 1, 3 evaluate 1, 3, 5", {{"a", 5}, {"b", 1}, {"c", 3}}, {}, {"b", "c", "a"}},
        {"equal priority from the tail side goes after", {{"a", 5}, {"b", 1}, {"c", 3}}, {{"a", 3}}, {"b", "c", "a"}},
        {"equal priority from the head side goes before", {{"a", 5}, {"b", 1}, {"c", 3}}, {{"b", 3}}, {"b", "c", "a"}},
        {"equal priorities: a newer rule starts at the head and stays before", {{"x", 2}, {"y", 2}, {"z", 2}}, {},
         {"z", "y", "x"}},
        {"a move to the head", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"c", 0}}, {"c", "a", "b"}},
        {"a move to the tail", {{"a", 1}, {"b", 2}, {"c", 3}}, {{"a", 9}}, {"b", "c", "a"}},
        {"without 0xa9 a new rule still takes its place", {{"p", std::nullopt}, {"q", std::nullopt}}, {}, {"p", "q"}},
        {"three without 0xa9", {{"p", std::nullopt}, {"q", std::nullopt}, {"r", std::nullopt}}, {}, {"p", "q", "r"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.pszDesc);
        // The index of the case makes the cluster number, 100 for the first and 107 for the last,
        // so each case begins with an empty list and a fresh priority counter.
        EXC_Cluster* pclus = mb_->Cluster(EXC_IpAddr(10, 9, 0, 1), 100 + static_cast<u32>(&c - cases));
        // AddRule, SetPriority and Order follow this pointer, so it must be moved before the first
        // rule is added.
        pport_ = mb_->Port(pclus, 8080);
        for (const auto& [pszName, prio] : c.adds) {
            EXC_Rule* pr = AddRule(pszName);
            ASSERT_NE(pr, nullptr);
            Record rec{};
            // Gives the record a flagged field even when it has no priority. The value 1 is what a
            // new rule already has, so nothing but the placing can change.
            rec[RS::kUserValue] = 1;
            rec[RS::kFlagUserValue] = 1;
            if (prio) {
                EXC_St32(rec.data(), RS::kPriority, static_cast<u32>(*prio));
                rec[RS::kFlagPriority] = 1;
            }
            // A new rule starts at the head whatever its priority; it is this first update that
            // moves it to its place, with or without a priority in the record.
            EXPECT_EQ(Update(pr, rec), 0);
        }
        for (const auto& [pszName, prio] : c.changes) {
            EXC_Rule* pr = nullptr;
            ASSERT_EQ(EXC_PSelectRule(pport_, pszName, &pr), 0);
            SetPriority(pr, prio);
        }
        EXPECT_EQ(Order(), c.order);
        ExpectLinksConsistent();
    }
}

TEST_F(RuleTest, NewRulesWithoutPriorityAreListedInCreationOrderByPriority) {
    EXC_Rule* pa = AddRule("a");
    Record rec{};
    EXPECT_EQ(Update(pa, rec), 0);
    // By now the counter has gone from -1 to 0, so b is created with 0 and belongs behind a.
    EXC_Rule* pb = AddRule("b");
    rec = Record{};
    EXPECT_EQ(Update(pb, rec), 0);
    EXPECT_EQ(pa->iPriority, -1);
    EXPECT_EQ(pb->iPriority, 0);
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "b"}));
    // An update of a rule in place moves nothing.
    rec = Record{};
    EXPECT_EQ(Update(pa, rec), 0);
    EXPECT_EQ(Order(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RuleTest, AHigherPriorityRaisesThePortsNextPriority) {
    EXC_Rule* pa = AddRule("a");
    SetPriority(pa, 50);
    // The port takes over 50 itself, not 51. The next rule is therefore created with 50 as well,
    // and its creation moves the counter on to 51, the value checked at the end.
    EXPECT_EQ(pport_->iHighestRulePriority, 50);
    EXC_Rule* pb = AddRule("b");
    EXPECT_EQ(pb->iPriority, 50);
    SetPriority(pa, 7);  // a lower one leaves the port's value
    EXPECT_EQ(pport_->iHighestRulePriority, 51);
}

// The controller may give the largest priority there is: later rules share
// it instead of wrapping round to the smallest and jumping to the front.
TEST_F(RuleTest, NewRulesAfterTheLargestPriorityKeepIt) {
    constexpr i32 kTop = std::numeric_limits<i32>::max();
    EXC_Rule* pa = AddRule("a");
    SetPriority(pa, kTop);
    EXC_Rule* pb = AddRule("b");
    EXC_Rule* pc = AddRule("c");
    // Both rules are handed the top value: the counter stops there, since one step further would
    // make it the smallest i32.
    EXPECT_EQ(pb->iPriority, kTop);
    EXPECT_EQ(pc->iPriority, kTop);
    EXPECT_EQ(pport_->iHighestRulePriority, kTop);
    // The ids go on counting 0, 1, 2, so rules that share a priority still differ in their id.
    EXPECT_EQ(pc->ulId, 2u);
}

// ---------------------------------------------------------------- links

TEST_F(RuleTest, LinkAndUnlinkRefusalsChangeNothing) {
    EXC_Rule* pr = AddRule("l");
    EXC_Server* ps1 = AddServer(1);
    EXC_Server* ps2 = AddServer(2);
    mb_->Link(pr, ps1, 0);
    // Held to the end of the test, as the link calls below go straight to the rule. The builder's
    // calls are all made before it is taken.
    EXC_LockGuard g(peTheVXExecutor->lockExecutor);

    struct Row {
        const char* pszDesc;
        std::function<int()> op;
        int iCode;
    } rows[] = {
        {"unknown server key", [&] { EXC_ServerLink* psl = nullptr; return EXC_RUseServer(pr, 99, 0, &psl); },
         EXC_P_NO_SERVER},
        {"already linked in set 0", [&] { EXC_ServerLink* psl = nullptr; return EXC_RUseServer(pr, 1, 0, &psl); },
         EXC_SS_ALREADY_LINKED},
        {"set index 2 means set 0", [&] { EXC_ServerLink* psl = nullptr; return EXC_RUseServer(pr, 1, 2, &psl); },
         EXC_SS_ALREADY_LINKED},
        {"not linked in set 0", [&] { return EXC_RDropServer(pr, 0, ps2); }, EXC_SS_NOT_LINKED},
        {"not linked in set 1", [&] { return EXC_RDropServer(pr, 1, ps1); }, EXC_SS_NOT_LINKED},
    };
    // The same state must hold after each row: one link in set 0, to server 1, and none in set 1.
    // Any refusal that left something half done would also upset the rows after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        EXPECT_EQ(row.op(), row.iCode);
        EXPECT_EQ(pr->assSets[0].ulNumServers, 1u);
        EXPECT_EQ(pr->assSets[1].ulNumServers, 0u);
        EXPECT_EQ(pr->assSets[0].pslHead->pserver, ps1);
    }

    // An empty link pool.
    std::vector<EXC_MemoryPoolElement*> taken;
    while (EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpServerLinks)) taken.push_back(pmpe);
    // Starts as a pointer that is not null, so the null found afterwards must have been written by
    // the refused call.
    EXC_ServerLink* psl = reinterpret_cast<EXC_ServerLink*>(1);
    // The same call succeeds once the pool is refilled, so the empty pool is the only reason for
    // the refusal.
    EXPECT_EQ(EXC_RUseServer(pr, 2, 1, &psl), EXC_SS_LINK_POOL_EMPTY);
    EXPECT_EQ(psl, nullptr);
    EXPECT_EQ(pr->assSets[1].ulNumServers, 0u);
    for (EXC_MemoryPoolElement* pmpe : taken) EXC_MPReturn(pmpe);

    // Index 1 is set 1; a link there and its removal.
    EXPECT_EQ(EXC_RUseServer(pr, 2, 1, &psl), 0);
    ASSERT_NE(psl, nullptr);
    EXPECT_EQ(psl->pserver, ps2);
    // The rule has no type yet, so there is no CPS range to share out and the link is unlimited.
    EXPECT_EQ(psl->ulCPSMaximum, EXC_CPS_UNLIMITED);
    EXPECT_EQ(pr->assSets[1].ulNumServers, 1u);
    // The first link of an empty set also becomes the round robin cursor, and removing the last
    // one has to clear it again, or it would point to a returned link.
    EXPECT_EQ(pr->assSets[1].pslNextLoginNode, psl);
    EXPECT_EQ(EXC_RDropServer(pr, 1, ps2), 0);
    EXPECT_EQ(pr->assSets[1].ulNumServers, 0u);
    EXPECT_EQ(pr->assSets[1].pslHead, nullptr);
    EXPECT_EQ(pr->assSets[1].pslNextLoginNode, nullptr);
}

TEST_F(RuleTest, NewestLinkIsFirstAndTheCursorSkipsARemovedLink) {
    EXC_Rule* pr = AddRule("c");
    EXC_Server* ps[3] = {AddServer(1), AddServer(2), AddServer(3)};
    // Each link goes in at the head, so linking 1, 2, 3 gives the list 3, 2, 1. The cursor stays
    // on the first link made, which is now the tail.
    for (EXC_Server* p : ps) mb_->Link(pr, p, 0);
    EXC_ServerSet& ss = pr->assSets[0];
    ASSERT_EQ(ss.ulNumServers, 3u);
    EXPECT_EQ(ss.pslHead->pserver, ps[2]);
    EXPECT_EQ(ss.pslHead->pslNext->pserver, ps[1]);
    EXPECT_EQ(ss.pslHead->pslNext->pslNext->pserver, ps[0]);
    EXPECT_EQ(ss.pslNextLoginNode->pserver, ps[0]);  // the first link made

    EXC_LockGuard g(peTheVXExecutor->lockExecutor);
    ss.pslNextLoginNode = ss.pslHead->pslNext;  // at ps[1]
    EXPECT_EQ(EXC_RDropServer(pr, 0, ps[1]), 0);
    // The cursor stood on the removed link, so it moves to the one after it.
    EXPECT_EQ(ss.pslNextLoginNode->pserver, ps[0]);
    EXPECT_EQ(EXC_RDropServer(pr, 0, ps[0]), 0);  // the cursor falls off the end: back to the head
    EXPECT_EQ(ss.pslNextLoginNode->pserver, ps[2]);
    // Only the link to ps[2] is left, and it has to be both ends of the list.
    EXPECT_EQ(ss.pslHead->pslPrev, nullptr);
    EXPECT_EQ(ss.pslHead->pslNext, nullptr);
}

TEST_F(RuleTest, DeletingARuleReturnsTheLinksOfBothSets) {
    EXC_Rule* pr = AddRule("d");
    EXC_Server* ps1 = AddServer(1);
    EXC_Server* ps2 = AddServer(2);
    // Pool use is measured against this starting value, so the test does not depend on what is
    // already taken.
    const u32 ulBefore = EXC_ModelBuilder::InUse(peTheVXExecutor->mpServerLinks);
    mb_->Link(pr, ps1, 0);
    mb_->Link(pr, ps2, 0);
    // The same server may be in both sets. Each membership takes a link of its own, so two servers
    // use three links here.
    mb_->Link(pr, ps1, 1);
    EXPECT_EQ(EXC_ModelBuilder::InUse(peTheVXExecutor->mpServerLinks), ulBefore + 3);
    const u32 ulRules = EXC_ModelBuilder::InUse(peTheVXExecutor->mpRules);
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_PDeleteRule(pport_, pr), 0);
    }
    EXPECT_EQ(EXC_ModelBuilder::InUse(peTheVXExecutor->mpServerLinks), ulBefore);
    EXPECT_EQ(EXC_ModelBuilder::InUse(peTheVXExecutor->mpRules), ulRules - 1);
}

// ---------------------------------------------------------------- set figures

TEST_F(RuleTest, SetFiguresFollowTheLinkedWeights) {
    // A weight of 0 and a weight of -1 both count as down, so 0, -1, 3 gives two down and a
    // maximum of 3. With nobody up the maximum is 20 / 2 = 10. The local figure counts servers by
    // type whether up or down, and bAllLocalsZero is 1 when no local server is up, also when there
    // is none at all.
    struct Row {
        const char* pszDesc;
        std::vector<std::pair<i16, u8>> servers;  // weight, type
        i32 lMaxWeight;
        u32 ulDown;
        u32 ulLocal;
        u8 bAllZero;
        u8 bAllLocalsZero;
    } rows[] = {
        {"all up", {{5, EXC_SERVER_LOCAL}, {8, EXC_SERVER_LOCAL}}, 8, 0, 2, 0, 0},
        {"one down, one marked down", {{0, EXC_SERVER_LOCAL}, {-1, EXC_SERVER_LOCAL}, {3, EXC_SERVER_LOCAL}}, 3, 2, 3, 0, 0},
        {"all at 0: half the bound", {{0, EXC_SERVER_LOCAL}, {0, EXC_SERVER_LOCAL}}, 10, 2, 2, 1, 1},
        {"only the remote one is up", {{7, EXC_SERVER_REMOTE}, {0, EXC_SERVER_LOCAL}}, 7, 1, 1, 0, 1},
        {"only remote servers", {{4, EXC_SERVER_REMOTE}}, 4, 0, 0, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        EXC_Cluster* pclus = mb_->Cluster(EXC_IpAddr(10, 9, 0, 2), 200 + static_cast<u32>(&row - rows));
        pport_ = mb_->Port(pclus, 81);
        EXC_Rule* pr = AddRule("f");
        u32 k = 1;
        for (auto [w, t] : row.servers) {
            EXC_Server* ps = AddServer(k++);
            mb_->Link(pr, ps, 0);
            // Weight and type are changed after the link is made and without any recompute, so the
            // figures can be right only if the call below counts the set afresh.
            ps->sWeight = w;
            ps->ucType = t;
        }
        tm_->ClearLog();
        EXC_SSSetMaxWeight(&pr->assSets[0]);
        const EXC_ServerSet& ss = pr->assSets[0];
        EXPECT_EQ(ss.lMaxWeight, row.lMaxWeight);
        EXPECT_EQ(ss.ulNumNodesDown, row.ulDown);
        EXPECT_EQ(ss.ulNumNodesLocal, row.ulLocal);
        EXPECT_EQ(ss.bAllZero, row.bAllZero);
        EXPECT_EQ(ss.bAllLocalsZero, row.bAllLocalsZero);
        // Having an up server has to be the exact opposite of bAllZero.
        EXPECT_EQ(EXC_SSHasUpServer(&pr->assSets[0]), row.bAllZero ? 0 : 1);
        const std::string want = std::string("EXC_SSSetMaxWeight(): bAllZero=") + (row.bAllZero ? "TRUE" : "FALSE") +
                                 ". ulNumNodesDown=" + std::to_string(row.ulDown) + "\n";
        EXPECT_NE(tm_->LogText().find(want), std::string::npos);
    }
}

TEST_F(RuleTest, RecomputeLeavesCursorAndLoopCount) {
    EXC_Rule* pr = AddRule("k");
    EXC_Server* ps1 = AddServer(1);
    EXC_Server* ps2 = AddServer(2);
    mb_->Link(pr, ps1, 0);
    mb_->Link(pr, ps2, 0);
    EXC_ServerSet& ss = pr->assSets[0];
    // Puts the set in the middle of a cycle with values that a reset would change. A weight change
    // then has to raise the maximum without restarting the round robin.
    ss.lLoopCount = 3;
    ss.pslNextLoginNode = ss.pslHead;
    SetWeight(ps1, 15);
    EXPECT_EQ(ss.lMaxWeight, 15);
    EXPECT_EQ(ss.lLoopCount, 3);
    EXPECT_EQ(ss.pslNextLoginNode, ss.pslHead);
}

// Regression: the local count followed only link and unlink, so a server linked
// while remote and made local later was never offered to GRE packets.
TEST_F(RuleTest, LocalCountFollowsATypeChangeAfterLinking) {
    EXC_Rule* pr = AddRule("gre");
    SetType(pr, EXC_RULE_ALWAYS);
    EXC_Server* ps = AddServer(1);
    // The server is already remote when it is linked, so the link itself must add nothing to the
    // local count.
    SetServerType(ps, EXC_SERVER_REMOTE);
    mb_->Link(pr, ps, 0);
    EXC_ServerSet& ss = pr->assSets[0];
    EXPECT_EQ(ss.ulNumNodesLocal, 0u);

    IPDP ipdp{};
    EXC_ServerSet* pss = nullptr;
    EXPECT_EQ(EXC_RIsSatisfied(pr, &ipdp, &pss, 1, nullptr), 0);  // both sets unusable for GRE

    SetServerType(ps, EXC_SERVER_LOCAL);
    // No link has changed in between; the count rises because the type update makes the set count
    // again.
    EXPECT_EQ(ss.ulNumNodesLocal, 1u);
    EXPECT_EQ(ss.bAllLocalsZero, 0);
    // Stops the test on failure, because pss is handed on to the round robin below.
    ASSERT_EQ(EXC_RIsSatisfied(pr, &ipdp, &pss, 1, nullptr), 1);
    EXPECT_EQ(pss, &ss);
    EXC_Server* pChosen = nullptr;
    EXPECT_EQ(EXC_SSChooseServerRoundRobin(pss, &pChosen, 1), 1);
    EXPECT_EQ(pChosen, ps);

    SetServerType(ps, EXC_SERVER_REMOTE);
    EXPECT_EQ(ss.ulNumNodesLocal, 0u);
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_RDropServer(pr, 0, ps), 0);
    }
    EXPECT_EQ(ss.ulNumNodesLocal, 0u);  // never below 0 after the unlink
}

// ---------------------------------------------------------------- CPS

TEST_F(RuleTest, CpsEndRangeIsSharedOutAmongSetZerosLinks) {
    EXC_Rule* pr = AddRule("cps");
    SetType(pr, EXC_RULE_CPS, 90);
    EXC_Server* ps[4] = {AddServer(1), AddServer(2), AddServer(3), AddServer(4)};
    // Reads the maxima from head to tail, so the newest link comes first.
    auto maxima = [](const EXC_ServerSet& ss) {
        std::vector<u32> v;
        for (const EXC_ServerLink* psl = ss.pslHead; psl != nullptr; psl = psl->pslNext) v.push_back(psl->ulCPSMaximum);
        return v;
    };
    // A range of 90 over three links gives 30 each. The fourth link makes it 90 / 4 = 22, with the
    // remainder of 2 dropped, and taking it out again brings back 30.
    for (int i = 0; i < 3; ++i) mb_->Link(pr, ps[i], 0);
    EXPECT_EQ(maxima(pr->assSets[0]), (std::vector<u32>{30, 30, 30}));
    mb_->Link(pr, ps[3], 0);
    EXPECT_EQ(maxima(pr->assSets[0]), (std::vector<u32>{22, 22, 22, 22}));
    // Shares belong to set 0 alone. Links in set 1 stay unlimited and do not change the divisor of
    // set 0.
    mb_->Link(pr, ps[0], 1);
    mb_->Link(pr, ps[1], 1);
    EXPECT_EQ(maxima(pr->assSets[1]), (std::vector<u32>{EXC_CPS_UNLIMITED, EXC_CPS_UNLIMITED}));
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXPECT_EQ(EXC_RDropServer(pr, 0, ps[3]), 0);
    }
    EXPECT_EQ(maxima(pr->assSets[0]), (std::vector<u32>{30, 30, 30}));
    // End range 0 leaves the links as they are.
    Record rec{};
    rec[RS::kFlagEndRange] = 1;
    EXPECT_EQ(Update(pr, rec), 0);
    // With nothing to share out, the new link at the head keeps its unlimited start value while
    // the older ones stay at 30.
    mb_->Link(pr, ps[3], 0);
    EXPECT_EQ(maxima(pr->assSets[0]), (std::vector<u32>{EXC_CPS_UNLIMITED, 30, 30, 30}));
    // Other rule types share nothing.
    EXC_Rule* pOther = AddRule("other");
    SetType(pOther, EXC_RULE_ALWAYS, 90);
    mb_->Link(pOther, ps[0], 0);
    EXPECT_EQ(maxima(pOther->assSets[0]), (std::vector<u32>{EXC_CPS_UNLIMITED}));
}

TEST_F(RuleTest, AllAboveCpsMaximumFlagAndItsTexts) {
    EXC_Rule* pr = AddRule("flag");
    // One link gets the whole range, so the server's maximum is 30.
    SetType(pr, EXC_RULE_CPS, 30);
    EXC_Server* psA = AddServer(1);
    mb_->Link(pr, psA, 0);
    EXC_ServerSet& ss = pr->assSets[0];
    peTheVXExecutor->iDebugLevel = 5;

    // The rows build on each other and must stay in this order. 29 is below 30 and clears the
    // flag; 30 is no longer below and sets it. The third row keeps the rate of 30 and takes the
    // server down, and with no server found below its maximum the flag is 1. The last brings it up
    // again, where the unlimited link clears the flag in spite of the rate.
    struct Row {
        const char* pszDesc;
        std::function<void()> setup;
        u8 bFlag;
        const char* pszText;
    } rows[] = {
        {"the only up server below its maximum", [&] { psA->ulConnectionsPerSecond = 29; }, 0,
         "EXC_SSCalculateAllAboveCPSMaxFlag: Server (s1) below max.\n"},
        {"the only up server at its maximum", [&] { psA->ulConnectionsPerSecond = 30; }, 1,
         "EXC_SSCalculateAllAboveCPSMaxFlag: All servers maxed out in ServerSet.\n"},
        {"a down server is skipped",
         [&] {
             ss.pslHead->ulCPSMaximum = 30;
             psA->sWeight = 0;
         },
         1, "EXC_SSCalculateAllAboveCPSMaxFlag: Skipping down server (s1).\n"},
        {"an unlimited link",
         [&] {
             psA->sWeight = 5;
             ss.pslHead->ulCPSMaximum = EXC_CPS_UNLIMITED;
         },
         0, "EXC_SSCalculateAllAboveCPSMaxFlag: Unlimited CPS server (s1) found.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        row.setup();
        tm_->ClearLog();
        EXC_SSCalculateAllAboveCPSMaxFlag(&ss);
        EXPECT_EQ(ss.bAllAboveCPSMax, row.bFlag);
        EXPECT_NE(tm_->LogText().find(row.pszText), std::string::npos);
    }
}

// Regression: the flag was computed only when a server's rate was pushed, so
// link, end-range and type changes left it stale and the set round robin
// gave up at every cycle end.
TEST_F(RuleTest, AllAboveCpsFlagIsRecomputedWhenLinksRangesAndTypesChange) {
    struct Row {
        const char* pszDesc;
        // Gets the rule, server A, which is linked and at its maximum, and server B, which is not
        // linked yet. Each change has to bring the flag from 1 to 0 without a direct call to
        // recompute it.
        std::function<void(EXC_Rule*, EXC_Server*, EXC_Server*)> change;
    } rows[] = {
        {"an unlimited link (end range 0)",
         [&](EXC_Rule* pr, EXC_Server*, EXC_Server* psB) {
             Record rec{};
             rec[RS::kFlagEndRange] = 1;  // end range 0
             EXPECT_EQ(Update(pr, rec), 0);
             EXPECT_EQ(pr->assSets[0].bAllAboveCPSMax, 1);  // the old maximum still holds
             mb_->Link(pr, psB, 0);
         }},
        {"a new share of a larger end range",
         [&](EXC_Rule* pr, EXC_Server*, EXC_Server*) {
             Record rec{};
             // The only link gets all 60, and A at 30 is then below its maximum.
             EXC_St32(rec.data(), RS::kEndRange, 60);
             rec[RS::kFlagEndRange] = 1;
             EXPECT_EQ(Update(pr, rec), 0);
         }},
        {"type 0", [&](EXC_Rule* pr, EXC_Server*, EXC_Server*) { SetType(pr, EXC_RULE_ALWAYS); }},
        {"a down server coming up below its share",
         [&](EXC_Rule* pr, EXC_Server*, EXC_Server* psB) {
             // B goes down before it is linked, so that the link alone cannot clear the flag.
             psB->sWeight = 0;
             EXC_PSetMaxWeight(pport_);
             mb_->Link(pr, psB, 0);  // shares of 15; B is down and skipped, A is at 30
             EXPECT_EQ(pr->assSets[0].bAllAboveCPSMax, 1);
             // B has been given no rate and its share is 15, so once it counts as up the flag has
             // to fall. The weight recompute must therefore refresh the flag too.
             SetWeight(psB, 5);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        EXC_Cluster* pclus = mb_->Cluster(EXC_IpAddr(10, 9, 0, 3), 300 + static_cast<u32>(&row - rows));
        // The changes above read pport_ when they are run, not when the rows are built, so they
        // act on the port of the current row.
        pport_ = mb_->Port(pclus, 82);
        EXC_Rule* pr = AddRule("cps");
        SetType(pr, EXC_RULE_CPS, 30);
        EXC_Server* psA = AddServer(1);
        EXC_Server* psB = AddServer(2);
        mb_->Link(pr, psA, 0);
        psA->ulConnectionsPerSecond = 30;
        // The rate was written straight into the server, so the flag is computed by hand to give
        // each row its starting state of 1.
        EXC_SSCalculateAllAboveCPSMaxFlag(&pr->assSets[0]);
        ASSERT_EQ(pr->assSets[0].bAllAboveCPSMax, 1);
        row.change(pr, psA, psB);
        EXPECT_EQ(pr->assSets[0].bAllAboveCPSMax, 0);
        EXPECT_EQ(pr->assSets[1].bAllAboveCPSMax, 0);
    }
}

TEST_F(RuleTest, TypeCpsComputesTheFlagAndOtherTypesClearIt) {
    EXC_Rule* pr = AddRule("t");
    EXC_Server* psA = AddServer(1);
    mb_->Link(pr, psA, 0);
    // The link was made while the rule had no type and so is unlimited. A maximum of 10, met by a
    // rate of 10, gives the type change something to find.
    pr->assSets[0].pslHead->ulCPSMaximum = 10;
    psA->ulConnectionsPerSecond = 10;
    SetType(pr, EXC_RULE_CPS);
    EXPECT_EQ(pr->assSets[0].bAllAboveCPSMax, 1);
    // A link into set 1 of a CPS rule does not give set 1 a flag.
    EXC_Server* psB = AddServer(2);
    mb_->Link(pr, psB, 1);
    EXPECT_EQ(pr->assSets[1].bAllAboveCPSMax, 0);
    SetType(pr, EXC_RULE_TOS);
    // Link maximum and rate are as before, so it is the type alone that clears the flag.
    EXPECT_EQ(pr->assSets[0].bAllAboveCPSMax, 0);
}

// ---------------------------------------------------------------- rates

TEST_F(RuleTest, ByteRateSumsSetZerosServers) {
    EXC_Rule* pr = AddRule("bps");
    EXC_Server* ps1 = AddServer(1);
    EXC_Server* ps2 = AddServer(2);
    EXC_Server* ps3 = AddServer(3);
    mb_->Link(pr, ps1, 0);
    mb_->Link(pr, ps2, 0);
    mb_->Link(pr, ps3, 1);  // set 1 does not count
    ps1->ulBytesTransferred = 100;
    ps2->ulBytesTransferred = 20;
    ps3->ulBytesTransferred = 999;
    tm_->ClearLog();
    // The sum is 100 + 20 = 120, and over 60 that makes 2. If set 1 counted, the total would be
    // 1119 and the rate 18.
    EXC_RCalculateBPS(1, pr, 60);
    EXPECT_EQ(pr->ulBytesTransferred, 120u);
    EXPECT_EQ(pr->ulBytesPerSecond, 2u);
    EXPECT_NE(tm_->LogText().find("RCBPS: rule bps bt=120 bps=2\n"), std::string::npos);
}

TEST_F(RuleTest, MarkDownAndUpChangeNothingInTheSets) {
    EXC_Rule* pr = AddRule("m");
    EXC_Server* ps = AddServer(1);
    mb_->Link(pr, ps, 0);
    EXC_ServerSet& ss = pr->assSets[0];
    // Differs from the 10 a new set starts with, so a reset by either call would be seen.
    ss.lLoopCount = 4;
    const i32 lMax = ss.lMaxWeight;
    EXPECT_EQ(EXC_RMarkServerDown(pr, ps), 0);
    EXPECT_EQ(EXC_RMarkServerUp(pr, ps), 0);
    EXPECT_EQ(ss.ulNumServers, 1u);
    // The down count follows the weights of the servers. These calls return 0 and leave it, the
    // maximum and the cycle alone.
    EXPECT_EQ(ss.ulNumNodesDown, 0u);
    EXPECT_EQ(ss.lMaxWeight, lMax);
    EXPECT_EQ(ss.lLoopCount, 4);
    EXPECT_EQ(ss.bAllZero, 0);
}

}  // namespace
