// Internet checksums: the resumable sum, IPv4 header and TCP checksums
// against known packets and a textbook reference, the pseudo-header laid over
// the IP header, the bound on the payload actually present, incremental
// updates, and the traces.
#include "../../runtime/EXC_Checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_Packet.h"
#include "../../runtime/EXC_Log.h"
#include "../support/lib/EXC_PacketBuilder.h"
#include "EXC_TraceTest.h"

namespace {

using Bytes = std::vector<u8>;

// RFC 1071 over big-endian words, an odd last byte padded with zero on the
// right. Gives the checksum as a host value (the field's bytes are hi, lo).
u16 RefCksum(const Bytes& b) {
    // The accumulator is 64 bits wide, so carries simply pile up above bit 15 and the loop below
    // folds them back at the end.
    u64 sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) {
        sum += static_cast<u64>(b[i]) << 8;
        // The second byte of a pair is the low half of the word. When the length is odd the last
        // pass skips it, which equals padding with zero.
        if (i + 1 < b.size()) sum += b[i + 1];
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The cast drops the upper bits that the complement sets. An empty input leaves sum at 0 and
    // gives 0xFFFF.
    return static_cast<u16>(~sum);
}

// The checksum as the module holds it: the field's bytes read natively.
u16 Native(u16 hostValue) { return EXC_htons(hostValue); }

// The low nibble of the first byte counts 32-bit words: 0x45 gives 5 words, 20 bytes.
std::size_t IpLen(const Bytes& pkt) { return 4u * (pkt[0] & 0x0Fu); }
// The data offset is the high nibble, again in 32-bit words: 0x50 gives 20 bytes.
std::size_t TcpLen(const Bytes& pkt) { return 4u * (pkt[IpLen(pkt) + EXC_TCP_OFF_DOFF] >> 4); }

// RFC 793: source, destination, zero, protocol, TCP length, then the segment
// with its checksum field taken as 0 (unless bWithField).
Bytes RefPseudoAndSegment(const Bytes& pkt, bool bWithField = false) {
    const std::size_t ip = IpLen(pkt);
    // The total length must be in network order here, so a test that swaps it for a call has to
    // swap it back, or use an earlier copy, before asking for a reference. For kKnownSegment it is
    // 0x002C = 44, less 20 for the IP header, giving 24.
    const std::size_t segLen = EXC_LdBe16(pkt.data(), EXC_IP_OFF_TOTLEN) - ip;
    Bytes v;
    v.reserve(12 + segLen);
    // Bytes 12 to 19 of the IP header are the two addresses, already adjacent and in pseudo-header
    // order.
    for (std::size_t i = 12; i < 20; ++i) v.push_back(pkt[i]);
    v.push_back(0);
    v.push_back(pkt[9]);
    v.push_back(static_cast<u8>(segLen >> 8));
    v.push_back(static_cast<u8>(segLen));
    for (std::size_t i = ip; i < ip + segLen; ++i) v.push_back(pkt[i]);
    if (!bWithField) {
        // The segment starts at index 12 of v, right after the pseudo-header, so the field's
        // offset shifts by 12.
        v[12 + EXC_TCP_OFF_CHECK] = 0;
        v[12 + EXC_TCP_OFF_CHECK + 1] = 0;
    }
    return v;
}

// Zeroes the field in its own copy, so it may be called on a packet whose checksum is already
// filled in. The result is a host value and needs Native() before it is compared with TcpField().
u16 RefTcpCksum(const Bytes& pkt) { return RefCksum(RefPseudoAndSegment(pkt)); }

// Reads the two bytes natively, the form in which the module returns its checksums, so no swap is
// needed between the two.
u16 TcpField(const Bytes& pkt) { return EXC_Ld16(pkt.data(), IpLen(pkt) + EXC_TCP_OFF_CHECK); }
void ClearTcpField(Bytes& pkt) { EXC_St16(pkt.data(), IpLen(pkt) + EXC_TCP_OFF_CHECK, 0); }
u8* Payload(Bytes& pkt) { return pkt.data() + IpLen(pkt) + TcpLen(pkt); }
// Counts from the size of the buffer, not from the IP total length; the two agree only while
// nothing trails the segment.
u32 PayloadLen(const Bytes& pkt) { return static_cast<u32>(pkt.size() - IpLen(pkt) - TcpLen(pkt)); }

// Only the header sizes and the payload length vary. The incremental tests lean on the fixed
// values: the window of 0xFFFF and the sequence number 0x89ABCDEF reappear in their case table.
Bytes Segment(u8 ipWords, u8 tcpWords, std::size_t payload) {
    return EXC_Packet()
        .IPv4("192.168.7.21", "10.20.30.40")
        .Id(0x4D2E)
        .Ttl(57)
        .IpHeaderWords(ipWords)
        .TCP(40001, 443, EXC_TCP_ACK | EXC_TCP_PSH)
        .TcpHeaderWords(tcpWords)
        .Seq(0x89ABCDEFu)
        .Ack(0x01234567u)
        .Window(0xFFFF)
        .PayloadOfSize(payload, 0xC1)
        .Build();
}

std::string Hex(u32 v) {
    // Eight digits and the terminator fit easily. %X gives upper case without leading zeros, which
    // the expected trace texts must match exactly.
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}
std::string Hex(const void* p) { return EXC_Hex32(p); }

// 192.168.0.104:50000 -> 192.168.0.1:80, PSH ACK, "ABCD"; checksums computed
// offline and written in as they lie on the wire.
const Bytes kKnownSegment = {
    0x45, 0x00, 0x00, 0x2C, 0x1C, 0x46, 0x40, 0x00, 0x40, 0x06, 0x9C, 0xCC, 0xC0, 0xA8, 0x00,
    0x68, 0xC0, 0xA8, 0x00, 0x01,  // IPv4, checksum 0x9CCC
    0xC3, 0x50, 0x00, 0x50, 0x6E, 0x1B, 0x2A, 0x3C, 0x11, 0x22, 0x33, 0x44, 0x50, 0x18, 0x72,
    0x10, 0x97, 0x19, 0x00, 0x00,  // TCP, checksum 0x9719
    'A',  'B',  'C',  'D',
};

class ChecksumTest : public EXC_TraceTest {
protected:
    // Tests of values begin with level 0 and no category bit; the trace tests call FreshLog
    // themselves with the settings they examine.
    void Quiet() { FreshLog(0, 0); }
};

// ---- the running sum ----------------------------------------------------

TEST_F(ChecksumTest, NaiveSumMatchesTheReferenceAtEveryLength) {
    Quiet();
    Bytes b(41);
    // The bytes fall by 13 and wrap: index 19 gives 0 and index 20 gives 0xF3, so high and low
    // bytes differ and a swapped pair would show.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(0xF7 - 13 * i);
    for (int len = 0; len <= static_cast<int>(b.size()); ++len) {
        // Both are reset for every length, so each call is a complete sum and not a continuation
        // of the previous one.
        u32 sum = 0;
        int odd = 0;
        const u16 r = EXC_naive_cksum(b.data(), len, &sum, &odd);
        EXPECT_EQ(r, Native(RefCksum(Bytes(b.begin(), b.begin() + len)))) << len;
        // Starting from 0, the flag ends as the parity of the length: 1 means the last word still
        // waits for its low byte.
        EXPECT_EQ(odd, len % 2) << len;
    }
}

TEST_F(ChecksumTest, OddLastByteIsTheHighByteOfAZeroPaddedWord) {
    Quiet();
    const u8 b[3] = {0x12, 0x34, 0x56};
    int odd = 0;
    // 0x1234 + 0x5600 = 0x6834, complemented 0x97CB, held as its wire bytes.
    EXPECT_EQ(EXC_naive_cksum(b, 3, nullptr, &odd), Native(0x97CB));
    EXPECT_EQ(odd, 1);
}

TEST_F(ChecksumTest, PiecesWithOneRunningSumEqualOnePass) {
    Quiet();
    Bytes b(16);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<u8>(0x9D + 31 * i);
    u32 wholeSum = 0;
    int wholeOdd = 0;
    const u16 whole = EXC_naive_cksum(b.data(), 16, &wholeSum, &wholeOdd);
    ASSERT_EQ(whole, Native(RefCksum(b)));

    // Each row adds up to 16. In {3, 5, 8} the second piece starts in mid-word, so its first byte
    // must go into the low half; {5, 0, 11} checks that an empty piece keeps that pending state.
    const std::vector<std::vector<int>> splits = {
        {3, 5, 8}, {1, 15}, {1, 1, 1, 13}, {7, 9}, {5, 0, 11}, {0, 16}, {15, 1}, {2, 3, 3, 3, 5},
    };
    for (const auto& pieces : splits) {
        u32 sum = 0;
        int odd = 0;
        u16 r = 0;
        int at = 0;
        for (int n : pieces) {
            // The same sum and flag go through all the pieces. Each call returns the checksum so
            // far, so only the value from the last piece is compared with the whole.
            r = EXC_naive_cksum(b.data() + at, n, &sum, &odd);
            at += n;
        }
        EXPECT_EQ(r, whole) << pieces.size() << " pieces starting " << pieces[0];
        EXPECT_EQ(odd, 0);
    }
}

TEST_F(ChecksumTest, NullPointersAndEmptyPieces) {
    Quiet();
    const u8 b[4] = {1, 2, 3, 4};
    u32 sum = 0x1234;
    int odd = 1;
    // Without data the answer is 0xFFFF whatever the running sum holds, and neither the sum nor
    // the flag moves.
    EXPECT_EQ(EXC_naive_cksum(nullptr, 4, &sum, &odd), 0xFFFF);
    EXPECT_EQ(sum, 0x1234u);
    EXPECT_EQ(odd, 1);

    // No accumulator: starts from 0 and hands nothing back, the odd flag
    // still read (1: the first byte completes a word) and written.
    odd = 1;
    // With the flag set, byte 1 fills the low half of a word whose high half is 0: 0x0001 + 0x0203
    // = 0x0204, complemented 0xFDFB. The flag then clears, as 1 + 3 bytes make whole words.
    EXPECT_EQ(EXC_naive_cksum(b, 3, nullptr, &odd), Native(RefCksum({0, 1, 2, 3})));
    EXPECT_EQ(odd, 0);

    sum = 0x1234;
    odd = 1;
    // An empty piece differs from a null pointer: it returns the complement of the sum carried in,
    // 0xEDCB for 0x1234. No swap is involved because the sum is already native.
    EXPECT_EQ(EXC_naive_cksum(b, 0, &sum, &odd), static_cast<u16>(~0x1234));
    EXPECT_EQ(sum, 0x1234u);
    EXPECT_EQ(odd, 1);
}

TEST_F(ChecksumTest, LongRunsFoldWithoutLosingCarries) {
    Quiet();
    Bytes b(3 * 65536 + 3, 0xFF);  // enough words of 0xFFFF to overflow 32 bits unfolded
    // The lone last byte counts as 0x0100. The full words fold to 0xFFFF, adding 0x0100 wraps to
    // 0x0100, and the checksum is 0xFEFF; one lost carry would change it.
    b.back() = 0x01;
    u32 sum = 0;
    int odd = 0;
    EXPECT_EQ(EXC_naive_cksum(b.data(), static_cast<int>(b.size()), &sum, &odd), Native(RefCksum(b)));
    EXPECT_EQ(odd, 1);
}

// ---- IPv4 header --------------------------------------------------------

TEST_F(ChecksumTest, IpHeaderChecksumOfAKnownHeader) {
    Quiet();
    Bytes ip(kKnownSegment.begin(), kKnownSegment.begin() + 20);
    EXPECT_EQ(EXC_ipcksum_is_ok(ip.data()), 1);
    // Garbage in the field must first fail the check and then have no influence on the value the
    // setter computes.
    ip[10] = 0xAB;
    ip[11] = 0xCD;
    EXPECT_EQ(EXC_ipcksum_is_ok(ip.data()), 0);
    EXPECT_EQ(EXC_set_ipcksum(ip.data()), EXC_Ld16(kKnownSegment.data(), 10));
    // The setter also stores its result, in wire order, besides returning it.
    EXPECT_EQ(ip[10], 0x9C);
    EXPECT_EQ(ip[11], 0xCC);
}

TEST_F(ChecksumTest, IpHeaderSetThenOkOverEveryHeaderLength) {
    Quiet();
    // 5 and 15 words are the shortest and longest headers the length nibble can express, 20 and 60
    // bytes.
    for (u8 words : {5, 6, 10, 15}) {
        Bytes pkt = Segment(words, 5, 3);
        EXC_St16(pkt.data(), EXC_IP_OFF_CHECK, 0x5A5A);  // not cleared by the caller
        const u16 r = EXC_set_ipcksum(pkt.data());
        // The reference sums the header as it lies, so the field has to be 0 for it; r was taken
        // beforehand and is written back below.
        EXC_St16(pkt.data(), EXC_IP_OFF_CHECK, 0);
        const u16 ref = RefCksum(Bytes(pkt.begin(), pkt.begin() + 4 * words));
        EXPECT_EQ(r, Native(ref)) << int(words);
        EXC_St16(pkt.data(), EXC_IP_OFF_CHECK, r);
        EXPECT_EQ(pkt[10], ref >> 8);
        EXPECT_EQ(EXC_ipcksum_is_ok(pkt.data()), 1) << int(words);
        pkt[4 * words - 1] ^= 0x40;  // the last header byte counts
        EXPECT_EQ(EXC_ipcksum_is_ok(pkt.data()), 0) << int(words);
        // That byte is the first of the TCP header. It stays flipped while the header byte is
        // restored, so the check passes only if the sum stops at the header length.
        pkt[4 * words] ^= 0x40;  // the first byte beyond does not
        pkt[4 * words - 1] ^= 0x40;
        EXPECT_EQ(EXC_ipcksum_is_ok(pkt.data()), 1) << int(words);
    }
}

// ---- TCP ----------------------------------------------------------------

TEST_F(ChecksumTest, TcpChecksumOfAKnownSegment) {
    Quiet();
    Bytes pkt = kKnownSegment;
    EXPECT_EQ(EXC_tcpcksum_is_ok(pkt.data(), Payload(pkt), 4), 1);
    ClearTcpField(pkt);
    EXPECT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), Payload(pkt), 4), 0);
    // Comparing the whole packet proves two things: the field now holds 0x97 0x19, and the IP
    // header, where the pseudo-header was laid, has been put back.
    EXPECT_EQ(pkt, kKnownSegment);
    EXPECT_EQ(RefTcpCksum(pkt), 0x9719);
}

