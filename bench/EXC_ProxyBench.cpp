// Cost of the proxy of a content-routed port: one whole proxied request
// (the engine's handshake, a one-segment GET, the server half's handshake
// and the replay, the response and the client's ACK, and a close by FIN
// from both sides), at debug levels 0 and 1. The time is that of
// EXC_EHandlePacket alone, summed over the request's nine packets; building
// the packets and what the binding would do with the result records (free
// a packet, send a replayed chain) stay outside it. A client's next request
// reuses its ports, so its SYN also ends the closed connection.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "../engine/EXC_Dispatcher.h"
#include "../engine/EXC_Proxy.h"
#include "../include/EXC_Bytes.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_Server.h"
#include "../platform/kernel/skbuff.h"
#include "../runtime/EXC_IPDataPacket.h"
#include "../runtime/EXC_PacketHeaders.h"
#include "../tests/support/lib/EXC_ModelBuilder.h"
#include "../tests/support/lib/EXC_PacketBuilder.h"
#include "../tests/support/lib/EXC_TestMachine.h"

namespace {

constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kReturn = EXC_IpAddr(10, 0, 0, 200);
constexpr u16 kPort = 80;
constexpr u16 kClientPort = 40000;
constexpr u32 kClients = 256;
const std::string kGet = "GET /index.html HTTP/1.1\r\nHost: www.example\r\nAccept: */*\r\n\r\n";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// A request that does not go as the proxy plays it measures nothing.
void Require(bool b, const char* pszWhat) {
    if (b) return;
    std::fprintf(stderr, "EXC_ProxyBench: %s\n", pszWhat);
    std::abort();
}

u32 ClientAddr(u32 i) { return EXC_IpAddr(100, 64, static_cast<u8>(i >> 8), static_cast<u8>(i)); }

class Bench {
public:
    Bench() {
        kern::SetLockChecking(false);
        EXC_TestOptions opt;
        opt.ulConnectionChunks = 8;
        tm_ = std::make_unique<EXC_TestMachine>("bench", &clock_, opt);
        scope_.emplace(tm_->M());
        mb_.emplace();
        EXC_Executor* pe = peTheVXExecutor;
        pe->fsmPri.mode = HA_MODE_SINGLE;
        pe->iDebugLevel = 0;
        EXC_CRSeedProxySequence(pe, 0x12345678u);
        EXC_Cluster* pclus = mb_->Cluster(kCluster, 1);
        EXC_Port* pport = mb_->Port(pclus, kPort);
        u8 rec[EXC_PSET_SIZE] = {};
        rec[EXC_PSET_F_METHOD] = 1;
        EXC_St16(rec, EXC_PSET_METHOD, EXC_PORT_CODE_KCBR);
        {
            EXC_LockGuard g(pe->lockExecutor);
            (void)EXC_PUpdatePort(pport, rec);
        }
        for (u32 k = 1; k <= 2; ++k) {
            EXC_Server* ps = mb_->Server(pport, k, EXC_IpAddr(10, 0, 1, static_cast<u8>(k)));
            u8 srec[EXC_SSET_SIZE] = {};
            srec[EXC_SSET_F_RETURN_ADDRESS] = 1;
            EXC_St32(srec, EXC_SSET_RETURN_ADDRESS, kReturn);
            EXC_LockGuard g(pe->lockExecutor);
            (void)EXC_SUpdateServer(ps, srec);
        }
    }
    ~Bench() {
        scope_.reset();
        kern::SetLockChecking(true);
    }

    // Dispatches one packet, its time added to *pNanos, then does what the
    // binding does with the buffers. The result record is left in h.
    void Packet(const EXC_Packet& pkt, HPRC& h, double* pNanos) {
        sk_buff* skb = ToSkb(pkt.Build());
        IPDP d{};
        (void)EXC_IPDPFill(&d, skb);
        EXC_Cluster* pclus = nullptr;
        EXC_Server* ps = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = EXC_EHandlePacket(peTheVXExecutor, &d, EXC_IPDP_TCP, 0, &pclus, &ps, &h);
        const auto t1 = std::chrono::steady_clock::now();
        *pNanos += std::chrono::duration<double, std::nano>(t1 - t0).count();
        benchmark::DoNotOptimize(rc);
        for (i32 i = 0; rc == EXC_PROCESS_PKT && i < h.iNumOperations; ++i)
            if (h.sprc[i].iMod == EXC_MOD_SENDDATA) (void)EXC_PHFreeNetworkPacketStorage(h.sprc[i].pnpsBufData);
        if (h.bBuffered == 0) kfree_skb(skb);
    }

