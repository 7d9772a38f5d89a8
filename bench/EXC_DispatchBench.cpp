// Cost of the dispatcher on the packet path, per packet or per connection:
//   BM_Established: a data segment of an established MAC connection, with
//     10^2 .. 10^6 connections in the table, visited in insertion order or
//     in a random order (every packet a different bucket, as on a busy
//     link); counters: the mean chain length of the buckets in use, the
//     records a lookup compares on average, the bytes a connection takes
//     in the record pool.
//   BM_ShortConnection: SYN, ACK, FIN and the last ACK of a new MAC or NAT
//     connection, which ends with its record gone, while the table holds 0,
//     10^4 or 10^5 established connections: as many close as open. Each
//     connection comes from another of 65536 clients, so its bucket is
//     seldom one a recent packet warmed.
//   BM_UdpDatagram: a datagram to a port of 32 servers.
// Each at debug level 0 and at level 1, the default with its traces. The
// time is that of EXC_EHandlePacket alone; descriptors are filled once, as
// the receive handler would fill them, and only their addresses and
// sequence numbers change from packet to packet. bench/README.md says how
// to run and read them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "../engine/EXC_ConnectionRecord.h"
#include "../engine/EXC_Dispatcher.h"
#include "../engine/EXC_EngineState.h"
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
constexpr u16 kMacPort = 80;
constexpr u16 kNatPort = 81;
constexpr u32 kRecordsPerChunk = 177;  // as start-up builds the record pool

// Established clients count up from 100.0.0.0; the short connections'
// 65536 clients lie apart from them, from 100.128.0.0.
u32 ClientAddr(u32 i) { return EXC_IpAddr(100, static_cast<u8>(i >> 16), static_cast<u8>(i >> 8), static_cast<u8>(i)); }
constexpr u32 kShortClients = 1u << 16;
u32 ShortClientAddr(u32 i) { return ClientAddr((1u << 23) | (i % kShortClients)); }

// A machine with one cluster.
class Bench {
public:
    explicit Bench(u32 ulChunks) {
        kern::SetLockChecking(false);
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
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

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
    // A TCP segment of the client at ulClient: the template's descriptor
    // with the client's address.
    static IPDP For(const IPDP& dTemplate, u32 ulClient) {
        IPDP d = dTemplate;
        d.sa = ulClient;
        return d;
    }
    // The dispatcher writes only the descriptor's event, from its flags, so
    // one descriptor serves packet after packet.
    int Dispatch(IPDP* pd, u8 ucProtocol) {
        HPRC h;
        EXC_Cluster* pclus = nullptr;
        EXC_Server* ps = nullptr;
        const int rc = EXC_EHandlePacket(peTheVXExecutor, pd, ucProtocol, 0, &pclus, &ps, &h);
        benchmark::DoNotOptimize(h);
        return rc;
    }
    int Dispatch(IPDP d, u8 ucProtocol) { return Dispatch(&d, ucProtocol); }
    // The timed call, kept apart from the set-up's so that an instruction
    // count can be taken of it alone (bench/README.md).
    [[gnu::noinline]] int Timed(IPDP* pd, u8 ucProtocol) { return Dispatch(pd, ucProtocol); }

private:
    kern::VirtualClock clock_;
    std::unique_ptr<EXC_TestMachine> tm_;
    std::optional<kern::MachineScope> scope_;
    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* clus_ = nullptr;
    std::vector<sk_buff*> skbs_;
};

// Segments of one connection on a port, client 0's; Bench::For moves them
// to another client.
struct Segments {
    IPDP dSyn, dAck, dData, dFin, dLastAck;
};

Segments SegmentsOn(Bench& b, u16 usPort) {
    const u32 c = ClientAddr(0);
    return {b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, usPort, EXC_TCP_SYN).Seq(1)),
            b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, usPort, EXC_TCP_ACK).Seq(2).Ack(1)),
            b.Descriptor(EXC_Packet()
                             .IPv4(c, kCluster)
                             .TCP(40000, usPort, EXC_TCP_ACK | EXC_TCP_PSH)
                             .Seq(2)
                             .Ack(1)
                             .PayloadOfSize(100)),
            b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, usPort, EXC_TCP_FIN).Seq(2).Ack(1)),
            b.Descriptor(EXC_Packet().IPv4(c, kCluster).TCP(40000, usPort, EXC_TCP_ACK).Seq(3).Ack(2))};
}