TEST_F(ChecksumTest, TcpCalculateThenVerifyRestoresTheIpHeader) {
    Quiet();
    // The rows mix headers with and without options, odd, even and empty payloads, and payloads
    // inside the packet or in another buffer.
    struct Case {
        u8 ipWords, tcpWords;
        std::size_t payload;
        bool bSeparateCopy;  // payload in a buffer of its own
    } const cases[] = {
        {5, 5, 0, false}, {5, 5, 1, false}, {5, 5, 33, true},  {5, 8, 1460, false}, {6, 5, 7, true},
        {6, 7, 0, false}, {15, 15, 99, true}, {5, 5, 1700, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.ipWords) << "/" << int(c.tcpWords) << "/" << c.payload);
        Bytes pkt = Segment(c.ipWords, c.tcpWords, c.payload);
        ClearTcpField(pkt);
        const Bytes ipBefore(pkt.begin(), pkt.begin() + 4 * c.ipWords);
        Bytes copy(Payload(pkt), Payload(pkt) + c.payload);
        const u8* data = c.bSeparateCopy ? copy.data() : Payload(pkt);
        const u32 n = PayloadLen(pkt);

        // A segment without payload passes a null data pointer, which must succeed because there
        // is nothing to read.
        ASSERT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), c.payload ? data : nullptr, n), 0);
        EXPECT_EQ(TcpField(pkt), Native(RefTcpCksum(pkt)));
        EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 4 * c.ipWords), ipBefore);
        EXPECT_EQ(EXC_tcpcksum_is_ok(pkt.data(), c.payload ? data : nullptr, n), 1);
        EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 4 * c.ipWords), ipBefore);

        // One flipped bit in the TCP header must fail the check. It is undone so that the payload
        // test below starts from a good segment.
        pkt[IpLen(pkt) + EXC_TCP_OFF_SEQ] ^= 0x01;
        EXPECT_EQ(EXC_tcpcksum_is_ok(pkt.data(), data, n), 0);
        pkt[IpLen(pkt) + EXC_TCP_OFF_SEQ] ^= 0x01;
        // Guards back(), which is undefined on an empty vector.
        if (c.payload > 0) {
            // data may point at either buffer, so both get the same damage. Hitting the last byte
            // shows that the sum reaches the end, also when the length is odd.
            copy.back() ^= 0x80;
            Payload(pkt)[c.payload - 1] ^= 0x80;
            EXPECT_EQ(EXC_tcpcksum_is_ok(pkt.data(), data, n), 0);
        }
    }
}

