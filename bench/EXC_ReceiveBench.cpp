// Cost of a frame from the wire to the wire: the device's receive (a buffer
// allocated and filled), the backlog, the receive handler, the dispatcher,
// the execution of its result record and the transmission to a backend that
// only counts. Established packets by MAC and by NAT (both ways), and whole
// short connections, at debug levels 0 and 1, on EXC_ForwardingMachine.
// EXC_DispatchBench gives EXC_EHandlePacket's own figures beside these;
// bench/instructions.sh counts the whole path per loop iteration (a packet,
// or a whole connection), and callgrind_annotate --inclusive=yes on its
// output names the share of EXC_EHandlePacket and of the stand-in kernel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "../include/EXC_Bytes.h"
#include "../tests/support/lib/EXC_ForwardingMachine.h"
#include "../tests/support/lib/EXC_PacketBuilder.h"

using namespace fwd;

namespace {

// Counts what the devices send and keeps the headers of the last frame,
// where a server's answer finds the NAT port it must go to.
class CountingBackend : public kern::NetBackend {
public:
    void Transmit(net_device*, std::span<const u8> frame) override {
        ++ullFrames;
        const std::size_t n = std::min(frame.size(), aucLast.size());
        std::memcpy(aucLast.data(), frame.data(), n);
        ulLastSize = n;
    }
    u64 ullFrames = 0;
    std::array<u8, 64> aucLast{};
    std::size_t ulLastSize = 0;
};

u32 ClientAddr(u32 i) { return EXC_IpAddr(100, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)); }
constexpr u16 kClientPort = 40000;

std::vector<u8> FromClient(u32 ulClient, u16 usPort, u8 ucFlags, u32 ulSeq, u32 ulAck, std::size_t nData = 0) {
    return EXC_Packet()
        .Eth(kRouterMac, kEth0Mac)
        .IPv4(ulClient, kCluster)
        .TCP(kClientPort, usPort, ucFlags)
        .Seq(ulSeq)
        .Ack(ulAck)
        .PayloadOfSize(nData)
        .Build();
}

// The NAT server's segment to the return address and port it was sent from.
struct NatEnd {
    u32 ulAddr;  // network order
    u16 usPort;  // host order
};
std::vector<u8> FromNatServer(const NatEnd& to, u8 ucFlags, u32 ulSeq, u32 ulAck, std::size_t nData = 0) {
    return EXC_Packet()
        .Eth(ServerMac(21), kEth1Mac)
        .IPv4(kNatServer, to.ulAddr)
        .TCP(kNatPort, to.usPort, ucFlags)
        .Seq(ulSeq)
        .Ack(ulAck)
        .PayloadOfSize(nData)
        .Build();
}

// A TCP frame's destination port, its checksum mended for the change.
void SetDstPort(std::vector<u8>& frame, u16 usPort) {
    u8* tcp = frame.data() + 14 + 4 * (frame[14] & 0x0F);
    const u16 usOld = EXC_LdBe16(tcp, 2);
    u32 sum = static_cast<u16>(~EXC_LdBe16(tcp, 16)) + static_cast<u16>(~usOld) + usPort;
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    EXC_StBe16(tcp, 2, usPort);
    EXC_StBe16(tcp, 16, static_cast<u16>(~sum));
}

// The source of the last frame sent toward the NAT server.
NatEnd LastNatSource(const CountingBackend& b) {
    const u8* ip = b.aucLast.data() + 14;
    return {EXC_Ld32(ip, 12), EXC_LdBe16(ip + 4 * (ip[0] & 0x0F), 0)};
}

class Bench {
public:
    explicit Bench(int iLevel) : fm_(&clock_, &backend_) {
        kern::SetKernelRecording(fm_.M(), false);
        Level(iLevel);
    }
    ~Bench() { (void)fm_.Teardown(); }

    void Level(int iLevel) {
        if (fm_.SetDebugLevel(iLevel) != 0) std::abort();
    }
    void Receive(net_device* dev, const std::vector<u8>& frame) { (void)fm_.Receive(dev, frame); }
    // The timed call, apart so that callgrind can count it alone.
    [[gnu::noinline]] void Timed(net_device* dev, const std::vector<u8>& frame) { Receive(dev, frame); }

