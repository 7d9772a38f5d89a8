// libFuzzer target: arbitrary frames into the receive handlers of a machine
// configured for every forwarding mode (EXC_ForwardingMachine), framed as
// EXC_ReceiveInput.h describes. Besides what AddressSanitizer and
// UndefinedBehaviorSanitizer find, and the stand-in's abort on a buffer
// freed twice, it fails when a live buffer is neither sent, handed to the
// kernel nor held by the module after a frame, when an IPv4 frame leaves
// with a header or total length past its end, and when the module leaves
// anything behind at its end.
//
// The machine lives across inputs (connections and fragments carry over);
// every kTickEvery inputs its clock moves on kTickSeconds, so that the tick
// sweeps what the frames left; every kFreshEvery inputs the module is
// unloaded, checked and loaded again. With EXC_FUZZ_FRESH=1 every input
// gets a fresh machine, so that a finding replays alone:
//   EXC_FUZZ_FRESH=1 build/fuzz/EXC_ReceiveFuzz build/fuzz/crash-<sha1>
// A longer run (ten minutes here, on several cores with -jobs=N -workers=N),
// new inputs kept out of the repository:
//   mkdir -p /tmp/rcorpus
//   build/fuzz/EXC_ReceiveFuzz -max_total_time=600 -artifact_prefix=build/fuzz/ /tmp/rcorpus fuzz/corpus/receive
// After a change of the framing or of the machine's set-up, the seeds are
// written again by build/fuzz/EXC_ReceiveCorpus fuzz/corpus/receive.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/lib/EXC_ForwardingMachine.h"
#include "EXC_ReceiveInput.h"

namespace {

constexpr u64 kTickEvery = 256;
constexpr unsigned long kTickSeconds = 20;
constexpr u64 kFreshEvery = 4096;  // past the half-open timeout of 300 s

struct Run {
    kern::VirtualClock clock;
    std::unique_ptr<EXC_ForwardingMachine> fm;
    u64 ullInputs = 0;
    i32 iLevel = -1;
    bool bFreshEach = false;
};
Run* g_run = nullptr;

[[noreturn]] void Fail(const char* pszWhat, const std::string& detail) {
    std::fprintf(stderr, "EXC_ReceiveFuzz: %s\n%s", pszWhat, detail.c_str());
    std::abort();
}

// What a frame on the wire must be: an IPv4 packet whose header and total
// length lie inside the frame, so that no byte past what the module wrote
// or received is sent. Empty when it is.
std::string WireFault(const kern::Frame& f) {
    const std::vector<u8>& b = f.bytes;
    if (b.size() < 14 || EXC_LdBe16(b.data(), 12) != 0x0800) return {};
    if (b.size() < 14 + 20) return "an IPv4 frame shorter than an IPv4 header";
    const std::size_t ihl = 4u * (b[14] & 0x0F), total = EXC_LdBe16(b.data(), 14 + 2);
    if (ihl < 20 || total < ihl) return "a header length out of shape";
    if (14 + total > b.size()) return "a total length past the frame";
    return {};
}

void CheckWire(kern::Machine& m) {
    for (const kern::Frame& f : kern::Capture(m).Take())
        if (const std::string why = WireFault(f); !why.empty()) {
            std::string hex;
            char sz[4];
            for (u8 c : f.bytes) hex += (std::snprintf(sz, sizeof sz, "%02x", c), sz);
            Fail("a frame on the wire is malformed", f.strDev + ": " + why + "\n" + hex + "\n");
        }
}

void EndMachine() {
    if (g_run->fm == nullptr) return;
    const std::string left = g_run->fm->Teardown();
    g_run->fm.reset();
    if (!left.empty()) Fail("the module left something behind at its end", left);
}

void FreshMachine() {
    EndMachine();
    g_run->fm = std::make_unique<EXC_ForwardingMachine>(&g_run->clock);
    g_run->iLevel = -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_run = new Run;
    const char* psz = std::getenv("EXC_FUZZ_FRESH");
    g_run->bFreshEach = psz != nullptr && psz[0] == '1';
    FreshMachine();
    std::atexit([] { EndMachine(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size == 0) return 0;
    if (g_run->bFreshEach && g_run->ullInputs != 0) FreshMachine();
    EXC_ForwardingMachine& fm = *g_run->fm;
    const rfz::Frame f = rfz::Decode({data, size});
    if (f.iDebugLevel != g_run->iLevel) {
        if (fm.SetDebugLevel(f.iDebugLevel) != 0) Fail("the debug level was refused", {});
        g_run->iLevel = f.iDebugLevel;
    }
    (void)fm.Receive(f.bEth1 ? fm.Eth1() : fm.Eth0(), f.bytes);
    CheckWire(fm.M());
    fm.ClearOutputs();
    if (const std::string audit = fm.BufferAudit(); !audit.empty()) Fail("a buffer went astray", audit);
    ++g_run->ullInputs;
    if (g_run->ullInputs % kTickEvery == 0) {
        g_run->clock.AdvanceSeconds(kTickSeconds);
        CheckWire(fm.M());
        fm.ClearOutputs();
        if (const std::string audit = fm.BufferAudit(); !audit.empty()) Fail("a buffer went astray in the tick", audit);
    }
    if (g_run->ullInputs % kFreshEvery == 0) FreshMachine();
    return 0;
}