TEST_F(ChecksumTest, IpOptionsDoNotChangeTheTcpChecksum) {
    Quiet();
    for (std::size_t payload : {0u, 5u, 64u}) {
        // The two packets carry the same segment and addresses. The pseudo-header holds only the
        // addresses, protocol and TCP length, so a longer IP header must leave the TCP checksum
        // alone.
        Bytes plain = Segment(5, 5, payload);
        Bytes withOption = Segment(6, 5, payload);
        withOption[20] = 0x94;  // router alert, not a NOP
        withOption[21] = 0x04;
        ClearTcpField(plain);
        ClearTcpField(withOption);
        ASSERT_EQ(EXC_CKCalculateTcpCkSum(plain.data(), Payload(plain), PayloadLen(plain)), 0);
        ASSERT_EQ(EXC_CKCalculateTcpCkSum(withOption.data(), Payload(withOption), PayloadLen(withOption)), 0);
        EXPECT_EQ(TcpField(withOption), TcpField(plain)) << payload;
        EXPECT_EQ(TcpField(plain), Native(RefTcpCksum(plain))) << payload;
    }
}

TEST_F(ChecksumTest, SetTcpChecksumReadsTheTotalLengthAsItLies) {
    Quiet();
    for (u8 ipWords : {5, 6}) {
        Bytes pkt = Segment(ipWords, 6, 12);
        ClearTcpField(pkt);
        const Bytes before = pkt;
        const u16 totLen = EXC_LdBe16(pkt.data(), EXC_IP_OFF_TOTLEN);
        // Unlike EXC_CKCalculateTcpCkSum, this function takes the length natively. For 5 IP words,
        // 6 TCP words and 12 bytes the total is 56, on the wire 00 38, but 38 00 in host order on
        // a little-endian machine.
        EXC_St16(pkt.data(), EXC_IP_OFF_TOTLEN, totLen);  // host order for the call
        const u16 r = EXC_set_tcpcksum(pkt.data(), Payload(pkt), 12);
        // Back to network order before the packet is compared with the untouched copy.
        EXC_StBe16(pkt.data(), EXC_IP_OFF_TOTLEN, totLen);
        // The reference works from the copy, whose total length never left network order.
        EXPECT_EQ(r, Native(RefTcpCksum(before))) << int(ipWords);
        EXPECT_EQ(TcpField(pkt), r);
        EXC_St16(pkt.data(), IpLen(pkt) + EXC_TCP_OFF_CHECK, 0);
        EXPECT_EQ(pkt, before);  // TTL and IP checksum restored
    }
}