    EXC_ForwardingMachine& FM() { return fm_; }
    CountingBackend& Backend() { return backend_; }

private:
    kern::VirtualClock clock_;
    CountingBackend backend_;
    EXC_ForwardingMachine fm_;
};

// EXC_BENCH_ITERATIONS=N runs every benchmark exactly N times round its
// loop, for bench/instructions.sh.
void Fixed(benchmark::internal::Benchmark* pb) {
    if (const char* psz = std::getenv("EXC_BENCH_ITERATIONS"); psz != nullptr && std::atoll(psz) > 0)
        pb->Iterations(std::atoll(psz));
}

void PerPacket(benchmark::State& state, double dPackets) {
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * dPackets,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Indices 0..n-1 in an order fixed by the seed: the table is not visited
// in the order it was filled.
std::vector<u32> Shuffled(u32 n) {
    std::vector<u32> v(n);
    std::iota(v.begin(), v.end(), 0u);
    std::shuffle(v.begin(), v.end(), std::mt19937(12345));
    return v;
}

// A data segment of an established connection by MAC, N connections in the
// table, visited in random order.
void BM_ReceiveEstablishedMac(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    Bench b(0);
    net_device* eth0 = b.FM().Eth0();
    std::vector<std::vector<u8>> data;
    data.reserve(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 c = ClientAddr(i);
        b.Receive(eth0, FromClient(c, kMacPort, EXC_TCP_SYN, 1, 0));
        b.Receive(eth0, FromClient(c, kMacPort, EXC_TCP_ACK, 2, 1));
        data.push_back(FromClient(c, kMacPort, EXC_TCP_ACK | EXC_TCP_PSH, 2, 1, 100));
    }
    const std::vector<u32> order = Shuffled(n);
    b.Level(static_cast<int>(state.range(1)));
    const u64 ullFrames = b.Backend().ullFrames;
    u32 i = 0;
    for (auto _ : state) {
        b.Timed(eth0, data[order[i]]);
        if (++i == n) i = 0;
    }
    if (b.Backend().ullFrames - ullFrames != static_cast<u64>(state.iterations())) state.SkipWithError("not forwarded");
    PerPacket(state, 1);
}
BENCHMARK(BM_ReceiveEstablishedMac)->ArgsProduct({{100, 10000}, {0, 1}})->ArgNames({"conns", "level"})->Apply(Fixed);

// A data segment of an established NAT connection, from the client (way 0)
// or from the server (way 1).
void BM_ReceiveEstablishedNat(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    const bool bFromServer = state.range(2) != 0;
    Bench b(0);
    net_device* eth0 = b.FM().Eth0();
    net_device* eth1 = b.FM().Eth1();
    std::vector<std::vector<u8>> data;
    data.reserve(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 c = ClientAddr(i);
        b.Receive(eth0, FromClient(c, kNatPort, EXC_TCP_SYN, 1, 0));
        const NatEnd end = LastNatSource(b.Backend());
        b.Receive(eth1, FromNatServer(end, EXC_TCP_SYN | EXC_TCP_ACK, 7000, 2));
        b.Receive(eth0, FromClient(c, kNatPort, EXC_TCP_ACK, 2, 7001));
        data.push_back(bFromServer ? FromNatServer(end, EXC_TCP_ACK | EXC_TCP_PSH, 7001, 2, 100)
                                   : FromClient(c, kNatPort, EXC_TCP_ACK | EXC_TCP_PSH, 2, 7001, 100));
    }
    const std::vector<u32> order = Shuffled(n);
    net_device* dev = bFromServer ? eth1 : eth0;
    b.Level(static_cast<int>(state.range(1)));
    const u64 ullFrames = b.Backend().ullFrames;
    u32 i = 0;
    for (auto _ : state) {
        b.Timed(dev, data[order[i]]);
        if (++i == n) i = 0;
    }
    if (b.Backend().ullFrames - ullFrames != static_cast<u64>(state.iterations())) state.SkipWithError("not forwarded");
    PerPacket(state, 1);
}
BENCHMARK(BM_ReceiveEstablishedNat)
    ->ArgsProduct({{100, 10000}, {0, 1}, {0, 1}})
    ->ArgNames({"conns", "level", "from_server"})
    ->Apply(Fixed);

// A whole short connection by MAC: SYN, ACK, a request, FIN and the last
// ACK from the client (the server answers the client directly). 256
// clients take turns, so each connection starts on a closed record.
void BM_ReceiveShortMacConnection(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)));
    net_device* eth0 = b.FM().Eth0();
    constexpr u32 kClients = 256;
    std::vector<std::array<std::vector<u8>, 5>> conns;
    for (u32 i = 0; i < kClients; ++i) {
        const u32 c = ClientAddr(i);
        conns.push_back({FromClient(c, kMacPort, EXC_TCP_SYN, 1, 0), FromClient(c, kMacPort, EXC_TCP_ACK, 2, 1),
                         FromClient(c, kMacPort, EXC_TCP_ACK | EXC_TCP_PSH, 2, 1, 100),
                         FromClient(c, kMacPort, EXC_TCP_FIN | EXC_TCP_ACK, 102, 1),
                         FromClient(c, kMacPort, EXC_TCP_ACK, 103, 2)});
    }
    u32 i = 0;
    for (auto _ : state) {
        for (const std::vector<u8>& f : conns[i]) b.Timed(eth0, f);
        if (++i == kClients) i = 0;
    }
    state.counters["ns/conn"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["records"] = static_cast<double>(b.FM().ConnectionRecords());
    PerPacket(state, 5);
}
BENCHMARK(BM_ReceiveShortMacConnection)->Arg(0)->Arg(1)->ArgName("level")->Apply(Fixed);

