// Cost of one server choice on a port of 32 servers, with and without
// client-address affinity, at debug levels 0 and 1. The reported time per
// iteration is the time of one choice.
#include <benchmark/benchmark.h>

#include "../include/EXC_Bytes.h"
#include "../model/EXC_Port.h"
#include "../model/EXC_PortChoice.h"
#include "../model/EXC_PortWeights.h"
#include "../tests/support/lib/EXC_ModelBuilder.h"
#include "../tests/support/lib/EXC_TestMachine.h"

namespace {

constexpr int kServers = 32;
constexpr u32 kClients = 1024;
constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);

void BM_ChooseRightServer(benchmark::State& state) {
    const i32 iLevel = static_cast<i32>(state.range(0));
    const bool bAffinity = state.range(1) != 0;

    // Destruction runs in reverse of these declarations, so the clock outlives the machine that
    // was given its address, and the machine outlives its scope.
    kern::VirtualClock clock;
    EXC_TestMachine tm("bench", &clock);
    kern::MachineScope scope(tm.M());
    EXC_ModelBuilder mb;
    EXC_Cluster* pclus = mb.Cluster(kCluster, 1);
    EXC_Port* pport = mb.Port(pclus, 80);
    for (int i = 0; i < kServers; ++i)
        mb.Server(pport, static_cast<u32>(i + 1), EXC_IpAddr(10, 0, 0, static_cast<u8>(i + 1)));
    EXC_Executor* pe = peTheVXExecutor;
    {
        // The enclosing block drops this guard before the function takes the same lock again for
        // the timed loop.
        EXC_LockGuard g(pe->lockExecutor);
        int i = 0;
        // Uneven weights, a few servers down, as a live port has them.
        for (EXC_Server* ps = pport->pserverHead; ps != nullptr; ps = ps->pserverNext, ++i) {
            // Indices 3, 10, 17, 24 and 31 get -1, so 5 of the 32 are down; the others get 1 to
            // 10, e.g. index 12 gets 1 + 2 = 3.
            ps->sWeight = static_cast<i16>(i % 7 == 3 ? -1 : 1 + i % 10);
            ps->ulSticky = 1;
        }
        // Must follow the loop, which writes the weights straight into the servers.
        EXC_PSetMaxWeight(pport);
        if (bAffinity) {
            u8 rec[EXC_PSET_SIZE] = {};
            rec[EXC_PSET_F_STICKY_TIME] = 1;
            EXC_St32(rec, EXC_PSET_STICKY_TIME, 300);
            if (EXC_PUpdatePort(pport, rec) != 0) state.SkipWithError("sticky time refused");
        }
    }
    pe->iDebugLevel = iLevel;

    IPDP ipdp{};
    ipdp.da = kCluster;
    ipdp.dp = pport->usPort;
    ipdp.sp = EXC_htons(40000);
    u32 n = 0;
    u64 ullMisses = 0;
    // Taken once around the whole loop, so locking adds nothing to the time per choice.
    EXC_LockGuard g(pe->lockExecutor);
    for (auto _ : state) {
        // Covers 1024 distinct addresses, 4 blocks of 256: n = 700 gives 198.18.2.188. A change to
        // kClients needs the mask 3 changed with it.
        ipdp.sa = EXC_IpAddr(198, 18, static_cast<u8>((n >> 8) & 3), static_cast<u8>(n & 0xFF));
        n = (n + 1) % kClients;
        EXC_Rule* prule = nullptr;
        EXC_Server* ps = nullptr;
        const u8 bChose = EXC_PChooseRightServer(pport, &ipdp, &prule, &ps, 0, nullptr);
        ullMisses += bChose == 0;
        benchmark::DoNotOptimize(ps);
    }
    // Checked after the loop: a single miss voids the run's figure.
    if (ullMisses != 0) state.SkipWithError("a choice found no server");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(bAffinity ? "affinity" : "round robin");
}

}  // namespace

BENCHMARK(BM_ChooseRightServer)->ArgNames({"level", "affinity"})->ArgsProduct({{0, 1}, {0, 1}});

BENCHMARK_MAIN();