// The verify's payload lies in a heap copy that holds only part of it; a
// read beyond the copy shows under the sanitizers.
TEST_F(ChecksumTest, VerifyReadsNoPayloadBeyondWhatIsPresent) {
    Quiet();
    Bytes pkt = Segment(5, 5, 1700);
    ClearTcpField(pkt);
    ASSERT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), Payload(pkt), 1700), 0);
    const Bytes good = pkt;

    // Allocated to the exact size, so that a read of byte 1601 leaves the block; inside the packet
    // buffer it would go unnoticed.
    auto partial = std::make_unique<u8[]>(1600);
    std::memcpy(partial.get(), Payload(pkt), 1600);
    auto whole = std::make_unique<u8[]>(1700);
    std::memcpy(whole.get(), Payload(pkt), 1700);

    // The segment needs 1700 bytes, from the total length of 1740 less two 20-byte headers. Being
    // short by a single byte, as with 1699, already fails, whereas a count above 1700 is cut to
    // the segment.
    struct Case {
        const u8* data;
        u32 present;
        int ok;
    } const cases[] = {
        {partial.get(), 1600, 0}, {whole.get(), 1700, 1}, {whole.get(), 1699, 0},
        {Payload(pkt), 1710, 1},  // bytes beyond the segment (padding) are not summed
        {nullptr, 1700, 0},       // no payload pointer: nothing present
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EXC_tcpcksum_is_ok(pkt.data(), c.data, c.present), c.ok) << c.present;
        // The header must be restored on the refusing paths as well, not only after a full sum.
        EXPECT_EQ(pkt, good);
    }
}