    // The nine packets of one request from client i; the time of their
    // dispatch in nanoseconds.
    double Request(u32 i) {
        const u32 c = ClientAddr(i % kClients);
        const u32 L = static_cast<u32>(kGet.size());
        const u32 R = static_cast<u32>(kResponse.size());
        const auto client = [&](u8 f, u32 seq, u32 ack) {
            return EXC_Packet().IPv4(c, kCluster).TCP(kClientPort, kPort, f).Seq(seq).Ack(ack);
        };
        double ns = 0;
        HPRC h;
        Packet(client(EXC_TCP_SYN, 1000, 0), h, &ns);
        Require(h.iNumOperations == 1 && h.sprc[0].iMod == EXC_MOD_SENDSYNACK, "no SYN-ACK");
        const u32 v = h.sprc[0].seq;
        Packet(client(EXC_TCP_ACK, 1001, v + 1), h, &ns);
        Packet(client(EXC_TCP_ACK | EXC_TCP_PSH, 1001, v + 1).Payload(kGet), h, &ns);
        Require(h.iNumOperations == 1 && h.sprc[0].iMod == EXC_MOD_SENDSYN, "no SYN toward the server");
        // The server half's SYN names the server and the ephemeral port.
        const u32 ulServer = h.sprc[0].dsta;
        const u16 usServerPort = EXC_ntohs(h.sprc[0].dstp);
        const u16 usEph = EXC_ntohs(h.sprc[0].srcp);
        const auto server = [&](u8 f, u32 seq, u32 ack) {
            return EXC_Packet().IPv4(ulServer, kReturn).TCP(usServerPort, usEph, f).Seq(seq).Ack(ack);
        };
        Packet(server(EXC_TCP_SYN | EXC_TCP_ACK, 5000, 1001), h, &ns);
        Require(h.iNumOperations == 1 && h.sprc[0].iMod == EXC_MOD_SENDDATA, "no replay");
        Packet(server(EXC_TCP_ACK | EXC_TCP_PSH, 5001, 1001 + L).Payload(kResponse), h, &ns);
        Packet(client(EXC_TCP_ACK, 1001 + L, v + 1 + R), h, &ns);
        Packet(server(EXC_TCP_FIN | EXC_TCP_ACK, 5001 + R, 1001 + L), h, &ns);
        Packet(client(EXC_TCP_FIN | EXC_TCP_ACK, 1001 + L, v + 2 + R), h, &ns);
        Packet(server(EXC_TCP_ACK, 5002 + R, 1002 + L), h, &ns);
        Require(h.iNumOperations == 1 && h.sprc[0].iMod == EXC_MOD_PROXY && h.sprc[0].ack == 1002 + L,
                "the close not relayed");
        return ns;
    }

private:
    kern::VirtualClock clock_;
    std::unique_ptr<EXC_TestMachine> tm_;
    std::optional<kern::MachineScope> scope_;
    std::optional<EXC_ModelBuilder> mb_;
};

void BM_ProxiedRequest(benchmark::State& state) {
    Bench b;
    // Every client once, so that each later request also ends a closed one.
    for (u32 i = 0; i < kClients; ++i) (void)b.Request(i);
    peTheVXExecutor->iDebugLevel = static_cast<i32>(state.range(0));
    u32 i = 0;
    for (auto _ : state) state.SetIterationTime(b.Request(i++) * 1e-9);
    state.counters["ns/request"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(state.iterations()) * 9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProxiedRequest)->Arg(0)->Arg(1)->ArgName("level")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
