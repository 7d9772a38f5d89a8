/*
 * Tests how an HTTP request head is read from a client's buffered packets. Chain builds linked
 * packets with running sequence numbers; EXC_CDparseHTTP turns such a chain into pointer and
 * length pairs, which Read copies into strings for comparison. EXC_PisDataComplete is fed the same
 * kind of chain one packet at a time, with a connection record that carries state between the
 * calls. The remaining tests cover the helpers beneath: sequence order, payload bounds and the
 * flat copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../include/EXC_SeqNum.h"
#include "../../model/EXC_ClientData.h"
#include "../../platform/kernel/kernel.h"
#include "../../runtime/EXC_PacketHeaders.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "../support/EXC_MachineTest.h"

namespace {

constexpr u32 kIsn = 5000;  // the client's first data byte

// A client's buffered packets, linked as the record holds them; freed with
// the test.
class Chain {
public:
    // Frees the packets from the head on, so pointers a parse left into them are valid just as
    // long as the Chain lives.
    ~Chain() { (void)EXC_PHFreeNetworkPacketStorage(head_); }
    // Appends a segment at the next sequence number, or at ulSeq.
    sk_buff* Add(const std::string& payload, std::optional<u32> ulSeq = {}) {
        return Link(EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").TCP(40000, 80, EXC_TCP_ACK | EXC_TCP_PSH), payload,
                    ulSeq);
    }
    sk_buff* Link(EXC_Packet pkt, const std::string& payload, std::optional<u32> ulSeq = {}) {
        // A given number also moves the counter, so later segments follow on from it. This is how
        // tests make a gap or start just below the wrap.
        if (ulSeq) ulNext_ = *ulSeq;
        sk_buff* skb = ToSkb(pkt.Seq(ulNext_).Payload(payload).Build());
        // Advances by payload bytes alone, so an empty packet leaves the next number unchanged.
        // The u32 wraps as TCP numbers do.
        ulNext_ += static_cast<u32>(payload.size());
        if (head_ == nullptr) {
            head_ = skb;
        } else {
            last_->next = skb;
        }
        last_ = skb;
        return skb;
    }
    sk_buff* Head() const { return head_; }
    sk_buff* Last() const { return last_; }

private:
    sk_buff* head_ = nullptr;
    sk_buff* last_ = nullptr;
    u32 ulNext_ = kIsn;
};

// A null pointer and a zero length both give an empty string; where the difference matters, as for
// the host, the caller tests the pointer itself.
std::string Text(const char* p, u32 n) { return p == nullptr ? std::string() : std::string(p, n); }

struct Parsed {
    int rc;
    std::string method, uri, version;
    std::optional<std::string> host;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Copies the tokens out because they point into the packets or into the request buffer, which a
// later parse may overwrite. It also runs after a failed parse, so the pointers and lengths must
// be sound then too.
Parsed Read(const EXC_CDHTTP& cd, int rc) {
    Parsed r{rc,
             Text(cd.pcMethod, cd.ulMethodLength),
             Text(cd.pcURI, cd.ulURILength),
             Text(cd.pcVersion, cd.ulVersionLength),
             {},
             {}};
    if (cd.pcHost != nullptr) r.host = Text(cd.pcHost, cd.ulHostLength);
    for (i32 i = 0; i < cd.iNumHeaders; ++i)
        r.headers.emplace_back(Text(cd.apcHeaderName[i], cd.aulHeaderNameLength[i]),
                               Text(cd.apcHeaderValue[i], cd.aulHeaderValueLength[i]));
    return r;
}

class ClientDataTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        // Leaves the sticky time at 0, without which the completeness test would not report a
        // complete head on this port.
        std::memset(&port_, 0, sizeof port_);
        port_.usAffinityKind = EXC_PORT_AFFINITY_CLIENT;
    }

    Parsed Parse(const std::vector<std::string>& pieces) {
        Chain c;
        for (const std::string& s : pieces) c.Add(s);
        EXC_CDHTTP cd;
        std::memset(&cd, 0xEE, sizeof cd);  // the parse must start from a zeroed record
        const int rc = EXC_CDparseHTTP(&cd, c.Head(), 0);
        return Read(cd, rc);
    }

    // The chain as the proxy keeps it (the handshake's ACK first), tested
    // after each packet: the 1-based packet at which the head is complete,
    // 0 for never.
    std::size_t CompleteAt(const std::vector<std::string>& pieces, u32 ulIsn = kIsn) {
        Chain c;
        // The empty ACK uses up no sequence number, so the first piece starts at ulIsn as well.
        c.Add("", ulIsn);
        // One record serves all the calls, since it remembers between packets that the last data
        // ended in CR LF.
        EXC_ConnectionRecord cr{};
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            c.Add(pieces[i]);
            if (EXC_PisDataComplete(&port_, &cr, c.Head(), c.Last()) != 0) return i + 1;
        }
        return 0;
    }

    bool InBigBuffer(const char* p) {
        const auto b = EXC_CDBigBuffer();
        return p >= b.data() && p < b.data() + b.size();
    }

    EXC_Port port_;
};

// A header name runs up to the next colon, line ends included. That is why a folded line gives the
// name " b\r\nY", and why a line with no colon after it uses up the chain and ends in
// EXC_CD_CHAIN_ENDED.
TEST_F(ClientDataTest, ParsesRequestHeads) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const std::string kLine = "GET /a HTTP/1.0\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        int rc;
        const char* uri;
        std::optional<std::string> host;
        H headers;
    } const cases[] = {
        {"one packet", {kLine + "Host: x\r\n\r\n"}, 0, "/a", "x", {{"Host", "x"}}},
        {"no blank after the colon", {kLine + "Host:x\r\n\r\n"}, 0, "/a", "x", {{"Host", "x"}}},
        {"blanks and tabs after the colon", {kLine + "Host: \t y\r\n\r\n"}, 0, "/a", "y", {{"Host", "y"}}},
        {"empty value leaves the next line alone",
         {kLine + "X:\r\nHost: y\r\n\r\n"},
         0,
         "/a",
         "y",
         {{"X", ""}, {"Host", "y"}}},
        {"Hostname is not Host", {kLine + "Hostname: z\r\n\r\n"}, 0, "/a", std::nullopt, {{"Hostname", "z"}}},
        {"no header lines", {kLine + "\r\n"}, 0, "/a", std::nullopt, {}},
        {"first Host wins, in any case",
         {kLine + "hOsT: a\r\nHost: b\r\n\r\n"},
         0,
         "/a",
         "a",
         {{"hOsT", "a"}, {"Host", "b"}}},
        {"a folded line runs into the next name",
         {kLine + "X: a\r\n b\r\nY: c\r\n\r\n"},
         0,
         "/a",
         std::nullopt,
         {{"X", "a"}, {" b\r\nY", "c"}}},
        {"the blank line's CR is enough", {kLine + "Host: x\r\n\r"}, 0, "/a", "x", {{"Host", "x"}}},
        {"the handshake's empty ACK is stepped over", {"", kLine + "Host: h\r\n\r\n"}, 0, "/a", "h", {{"Host", "h"}}},
        {"an empty packet inside a token", {"GET /a", "", "b HTTP/1.0\r\n\r\n"}, 0, "/ab", std::nullopt, {}},
        {"ends inside a header", {kLine + "Host: x"}, EXC_CD_CHAIN_ENDED, "", std::nullopt, {}},
        {"ends before the blank line", {kLine + "Host: x\r\n"}, EXC_CD_CHAIN_ENDED, "", std::nullopt, {}},
        {"ends after the request line", {kLine}, EXC_CD_CHAIN_ENDED, "", std::nullopt, {}},
        {"ends inside the method", {"GET"}, EXC_CD_CHAIN_ENDED, "", std::nullopt, {}},
        {"nothing but empty packets", {"", ""}, EXC_CD_CHAIN_ENDED, "", std::nullopt, {}},
        {"a header line without a colon", {kLine + "bogus\r\n\r\n"}, EXC_CD_CHAIN_ENDED, "", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = Parse(c.pieces);
        ASSERT_EQ(p.rc, c.rc);
        // After a failure only the code is compared; the table's other columns are placeholders
        // there.
        if (c.rc != 0) continue;
        EXPECT_EQ(p.method, "GET");
        EXPECT_EQ(p.uri, c.uri);
        EXPECT_EQ(p.version, "HTTP/1.0");
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.headers, c.headers);
    }
}

// A missing record or chain gives the same code as a head that is still incomplete.
TEST_F(ClientDataTest, NoRecordOrNoChainIsIncomplete) {
    Chain c;
    c.Add("GET / HTTP/1.0\r\n\r\n");
    EXC_CDHTTP cd{};
    EXPECT_EQ(EXC_CDparseHTTP(nullptr, c.Head(), 0), EXC_CD_CHAIN_ENDED);
    EXPECT_EQ(EXC_CDparseHTTP(&cd, nullptr, 0), EXC_CD_CHAIN_ENDED);
}

TEST_F(ClientDataTest, StopAtHostReturnsBeforeCountingIt) {
    Chain c;
    c.Add("GET / HTTP/1.0\r\nA: 1\r\nHost: h\r\nB: 2\r\n\r\n");
    EXC_CDHTTP cd{};
    // The last argument of 1 ends the parse at the Host line. Its value is set but the line is not
    // counted, so just A is in the header list and B is not reached.
    ASSERT_EQ(EXC_CDparseHTTP(&cd, c.Head(), 1), 0);
    EXPECT_EQ(Text(cd.pcHost, cd.ulHostLength), "h");
    EXPECT_EQ(cd.iNumHeaders, 1);
}

// Splitting a head anywhere, into two or three packets, gives the same
// request; the tokens that cross a boundary are gathered in the request
// buffer, the others point into their packet.
TEST_F(ClientDataTest, SplitHeadsParseAsWhole) {
    const std::string r = "GET /a/b HTTP/1.1\r\nHost: Example\r\nCookie:a=1\r\n\r\n";
    // Holds copies, so the many parses below can reuse the request buffer without changing what
    // they are compared with.
    const Parsed whole = Parse({r});
    ASSERT_EQ(whole.rc, 0);
    ASSERT_EQ(whole.headers.size(), 2u);
    for (std::size_t i = 1; i < r.size(); ++i) {
        // Starting j at i makes the middle packet empty once for each i, which also covers the
        // split in two. The head has 48 bytes, so 47 * 48 / 2 = 1128 splits are parsed.
        for (std::size_t j = i; j < r.size(); ++j) {
            SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
            const Parsed p = Parse({r.substr(0, i), r.substr(i, j - i), r.substr(j)});
            ASSERT_EQ(p.rc, 0);
            EXPECT_EQ(p.method, whole.method);
            EXPECT_EQ(p.uri, whole.uri);
            EXPECT_EQ(p.version, whole.version);
            EXPECT_EQ(p.host, whole.host);
            EXPECT_EQ(p.headers, whole.headers);
        }
    }
}

TEST_F(ClientDataTest, SpanningTokenIsGatheredInTheRequestBuffer) {
    Chain c;
    c.Add("GET /lo");
    c.Add("ng HTTP/1.0\r\nHost: x\r\n\r\n");
    EXC_CDHTTP cd{};
    ASSERT_EQ(EXC_CDparseHTTP(&cd, c.Head(), 0), 0);
    EXPECT_EQ(Text(cd.pcURI, cd.ulURILength), "/long");
    // The URI is in two packets and has to be joined, while the method and the host each lie whole
    // in one packet and are not copied.
    EXPECT_TRUE(InBigBuffer(cd.pcURI));
    EXPECT_FALSE(InBigBuffer(cd.pcMethod));
    EXPECT_FALSE(InBigBuffer(cd.pcHost));
}

// Headers past the limit are dropped without an error: of H0 to H149 the first 99 are kept, and
// the parse still succeeds.
TEST_F(ClientDataTest, KeepsNinetyNineHeaders) {
    std::string r = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 150; ++i) r += "H" + std::to_string(i) + ": v\r\n";
    r += "\r\n";
    const Parsed p = Parse({r});
    EXPECT_EQ(p.rc, 0);
    ASSERT_EQ(p.headers.size(), 99u);
    EXPECT_EQ(p.headers.back().first, "H98");
}

// One parse may gather at most 65535 bytes: a copy needs more room than its
// length. The room runs out either on a crossing or on the last piece.
TEST_F(ClientDataTest, RequestBufferRoomRunsOut) {
    struct Case {
        const char* what;
        std::vector<std::size_t> uriPieces;  // URI bytes per packet; the first packet starts with "GET "
        int rc;
    } const cases[] = {
        {"65535 bytes over two packets", {40000, 25535}, 0},
        {"65536 bytes: the last piece does not fit", {40000, 25536}, EXC_CD_LAST_PIECE_TOO_BIG},
        {"a crossing piece that does not fit", {40000, 25536, 10}, EXC_CD_ROOM_EXHAUSTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pieces;
        std::size_t ulUri = 0;
        for (std::size_t n : c.uriPieces) {
            pieces.push_back(std::string(n, 'u'));
            ulUri += n;
        }
        // Replacing a byte keeps the URI length at the sum of the pieces, and the "GET " put in
        // front is not part of it. Method and version each stay within one packet and take no room
        // in the buffer.
        pieces.front().replace(0, 1, "/");
        pieces.front().insert(0, "GET ");
        pieces.back() += " HTTP/1.0\r\n\r\n";
        Chain ch;
        for (const std::string& s : pieces) ch.Add(s);
        EXC_CDHTTP cd{};
        ASSERT_EQ(EXC_CDparseHTTP(&cd, ch.Head(), 0), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(cd.ulURILength, ulUri);
        EXPECT_TRUE(InBigBuffer(cd.pcURI));
        EXPECT_EQ(Text(cd.pcVersion, cd.ulVersionLength), "HTTP/1.0");
    }
}

TEST_F(ClientDataTest, CompletenessOfBufferedHeads) {
    // Ends without a line end, so each case decides where the four closing bytes fall.
    const std::string h = "GET / HTTP/1.0\r\nHost: x";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::size_t ulAt;  // packet that completes the head, 0 never
    } const cases[] = {
        {"one packet", {h + "\r\n\r\n"}, 1},
        {"CR LF | CR LF, through the flag", {h + "\r\n", "\r\n"}, 2},
        {"CR LF CR | LF: the blank line ends in the second", {h + "\r\n\r", "\n"}, 2},
        {"CR LF | CR | LF", {h + "\r\n", "\r", "\n"}, 3},
        {"CR | LF | CR LF", {h + "\r", "\n", "\r\n"}, 3},
        {"| CR | LF | CR LF", {h, "\r", "\n", "\r\n"}, 4},
        {"| CR | LF | CR | LF", {h, "\r", "\n", "\r", "\n"}, 5},
        {"no head end", {h + "\r\n", "Y: 1\r\n"}, 0},
        {"method joined from short packets", {"GE", "T / HTTP/1.0\r\n\r\n"}, 2},
        {"method of 11 bytes split: never joined", {"BPROPP", "ATCH / HTTP/1.0\r\n\r\n"}, 0},
        {"method of 14 bytes in one packet", {"X-MS-ENUMATTS / HTTP/1.0\r\n\r\n"}, 1},
        {"methods are case-sensitive", {"get / HTTP/1.0\r\n\r\n"}, 0},
    };
    // The method lengths in the case names count the blank after the word: BPROPPATCH has 10
    // letters and X-MS-ENUMATTS 13 characters. A short method is joined across packets, a long one
    // is recognized only when a single packet holds it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CompleteAt(c.pieces), c.ulAt);
    }
}

// Also shows that the first packet alone is not enough, even when just the last LF is missing.
// This test is stricter than EXC_CDparseHTTP, which accepts the blank line's CR as the end of the
// head.
TEST_F(ClientDataTest, TwoPacketSplitAtEveryIndexCompletesAtTheSecond) {
    const std::string r = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
    for (std::size_t i = 1; i < r.size(); ++i) {
        SCOPED_TRACE("split at " + std::to_string(i));
        EXPECT_EQ(CompleteAt({r.substr(0, i), r.substr(i)}), 2u);
    }
}

TEST_F(ClientDataTest, CrLfFlagCarriesToTheNextPacket) {
    Chain c;
    c.Add("", kIsn);
    EXC_ConnectionRecord cr{};
    c.Add("GET / HTTP/1.0\r\n");
    EXPECT_EQ(EXC_PisDataComplete(&port_, &cr, c.Head(), c.Last()), 0);
    // Remembered so that a next packet starting with CR LF is known to be the blank line, without
    // reading the earlier one again.
    EXPECT_NE(cr.tcpflgmsk & EXC_CRF_CRLF_SEEN, 0);
    c.Add("");  // a pure ACK changes nothing
    EXPECT_EQ(EXC_PisDataComplete(&port_, &cr, c.Head(), c.Last()), 0);
    EXPECT_NE(cr.tcpflgmsk & EXC_CRF_CRLF_SEEN, 0);
    c.Add("A: 1");
    EXPECT_EQ(EXC_PisDataComplete(&port_, &cr, c.Head(), c.Last()), 0);
    // New data has to clear the flag. If it stayed set, a CR LF that merely ends the line "A: 1"
    // would be taken for the end of the head.
    EXPECT_EQ(cr.tcpflgmsk & EXC_CRF_CRLF_SEEN, 0);
}

TEST_F(ClientDataTest, GapsKeepTheHeadIncomplete) {
    Chain c;
    c.Add("", kIsn);
    EXC_ConnectionRecord cr{};
    c.Add("GET / HTTP/1.0\r\n");
    // The request line has 16 bytes, so the next segment should start at kIsn + 16. The bytes
    // present look like a whole head, and the sequence number alone shows that something is
    // missing.
    c.Add("\r\n", kIsn + 17);  // one byte missing
    EXPECT_EQ(EXC_PisDataComplete(&port_, &cr, c.Head(), c.Last()), 0);
}

TEST_F(ClientDataTest, HeadAcrossTheSequenceWrapCompletes) {
    const std::string first = "GET /" + std::string(95, 'a');
    std::string second = " HTTP/1.0\r\nH: ";
    // Pads the segment to 50 bytes: 14 are there already and 4 close the head, which leaves 32 for
    // the header's value.
    second += std::string(50 - second.size() - 4, 'b') + "\r\n\r\n";
    ASSERT_EQ(first.size(), 100u);
    ASSERT_EQ(second.size(), 50u);
    // Starting at 0xFFFFFFF0, 16 of the first 100 bytes come before the wrap and 84 after it, so
    // the second segment starts at 84, or 0x54.
    EXPECT_EQ(CompleteAt({first, second}, 0xFFFFFFF0u), 2u);

    // The same with the second segment one byte late.
    Chain c;
    c.Add("", 0xFFFFFFF0u);
    c.Add(first);
    c.Add(second, 0x00000055u);
    EXC_ConnectionRecord cr{};
    EXPECT_EQ(EXC_PisDataComplete(&port_, &cr, c.Head(), c.Last()), 0);
}

// The head is complete in one packet, yet with a sticky time set the answer stays 0, so callers
// cannot take 0 to mean that more data is needed.
TEST_F(ClientDataTest, StickyPortNeverCompletes) {
    port_.ulStickyTime = 60;
    EXPECT_EQ(CompleteAt({"GET / HTTP/1.0\r\n\r\n"}), 0u);
}

// The order goes by distance modulo 2^32, not by size. From 0xFFFFFFF0 to 0x54 it is 100 steps
// forward, so the larger number comes first; 0x80000001 is more than half the range ahead of 0 and
// so counts as behind it. Equal numbers are not before each other.
TEST_F(ClientDataTest, SequenceOrderAcrossTheWrap) {
    struct Case {
        u32 a, b;
        bool bBefore;
    } const cases[] = {
        {1, 2, true},
        {2, 1, false},
        {5, 5, false},
        {0xFFFFFFF0u, 0x54, true},
        {0x54, 0xFFFFFFF0u, false},
        {0, 0x7FFFFFFFu, true},
        {0, 0x80000001u, false},
    };
    for (const Case& c : cases) EXPECT_EQ(EXC_SeqBefore(c.a, c.b), c.bBefore) << c.a << " " << c.b;
}

TEST_F(ClientDataTest, PayloadEndsAtBufferOrTotalLength) {
    // Both headers are 20 bytes without options, so a total length of 42 leaves a payload of 2,
    // and 1000 is cut at the end of the buffer. A data offset of 15 claims 60 bytes of TCP header
    // where 23 bytes remain, which gives an empty payload.
    const auto base = [] { return EXC_Packet().IPv4("10.0.0.1", "10.0.0.2").TCP(1, 2, EXC_TCP_ACK); };
    struct Case {
        const char* what;
        std::vector<u8> bytes;
        std::string payload;
    } cases[] = {
        {"plain", base().Payload("abcdef").Build(), "abcdef"},
        {"IP and TCP options", base().IpHeaderWords(6).TcpHeaderWords(8).Payload("xyz").Build(), "xyz"},
        {"total length shorter than the buffer", base().Payload("abcdef").TotalLengthField(40 + 2).Build(), "ab"},
        {"total length longer than the buffer", base().Payload("abcdef").TotalLengthField(1000).Build(), "abcdef"},
        {"TCP header past the buffer", base().Payload("abc").DataOffsetField(15).Build(), ""},
        {"IHL below 5", base().Payload("abc").IhlField(4).Build(), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = ToSkb(c.bytes);
        const std::span<u8> s = EXC_CDTcpPayload(skb);
        // The span points into the packet, so it is copied to a string before the packet is freed.
        EXPECT_EQ(std::string(s.begin(), s.end()), c.payload);
        kfree_skb(skb);
    }
    EXPECT_TRUE(EXC_CDTcpPayload(nullptr).empty());
}

TEST_F(ClientDataTest, FlatCopyOfAChain) {
    Chain c;
    c.Add("abc");
    c.Add("");
    c.Add("defg");
    struct Case {
        std::size_t ulSize;
        std::string expect;
        u32 ulLength;
    } const cases[] = {
        {16, std::string("abcdefg") + std::string(9, '\0'), 7}, {7, "abcdefg", 7}, {5, "abcde", 5},  // cut
    };
    for (const Case& k : cases) {
        // Filled with 0xEE so that the zeros expected behind the data must have been written by
        // the call.
        std::vector<u8> buf(k.ulSize, 0xEE);
        u32 n = 99;
        EXC_CDgetPayLoad(c.Head(), buf, &n);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), k.expect);
        // The length is the number of bytes copied, not the size of the chain: a buffer of 5 for 7
        // bytes reports 5, so the result does not tell that data was cut.
        EXPECT_EQ(n, k.ulLength);
    }
    std::vector<u8> buf(4, 0xEE);
    u32 n = 99;
    // With no chain the buffer is still cleared and the length set to 0, so a caller never reads
    // stale bytes.
    EXC_CDgetPayLoad(nullptr, buf, &n);
    EXPECT_EQ(buf, std::vector<u8>(4, 0));
    EXPECT_EQ(n, 0u);
}

}  // namespace