TEST_F(ChecksumTest, SettersRefuseWhenThePayloadIsNotAllPresent) {
    Quiet();
    Bytes pkt = Segment(5, 5, 1700);
    // A recognisable value in the field, so that a refused call that cleared or wrote it would
    // show in the comparison.
    EXC_St16(pkt.data(), EXC_IP_HDR_MIN + EXC_TCP_OFF_CHECK, 0x3C3C);
    const Bytes before = pkt;
    auto partial = std::make_unique<u8[]>(1600);
    std::memcpy(partial.get(), Payload(pkt), 1600);

    EXPECT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), partial.get(), 1600), -1);
    // A null pointer with a count of 0 is refused here because the lengths in the headers promise
    // 1700 bytes; it is accepted when they promise none.
    EXPECT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), nullptr, 0), -1);
    EXPECT_EQ(pkt, before);

    const u16 totLen = EXC_LdBe16(pkt.data(), EXC_IP_OFF_TOTLEN);
    EXC_St16(pkt.data(), EXC_IP_OFF_TOTLEN, totLen);
    // This setter returns a checksum, so it signals refusal with a reserved value where the other
    // returns -1.
    EXPECT_EQ(EXC_set_tcpcksum(pkt.data(), partial.get(), 1600), EXC_CKSUM_REFUSED);
    EXC_StBe16(pkt.data(), EXC_IP_OFF_TOTLEN, totLen);
    EXPECT_EQ(pkt, before);
}

