// Cost of one trace at debug level 1, gate to ring: the sequence entry and
// the message, for the kinds of message the packet path writes. The ring
// wraps as it would on a live host.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "../runtime/EXC_Log.h"
#include "../tests/support/lib/EXC_TestMachine.h"

namespace {

class LogBench {
public:
    LogBench() {
        kern::SetLockChecking(false);
        tm_ = std::make_unique<EXC_TestMachine>("bench", &clock_);
        scope_.emplace(tm_->M());
        peTheVXExecutor->iDebugLevel = 1;
        peTheVXExecutor->ulDebugMask = 0;
    }
    ~LogBench() {
        scope_.reset();
        kern::SetLockChecking(true);
    }

private:
    kern::VirtualClock clock_;
    std::unique_ptr<EXC_TestMachine> tm_;
    std::optional<kern::MachineScope> scope_;
};

// A text alone, one number, and a record dump of six pointers and numbers.
[[gnu::noinline]] void Trace(int kind, u32 v) {
    switch (kind) {
    case 0:
        EXC_LOG(1, EXC_DBG_NONE, "regular TOSERVER\n");
        break;
    case 1:
        EXC_LOG(1, EXC_DBG_NONE, " Seq : %u\n", v);
        break;
    default:
        EXC_LOG(1, EXC_DBG_NONE, "CR 0x%X-> cli=0x%X 0x%X clus=0x%X 0x%X state=0x%X \n", v, v * 7u, v >> 3,
                v ^ 0x5A5A5A5Au, v & 0xFFFFu, 4);
        break;
    }
}

void BM_Trace(benchmark::State& state) {
    LogBench b;
    const int kind = static_cast<int>(state.range(0));
    u32 v = 3000000000u;
    for (auto _ : state) Trace(kind, v += 977);
    state.counters["ns/trace"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Trace)->Arg(0)->Arg(1)->Arg(2)->ArgName("kind");

}  // namespace

BENCHMARK_MAIN();
