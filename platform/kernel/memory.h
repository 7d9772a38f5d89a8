// Stand-in kernel memory: kmalloc/kfree with per-machine accounting and
// injected failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

using gfp_t = unsigned int;
constexpr gfp_t GFP_ATOMIC = 0x20;
constexpr gfp_t GFP_KERNEL = 0x1F0;

// A block of kern::kCacheLine bytes or more starts on a cache line.
void* kmalloc(std::size_t size, gfp_t flags);
void kfree(const void* p);

namespace kern {

constexpr std::size_t kCacheLine = 64;

struct MemoryAccount {
    std::mutex mtx;
    std::unordered_map<const void*, std::size_t> mapLive;
    std::uint64_t ullCalls = 0;
    std::uint64_t ullBytesLive = 0;
    // Injection: fail the call whose number (counted from 1 after arming) is
    // ullFailAtCall, and any call for which the predicate answers true.
    std::uint64_t ullFailAtCall = 0;
    std::uint64_t ullCallsSinceArm = 0;
    std::function<bool(std::size_t, gfp_t)> fnFail;
    std::uint64_t ullInjectedFailures = 0;
    int iPoison = -1;  // byte new blocks are filled with; -1 none
};

// Fail the nth kmalloc from now on the current machine (1 = the next one).
void FailNthKmalloc(std::uint64_t n);
// Fail every kmalloc for which pred(size, flags) holds; empty clears it.
void FailKmallocIf(std::function<bool(std::size_t, gfp_t)> pred);
void ClearKmallocFaults();
// Fill every new block with this byte (0..255), so that a reader of memory
// nobody wrote sees it; -1 stops the filling.
void PoisonNewKmalloc(int iByte);
std::size_t LiveKmallocBlocks();
std::uint64_t LiveKmallocBytes();

}  // namespace kern