// A whole short NAT connection, both ways through the engine: SYN,
// SYN-ACK, ACK, request, answer, the client's FIN, the server's FIN and the
// last ACK. The server's segments go to the NAT port the engine chose, read
// from what it sent, written into them with their checksum mended.
void BM_ReceiveShortNatConnection(benchmark::State& state) {
    Bench b(static_cast<int>(state.range(0)));
    net_device* eth0 = b.FM().Eth0();
    net_device* eth1 = b.FM().Eth1();
    constexpr u32 kClients = 256;
    struct Conn {
        std::array<std::vector<u8>, 5> client;
        std::array<std::vector<u8>, 3> server;  // to port 0 until the engine names one
    };
    std::vector<Conn> conns;
    const NatEnd unnamed{kReturnAddr, 0};
    for (u32 i = 0; i < kClients; ++i) {
        const u32 c = ClientAddr(i);
        conns.push_back({{FromClient(c, kNatPort, EXC_TCP_SYN, 1, 0), FromClient(c, kNatPort, EXC_TCP_ACK, 2, 7001),
                          FromClient(c, kNatPort, EXC_TCP_ACK | EXC_TCP_PSH, 2, 7001, 100),
                          FromClient(c, kNatPort, EXC_TCP_FIN | EXC_TCP_ACK, 102, 7101),
                          FromClient(c, kNatPort, EXC_TCP_ACK, 103, 7102)},
                         {FromNatServer(unnamed, EXC_TCP_SYN | EXC_TCP_ACK, 7000, 2),
                          FromNatServer(unnamed, EXC_TCP_ACK | EXC_TCP_PSH, 7001, 102, 100),
                          FromNatServer(unnamed, EXC_TCP_FIN | EXC_TCP_ACK, 7101, 103)}});
    }
    u32 i = 0;
    for (auto _ : state) {
        Conn& conn = conns[i];
        b.Timed(eth0, conn.client[0]);
        const NatEnd end = LastNatSource(b.Backend());
        if (end.ulAddr != kReturnAddr) state.SkipWithError("no NAT source");
        for (std::vector<u8>& f : conn.server) SetDstPort(f, end.usPort);
        b.Timed(eth1, conn.server[0]);
        b.Timed(eth0, conn.client[1]);
        b.Timed(eth0, conn.client[2]);
        b.Timed(eth1, conn.server[1]);
        b.Timed(eth0, conn.client[3]);
        b.Timed(eth1, conn.server[2]);
        b.Timed(eth0, conn.client[4]);
        if (++i == kClients) i = 0;
    }
    state.counters["ns/conn"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["records"] = static_cast<double>(b.FM().ConnectionRecords());
    PerPacket(state, 8);
}
BENCHMARK(BM_ReceiveShortNatConnection)->Arg(0)->Arg(1)->ArgName("level")->Apply(Fixed);

}  // namespace

BENCHMARK_MAIN();