// ---- incremental update -------------------------------------------------

TEST_F(ChecksumTest, IncrementalKnownValues) {
    // Equation 3 is ~(~ck + ~old + new). For the first row: 0x22D0 + 0xAAAA + 0x3285 = 0xFFFF,
    // complemented 0. For 0x0000 to 0xFFFF on 0xFFFF it would give 0, so changes that are null in
    // one's complement must hand the checksum back as it came.
    struct Case {
        u16 oldV, newV, ck, result;
    } const cases[] = {
        {0x5555, 0x3285, 0xDD2F, 0x0000},  // RFC 1624's example, equation 3
        {0x1234, 0x1234, 0xBEEF, 0xBEEF},  // unchanged
        {0x0000, 0x0000, 0xFFFF, 0xFFFF},
        {0x0000, 0xFFFF, 0x4321, 0x4321},  // negative zero: no change
        {0xFFFF, 0x0000, 0x4321, 0x4321},
        {0x0000, 0xFFFF, 0xFFFF, 0xFFFF},  // even on a checksum of 0xFFFF
        {0x0001, 0x0002, 0x0005, 0x0004},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EXC_inc_cksum_short(c.oldV, c.newV, c.ck), c.result) << std::hex << c.oldV << "->" << c.newV;
    }
    EXPECT_EQ(EXC_inc_cksum_long(0xDEADBEEFu, 0xDEADBEEFu, 0x1357), 0x1357);
    // The low halves are equal, so only 0x5555 to 0x3285 counts, which is the first row of the
    // table again.
    EXPECT_EQ(EXC_inc_cksum_long(0x55550001u, 0x32850001u, 0xDD2F), 0x0000);
}

// Rewriting a field and patching its checksums gives what a recomputation
// gives.
TEST_F(ChecksumTest, IncrementalEqualsRecompute) {
    Quiet();
    struct Case {
        const char* what;
        // The addresses are covered by both checksums, in the IP header and through the
        // pseudo-header, so both need the patch; TCP fields touch only the TCP one.
        bool bIpHeader;  // field also covered by the IP header checksum
        std::size_t off;  // from the IP header
        int width;        // 2 or 4
        u32 newValue;     // host order
    } const cases[] = {
        {"source address", true, EXC_IP_OFF_SADDR, 4, 0x0A000105u},
        {"destination address", true, EXC_IP_OFF_DADDR, 4, 0xC0A80A0Bu},
        {"source port", false, 20 + EXC_TCP_OFF_SPORT, 2, 8080},
        {"destination port", false, 20 + EXC_TCP_OFF_DPORT, 2, 0xFFFF},
        {"sequence", false, 20 + EXC_TCP_OFF_SEQ, 4, 0x00000001u},
        {"acknowledgement", false, 20 + EXC_TCP_OFF_ACK, 4, 0xFFFFFFFFu},
        {"window to negative zero", false, 20 + EXC_TCP_OFF_WINDOW, 2, 0x0000},  // 0xFFFF -> 0x0000
        {"urgent to negative zero", false, 20 + EXC_TCP_OFF_URP, 2, 0xFFFF},     // 0x0000 -> 0xFFFF
        {"unchanged sequence", false, 20 + EXC_TCP_OFF_SEQ, 4, 0x89ABCDEFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes pkt = Segment(5, 5, 21);
        ClearTcpField(pkt);
        ASSERT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), Payload(pkt), 21), 0);
        u16 ipCk = EXC_Ld16(pkt.data(), EXC_IP_OFF_CHECK);
        u16 tcpCk = TcpField(pkt);

        if (c.width == 2) {
            // Old and new values are read back natively around the write, because the checksum is
            // held natively too; mixing in the host value would patch the wrong bytes on a
            // little-endian machine.
            const u16 oldV = EXC_Ld16(pkt.data(), c.off);
            EXC_StBe16(pkt.data(), c.off, static_cast<u16>(c.newValue));
            const u16 newV = EXC_Ld16(pkt.data(), c.off);
            tcpCk = EXC_inc_cksum_short(oldV, newV, tcpCk);
            if (c.bIpHeader) ipCk = EXC_inc_cksum_short(oldV, newV, ipCk);
        } else {
            const u32 oldV = EXC_Ld32(pkt.data(), c.off);
            EXC_StBe32(pkt.data(), c.off, c.newValue);
            const u32 newV = EXC_Ld32(pkt.data(), c.off);
            tcpCk = EXC_inc_cksum_long(oldV, newV, tcpCk);
            if (c.bIpHeader) ipCk = EXC_inc_cksum_long(oldV, newV, ipCk);
        }

        // Copied while the packet still has its old checksums, so the recomputation cannot borrow
        // from the patched ones.
        Bytes fresh = pkt;
        ClearTcpField(fresh);
        ASSERT_EQ(EXC_CKCalculateTcpCkSum(fresh.data(), Payload(fresh), 21), 0);
        // Equality is stricter than passing verification: 0x0000 and 0xFFFF are both zero in one's
        // complement, and the patched value must match the recomputed one bit for bit.
        EXPECT_EQ(tcpCk, TcpField(fresh));
        EXPECT_EQ(tcpCk, Native(RefTcpCksum(pkt)));
        // Checked for every row; where only a TCP field changed, the IP checksum must still be the
        // one the packet was built with.
        EXPECT_EQ(ipCk, EXC_set_ipcksum(fresh.data()));
        EXC_St16(pkt.data(), EXC_IP_OFF_CHECK, ipCk);
        EXC_St16(pkt.data(), 20 + EXC_TCP_OFF_CHECK, tcpCk);
        EXPECT_EQ(EXC_ipcksum_is_ok(pkt.data()), 1);
        EXPECT_EQ(EXC_tcpcksum_is_ok(pkt.data(), Payload(pkt), 21), 1);
    }
}

