#include "skbuff.h"

#include <cstdlib>
#include <cstring>

#include "machine.h"

namespace {

kern::BufferRegistry& Registry(const char* service) { return kern::CurrentOrDie(service).buffers; }

// alloc_skb and skb_copy share this one count, so arming 2 fails the second call of either kind.
bool InjectedFailure(kern::BufferRegistry& r) {
    std::lock_guard<std::mutex> g(r.mtx);
    ++r.ullCallsSinceArm;
    return r.ullFailAtCall != 0 && r.ullCallsSinceArm == r.ullFailAtCall;
}

sk_buff* NewBuffer(kern::BufferRegistry& r, unsigned int size) {
    auto* skb = static_cast<sk_buff*>(std::calloc(1, sizeof(sk_buff)));
    auto* data = static_cast<unsigned char*>(std::calloc(1, size == 0 ? 1 : size));
    if (skb == nullptr || data == nullptr) {
        std::free(skb);
        std::free(data);
        return nullptr;
    }
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size;
    skb->truesize = size + static_cast<unsigned int>(sizeof(sk_buff));
    atomic_set(&skb->users, 1);
    std::lock_guard<std::mutex> g(r.mtx);
    r.setLive.insert(skb);
    ++r.ullAllocated;
    return skb;
}

// What a copy takes over unchanged: the device, a reference to the route,
// the protocol and the checksum and packet-type marks.
void prv_CopyMeta(sk_buff* n, const sk_buff* skb) {
    n->dev = skb->dev;
    n->dst = dst_clone(skb->dst);
    n->protocol = skb->protocol;
    n->ip_summed = skb->ip_summed;
    n->pkt_type = skb->pkt_type;
}

}  // namespace

dst_entry* kern::DstAllocSized(Machine& m, std::size_t size, net_device* dev, int cacheRefs) {
    auto* d = static_cast<dst_entry*>(std::calloc(1, size));
    if (d == nullptr) return nullptr;
    d->dev = dev;
    d->iCacheRefs = cacheRefs;
    d->pMachine = &m;
    atomic_set(&d->__refcnt, cacheRefs > 0 ? cacheRefs : 1);
    std::lock_guard<std::mutex> g(m.buffers.mtx);
    m.buffers.setRoutes.insert(d);
    return d;
}

dst_entry* dst_alloc(net_device* dev, int cacheRefs) {
    return kern::DstAllocSized(kern::CurrentOrDie("dst_alloc"), sizeof(dst_entry), dev, cacheRefs);
}

void dst_hold(dst_entry* d) { atomic_inc(&d->__refcnt); }

dst_entry* dst_clone(dst_entry* d) {
    if (d != nullptr) dst_hold(d);
    return d;
}

void dst_release(dst_entry* d) {
    if (d == nullptr) return;
    if (atomic_read(&d->__refcnt) <= 0) kern::Panic("dst_release of route %p without a reference", static_cast<void*>(d));
    if (atomic_dec_and_test(&d->__refcnt)) {
        kern::BufferRegistry& r = d->pMachine->buffers;
        {
            std::lock_guard<std::mutex> g(r.mtx);
            r.setRoutes.erase(d);
        }
        std::free(d);
    }
}

sk_buff* alloc_skb(unsigned int size, gfp_t flags) {
    kern::BufferRegistry& r = Registry("alloc_skb");
    (void)flags;
    if (InjectedFailure(r)) return nullptr;
    return NewBuffer(r, size);
}

sk_buff* skb_copy(const sk_buff* skb, gfp_t flags) {
    kern::BufferRegistry& r = Registry("skb_copy");
    (void)flags;
    if (InjectedFailure(r)) return nullptr;
    auto size = static_cast<unsigned int>(skb->end - skb->head);
    sk_buff* n = NewBuffer(r, size);
    if (n == nullptr) return nullptr;
    std::memcpy(n->head, skb->head, size);
    auto rebase = [&](const unsigned char* p) -> unsigned char* {
        return p == nullptr ? nullptr : n->head + (p - skb->head);
    };
    n->data = rebase(skb->data);
    n->tail = rebase(skb->tail);
    n->h.raw = rebase(skb->h.raw);
    n->nh.raw = rebase(skb->nh.raw);
    n->mac.raw = rebase(skb->mac.raw);
    n->len = skb->len;
    n->data_len = skb->data_len;
    prv_CopyMeta(n, skb);
    return n;
}

