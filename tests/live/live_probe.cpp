// live_probe: the small clients, servers and frame sources of the
// real-traffic tests, each bounded in count and time:
//
//   live_probe udp-echo ADDR PORT NAME SECONDS
//       answers each datagram to ADDR:PORT with "NAME LENGTH", for SECONDS
//   live_probe udp-ask ADDR PORT SIZE COUNT
//       sends COUNT datagrams of SIZE bytes (the host fragments those past
//       the MTU), one at a time, and prints each answer; exit 1 when one
//       stays unanswered for a second
//   live_probe hold ADDR PORT MS
//       opens an HTTP connection, sends the first line of a request, waits
//       MS milliseconds, ends the request and prints the answer's body;
//       "connected" on stderr once the connection stands
//   live_probe hostile IFNAME MAC COUNT SEED
//       writes COUNT random, truncated and malformed frames to MAC through
//       IFNAME (from the Linux side of a TAP interface: into the engine)
//
// Exit codes: 0 done, 1 the peer failed, 2 usage.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Usage() {
    std::fputs(
        "usage: live_probe udp-echo ADDR PORT NAME SECONDS | udp-ask ADDR PORT SIZE COUNT |\n"
        "       hold ADDR PORT MS | hostile IFNAME MAC COUNT SEED\n",
        stderr);
    std::exit(2);
}

long Number(const char* s, long lo, long hi) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != 0 || v < lo || v > hi) Usage();
    return v;
}

sockaddr_in Endpoint(const char* addr, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(Number(port, 1, 65535)));
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1) Usage();
    return a;
}

bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

int UdpEcho(const sockaddr_in& at, const std::string& name, long seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::perror("udp-echo: bind");
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Bytes buf(65536);
    while (std::chrono::steady_clock::now() < end) {
        if (!Readable(fd, 100)) continue;
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got < 0) continue;
        const std::string answer = name + " " + std::to_string(got);
        (void)sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
    close(fd);
    return 0;
}

int UdpAsk(const sockaddr_in& to, long size, long count) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Datagrams past the MTU leave in fragments, never refused for DF.
    const int pmtu = IP_PMTUDISC_DONT;
    if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("udp-ask");
        return 1;
    }
    Bytes out(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
    Bytes in(65536);
    int rc = 0;
    for (long i = 0; i < count; ++i) {
        if (send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
            std::perror("udp-ask: send");
            rc = 1;
            break;
        }
        if (!Readable(fd, 1000)) {
            std::printf("(no answer)\n");
            rc = 1;
            continue;
        }
        const ssize_t got = recv(fd, in.data(), in.size(), 0);
        std::printf("%.*s\n", static_cast<int>(got < 0 ? 0 : got), reinterpret_cast<const char*>(in.data()));
    }
    close(fd);
    return rc;
}

bool SendAll(int fd, const std::string& s) {
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

int Hold(const sockaddr_in& to, const char* host, long ms) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        !SendAll(fd, "GET / HTTP/1.0\r\n")) {
        std::perror("hold: connect");
        return 1;
    }
    std::fputs("connected\n", stderr);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!SendAll(fd, std::string("Host: ") + host + "\r\n\r\n")) {
        std::perror("hold: send");
        return 1;
    }
    std::string answer;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && Readable(fd, 1000)) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        answer.append(buf, static_cast<std::size_t>(got));
    }
    close(fd);
    const std::size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) {
        std::fputs("hold: no answer\n", stderr);
        return 1;
    }
    std::fputs(answer.c_str() + body + 4, stdout);
    return 0;
}

// ---- Hostile frames ------------------------------------------------------------

void Put16(Bytes& b, std::size_t off, std::uint16_t v) {
    b[off] = static_cast<std::uint8_t>(v >> 8);
    b[off + 1] = static_cast<std::uint8_t>(v);
}

