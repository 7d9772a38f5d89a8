// Cost of the dispatcher on the packet path: an established TCP packet, a
// whole short connection, and a UDP datagram, at debug levels 0 and 1.
// Each figure is the time of EXC_EHandlePacket alone, per packet; the
// descriptors are filled once, as the receive handler would fill them.
// The stand-in kernel's lock-order checker (a test aid with no counterpart
// in the kernel) is off, except in the one run named "checked".
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "../engine/EXC_ConnectionRecord.h"
#include "../engine/EXC_Dispatcher.h"
#include "../include/EXC_Bytes.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_PortWeights.h"
#include "../model/EXC_Server.h"
#include "../platform/kernel/skbuff.h"
#include "../runtime/EXC_Hash.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_Time.h"
#include "../tests/support/lib/EXC_ModelBuilder.h"
#include "../tests/support/lib/EXC_PacketBuilder.h"
#include "../tests/support/lib/EXC_TestMachine.h"

namespace {

constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kReturn = EXC_IpAddr(10, 0, 0, 200);

u32 ClientAddr(u32 i) { return EXC_IpAddr(100, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)); }

// A machine with one cluster; every benchmark builds its own.
class Bench {
public:
    explicit Bench(u32 ulChunks, bool bChecked = false) {
        kern::SetLockChecking(bChecked);
        EXC_TestOptions opt;
        opt.ulConnectionChunks = ulChunks;
        tm_ = std::make_unique<EXC_TestMachine>("bench", &clock_, opt);
        scope_.emplace(tm_->M());
        mb_.emplace();
        EXC_Executor* pe = peTheVXExecutor;
        pe->fsmPri.mode = HA_MODE_SINGLE;
        pe->iDebugLevel = 0;
        clus_ = mb_->Cluster(kCluster, 1);
    }
    ~Bench() {
        for (sk_buff* skb : skbs_) kfree_skb(skb);
        scope_.reset();
        kern::SetLockChecking(true);
    }

    EXC_Port* Port(u16 usPort, u16 usMethodCode) {
        EXC_Port* pport = mb_->Port(clus_, usPort);
        u8 rec[EXC_PSET_SIZE] = {};
        rec[EXC_PSET_F_METHOD] = 1;
        EXC_St16(rec, EXC_PSET_METHOD, usMethodCode);
        EXC_LockGuard g(peTheVXExecutor->lockExecutor);
        (void)EXC_PUpdatePort(pport, rec);
        return pport;
    }
    EXC_Server* Server(EXC_Port* pport, u32 ulKey) {
        EXC_Server* ps = mb_->Server(pport, ulKey, EXC_IpAddr(10, 0, 1, static_cast<u8>(ulKey)));
        if (pport->sMethod == EXC_METHOD_NAT) {
            u8 rec[EXC_SSET_SIZE] = {};
            rec[EXC_SSET_F_RETURN_ADDRESS] = 1;
            EXC_St32(rec, EXC_SSET_RETURN_ADDRESS, kReturn);
            EXC_LockGuard g(peTheVXExecutor->lockExecutor);
            (void)EXC_SUpdateServer(ps, rec);
        }
        return ps;
    }
    // A descriptor over a buffer that lives as long as the bench.
    IPDP Descriptor(const EXC_Packet& pkt) {
        sk_buff* skb = ToSkb(pkt.Build());
        skbs_.push_back(skb);
        IPDP d{};
        (void)EXC_IPDPFill(&d, skb);
        return d;
    }
    int Dispatch(IPDP d, u8 ucProtocol) {
        HPRC h;
        EXC_Cluster* pclus = nullptr;
        EXC_Server* ps = nullptr;
        const int rc = EXC_EHandlePacket(peTheVXExecutor, &d, ucProtocol, 0, &pclus, &ps, &h);
        benchmark::DoNotOptimize(h);
        return rc;
    }
    // The timed call, kept apart from the set-up's so that an instruction
    // count can be taken of it alone: valgrind --tool=callgrind
    // --toggle-collect='*Bench::Timed*' gives instructions per call.
    [[gnu::noinline]] int Timed(IPDP d, u8 ucProtocol) { return Dispatch(d, ucProtocol); }

private:
    kern::VirtualClock clock_;
    std::unique_ptr<EXC_TestMachine> tm_;
    std::optional<kern::MachineScope> scope_;
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* clus_ = nullptr;
    std::vector<sk_buff*> skbs_;
};