sk_buff* skb_get(sk_buff* skb) {
    atomic_inc(&skb->users);
    return skb;
}

// Destroys the buffer whatever its user count says; kfree_skb is the call that honours the count.
void __kfree_skb(sk_buff* skb) {
    kern::BufferRegistry& r = Registry("__kfree_skb");
    {
        std::lock_guard<std::mutex> g(r.mtx);
        // Erasing from the registry comes before any read of the buffer, so a second free is
        // caught without touching released memory.
        if (r.setLive.erase(skb) == 0) kern::Panic("__kfree_skb(%p): buffer is not live (freed twice?)", static_cast<void*>(skb));
        ++r.ullFreed;
    }
    if (skb->list != nullptr) kern::Panic("__kfree_skb(%p): buffer still on a list", static_cast<void*>(skb));
    dst_release(skb->dst);
    std::free(skb->head);
    std::free(skb);
}

void kfree_skb(sk_buff* skb) {
    if (skb == nullptr) return;
    // Checked before the user count is touched, as a dead buffer's memory is already gone.
    // IsLiveBuffer has dropped the registry mutex by the time __kfree_skb takes it.
    if (!kern::IsLiveBuffer(skb)) kern::Panic("kfree_skb(%p): buffer is not live (freed twice?)", static_cast<void*>(skb));
    if (atomic_dec_and_test(&skb->users)) __kfree_skb(skb);
}

// Moves data and tail together and leaves len alone, so it belongs before any skb_put. In a
// 100-byte buffer, reserving 20, putting 40 and pushing 10 leaves data at offset 10 and len 50.
void skb_reserve(sk_buff* skb, unsigned int len) {
    if (skb->tail + len > skb->end) kern::Panic("skb_reserve(%p, %u) past the end", static_cast<void*>(skb), len);
    skb->data += len;
    skb->tail += len;
}

unsigned char* skb_put(sk_buff* skb, unsigned int len) {
    // The old tail is where the caller writes the added bytes.
    unsigned char* old = skb->tail;
    if (skb->tail + len > skb->end) kern::Panic("skb_put(%p, %u) over the end", static_cast<void*>(skb), len);
    skb->tail += len;
    skb->len += len;
    return old;
}

unsigned char* skb_push(sk_buff* skb, unsigned int len) {
    if (skb->data - len < skb->head) kern::Panic("skb_push(%p, %u) under the head", static_cast<void*>(skb), len);
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

unsigned char* skb_pull(sk_buff* skb, unsigned int len) {
    // Unlike the calls above, asking for too much returns null and leaves the buffer unchanged.
    if (len > skb->len) return nullptr;
    skb->data += len;
    skb->len -= len;
    return skb->data;
}

sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom) {
    kern::BufferRegistry& r = Registry("skb_realloc_headroom");
    if (InjectedFailure(r)) return nullptr;
    const auto tailroom = static_cast<unsigned int>(skb->end - skb->tail);
    sk_buff* n = NewBuffer(r, headroom + skb->len + tailroom);
    if (n == nullptr) return nullptr;
    n->data = n->tail = n->head + headroom;
    std::memcpy(skb_put(n, skb->len), skb->data, skb->len);
    auto rebase = [&](const unsigned char* p) -> unsigned char* {
        return p == nullptr || p < skb->data ? nullptr : n->data + (p - skb->data);
    };
    n->h.raw = rebase(skb->h.raw);
    n->nh.raw = rebase(skb->nh.raw);
    prv_CopyMeta(n, skb);
    return n;
}

namespace kern {

std::size_t LiveBuffers() {
    BufferRegistry& r = Registry("LiveBuffers");
    std::lock_guard<std::mutex> g(r.mtx);
    return r.setLive.size();
}

bool IsLiveBuffer(const sk_buff* skb) {
    BufferRegistry& r = Registry("IsLiveBuffer");
    std::lock_guard<std::mutex> g(r.mtx);
    return r.setLive.count(const_cast<sk_buff*>(skb)) != 0;
}

// Restarts the count, so 1 means the next allocation or copy; 0 turns the injection off.
void FailNthBufferAlloc(std::uint64_t n) {
    BufferRegistry& r = Registry("FailNthBufferAlloc");
    std::lock_guard<std::mutex> g(r.mtx);
    r.ullFailAtCall = n;
    r.ullCallsSinceArm = 0;
}

}  // namespace kern
