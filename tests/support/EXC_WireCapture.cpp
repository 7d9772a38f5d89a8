/*
 * Compares captured frames with expected bytes and judges a frame's checksums, giving results that
 * GoogleTest can print. Equality goes by the bytes alone; the decoder runs just to build the text
 * of a failure. The checksum check strips the Ethernet header, judges the IPv4 header first and
 * follows GRE into the inner packet.
 */
#include "EXC_WireCapture.h"

#include "../../include/EXC_Bytes.h"
#include "EXC_WireChecksum.h"
#include "lib/EXC_FrameDecode.h"

namespace {

::testing::AssertionResult Same(std::span<const u8> got, std::span<const u8> want, bool bFrames) {
    if (got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\n" << EXC_SideBySide(got, want, bFrames);
}

// An empty text when the packet's checksums are right.
std::string PacketSums(std::span<const u8> p) {
    // The low nibble of the first byte counts 4-byte words: 0x45 gives 20 bytes. The length must
    // fit the buffer, since the checksum routines slice by it.
    if (p.size() < 20 || 4u * (p[0] & 0x0Fu) < 20 || 4u * (p[0] & 0x0Fu) > p.size()) return "no IPv4 header";
    if (EXC_WireIpHeaderChecksum(p) != 0) return "IPv4 header checksum";
    const std::size_t ihl = 4u * (p[0] & 0x0Fu);
    // The transport checksum covers a whole datagram, so a fragment (more-fragments bit or an
    // offset) or a total length other than the buffer's ends the check here. Don't-fragment,
    // 0x4000, lies outside the mask.
    if ((EXC_LdBe16(p.data(), 6) & 0x3FFF) != 0 || EXC_LdBe16(p.data(), 2) != p.size()) return {};
    if ((p[9] == 6 || p[9] == 17) && EXC_WireTransportChecksum(p) != 0)
        return p[9] == 6 ? "TCP checksum" : "UDP checksum";
    // The inner packet is taken from 8 bytes into GRE, and its finding comes back prefixed, as in
    // "inner TCP checksum".
    if (p[9] == 47 && p.size() >= ihl + 8 && EXC_LdBe16(p.data(), ihl + 2) == 0x0800) {
        const std::string inner = PacketSums(p.subspan(ihl + 8));
        return inner.empty() ? inner : "inner " + inner;
    }
    return {};
}

}  // namespace

std::vector<kern::Frame> EXC_WireCapture::Take() { return kern::Capture(m_).Take(); }

std::vector<std::vector<u8>> EXC_WireCapture::TakeFrom(std::string_view dev) {
    std::vector<std::vector<u8>> out;
    for (kern::Frame& f : Take())
        if (f.strDev == dev) out.push_back(std::move(f.bytes));
    return out;
}

::testing::AssertionResult EXC_SameFrame(std::span<const u8> got, std::span<const u8> want) {
    return Same(got, want, true);
}
::testing::AssertionResult EXC_SamePacket(std::span<const u8> got, std::span<const u8> want) {
    return Same(got, want, false);
}

::testing::AssertionResult EXC_ChecksumsValid(std::span<const u8> frame) {
    if (frame.size() < 14 || EXC_LdBe16(frame.data(), 12) != 0x0800)
        return ::testing::AssertionFailure() << "no IPv4 frame";
    const std::string bad = PacketSums(frame.subspan(14));
    if (bad.empty()) return ::testing::AssertionSuccess();
    std::string lines;
    for (const std::string& l : EXC_DecodeFrame(frame)) lines += "  " + l + "\n";
    return ::testing::AssertionFailure() << "wrong " << bad << ":\n" << lines;
}