void Put32(Bytes& b, std::size_t off, std::uint32_t v) {
    Put16(b, off, static_cast<std::uint16_t>(v >> 16));
    Put16(b, off + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t Checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if ((n & 1) != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

class Hostile {
public:
    Hostile(std::array<std::uint8_t, 6> dst, std::uint32_t seed) : dst_(dst), rng_(seed) {}

    Bytes Next() {
        switch (Pick(10)) {
            case 0: return Random();
            case 1: return Truncated(Ipv4(6));
            case 2: return BadHeaderLength();
            case 3: return BadTotalLength();
            case 4: return TcpBadOffset();
            case 5: return Fragment();
            case 6: return Gre();
            case 7: return Arp();
            case 8: return Truncated(Ipv4(17));
            default: return Flipped(Ipv4(Pick(2) == 0 ? 6 : 17));
        }
    }

private:
    std::uint32_t Pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Pick(256)); }

    Bytes Eth(std::uint16_t type, std::size_t payload) {
        Bytes f(14 + payload);
        std::memcpy(f.data(), dst_.data(), 6);
        const std::uint8_t src[6] = {0x02, 0x00, 0x00, 0xee, 0x00, static_cast<std::uint8_t>(Pick(4))};
        std::memcpy(f.data() + 6, src, 6);
        Put16(f, 12, type);
        for (std::size_t i = 14; i < f.size(); ++i) f[i] = Byte();
        return f;
    }

    // Toward the cluster and the engine's own addresses, from documentation
    // ranges only.
    std::uint32_t Target() {
        static constexpr std::uint32_t kTargets[] = {0xC0000264, 0xC0000265, 0xC0000202, 0xC6336402, 0x7F000001,
                                                     0xC633640B};
        return kTargets[Pick(sizeof kTargets / sizeof kTargets[0])];
    }

    // A well-formed IPv4 packet of the protocol with a random body, whose
    // header the cases below then break.
    Bytes Ipv4(std::uint8_t proto) {
        const std::size_t body = proto == 6 ? 20 + Pick(200) : 8 + Pick(200);
        Bytes f = Eth(ETHERTYPE_IP, 20 + body);
        f[14] = 0x45;
        f[15] = 0;
        Put16(f, 16, static_cast<std::uint16_t>(20 + body));
        Put16(f, 18, static_cast<std::uint16_t>(Pick(65536)));
        Put16(f, 20, 0);
        f[22] = 64;
        f[23] = proto;
        Put16(f, 24, 0);
        Put32(f, 26, 0xC0000200u | (10 + Pick(4)));
        Put32(f, 30, Target());
        if (proto == 6) {
            Put16(f, 34, static_cast<std::uint16_t>(1024 + Pick(60000)));
            Put16(f, 36, Pick(2) == 0 ? 80 : 8080);
            f[46] = 0x50;
        } else if (proto == 17) {
            Put16(f, 36, Pick(2) == 0 ? 7 : 53);
            Put16(f, 38, static_cast<std::uint16_t>(body));
        }
        Put16(f, 24, Checksum(f.data() + 14, 20));
        return f;
    }

    Bytes Random() { return Eth(Pick(2) == 0 ? ETHERTYPE_IP : ETHERTYPE_ARP, Pick(120)); }

    Bytes Truncated(Bytes f) {
        f.resize(14 + Pick(static_cast<std::uint32_t>(f.size() - 14)));
        return f;
    }

    Bytes BadHeaderLength() {
        Bytes f = Ipv4(Pick(2) == 0 ? 6 : 17);
        f[14] = static_cast<std::uint8_t>(0x40 | Pick(16));
        return f;
    }

    Bytes BadTotalLength() {
        Bytes f = Ipv4(Pick(2) == 0 ? 6 : 17);
        Put16(f, 16, static_cast<std::uint16_t>(Pick(65536)));
        Put16(f, 24, 0);
        Put16(f, 24, Checksum(f.data() + 14, 20));
        return f;
    }

    Bytes TcpBadOffset() {
        Bytes f = Ipv4(6);
        f[46] = static_cast<std::uint8_t>(Pick(16) << 4);
        f[47] = Byte();  // any flags
        return f;
    }

    Bytes Fragment() {
        Bytes f = Ipv4(Pick(2) == 0 ? 6 : 17);
        Put16(f, 20, static_cast<std::uint16_t>((Pick(2) << 13) | Pick(8192)));
        Put16(f, 24, 0);
        Put16(f, 24, Checksum(f.data() + 14, 20));
        return f;
    }

    Bytes Gre() {
        Bytes f = Ipv4(47);
        f.resize(14 + 28 + Pick(120));
        Put16(f, 16, static_cast<std::uint16_t>(f.size() - 14 - (Pick(4) == 0 ? Pick(40) : 0)));
        Put16(f, 34, Pick(3) == 0 ? static_cast<std::uint16_t>(Pick(65536)) : 0x2000);
        Put16(f, 36, Pick(2) == 0 ? 0x0800 : 31415);
        Put32(f, 38, Pick(2) == 0 ? 0xDEADBEEFu : 0xADBAACFEu);
        // The inner packet, when there is room, claims to be IPv4.
        if (f.size() > 42) f[42] = static_cast<std::uint8_t>(0x40 | Pick(16));
        Put16(f, 24, 0);
        Put16(f, 24, Checksum(f.data() + 14, 20));
        return f;
    }

    Bytes Arp() {
        Bytes f = Eth(ETHERTYPE_ARP, 28);
        Put16(f, 14, Pick(2) == 0 ? 1 : static_cast<std::uint16_t>(Pick(65536)));
        Put16(f, 16, Pick(2) == 0 ? 0x0800 : 0x86DD);
        f[18] = Pick(2) == 0 ? 6 : Byte();
        f[19] = Pick(2) == 0 ? 4 : Byte();
        Put16(f, 20, static_cast<std::uint16_t>(1 + Pick(2)));
        Put32(f, 38, Pick(2) == 0 ? 0xC6336402u : Target());
        if (Pick(3) == 0) f.resize(14 + Pick(28));
        return f;
    }

    Bytes Flipped(Bytes f) {
        for (std::uint32_t n = 1 + Pick(4); n > 0; --n) f[14 + Pick(static_cast<std::uint32_t>(f.size() - 14))] ^= Byte();
        return f;
    }

    std::array<std::uint8_t, 6> dst_;
    std::mt19937 rng_;
};

int HostileRun(const char* ifname, const char* mac, long count, long seed) {
    std::array<std::uint8_t, 6> dst{};
    unsigned v[6];
    if (std::sscanf(mac, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) Usage();
    for (int i = 0; i < 6; ++i) dst[i] = static_cast<std::uint8_t>(v[i]);
    const int ifindex = static_cast<int>(if_nametoindex(ifname));
    const int fd = socket(AF_PACKET, SOCK_RAW, 0);
    if (ifindex == 0 || fd < 0) {
        std::perror("hostile");
        return 1;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    a.sll_halen = 6;
    std::memcpy(a.sll_addr, dst.data(), 6);
    Hostile gen(dst, static_cast<std::uint32_t>(seed));
    long sent = 0;
    for (long i = 0; i < count; ++i) {
        Bytes f = gen.Next();
        if (f.size() < 14) f.resize(14);
        if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
            static_cast<ssize_t>(f.size()))
            ++sent;
        // A burst, not a flood: the engine's reader keeps up.
        if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
    std::printf("%ld hostile frames written to %s\n", sent, ifname);
    return sent == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) Usage();
    const std::string cmd = argv[1];
    if (cmd == "udp-echo" && argc == 6) return UdpEcho(Endpoint(argv[2], argv[3]), argv[4], Number(argv[5], 1, 600));
    if (cmd == "udp-ask" && argc == 6)
        return UdpAsk(Endpoint(argv[2], argv[3]), Number(argv[4], 1, 65000), Number(argv[5], 1, 1000));
    if (cmd == "hold" && argc == 5) return Hold(Endpoint(argv[2], argv[3]), argv[2], Number(argv[4], 0, 30000));
    if (cmd == "hostile" && argc == 6)
        return HostileRun(argv[2], argv[3], Number(argv[4], 1, 100000), Number(argv[5], 0, 1L << 30));
    Usage();
}