// A machine holding n established connections on a MAC port of two
// servers, a NAT port of two servers beside it. Google Benchmark calls a
// benchmark function several times (to size its loop, and once per
// repetition), so the table is built once per size and kept; the
// benchmarks of one size are registered together. Filling costs one
// insert per connection.
class Table {
public:
    explicit Table(u32 n) : n_(n), b_(n / kRecordsPerChunk + 4) {
        EXC_Port* pportMac = b_.Port(kMacPort, EXC_PORT_CODE_MAC);
        b_.Server(pportMac, 1);
        b_.Server(pportMac, 2);
        EXC_Port* pportNat = b_.Port(kNatPort, EXC_PORT_CODE_NAT);
        b_.Server(pportNat, 3);
        b_.Server(pportNat, 4);
        mac_ = SegmentsOn(b_, kMacPort);
        nat_ = SegmentsOn(b_, kNatPort);
        for (u32 i = 0; i < n; ++i) {
            (void)b_.Dispatch(Bench::For(mac_.dSyn, ClientAddr(i)), EXC_IPDP_TCP);
            (void)b_.Dispatch(Bench::For(mac_.dAck, ClientAddr(i)), EXC_IPDP_TCP);
        }
        aulRandom_.resize(n);
        for (u32 i = 0; i < n; ++i) aulRandom_[i] = i;
        std::mt19937 rng(12345);
        std::shuffle(aulRandom_.begin(), aulRandom_.end(), rng);
        Measure();
    }

    u32 Size() const { return n_; }
    Bench& B() { return b_; }
    const Segments& Mac() const { return mac_; }
    const Segments& Nat() const { return nat_; }
    // The i-th client visited.
    u32 Client(u32 i, bool bRandom) const { return ClientAddr(bRandom ? aulRandom_[i] : i); }
    // The sequence number of the next round over the table: each packet
    // advances its connection by 100 bytes, which the dispatcher counts.
    u32 NextRound() { return 2 + 100 * ++ulRound_; }

    void SetCounters(benchmark::State& state) const {
        state.counters["chain"] = dChain_;
        state.counters["compared"] = dCompared_;
        state.counters["bytes/conn"] = dBytesPerConn_;
    }

private:
    // Chains and compares counted over the buckets; a connection's bytes
    // are its pool element's.
    void Measure() {
        const EXC_ConnectionTable* pct = pctTheVXConnectionTable;
        u64 ullUsed = 0, ullRecords = 0, ullCompared = 0;
        for (const EXC_MemoryPoolElement* pmpe : pct->apmpeBucket) {
            u64 ullLen = 0;
            for (; pmpe != nullptr; pmpe = pmpe->pmpeNext) ++ullLen;
            if (ullLen == 0) continue;
            ++ullUsed;
            ullRecords += ullLen;
            ullCompared += ullLen * (ullLen + 1) / 2;
        }
        dChain_ = ullUsed == 0 ? 0 : static_cast<double>(ullRecords) / static_cast<double>(ullUsed);
        dCompared_ = ullRecords == 0 ? 0 : static_cast<double>(ullCompared) / static_cast<double>(ullRecords);
        const EXC_MemoryPoolChunk* pmpc = peTheVXExecutor->mpConnectionRecords.pmpcFirst;
        dBytesPerConn_ = pmpc == nullptr ? 0 : pmpc->ulStride;
        if (ullRecords != n_) std::abort();  // every connection must be in the table
    }

    u32 n_;
    Bench b_;
    Segments mac_{};
    Segments nat_{};
    std::vector<u32> aulRandom_;
    u32 ulRound_ = 0;
    double dChain_ = 0, dCompared_ = 0, dBytesPerConn_ = 0;
};

std::unique_ptr<Table> g_ptable;

Table& TableOf(u32 n) {
    if (g_ptable == nullptr || g_ptable->Size() != n) {
        g_ptable.reset();
        g_ptable = std::make_unique<Table>(n);
    }
    return *g_ptable;
}

void SetLevel(i64 llLevel) { peTheVXExecutor->iDebugLevel = static_cast<i32>(llLevel); }

