/*
 * Turns raw frames into text lines, one or more per header, and sets two decodes side by side. A
 * frame's Ethernet type picks the IPv4 or ARP branch; an IPv4 packet goes on to TCP, UDP or GRE,
 * and GRE leads back into the packet decoder. Input may be cut short or malformed, so lengths are
 * checked before a header is read, and what cannot be decoded is shown as bytes. The helpers
 * append to one shared list of lines, which keeps the output in wire order.
 */
#include "EXC_FrameDecode.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "../../../include/EXC_Bytes.h"
#include "../EXC_WireChecksum.h"

namespace {

// Text beyond 255 characters is cut off by snprintf. Strings must be passed as c_str(); the
// temporaries behind them live until the call is over.
std::string Fmt(const char* fmt, auto... args) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string Mac(const u8* p) { return Fmt("%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]); }
std::string Ip(const u8* p) { return Fmt("%u.%u.%u.%u", p[0], p[1], p[2], p[3]); }

// Letters come out in table order, not bit order: 0x12 gives "SA" and 0x18 gives "AP". Bits
// outside the table are not shown, and "-" stands for none of these.
std::string Flags(u8 f) {
    std::string s;
    const std::pair<u8, char> bits[] = {{0x02, 'S'}, {0x10, 'A'}, {0x01, 'F'}, {0x04, 'R'}, {0x08, 'P'}, {0x20, 'U'}};
    for (auto [bit, c] : bits)
        if ((f & bit) != 0) s += c;
    return s.empty() ? "-" : s;
}

void Data(std::vector<std::string>& out, std::string_view indent, std::span<const u8> d) {
    if (d.empty()) return;
    std::string s = std::string(indent) + Fmt("data %zu bytes:", d.size());
    // Shows at most 16 bytes, while the count above gives the full size.
    for (std::size_t i = 0; i < std::min<std::size_t>(d.size(), 16); ++i) s += Fmt(" %02x", d[i]);
    if (d.size() > 16) s += " ...";
    out.push_back(s);
}

void Packet(std::vector<std::string>& out, std::string indent, std::span<const u8> p) {
    if (p.size() < 20) {
        out.push_back(indent + Fmt("ipv4 truncated: %zu bytes", p.size()));
        Data(out, indent, p);
        return;
    }
    const std::size_t ihl = 4u * (p[0] & 0x0Fu), tot = EXC_LdBe16(p.data(), 2);
    const u16 frag = EXC_LdBe16(p.data(), 6);
    // Guards everything below that slices by the header length. In the line that follows, the &&
    // keeps the checksum routine from running on a header that does not fit.
    const bool bHdrFits = ihl >= 20 && ihl <= p.size();
    out.push_back(indent + Fmt("ipv4 %s > %s ver %u ihl %zu tos 0x%02x len %zu id 0x%04x frag 0x%04x ttl %u proto %u "
                               "sum 0x%04x %s",
                               Ip(p.data() + 12).c_str(), Ip(p.data() + 16).c_str(), p[0] >> 4, ihl, p[1], tot,
                               EXC_LdBe16(p.data(), 4), frag, p[8], p[9], EXC_LdBe16(p.data(), 10),
                               bHdrFits && EXC_WireIpHeaderChecksum(p) == 0 ? "ok" : "BAD"));
    if (!bHdrFits) return;
    if (tot != p.size()) out.push_back(indent + Fmt("     (the buffer holds %zu bytes)", p.size()));
    // The payload ends at the total length or the buffer's end, whichever comes first. A 46-byte
    // buffer with total length 40 and a 20-byte header gives 20 bytes, leaving the padding out; a
    // total length below the header's gives none.
    const std::span<const u8> l4 = p.subspan(ihl, std::min(tot, p.size()) > ihl ? std::min(tot, p.size()) - ihl : 0);
    // The transport routine takes its segment length from the buffer, so its verdict holds only
    // for an unfragmented datagram that fills the buffer exactly. Otherwise the line says "n/a".
    const bool bWhole = (frag & 0x3FFF) == 0 && tot == p.size();
    const char* sum = bWhole ? (EXC_WireTransportChecksum(p) == 0 ? "ok" : "BAD") : "n/a";
    // This mask is the offset alone. A first fragment (0x2000) still starts with its transport
    // header and is decoded below; a later one, such as 0x20b9 at byte 1480, has only data to
    // show.
    if ((frag & 0x1FFF) != 0) {
        Data(out, indent, l4);
    } else if (p[9] == 6 && l4.size() >= 20) {
        // The high nibble counts 4-byte words: 0x80 gives 32, which is 12 bytes of options after
        // the fixed 20.
        const std::size_t doff = 4u * (l4[12] >> 4);
        out.push_back(indent + Fmt("tcp  %u > %u seq %u ack %u off %zu flags %s win %u sum 0x%04x %s",
                                   EXC_LdBe16(l4.data(), 0), EXC_LdBe16(l4.data(), 2), EXC_LdBe32(l4.data(), 4),
                                   EXC_LdBe32(l4.data(), 8), doff, Flags(l4[13]).c_str(), EXC_LdBe16(l4.data(), 14),
                                   EXC_LdBe16(l4.data(), 16), sum));
        if (doff > 20 && doff <= l4.size()) {
            std::string o = indent + "     options:";
            for (std::size_t i = 20; i < doff; ++i) o += Fmt(" %02x", l4[i]);
            out.push_back(o);
        }
        // An offset beyond the segment is clamped to its end, because subspan must not start past
        // it; no data is shown then.
        Data(out, indent, l4.subspan(std::min(doff, l4.size())));
    } else if (p[9] == 17 && l4.size() >= 8) {
        out.push_back(indent + Fmt("udp  %u > %u len %u sum 0x%04x %s", EXC_LdBe16(l4.data(), 0),
                                   EXC_LdBe16(l4.data(), 2), EXC_LdBe16(l4.data(), 4), EXC_LdBe16(l4.data(), 6), sum));
        Data(out, indent, l4.subspan(8));
    } else if (p[9] == 47 && l4.size() >= 8) {
        out.push_back(indent + Fmt("gre  flags 0x%04x proto 0x%04x key 0x%08x", EXC_LdBe16(l4.data(), 0),
                                   EXC_LdBe16(l4.data(), 2), EXC_LdBe32(l4.data(), 4)));
        // An inner IPv4 packet is decoded by the same routine, two spaces further in for each
        // tunnel.
        if (EXC_LdBe16(l4.data(), 2) == 0x0800)
            Packet(out, indent + "  ", l4.subspan(8));
        else
            Data(out, indent, l4.subspan(8));
    } else {
        Data(out, indent, l4);
    }
}

}  // namespace

std::vector<std::string> EXC_DecodePacket(std::span<const u8> packet) {
    std::vector<std::string> out;
    Packet(out, "", packet);
    return out;
}

std::vector<std::string> EXC_DecodeFrame(std::span<const u8> frame) {
    std::vector<std::string> out;
    if (frame.size() < 14) {
        out.push_back(Fmt("eth  truncated: %zu bytes", frame.size()));
        return out;
    }
    const u16 type = EXC_LdBe16(frame.data(), 12);
    out.push_back(Fmt("eth  %s > %s type 0x%04x", Mac(frame.data() + 6).c_str(), Mac(frame.data()).c_str(), type));
    const std::span<const u8> body = frame.subspan(14);
    if (type == 0x0800) {
        Packet(out, "", body);
    } else if (type == 0x0806 && body.size() >= 28) {
        out.push_back(Fmt("arp  op %u hrd %u pro 0x%04x hln %u pln %u", EXC_LdBe16(body.data(), 6),
                          EXC_LdBe16(body.data(), 0), EXC_LdBe16(body.data(), 2), body[4], body[5]));
        // The offsets are those of 6-byte hardware and 4-byte protocol addresses, whatever hln and
        // pln say.
        out.push_back(Fmt("     sha %s spa %s tha %s tpa %s", Mac(body.data() + 8).c_str(),
                          Ip(body.data() + 14).c_str(), Mac(body.data() + 18).c_str(), Ip(body.data() + 24).c_str()));
        // Padding shows up here: a 60-byte ARP frame leaves 46 - 28 = 18 bytes.
        Data(out, "", body.subspan(28));
    } else {
        Data(out, "", body);
    }
    return out;
}

std::string EXC_SideBySide(std::span<const u8> got, std::span<const u8> want, bool bFrames) {
    const auto g = bFrames ? EXC_DecodeFrame(got) : EXC_DecodePacket(got);
    const auto w = bFrames ? EXC_DecodeFrame(want) : EXC_DecodePacket(want);
    // Starting at 4 keeps width - 3 in the heading from wrapping below zero when there are no
    // lines.
    std::size_t width = 4;
    for (const auto& l : g) width = std::max(width, l.size());
    std::string s = "  " + std::string("got") + std::string(width - 3, ' ') + " | want\n";
    for (std::size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
        // The side with fewer lines is filled up with empty ones, so its extra rows are marked as
        // different.
        const std::string& a = i < g.size() ? g[i] : std::string();
        const std::string& b = i < w.size() ? w[i] : std::string();
        s += (a == b ? "  " : "* ") + a + std::string(width - a.size(), ' ') + " | " + b + "\n";
    }
    const std::size_t n = std::min(got.size(), want.size());
    std::size_t i = 0;
    while (i < n && got[i] == want[i]) ++i;
    // When one input is just the beginning of the other, no byte differs and only the two sizes
    // below tell them apart.
    if (i < n) s += Fmt("first difference at byte %zu: got 0x%02x, want 0x%02x; ", i, got[i], want[i]);
    s += Fmt("%zu bytes got, %zu wanted\n", got.size(), want.size());
    return s;
}
