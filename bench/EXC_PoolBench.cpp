// Cost of the pool's take and return with many elements live: connection
// record sized elements, 177 to a chunk, as the connection table uses them.
//   BM_PoolChurn: with N live, return one chosen at random and take one
//     (a connection closing and one opening); per pair.
//   BM_PoolFill: N takes into an empty pool that has the chunks for them,
//     then N returns; per take.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "../engine/EXC_ConnectionRecord.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../tests/support/lib/EXC_TestMachine.h"

namespace {

constexpr u32 kPerChunk = 177;

class PoolBench {
public:
    explicit PoolBench(u32 ulChunks) {
        kern::SetLockChecking(false);
        EXC_TestOptions opt;
        opt.ulConnectionChunks = 2;
        tm_ = std::make_unique<EXC_TestMachine>("bench", &clock_, opt);
        scope_.emplace(tm_->M());
        ok_ = EXC_iMPInitNew(&mp_, sizeof(EXC_ConnectionRecord), kPerChunk, ulChunks) == 0;
    }
    ~PoolBench() {
        EXC_MPFree(&mp_);
        scope_.reset();
        kern::SetLockChecking(true);
    }
    bool Ok() const { return ok_; }
    EXC_MemoryPool* Pool() { return &mp_; }

private:
    kern::VirtualClock clock_;
    std::unique_ptr<EXC_TestMachine> tm_;
    std::optional<kern::MachineScope> scope_;
    EXC_MemoryPool mp_{};
    bool ok_ = false;
};

void BM_PoolChurn(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    PoolBench b(n / kPerChunk + 8);
    if (!b.Ok()) {
        state.SkipWithError("pool not built");
        return;
    }
    EXC_MemoryPool* pmp = b.Pool();
    std::vector<EXC_MemoryPoolElement*> live;
    live.reserve(n);
    for (u32 i = 0; i < n; ++i) live.push_back(EXC_MPTake(pmp));
    // The victims drawn beforehand, so that the loop times the pool alone.
    std::mt19937 rng(7);
    std::vector<u32> victims(1u << 16);
    for (u32& v : victims) v = rng() % n;
    u32 k = 0;
    for (auto _ : state) {
        const u32 i = victims[k++ & (victims.size() - 1)];
        EXC_MPReturn(live[i]);
        live[i] = EXC_MPTake(pmp);
        benchmark::DoNotOptimize(live[i]);
    }
    state.counters["ns/pair"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PoolChurn)->Arg(1000)->Arg(100000)->Arg(1000000)->ArgName("live");

void BM_PoolFill(benchmark::State& state) {
    const u32 n = static_cast<u32>(state.range(0));
    PoolBench b(n / kPerChunk + 2);
    if (!b.Ok()) {
        state.SkipWithError("pool not built");
        return;
    }
    EXC_MemoryPool* pmp = b.Pool();
    std::vector<EXC_MemoryPoolElement*> live(n);
    for (auto _ : state) {
        for (u32 i = 0; i < n; ++i) live[i] = EXC_MPTake(pmp);
        benchmark::DoNotOptimize(live.data());
        for (u32 i = 0; i < n; ++i) EXC_MPReturn(live[i]);
    }
    state.counters["ns/take"] = benchmark::Counter(static_cast<double>(state.iterations()) * n,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PoolFill)->Arg(10000)->Arg(100000)->ArgName("elements")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