void PerUnit(benchmark::State& state, const char* pszName, double dPerIteration) {
    state.counters[pszName] = benchmark::Counter(static_cast<double>(state.iterations()) * dPerIteration,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Established(benchmark::State& state) {
    Table& t = TableOf(static_cast<u32>(state.range(0)));
    const bool bRandom = state.range(1) != 0;
    SetLevel(state.range(2));
    Bench& b = t.B();
    const u32 n = t.Size();
    IPDP d = t.Mac().dData;
    d.seq = t.NextRound();
    u32 i = 0;
    for (auto _ : state) {
        d.sa = t.Client(i, bRandom);
        benchmark::DoNotOptimize(b.Timed(&d, EXC_IPDP_TCP));
        if (++i == n) {
            i = 0;
            d.seq = t.NextRound();
        }
    }
    PerUnit(state, "ns/packet", 1);
    t.SetCounters(state);
}

void BM_ShortConnection(benchmark::State& state) {
    const bool bNat = state.range(0) != 0;
    Table& t = TableOf(static_cast<u32>(state.range(1)));
    SetLevel(state.range(2));
    Bench& b = t.B();
    const Segments& s = bNat ? t.Nat() : t.Mac();
    std::array<IPDP, 4> ad = {s.dSyn, s.dAck, s.dFin, s.dLastAck};
    u32 i = 0;
    for (auto _ : state) {
        const u32 c = ShortClientAddr(i++);
        for (IPDP& d : ad) {
            d.sa = c;
            benchmark::DoNotOptimize(b.Timed(&d, EXC_IPDP_TCP));
        }
    }
    PerUnit(state, "ns/conn", 1);
    PerUnit(state, "ns/packet", 4);
}

void BM_UdpDatagram(benchmark::State& state) {
    Bench b(4);
    EXC_Port* pport = b.Port(53, EXC_PORT_CODE_MAC);
    for (u32 k = 1; k <= 32; ++k) b.Server(pport, k);
    constexpr u32 kClients = 1024;
    std::vector<IPDP> dgrams;
    for (u32 i = 0; i < kClients; ++i)
        dgrams.push_back(b.Descriptor(EXC_Packet().IPv4(ClientAddr(i), kCluster).UDP(5353, 53).PayloadOfSize(64)));
    SetLevel(state.range(0));
    u32 i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.Timed(&dgrams[i], EXC_IPDP_UDP));
        if (++i == kClients) i = 0;
    }
    PerUnit(state, "ns/packet", 1);
}

// What every TCP packet pays before the engine's own steps: the bucket
// hash, the executor and table locks, the clock read of the continuation.
void BM_CostOfHash(benchmark::State& state) {
    Bench b(4);
    u32 i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(EXC_CTHashIndex(kCluster, ClientAddr(i++), 0x5000, 0x409C));
}

void BM_CostOfLocks(benchmark::State& state) {
    Bench b(4);
    EXC_Executor* pe = peTheVXExecutor;
    for (auto _ : state) {
        EXC_LockGuard ge(pe->lockExecutor);
        EXC_LockGuard gt(pe->lockConnectionTable);
        benchmark::ClobberMemory();
    }
}

void BM_CostOfClock(benchmark::State& state) {
    Bench b(4);
    for (auto _ : state) benchmark::DoNotOptimize(getVxTime());
}

// EXC_BENCH_ITERATIONS=N runs every benchmark exactly N times round its
// loop, once: for an instruction count under callgrind.
void Register() {
    const char* pszIterations = std::getenv("EXC_BENCH_ITERATIONS");
    const benchmark::IterationCount iters = pszIterations != nullptr ? std::atoll(pszIterations) : 0;
    const auto fixed = [iters](benchmark::internal::Benchmark* pb) {
        if (iters > 0) pb->Iterations(iters);
        return pb;
    };
    // Sizes in ascending order, each with every benchmark that uses it, so
    // that each table is built once.
    for (const i64 n : {100, 1000, 10000, 100000, 1000000}) {
        fixed(benchmark::RegisterBenchmark("BM_Established", BM_Established))
            ->ArgsProduct({{n}, {0, 1}, {0, 1}})
            ->ArgNames({"conns", "random", "level"});
        if (n == 10000 || n == 100000)
            fixed(benchmark::RegisterBenchmark("BM_ShortConnection", BM_ShortConnection))
                ->ArgsProduct({{0, 1}, {n}, {0, 1}})
                ->ArgNames({"nat", "table", "level"});
    }
    // The empty table last: a table of 0 is no size above.
    fixed(benchmark::RegisterBenchmark("BM_ShortConnection", BM_ShortConnection))
        ->ArgsProduct({{0, 1}, {0}, {0, 1}})
        ->ArgNames({"nat", "table", "level"});
    fixed(benchmark::RegisterBenchmark("BM_UdpDatagram", BM_UdpDatagram))->Arg(0)->Arg(1)->ArgName("level");
    fixed(benchmark::RegisterBenchmark("BM_CostOfHash", BM_CostOfHash));
    fixed(benchmark::RegisterBenchmark("BM_CostOfLocks", BM_CostOfLocks));
    fixed(benchmark::RegisterBenchmark("BM_CostOfClock", BM_CostOfClock));
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The kept table's machine goes before the stand-in's statics do.
    g_ptable.reset();
    benchmark::Shutdown();
    return 0;
}
