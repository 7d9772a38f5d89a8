// Writes the seed corpus of the receive fuzz target: well-formed frames of
// every mode, framed as EXC_ReceiveInput.h describes, one file each.
//   build/fuzz/EXC_ReceiveCorpus fuzz/corpus/receive
// The seeds are played in order on a machine as the fuzz target makes it,
// so that the servers' answers fit what the machine sent them; each must
// meet the fate written beside it (the run stops otherwise), so that every
// mode is known to be reached.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../include/EXC_Bytes.h"
#include "../tests/support/lib/EXC_ForwardingMachine.h"
#include "../tests/support/lib/EXC_FrameDecode.h"
#include "EXC_ReceiveInput.h"

using namespace fwd;

namespace {

enum class Fate {
    Kernel,  // the kernel's IPv4 or ARP handler got it
    Sent,    // else a frame left a device
    Held,    // nothing left and nothing reached the kernel (held or dropped)
};
const char* Name(Fate f) { return f == Fate::Sent ? "sent" : f == Fate::Kernel ? "kernel" : "held"; }

constexpr u32 kClient = EXC_IpAddr(198, 51, 100, 20);
constexpr u16 kClientPort = 40000;

// A client's segment to a port of the cluster.
EXC_Packet Client(u16 usPort, u8 ucFlags, u32 ulSeq, u32 ulAck = 0, u16 usClientPort = kClientPort) {
    return EXC_Packet().IPv4(kClient, kCluster).TCP(usClientPort, usPort, ucFlags).Seq(ulSeq).Ack(ulAck);
}

class Writer {
public:
    Writer(std::filesystem::path dir, EXC_ForwardingMachine& fm) : dir_(std::move(dir)), fm_(fm) {}