// ---- traces ---------------------------------------------------------------

TEST_F(ChecksumTest, NaiveTrace) {
    const u8 b[4] = {1, 2, 3, 4};
    u32 sum = 0x1234;
    int odd = 1;
    FreshLog(5, EXC_DBG_CKSUM);
    // The line shows the state on entry, before the sum is updated. Four bytes leave the flag at
    // 1, which is why the next call also prints *bSumOdd=1.
    EXC_naive_cksum(b, 4, &sum, &odd);
    EXC_naive_cksum(b, 2, nullptr, &odd);
    EXPECT_EQ(tm_->LogText(), "[0]EXC_naive_cksum() Entry. ptr=0x" + Hex(b) + " len=4 pSum=0x" + Hex(&sum) +
                                  " (sum=0x1234) *bSumOdd=1\n"
                                  "[1]EXC_naive_cksum() Entry. ptr=0x" +
                                  Hex(b) + " len=2 pSum=0x0 (sum=0x0) *bSumOdd=1\n");
    FreshLog(4, EXC_DBG_ANY);
    EXC_naive_cksum(b, 4, &sum, &odd);
    // The highest level used here, with every category but this one, must stay silent: the
    // category bit is needed as well as the level.
    FreshLog(9, ~EXC_DBG_CKSUM);
    EXC_naive_cksum(b, 4, &sum, &odd);
    EXPECT_EQ(tm_->LogText(), "");
}

// The running sum's address lies in the callee's frame: masked out.
std::string MaskSumPointer(std::string s) {
    const std::string tag = "pSum=0x";
    for (std::size_t at = s.find(tag); at != std::string::npos; at = s.find(tag, at)) {
        // The address ends at the blank before "(sum=", so only the pointer is replaced and the
        // value of the sum remains under test.
        const std::size_t end = s.find(' ', at);
        s.replace(at, end - at, "pSum=*");
        at += 6;
    }
    return s;
}

