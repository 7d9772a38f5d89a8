// Pattern expressions: the grammar, matching against a parsed request, the
// Host's case folding, refused texts and the node pool's balance.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../include/EXC_CDHTTP.h"
#include "../../model/EXC_PatternNode.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_Rule.h"
#include "../../model/EXC_RuleEvaluation.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../support/EXC_MachineTest.h"

namespace {

struct Req {
    const char* pszMethod = "GET";
    const char* pszURI = "/index.html";
    const char* pszVersion = "HTTP/1.0";
    const char* pszHost = "www.example.com";  // null: no Host recorded
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// A parsed request whose texts have exactly their length with nothing after
// them, so that a read past one is caught by the address sanitizer.
class Request {
public:
    // make_unique value-initialises the struct, and the header loop counts iNumHeaders up from
    // that state. With a null Host only the pointer is assigned, and the length keeps its initial
    // value.
    explicit Request(const Req& r) : pcd_(std::make_unique<EXC_CDHTTP>()) {
        pcd_->pcMethod = Keep(r.pszMethod, &pcd_->ulMethodLength);
        pcd_->pcURI = Keep(r.pszURI, &pcd_->ulURILength);
        pcd_->pcVersion = Keep(r.pszVersion, &pcd_->ulVersionLength);
        pcd_->pcHost = r.pszHost != nullptr ? Keep(r.pszHost, &pcd_->ulHostLength) : nullptr;
        for (const auto& [name, value] : r.headers) {
            const int i = pcd_->iNumHeaders++;
            pcd_->apcHeaderName[i] = Keep(name, &pcd_->aulHeaderNameLength[i]);
            pcd_->apcHeaderValue[i] = Keep(value, &pcd_->aulHeaderValueLength[i]);
        }
    }
    // Request keeps ownership: the pointer and all texts behind it die with the Request, so it has
    // to outlive the match.
    EXC_CDHTTP* CD() { return pcd_.get(); }

private:
    // Copies the bytes into a heap block of exactly s.size() bytes and stores that size through
    // pulLength, with no terminator. An empty text still yields a non-null pointer, to a block of
    // length zero from which nothing may be read.
    char* Keep(const std::string& s, u32* pulLength) {
        texts_.push_back(std::make_unique<char[]>(s.size()));
        std::memcpy(texts_.back().get(), s.data(), s.size());
        *pulLength = static_cast<u32>(s.size());
        return texts_.back().get();
    }
    std::unique_ptr<EXC_CDHTTP> pcd_;
    // Owns the bytes that the pointers in pcd_ refer to. When the vector grows it moves the
    // unique_ptrs and not the blocks, so pointers handed out by earlier Keep calls stay valid.
    std::vector<std::unique_ptr<char[]>> texts_;
};

class PatternTest : public EXC_MachineTest {
protected:
    // Parses under lockExecutor, which the helper takes itself, so callers come here with the lock
    // released. The parser advances the local pc, and where it stopped is dropped: this helper
    // cannot tell whether the whole text was consumed. Text left over is covered through
    // SetPattern instead.
    EXC_PatternNode* Create(const char* pszText) {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        const char* pc = pszText;
        return EXC_PNCreatePatternNode(&pc, nullptr);
    }
    void Destroy(EXC_PatternNode* ppn) {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        EXC_PNDestroyPatternNode(ppn);
    }
    // Nodes currently taken from the executor's pattern pool. The tests compare it with absolute
    // numbers, which works because nothing else holds a node while they run.
    static u32 InUse() { return EXC_ModelBuilder::InUse(peTheVXExecutor->mpPatternNodes); }
    // The pattern parsed, matched once and given back.
    int Match(const char* pszPattern, EXC_CDHTTP* pcd) {
        EXC_PatternNode* ppn = Create(pszPattern);
        // ASSERT_NE would not compile here, since it returns without a value and this method
        // returns int. A refused text is therefore reported and the method carries on with a null
        // node.
        EXPECT_NE(ppn, nullptr) << "refused";
        const int r = EXC_PNPatternMatch(ppn, pcd);
        Destroy(ppn);
        return r;
    }
    // A running total that these tests never reset, so they look at differences from a value read
    // beforehand.
    u32 Folded() { return EXC_DbgGet(EXC_DBGW_HOST_FOLDED); }
};

// ---------------------------------------------------------------- matching

TEST_F(PatternTest, PatternsMatchTheirRequests) {
    using H = std::vector<std::pair<std::string, std::string>>;
    // Several grouping rows have values for which the other reading gives the opposite answer. In
    // "a=1|b=2&c=3" with a=1, b=0, c=0 the left grouping is (1|0)&0 = 0, whereas a|(b&c) would be
    // 1. In "!a=1&b=2" with a=1, b=0 the result is !(1&0) = 1, whereas (!a)&b would be 0. Likewise
    // "a*b*b" fails on "ab" because the middle segment has already used up the only b.
    struct Row {
        const char* pszDesc;
        const char* pszPattern;
        Req req;
        int iMatch;
    } rows[] = {
        {"path wildcard", "URI=/images/*.gif", {.pszURI = "/images/a.gif"}, 1},
        {"absolute URI reduced to its path", "URI=/images/*.gif", {.pszURI = "scheme://host/images/a.gif"}, 1},
        {"the last segment ends the text", "URI=/images/*.gif", {.pszURI = "/images/a.gif2"}, 0},
        {"absolute URI without a path", "URI=/", {.pszURI = "scheme://host"}, 1},
        {"OR of methods", "Method=GET|Method=HEAD", {.pszMethod = "HEAD"}, 1},
        {"methods compare with case", "Method=get", {}, 0},
        {"exact version", "Version=HTTP/1.0", {}, 1},
        {"a prefix is not a match", "Version=HTTP", {}, 0},
        {"a blank belongs to the value", "Method=GET ", {}, 0},
        {"a blank belongs to the key", "Method =GET", {}, 0},
        // Wildcards backtrack.
        {"*ab against aab", "URI=*ab", {.pszURI = "aab"}, 1},
        {"*ab against xab", "URI=*ab", {.pszURI = "xab"}, 1},
        {"*ab against abab", "URI=*ab", {.pszURI = "abab"}, 1},
        {"*ab against aba", "URI=*ab", {.pszURI = "aba"}, 0},
        {"*ab* against aab", "URI=*ab*", {.pszURI = "aab"}, 1},
        {"a middle segment after a partial match", "URI=*aab*", {.pszURI = "aaab"}, 1},
        {"the last segment does not reuse the middle's bytes", "URI=a*b*b", {.pszURI = "ab"}, 0},
        {"a*b*b against abb", "URI=a*b*b", {.pszURI = "abb"}, 1},
        {"a run of stars is one", "URI=a**c", {.pszURI = "ac"}, 1},
        {"a star matches an empty text", "URI=*", {.pszURI = ""}, 1},
        {"a pattern longer than the text", "URI=abc", {.pszURI = "ab"}, 0},
        {"segments in order", "URI=*a*b*c*", {.pszURI = "xaybzc"}, 1},
        {"segments out of order", "URI=*c*b*", {.pszURI = "abc"}, 0},
        // No precedence: chains of leaves group from the left, a NOT or a
        // right-hand group runs to the end.
        {"a&b|c is (a&b)|c", "a=1&b=2|c=3", {.headers = H{{"a", "1"}, {"b", "0"}, {"c", "3"}}}, 1},
        {"a|b&c is (a|b)&c", "a=1|b=2&c=3", {.headers = H{{"a", "1"}, {"b", "0"}, {"c", "0"}}}, 0},
        {"a&(b)|c is a&(b|c)", "a=1&(b=2)|c=3", {.headers = H{{"a", "0"}, {"b", "0"}, {"c", "3"}}}, 0},
        {"!a&b is !(a&b)", "!a=1&b=2", {.headers = H{{"a", "1"}, {"b", "0"}}}, 1},
        {"a&!b|c is a&!(b|c)", "a=1&!b=2|c=3", {.headers = H{{"a", "1"}, {"b", "0"}, {"c", "3"}}}, 0},
        {"a lone group", "(a=1|b=2)", {.headers = H{{"a", "1"}}}, 1},
        {"NOT of NOT", "!!a=1", {.headers = H{{"a", "1"}}}, 1},
        {"grouped OR with AND", "(Host=a|Host=b)&URI=/x*", {.pszURI = "/xyz", .pszHost = "B"}, 1},
        {"grouped OR with AND, neither host", "(Host=a|Host=b)&URI=/x*", {.pszURI = "/xyz", .pszHost = "c"}, 0},
        // Headers.
        {"missing header", "User-Agent=*Mozilla*", {}, 0},
        {"NOT of a missing header", "!User-Agent=*Mozilla*", {}, 1},
        {"header present", "User-Agent=*Mozilla*", {.headers = H{{"User-Agent", "Mozilla/4.0 (compatible)"}}}, 1},
        {"a key selects a name it begins", "Cookie=*SRV1*", {.headers = H{{"Cookie2", "a=SRV1"}}}, 1},
        {"a name shorter than the key", "Cookie2=*", {.headers = H{{"Cookie", "x"}}}, 0},
        {"header keys compare with case", "cookie=*", {.headers = H{{"Cookie", "x"}}}, 0},
        {"only the first header of a name", "Accept=b", {.headers = H{{"Accept", "a"}, {"Accept", "b"}}}, 0},
        // Escapes.
        {"escaped &", "a=x\\&y", {.headers = H{{"a", "x&y"}}}, 1},
        {"every special byte escaped", "a=\\(\\)\\=\\|\\!\\\\", {.headers = H{{"a", "()=|!\\"}}}, 1},
        {"an escaped star is a wildcard", "a=x\\*y", {.headers = H{{"a", "xZZy"}}}, 1},
        // The Host.
        {"Host without case", "Host=shop*", {.pszHost = "SHOP7"}, 1},
        {"the pattern's Host is lower case", "Host=SHOP*", {.pszHost = "shop7"}, 1},
        {"Host keys compare with case", "host=shop*", {.pszHost = "shop7", .headers = H{{"Host", "shop7"}}}, 0},
        {"no Host: a header whose name begins with Host", "Host=z",
         {.pszHost = nullptr, .headers = H{{"Hostname", "z"}}}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        Request r(row.req);
        // iMatch is compared exactly, so a match has to return 1 and not just any non-zero value.
        EXPECT_EQ(Match(row.pszPattern, r.CD()), row.iMatch) << row.pszPattern;
    }
    // Checked once after all rows: a tree that any one of them failed to give back in full would
    // show up here.
    EXPECT_EQ(InUse(), 0u);
}

// A null request makes a leaf yield 0 even for the pattern "*", which otherwise matches an empty
// text. The NOT above it still inverts, so "!Method=*" yields 1. A null node yields 0 as well.
TEST_F(PatternTest, WithoutARequestNoLeafMatches) {
    EXPECT_EQ(Match("Method=*", nullptr), 0);
    EXPECT_EQ(Match("!Method=*", nullptr), 1);
    EXPECT_EQ(EXC_PNPatternMatch(nullptr, nullptr), 0);
}

// The Host is compared without case and never written: here it lies in
// read-only memory. Each upper-case letter counts once per Host leaf.
TEST_F(PatternTest, HostFoldingCountsEachUpperCaseLetterAndWritesNothing) {
    // The array is constant, so a write through the const_cast below would be undefined behaviour
    // and would typically fault. The STREQ further down also compares the bytes afterwards.
    static const char kHost[] = "SHOP7";
    EXC_CDHTTP cd{};
    cd.pcHost = const_cast<char*>(kHost);
    cd.ulHostLength = 5;

    const u32 ulBefore = Folded();
    // SHOP7 has four upper-case letters and a digit that does not count, so a single Host leaf
    // adds 4.
    EXPECT_EQ(Match("Host=shop*", &cd), 1);
    EXPECT_EQ(Folded(), ulBefore + 4);
    // Two Host leaves add 4 each, taking the total from 4 to 12. The leaf "x" differs at the first
    // byte and still adds all four, so the count must not depend on how far a comparison gets.
    EXPECT_EQ(Match("Host=x|Host=shop7", &cd), 1);
    EXPECT_EQ(Folded(), ulBefore + 12);
    EXPECT_STREQ(kHost, "SHOP7");
    // A Host that spans packets is as long as the request buffer allows.
    std::vector<char> big(65535, 'A');
    cd.pcHost = big.data();
    // 65535 is the largest value 16 bits can hold, and every byte is an upper-case A. One leaf
    // must add the full 65535, which a count or an index that stops short or wraps would miss.
    cd.ulHostLength = static_cast<u32>(big.size());
    EXPECT_EQ(Match("Host=a*a", &cd), 1);
    EXPECT_EQ(Folded(), ulBefore + 12 + 65535);
    EXPECT_EQ(big[0], 'A');
}

// ---------------------------------------------------------------- rules

class PatternRuleTest : public PatternTest {
protected:
    // The base SetUp has to run first because the builder creates its objects in the machine
    // prepared there. The new rule has no pattern until SetPattern gives it one.
    void SetUp() override {
        PatternTest::SetUp();
        mb_.emplace();
        pport_ = mb_->Port(mb_->Cluster(EXC_IpAddr(10, 0, 0, 100), 1), 80);
        prule_ = mb_->Rule(pport_, "content");
    }
    // Sends the text the way a settings record does: each value is accompanied by a flag byte that
    // marks it as present. Returns 0 when the rule took the pattern, otherwise the refusal code
    // from EXC_RUpdateRule.
    int SetPattern(const std::string& text) {
        std::array<u8, EXC_RSET_SIZE> rec{};
        // The record starts zeroed, so a text shorter than the field is followed by zero bytes. A
        // text that fills the field has no terminator, and a longer one is cut to the field's
        // size.
        std::memcpy(rec.data() + EXC_RSET_PATTERN, text.data(), std::min(text.size(), EXC_PATTERN_SIZE));
        rec[EXC_RSET_F_PATTERN] = 1;
        rec[EXC_RSET_TYPE] = EXC_RULE_CONTENT;
        rec[EXC_RSET_F_TYPE] = 1;
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        const int r = EXC_RUpdateRule(prule_, rec.data());
        // The update reports per field through the same flag: it is cleared for an accepted
        // pattern and stays 1 for a refused one.
        EXPECT_EQ(rec[EXC_RSET_F_PATTERN], r == 0 ? 0 : 1);
        return r;
    }
    // The packet is all zeros, so for a content rule the answer comes from the request alone. A
    // satisfied call also raises the rule's ulHits, which makes the number of calls matter to
    // tests that check it.
    bool Satisfied(EXC_CDHTTP* pcd) {
        IPDP ipdp{};
        EXC_ServerSet* pss = nullptr;
        return EXC_RIsSatisfied(prule_, &ipdp, &pss, 0, pcd) != 0;
    }

    // Held in an optional so that it is constructed in SetUp, after the base class has prepared
    // the machine, and not together with the fixture.
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Port* pport_ = nullptr;
    EXC_Rule* prule_ = nullptr;
};

// Goes through the rule update and not through Create, so text left behind after a complete
// expression is refused too. Blanks are ordinary value bytes: in "a=1 b=2" the value is "1 b" and
// the second '=' is what makes the text malformed. A key of 40 bytes is the first length that is
// too long.
TEST_F(PatternRuleTest, MalformedPatternsAreRefusedWithNoNodeLeft) {
    const std::string kKey40(40, 'k');
    struct Row {
        const char* pszDesc;
        std::string text;
    } rows[] = {
        {"empty text", ""},
        {"doubled AND", "a=1&&b=2"},
        {"doubled OR", "a=1||b=2"},
        {"AND then OR", "a=1&|b=2"},
        {"OR then AND", "a=1|&b=2"},
        {"operator without a left operand", "&a=1"},
        {"OR without a left operand", "|a=1"},
        {"unclosed group", "(a=1"},
        {"unclosed group with a chain", "(a=1&b=2"},
        {"unclosed group on the right", "a=1&(b=2"},
        {"operator at the end", "a=1&"},
        {"empty key", "=1"},
        {"empty value", "a="},
        {"key without '='", "a"},
        {"right operand without '='", "a=1&b=2&c"},
        {"'=' right after a value", "a=1 b=2"},
        {"text left over", "a=1)"},
        {"group closed twice", "(a=1))"},
        {"a leaf right after a group", "(a=1)b=2"},
        {"a NOT right after a group", "(a=1)!b=2"},
        {"'(' right after a value", "a=1("},
        {"'!' right after a value", "a=1!"},
        {"NOT of nothing", "!"},
        {"empty group", "()"},
        {"NOT of nothing on the right", "a=1&!"},
        {"'(' in a key", "a(b=1"},
        {"')' in a key", "a)=1"},
        {"'*' in a key", "a*=1"},
        {"'!' in a key", "a!=1"},
        {"'&' in a key", "a&b=1"},
        {"'|' in a key", "a|b=1"},
        {"trailing backslash", "a=1\\"},
        {"a value of only a backslash", "a=\\"},
        {"key of 40 bytes", kKey40 + "=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        EXPECT_EQ(SetPattern(row.text), EXC_R_PATTERN_REFUSED) << row.text;
        // Neither half of a broken text may survive: in "a=1&(b=2" the left leaf is complete
        // before the error shows, yet the rule has no tree and the pool no node in use.
        EXPECT_EQ(prule_->ppnPattern, nullptr);
        EXPECT_EQ(InUse(), 0u);
    }
}

// The accepting side of the limits: a 39-byte key, one less than the refused length, and a text of
// 2 + 98 = 100 bytes, whose end has to be found from the field's size because no zero byte
// follows.
TEST_F(PatternRuleTest, LongestKeyAndAFullFieldAreAccepted) {
    const std::string kKey39(39, 'k');
    const std::string kValue98(98, 'v');
    struct Row {
        const char* pszDesc;
        std::string text;
        Req req;
    } rows[] = {
        {"key of 39 bytes", kKey39 + "=1", {.headers = {{kKey39, "1"}}}},
        {"text filling the field without a terminator", "a=" + kValue98, {.headers = {{"a", kValue98}}}},
        {"a Host pattern", "Host=shop*", {.pszHost = "Shop.example"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszDesc);
        // The rule is the same for each row, so every accepted text replaces the tree of the row
        // before.
        ASSERT_EQ(SetPattern(row.text), 0);
        ASSERT_NE(prule_->ppnPattern, nullptr);
        Request r(row.req);
        EXPECT_TRUE(Satisfied(r.CD()));
    }
}

// Both requests pass the Host leaf; only the URI separates them. "/cart" fails /admin*, so the NOT
// yields 1 and the AND holds, while "/admin/users" matches it and the NOT yields 0. Without a
// request the Host leaf is 0 and the AND fails.
TEST_F(PatternRuleTest, ContentRuleIsSatisfiedByAMatchingRequest) {
    ASSERT_EQ(SetPattern("Host=shop*&!URI=/admin*"), 0);
    Request shop({.pszURI = "/cart", .pszHost = "SHOP.example"});
    Request admin({.pszURI = "/admin/users", .pszHost = "shop.example"});
    EXPECT_TRUE(Satisfied(shop.CD()));
    EXPECT_FALSE(Satisfied(admin.CD()));
    EXPECT_FALSE(Satisfied(nullptr));
    // Three evaluations but one hit: those that were not satisfied are not counted.
    EXPECT_EQ(prule_->ulHits, 1u);
}

// ---------------------------------------------------------------- pool

TEST_F(PatternRuleTest, EveryNodeGoesBackWhenTheTreeIsReplacedOrTheRuleDeleted) {
    // Six nodes: the AND, the NOT, the OR and the three leaves. The parentheses shape the tree and
    // take no node of their own.
    ASSERT_EQ(SetPattern("a=1&!(b=2|c=3)"), 0);
    EXPECT_EQ(InUse(), 6u);
    ASSERT_EQ(SetPattern("a=1"), 0);
    EXPECT_EQ(InUse(), 1u);
    // A refused text does not bring the previous pattern back: the one node held for "a=1" is gone
    // as well, so the count falls to 0.
    EXPECT_EQ(SetPattern("a=1&&"), EXC_R_PATTERN_REFUSED);
    EXPECT_EQ(InUse(), 0u);
    // The NOT covers the whole OR, which makes four nodes: NOT, OR and two leaves.
    ASSERT_EQ(SetPattern("!a=1|b=2"), 0);
    EXPECT_EQ(InUse(), 4u);
    {
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        // Deleting the rule has to give back the tree it still owns. prule_ dangles from here on
        // and must not be used again.
        EXC_PDeleteRule(pport_, prule_);
    }
    EXPECT_EQ(InUse(), 0u);
}

// The pool runs dry at every node of a six-node tree: each time the text is
// refused and the nodes already taken are all given back.
TEST_F(PatternTest, AnExhaustedPoolRefusesTheTextAndTakesNothing) {
    const char kText[] = "a=1&!(b=2|c=3)";
    EXC_PatternNode* ppn = Create(kText);
    ASSERT_NE(ppn, nullptr);
    EXPECT_EQ(InUse(), 6u);
    Destroy(ppn);

    EXC_MemoryPool* pmp = &peTheVXExecutor->mpPatternNodes;
    // The message checked below is a trace, so both the level and the mask have to let pattern
    // traces through.
    peTheVXExecutor->iDebugLevel = 5;
    peTheVXExecutor->ulDebugMask = EXC_DBG_PATTERN;
    // With ulFree nodes available the allocation that fails is number ulFree + 1, so the values 0
    // to 5 reach each of the six nodes once. A value of 6 would let the parse succeed.
    for (u32 ulFree = 0; ulFree < 6; ++ulFree) {
        SCOPED_TRACE(ulFree);
        std::vector<EXC_MemoryPoolElement*> taken;
        {
            // The pool is emptied first and ulFree elements are then put back, which gives the
            // exact number whatever the pool's size. The lock is released at the end of this block
            // because Create takes it again.
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            while (EXC_MemoryPoolElement* pmpe = EXC_MPTake(pmp)) taken.push_back(pmpe);
            for (u32 i = 0; i < ulFree; ++i) {
                EXC_MPReturn(taken.back());
                taken.pop_back();
            }
        }
        // Read after the pool was drained, so the elements in taken are part of it. Equality after
        // the failed Create shows that the partial tree was returned.
        const u32 ulInUse = InUse();
        tm_->ClearLog();
        EXPECT_EQ(Create(kText), nullptr);
        EXPECT_EQ(InUse(), ulInUse);
        EXPECT_NE(tm_->LogText().find("MALLOC DIDN'T WORK!!!\n"), std::string::npos);
        // Taken only after Create has returned. It is released at the end of the iteration, before
        // the InUse check that follows the loop.
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        for (EXC_MemoryPoolElement* pmpe : taken) EXC_MPReturn(pmpe);
    }
    EXPECT_EQ(InUse(), 0u);
}

// ---------------------------------------------------------------- traces

TEST_F(PatternTest, PoolAndTreeTracesAtLevelFive) {
    peTheVXExecutor->iDebugLevel = 5;
    peTheVXExecutor->ulDebugMask = EXC_DBG_PATTERN;
    EXC_PatternNode* ppn = Create("a=1&!b=2");
    ASSERT_NE(ppn, nullptr);
    EXPECT_NE(tm_->LogText().find("MALLOC: got "), std::string::npos);

    tm_->ClearLog();
    // The expected text holds only the operators and their nesting, an AND with a NOT below it;
    // neither leaf's key nor value appears within it.
    EXC_PNPrintNode(ppn);
    EXPECT_NE(tm_->LogText().find("(&(!))"), std::string::npos);

    tm_->ClearLog();
    Destroy(ppn);
    EXPECT_NE(tm_->LogText().find("DESTROY: freeing "), std::string::npos);

    // A node of an unknown type, not from the pool.
    EXC_PatternNode stray{};
    // Type 9 is none of the known node types. Printing names it as unknown and matching yields 0.
    // The node lives on the stack with no pool element behind it, so destroying it logs an error
    // and has nothing to give back.
    EXC_PNNodeInit(&stray, 9);
    tm_->ClearLog();
    EXC_PNPrintNode(&stray);
    EXPECT_NE(tm_->LogText().find("\n>>UNKNOWN_OPERATOR<<\n"), std::string::npos);
    EXPECT_EQ(EXC_PNPatternMatch(&stray, nullptr), 0);
    tm_->ClearLog();
    EXC_PNDestroyPatternNode(&stray);
    EXPECT_NE(tm_->LogText().find("DESTROY: Error: myPmpe is null.\n"), std::string::npos);

    // Nothing below level 5.
    peTheVXExecutor->iDebugLevel = 4;
    tm_->ClearLog();
    // Creates and destroys a node with the mask still set, so the level alone is what silences the
    // trace.
    Destroy(Create("a=1"));
    EXPECT_EQ(tm_->LogText().find("MALLOC"), std::string::npos);
}

}  // namespace