    // Plays the input on the machine, checks its fate and writes it; the
    // frames it made the devices send.
    std::vector<kern::Frame> Seed(const char* pszName, u8 ucControl, const std::vector<u8>& body, Fate want) {
        const std::vector<u8> input = rfz::Encode(ucControl, body);
        const rfz::Frame f = rfz::Decode(input);
        if (fm_.SetDebugLevel(f.iDebugLevel) != 0) Die(pszName, "debug level refused");
        (void)fm_.Receive(f.bEth1 ? fm_.Eth1() : fm_.Eth0(), f.bytes);
        std::vector<kern::Frame> sent = kern::Capture(fm_.M()).Take();
        const bool bKernel = !kern::KernelIpReceived(fm_.M()).empty() || !kern::KernelArpReceived(fm_.M()).empty();
        const Fate got = bKernel ? Fate::Kernel : !sent.empty() ? Fate::Sent : Fate::Held;
        std::printf("%-24s %-6s %4zu byte(s)", pszName, Name(got), input.size());
        for (const kern::Frame& fr : sent) std::printf("  %s %zu", fr.strDev.c_str(), fr.bytes.size());
        std::printf("\n");
        if (got != want) {
            for (const std::string& line : EXC_DecodeFrame(f.bytes)) std::fprintf(stderr, "  in  %s\n", line.c_str());
            for (const kern::Frame& fr : sent)
                for (const std::string& line : EXC_DecodeFrame(fr.bytes))
                    std::fprintf(stderr, "  out %s %s\n", fr.strDev.c_str(), line.c_str());
            Die(pszName, std::string("expected ") + Name(want));
        }
        fm_.ClearOutputs();
        std::ofstream(dir_ / pszName, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        return sent;
    }

private:
    [[noreturn]] static void Die(const char* pszName, const std::string& why) {
        std::fprintf(stderr, "EXC_ReceiveCorpus: %s: %s\n", pszName, why.c_str());
        std::exit(1);
    }
    std::filesystem::path dir_;
    EXC_ForwardingMachine& fm_;
};

// The addresses and ports of the IPv4/TCP packet inside a frame.
struct Flow {
    u32 ulSrc, ulDst;
    u16 usSport, usDport;
    u32 ulSeq;
};
Flow FlowOf(const kern::Frame& f) {
    const u8* ip = f.bytes.data() + 14;
    const u8* tcp = ip + 4 * (ip[0] & 0x0F);
    return {EXC_Ld32(ip, 12), EXC_Ld32(ip, 16), EXC_LdBe16(tcp, 0), EXC_LdBe16(tcp, 2), EXC_LdBe32(tcp, 4)};
}

// What follows the Ethernet header.
std::vector<u8> Body(const std::vector<u8>& frame) { return {frame.begin() + 14, frame.end()}; }

// The server's answer to what it got: addresses and ports swapped.
EXC_Packet Answer(const Flow& to, u8 ucFlags, u32 ulSeq, u32 ulAck) {
    return EXC_Packet().IPv4(to.ulDst, to.ulSrc).TCP(to.usDport, to.usSport, ucFlags).Seq(ulSeq).Ack(ulAck);
}

void WriteAll(Writer& w) {
    using rfz::kArp, rfz::kFitted, rfz::kIpv4, rfz::kOnEth1, rfz::kRaw;
    const u8 kPshAck = EXC_TCP_PSH | EXC_TCP_ACK;

    // MAC forwarding: a whole connection, forwarded unchanged to the server.
    w.Seed("mac-syn", kIpv4, Client(kMacPort, EXC_TCP_SYN, 1000).Build(), Fate::Sent);
    w.Seed("mac-ack", kIpv4, Client(kMacPort, EXC_TCP_ACK, 1001, 5001).Build(), Fate::Sent);
    w.Seed("mac-data", kFitted, Client(kMacPort, kPshAck, 1001, 5001).Payload("GET / HTTP/1.0\r\n\r\n").Build(),
           Fate::Sent);
    w.Seed("mac-fin", kIpv4, Client(kMacPort, EXC_TCP_FIN | EXC_TCP_ACK, 1019, 5001).Build(), Fate::Sent);
    w.Seed("mac-last-ack", kIpv4, Client(kMacPort, EXC_TCP_ACK, 1020, 5002).Build(), Fate::Sent);
    w.Seed("mac-rst-level9", kIpv4 | rfz::Level(3), Client(kMacPort, EXC_TCP_RST, 1020).Build(), Fate::Sent);
    w.Seed("mac-syn-raw", kRaw, Client(kMacPort, EXC_TCP_SYN, 77, 0, 40001).Eth(kRouterMac, kEth0Mac).Build(),
           Fate::Sent);

    // NAT both ways: the server answers the return address it was sent from.
    const auto toServer = w.Seed("nat-syn", kIpv4, Client(kNatPort, EXC_TCP_SYN, 2000).Build(), Fate::Sent);
    const Flow nat = FlowOf(toServer.at(0));
    const auto fromServer = [&](const EXC_Packet& p) { return EXC_Packet(p).Eth(ServerMac(21), kEth1Mac).Build(); };
    w.Seed("nat-server-synack", kRaw, fromServer(Answer(nat, EXC_TCP_SYN | EXC_TCP_ACK, 9000, nat.ulSeq + 1)),
           Fate::Sent);
    w.Seed("nat-ack", kIpv4, Client(kNatPort, EXC_TCP_ACK, 2001, 9001).Build(), Fate::Sent);
    w.Seed("nat-data", kFitted, Client(kNatPort, kPshAck, 2001, 9001).Payload("hello").Build(), Fate::Sent);
    w.Seed("nat-server-data", kRaw, fromServer(Answer(nat, kPshAck, 9001, nat.ulSeq + 6).Payload("world")), Fate::Sent);
    w.Seed("nat-fin", kIpv4, Client(kNatPort, EXC_TCP_FIN | EXC_TCP_ACK, 2006, 9006).Build(), Fate::Sent);
    w.Seed("nat-server-fin", kRaw, fromServer(Answer(nat, EXC_TCP_FIN | EXC_TCP_ACK, 9006, nat.ulSeq + 7)), Fate::Sent);

    // Through the proxy: the engine answers the SYN itself, chooses the
    // server by the request, replays it there and relays the answer.
    const auto fromShop = [&](const EXC_Packet& p) { return EXC_Packet(p).Eth(ServerMac(62), kEth1Mac).Build(); };
    const Flow synAck =
        FlowOf(w.Seed("proxy-syn", kIpv4, Client(kProxyPort, EXC_TCP_SYN, 7000, 0, 40010).Build(), Fate::Sent).at(0));
    const u32 v = synAck.ulSeq;
    w.Seed("proxy-ack", kIpv4, Client(kProxyPort, EXC_TCP_ACK, 7001, v + 1, 40010).Build(), Fate::Sent);
    const std::string request = "GET /shop/cart HTTP/1.1\r\nHost: shop.example\r\nCookie: a=b\r\n\r\n";
    const Flow toShop =
        FlowOf(w.Seed("proxy-request", kFitted,
                      Client(kProxyPort, kPshAck, 7001, v + 1, 40010).Payload(request).Build(), Fate::Sent)
                   .at(0));
    if (toShop.ulDst != kShopServer) {
        std::fprintf(stderr, "EXC_ReceiveCorpus: the content rule did not choose the shop's server\n");
        std::exit(1);
    }
    w.Seed("proxy-server-synack", kRaw, fromShop(Answer(toShop, EXC_TCP_SYN | EXC_TCP_ACK, 20000, toShop.ulSeq + 1)),
           Fate::Sent);
    const u32 ulAfterRequest = toShop.ulSeq + 1 + static_cast<u32>(request.size());
    w.Seed(
        "proxy-server-answer", kRaw,
        fromShop(
            Answer(toShop, kPshAck, 20001, ulAfterRequest).Payload("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
        Fate::Sent);

    // UDP, GRE to the remote server, a collocated server.
    w.Seed("udp-query", kFitted, EXC_Packet().IPv4(kClient, kCluster).UDP(5353, kUdpPort).PayloadOfSize(32).Build(),
           Fate::Sent);
    w.Seed("gre-remote-syn", kIpv4, Client(kGrePort, EXC_TCP_SYN, 3000).Build(), Fate::Sent);
    w.Seed("colo-syn", kIpv4, Client(kColoPort, EXC_TCP_SYN, 4000).Build(), Fate::Kernel);

    // Wide-area tunnels from another site: to a local server, and to the
    // collocated one; an HA message from the partner.
    w.Seed("wide-area-syn", kIpv4 | kOnEth1, rfz::WideArea(Client(kMacPort, EXC_TCP_SYN, 5000, 0, 40002).Build()),
           Fate::Sent);
    w.Seed("wide-area-colo-syn", kFitted | kOnEth1,
           rfz::WideArea(Client(kColoPort, EXC_TCP_SYN, 5100, 0, 40003).Build()), Fate::Kernel);
    std::vector<u8> ha(64);
    for (std::size_t i = 0; i < ha.size(); ++i) ha[i] = static_cast<u8>(i);
    w.Seed("ha-message", kIpv4, rfz::HaMessage(ha), Fate::Held);

    // Fragments of a UDP datagram to the cluster, and of a SYN.
    const std::vector<u8> dgram =
        EXC_Packet().IPv4(kClient, kCluster).Id(77).UDP(5354, kUdpPort).PayloadOfSize(2972).Build();
    const char* fragNames[] = {"udp-fragment-1", "udp-fragment-2", "udp-fragment-3"};
    constexpr std::size_t kPiece = 1480;
    for (std::size_t off = 0, i = 0; off < dgram.size() - 20; off += kPiece, ++i) {
        const std::size_t n = std::min(kPiece, dgram.size() - 20 - off);
        const std::vector<u8> piece(dgram.begin() + 20 + static_cast<std::ptrdiff_t>(off),
                                    dgram.begin() + 20 + static_cast<std::ptrdiff_t>(off + n));
        const bool bMore = off + n < dgram.size() - 20;
        w.Seed(fragNames[i], kIpv4,
               EXC_Packet()
                   .IPv4(kClient, kCluster)
                   .Id(77)
                   .Protocol(EXC_IPPROTO_UDP)
                   .Fragment(static_cast<u16>(off / 8), bMore)
                   .Payload(piece)
                   .Build(),
               bMore ? Fate::Held : Fate::Sent);
    }
    const std::vector<u8> syn = Client(kMacPort, EXC_TCP_SYN, 6000, 0, 40004).PayloadOfSize(40).Build();
    const std::vector<u8> head(syn.begin() + 20, syn.begin() + 20 + 32), tail(syn.begin() + 20 + 32, syn.end());
    w.Seed(
        "tcp-fragment-1", kIpv4,
        EXC_Packet().IPv4(kClient, kCluster).Id(78).Protocol(EXC_IPPROTO_TCP).Fragment(0, true).Payload(head).Build(),
        Fate::Held);
    w.Seed(
        "tcp-fragment-2", kIpv4,
        EXC_Packet().IPv4(kClient, kCluster).Id(78).Protocol(EXC_IPPROTO_TCP).Fragment(4, false).Payload(tail).Build(),
        Fate::Sent);

    // ARP: a server asks for the return address (answered), a client for
    // the machine's own address (the kernel's).
    const EXC_Mac asker = ServerMac(21);
    w.Seed("arp-return-address", kArp | kOnEth1,
           Body(EXC_Packet().Eth(asker, EXC_kBroadcastMac).Arp(1, asker, kNatServer, {}, kReturnAddr).Build()),
           Fate::Sent);
    w.Seed("arp-own-address", kArp,
           Body(EXC_Packet().Eth(kRouterMac, EXC_kBroadcastMac).Arp(1, kRouterMac, kRouter, {}, kNfa).Build()),
           Fate::Kernel);

    // What the local stack gets: ICMP, a packet to the machine itself.
    w.Seed("icmp-echo", kFitted,
           EXC_Packet()
               .IPv4(kClient, kCluster)
               .Protocol(EXC_IPPROTO_ICMP)
               .Payload(std::vector<u8>{8, 0, 0xF7, 0xFF, 0, 0, 0, 0})
               .Build(),
           Fate::Kernel);
    w.Seed("tcp-to-own-address", kIpv4, EXC_Packet().IPv4(kClient, kNfa).TCP(40005, 22, EXC_TCP_SYN).Build(),
           Fate::Kernel);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    kern::VirtualClock clock;
    EXC_ForwardingMachine fm(&clock);
    Writer w(argv[1], fm);
    WriteAll(w);
    if (const std::string left = fm.Teardown(); !left.empty()) {
        std::fprintf(stderr, "EXC_ReceiveCorpus: left behind:\n%s", left.c_str());
        return 1;
    }
    return 0;
}