TEST_F(ChecksumTest, CalculateTrace) {
    Bytes pkt = kKnownSegment;
    ClearTcpField(pkt);
    const u8* ip = pkt.data();
    const u8* pd = Payload(pkt);
    // Sum after the pseudo-header and TCP header, and its checksum.
    Bytes head = RefPseudoAndSegment(pkt);
    // 12 bytes of pseudo-header and 20 of TCP header, the stretch summed in the first pass.
    head.resize(32);
    u32 headSum = 0;
    // Added natively and left unfolded, since the trace prints the raw 32-bit accumulator; sixteen
    // words cannot overflow it.
    for (std::size_t i = 0; i < head.size(); i += 2) headSum += EXC_Ld16(head.data(), i);

    FreshLog(9, EXC_DBG_CKSUM);
    ASSERT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), pd, 4), 0);
    const std::string P = "EXC_CKCalculateTcpCkSum() ";
    // The first pass starts at ip + 8: the 12-byte pseudo-header ends at byte 20, where the TCP
    // header begins, so both are summed in one run of 32 bytes. The second continues with the
    // payload from that sum.
    EXPECT_EQ(MaskSumPointer(tm_->LogText()),
              "[0]" + P + "entry: pIpHdr=0x" + Hex(ip) + " pData=0x" + Hex(pd) + "\n" +  //
                  "[1]" + P + "iPsTcpLen=24\n" +                                          //
                  "[2]" + P + "iTcpHdrLen=20 iDataLen=4\n" +                              //
                  "[3]EXC_naive_cksum() Entry. ptr=0x" + Hex(ip + 8) + " len=32 pSum=* (sum=0x0) *bSumOdd=0\n" +
                  "[4]" + P + "after naive(), usCkSum=0x" + Hex(Native(RefCksum(head))) + "\n" +
                  "[5]EXC_naive_cksum() Entry. ptr=0x" + Hex(pd) + " len=4 pSum=* (sum=0x" + Hex(headSum) +
                  ") *bSumOdd=0\n" +                               //
                  "[6]" + P + "after naive(), usCkSum=0x" + Hex(Native(0x9719)) + "\n" +  //
                  "[7]" + P + "exit: usCkSum=0x" + Hex(Native(0x9719)) + "\n");

    FreshLog(8, EXC_DBG_ANY);
    ASSERT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), pd, 4), 0);
    // The verify category alone must not bring out the lines of the calculation.
    FreshLog(9, EXC_DBG_CKSUM_VERIFY);
    ASSERT_EQ(EXC_CKCalculateTcpCkSum(pkt.data(), pd, 4), 0);
    EXPECT_EQ(tm_->LogText(), "");
}

TEST_F(ChecksumTest, VerifyTrace) {
    Bytes pkt = kKnownSegment;
    const u8* ip = pkt.data();
    const u8* pd = Payload(pkt);
    // Verification sums the checksum field as it lies, so the reference for the intermediate value
    // must keep it.
    Bytes head = RefPseudoAndSegment(pkt, true);
    head.resize(32);
    const std::string P = "EXC_tcpcksum_is_ok() ";

    FreshLog(1, EXC_DBG_CKSUM_VERIFY);
    ASSERT_EQ(EXC_tcpcksum_is_ok(pkt.data(), pd, 4), 1);
    // An intact segment including its field sums to 0xFFFF, so the final value is 0. The lines of
    // EXC_naive_cksum are absent because only the verify category is on.
    EXPECT_EQ(tm_->LogText(), "[0]" + P + "entry: ip=0x" + Hex(ip) + " pData=0x" + Hex(pd) + "\n" +  //
                                  "[1]" + P + "iPsTcpLen=24\n" +                                      //
                                  "[2]" + P + "iTcpHdrLen=20 iDataLen=4\n" +                          //
                                  "[3]" + P + "after naive(), usCkSum=0x" + Hex(Native(RefCksum(head))) + "\n" +
                                  "[4]" + P + "after naive(), usCkSum=0x0\n" +  //
                                  "[5]" + P + "exit: iRc=1\n");

    Bytes big = Segment(5, 5, 1700);
    auto partial = std::make_unique<u8[]>(1600);
    std::memcpy(partial.get(), Payload(big), 1600);
    FreshLog(1, EXC_DBG_CKSUM_VERIFY);
    ASSERT_EQ(EXC_tcpcksum_is_ok(big.data(), partial.get(), 1600), 0);
    // With too little payload, the line about the bytes present takes the place of both sums: the
    // shortfall is found from the lengths, 1720 - 20 = 1700 against 1600, before anything is added
    // up.
    EXPECT_EQ(tm_->LogText(), "[0]" + P + "entry: ip=0x" + Hex(big.data()) + " pData=0x" + Hex(partial.get()) +
                                  "\n" +                                     //
                                  "[1]" + P + "iPsTcpLen=1720\n" +           //
                                  "[2]" + P + "iTcpHdrLen=20 iDataLen=1700\n" +  //
                                  "[3]" + P + "only 1600 payload bytes present\n" +  //
                                  "[4]" + P + "exit: iRc=0\n");

    // The reverse of the first part: the calculation category does not bring out the verify lines.
    FreshLog(1, EXC_DBG_CKSUM);
    ASSERT_EQ(EXC_tcpcksum_is_ok(pkt.data(), pd, 4), 1);
    EXPECT_EQ(tm_->LogText(), "");
}

}  // namespace
