#include "machine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "services.h"
#include "skbuff.h"
#include "spinlock.h"
#include "time.h"

namespace kern {

namespace detail {
constinit thread_local Machine* tlsCurrent = nullptr;

void NoCurrentMachine(const char* service) { Panic("%s called with no current machine", service); }
}  // namespace detail

using detail::tlsCurrent;

Machine::Machine(std::string name, Clock* clock)
    : strName(std::move(name)), pClock(clock != nullptr ? clock : &DefaultClock()) {
    pSvc = new Services(*this);
}

Machine::~Machine() {
    // No timer of this machine may fire on what is left of it.
    pClock->Forget(this);
    SetLockReleaseHook(*this, nullptr, {});
    delete pSvc;
    // What a test left behind was reported already; give it back quietly.
    for (sk_buff* skb : buffers.setLive) {
        skb->list = nullptr;
        std::free(skb->head);
        std::free(skb);
    }
    for (dst_entry* d : buffers.setRoutes) std::free(d);
    std::lock_guard<std::mutex> g(mem.mtx);
    for (auto& [p, size] : mem.mapLive) std::free(const_cast<void*>(p));
}

std::string Machine::ConsoleText() {
    std::lock_guard<std::mutex> g(console.mtx);
    return console.strText;
}

void Machine::ClearConsole() {
    std::lock_guard<std::mutex> g(console.mtx);
    console.strText.clear();
}

std::string Machine::LeakReport() {
    std::string out;
    std::lock_guard<std::mutex> g(buffers.mtx);
    char line[160];
    for (sk_buff* skb : buffers.setLive) {
        std::snprintf(line, sizeof line, "%s: buffer %p left live (len %u, users %d)\n", strName.c_str(),
                      static_cast<void*>(skb), skb->len, atomic_read(&skb->users));
        out += line;
    }
    for (dst_entry* d : buffers.setRoutes) {
        // References owned by the route cache are expected and left out: a count of 3 with 1 cache
        // reference reports 2. A route made with 0 cache references starts at 1 and is reported
        // until released.
        int refs = atomic_read(&d->__refcnt) - d->iCacheRefs;
        if (refs != 0) {
            std::snprintf(line, sizeof line, "%s: route %p holds %d reference(s) beyond the cache\n",
                          strName.c_str(), static_cast<void*>(d), refs);
            out += line;
        }
    }
    return out;
}

// Scopes nest by remembering the previous machine, so they must end in reverse order on the same
// thread.
MachineScope::MachineScope(Machine& m) : pPrev_(tlsCurrent) { tlsCurrent = &m; }
MachineScope::~MachineScope() { tlsCurrent = pPrev_; }

void Panic(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::fputs("kernel panic: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kern