void SetLevel(benchmark::State& state, int iArg) { peTheVXExecutor->iDebugLevel = static_cast<i32>(state.range(iArg)); }

// An established connection's data segment on a MAC port, with N
// connections in the table; the packets go round all of them.
void BM_EstablishedMac(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    Bench b(n / 177 + 4, state.range(2) != 0);
    EXC_Port* pport = b.Port(80, EXC_PORT_CODE_MAC);
    b.Server(pport, 1);
    b.Server(pport, 2);
    std::vector<IPDP> data;
    data.reserve(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 c = ClientAddr(i);
        (void)b.Dispatch(b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_SYN).Seq(1)), EXC_IPDP_TCP);
        (void)b.Dispatch(b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_ACK).Seq(2).Ack(1)),
                         EXC_IPDP_TCP);
        data.push_back(b.Descriptor(
            EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_ACK | EXC_TCP_PSH).Seq(2).Ack(1).PayloadOfSize(100)));
    }
    SetLevel(state, 1);
    u32 i = 0;
    for (auto _ : state) {
        IPDP d = data[i];
        d.seq += 100;  // some bytes to count
        benchmark::DoNotOptimize(b.Timed(d, EXC_IPDP_TCP));
        if (++i == n) i = 0;
    }
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EstablishedMac)
    ->ArgsProduct({{100, 10000, 100000}, {0, 1}, {0}})
    ->Args({100, 0, 1})
    ->ArgNames({"conns", "level", "checked"});

// SYN, the client's ACK, a FIN without ACK and the last ACK: a connection
// made and ended, counted per packet.
void BM_ShortConnection(benchmark::State& state) {
    const bool bNat = state.range(0) != 0;
    Bench b(8);
    EXC_Port* pport = b.Port(80, bNat ? EXC_PORT_CODE_NAT : EXC_PORT_CODE_MAC);
    b.Server(pport, 1);
    b.Server(pport, 2);
    constexpr u32 kClients = 256;
    std::vector<std::array<IPDP, 4>> conns;
    for (u32 i = 0; i < kClients; ++i) {
        const u32 c = ClientAddr(i);
        conns.push_back({b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_SYN).Seq(1)),
                         b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_ACK).Seq(2).Ack(1)),
                         b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_FIN).Seq(2).Ack(1)),
                         b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, 80, EXC_TCP_ACK).Seq(3).Ack(2))});
    }
    SetLevel(state, 1);
    u32 i = 0;
    for (auto _ : state) {
        for (const IPDP& d : conns[i]) benchmark::DoNotOptimize(b.Timed(d, EXC_IPDP_TCP));
        if (++i == kClients) i = 0;
    }
    state.counters["ns/conn"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * 4,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShortConnection)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"nat", "level"});

// A datagram to a port of 32 servers.
void BM_UdpDatagram(benchmark::State& state) {
    Bench b(4);
    EXC_Port* pport = b.Port(53, EXC_PORT_CODE_MAC);
    for (u32 k = 1; k <= 32; ++k) b.Server(pport, k);
    constexpr u32 kClients = 1024;
    std::vector<IPDP> dgrams;
    for (u32 i = 0; i < kClients; ++i)
        dgrams.push_back(b.Descriptor(EXC_Packet().IPv4(ClientAddr(i), kCluster).UDP(5353, 53).PayloadOfSize(64)));
    SetLevel(state, 0);
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.Timed(dgrams[i], EXC_IPDP_UDP));
        if (++i == kClients) i = 0;
    }
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UdpDatagram)->Arg(0)->Arg(1)->ArgName("level");

// What every TCP packet pays before the engine's own steps: the bucket
// hash, the executor and table locks of the stand-in kernel, the clock read
// of the continuation.
void BM_CostOfHash(benchmark::State& state) {
    Bench b(4);
    u32 i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(EXC_CTHashIndex(kCluster, ClientAddr(i++), 0x5000, 0x409C));
}
BENCHMARK(BM_CostOfHash);

void BM_CostOfLocks(benchmark::State& state) {
    Bench b(4);
    EXC_Executor* pe = peTheVXExecutor;
    for (auto _ : state) {
        EXC_LockGuard ge(pe->lockExecutor);
        EXC_LockGuard gt(pe->lockConnectionTable);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CostOfLocks);

void BM_CostOfClock(benchmark::State& state) {
    Bench b(4);
    for (auto _ : state) benchmark::DoNotOptimize(getVxTime());
}
BENCHMARK(BM_CostOfClock);

}  // namespace

BENCHMARK_MAIN();
