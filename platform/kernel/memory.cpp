#include "memory.h"

#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "spinlock.h"

void* kmalloc(std::size_t size, gfp_t flags) {
    kern::Machine& m = kern::CurrentOrDie("kmalloc");
    if (flags == GFP_KERNEL && kern::InAtomicContext()) kern::Panic("kmalloc(GFP_KERNEL) in atomic context");
    kern::MemoryAccount& a = m.mem;
    int iPoison = -1;
    {
        std::lock_guard<std::mutex> g(a.mtx);
        iPoison = a.iPoison;
        ++a.ullCalls;
        ++a.ullCallsSinceArm;
        bool fail = (a.ullFailAtCall != 0 && a.ullCallsSinceArm == a.ullFailAtCall);
        if (!fail && a.fnFail) fail = a.fnFail(size, flags);
        if (fail) {
            ++a.ullInjectedFailures;
            return nullptr;
        }
    }
    // Blocks of a cache line or more start on a line, as the kernel's size
    // caches give them: pools lay their elements out by lines.
    void* p = nullptr;
    if (size >= kern::kCacheLine) {
        if (posix_memalign(&p, kern::kCacheLine, size) != 0) p = nullptr;
    } else {
        p = std::malloc(size == 0 ? 1 : size);
    }
    if (p == nullptr) return nullptr;
    if (iPoison >= 0) std::memset(p, iPoison, size);
    std::lock_guard<std::mutex> g(a.mtx);
    a.mapLive.emplace(p, size);
    a.ullBytesLive += size;
    return p;
}

void kfree(const void* p) {
    if (p == nullptr) return;
    kern::Machine& m = kern::CurrentOrDie("kfree");
    kern::MemoryAccount& a = m.mem;
    {
        std::lock_guard<std::mutex> g(a.mtx);
        // The lookup uses the current machine, so a block must be freed under the machine that
        // allocated it.
        auto it = a.mapLive.find(p);
        if (it == a.mapLive.end()) kern::Panic("kfree(%p): not a live block of machine %s", p, m.strName.c_str());
        a.ullBytesLive -= it->second;
        // Drop the entry before the free; otherwise another thread could be given the same address
        // while the old entry still stands.
        a.mapLive.erase(it);
    }
    std::free(const_cast<void*>(p));
}

namespace kern {

void FailNthKmalloc(std::uint64_t n) {
    MemoryAccount& a = CurrentOrDie("FailNthKmalloc").mem;
    std::lock_guard<std::mutex> g(a.mtx);
    a.ullFailAtCall = n;
    a.ullCallsSinceArm = 0;
}

void FailKmallocIf(std::function<bool(std::size_t, gfp_t)> pred) {
    MemoryAccount& a = CurrentOrDie("FailKmallocIf").mem;
    std::lock_guard<std::mutex> g(a.mtx);
    a.fnFail = std::move(pred);
}

void ClearKmallocFaults() {
    MemoryAccount& a = CurrentOrDie("ClearKmallocFaults").mem;
    std::lock_guard<std::mutex> g(a.mtx);
    a.ullFailAtCall = 0;
    a.fnFail = nullptr;
}

void PoisonNewKmalloc(int iByte) {
    MemoryAccount& a = CurrentOrDie("PoisonNewKmalloc").mem;
    std::lock_guard<std::mutex> g(a.mtx);
    a.iPoison = iByte;
}

std::size_t LiveKmallocBlocks() {
    MemoryAccount& a = CurrentOrDie("LiveKmallocBlocks").mem;
    std::lock_guard<std::mutex> g(a.mtx);
    return a.mapLive.size();
}

std::uint64_t LiveKmallocBytes() {
    MemoryAccount& a = CurrentOrDie("LiveKmallocBytes").mem;
    std::lock_guard<std::mutex> g(a.mtx);
    return a.ullBytesLive;
}

}  // namespace kern
