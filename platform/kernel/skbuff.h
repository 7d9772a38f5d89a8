// Stand-in socket buffers. Every buffer is tracked by its machine: freeing a
// buffer that is not live aborts, and buffers left live show in the leak report.
#pragma once

#include <atomic>
#include <cstdint>

#include "memory.h"

struct net_device;
namespace kern {
struct Machine;
}

struct atomic_t {
    std::atomic<int> counter;
};
inline int atomic_read(const atomic_t* a) { return a->counter.load(std::memory_order_relaxed); }
inline void atomic_set(atomic_t* a, int v) { a->counter.store(v, std::memory_order_relaxed); }
inline void atomic_inc(atomic_t* a) { a->counter.fetch_add(1, std::memory_order_relaxed); }
inline int atomic_inc_return(atomic_t* a) { return a->counter.fetch_add(1, std::memory_order_relaxed) + 1; }
inline bool atomic_dec_and_test(atomic_t* a) { return a->counter.fetch_sub(1, std::memory_order_acq_rel) == 1; }

// A route. Buffers hold one reference each; the routing cache holds its own.
struct dst_entry {
    atomic_t __refcnt;
    int iCacheRefs;  // references the routing cache keeps
    net_device* dev;
    std::uint32_t ulGateway;  // next hop, network order
    int (*output)(struct sk_buff*);
    kern::Machine* pMachine;  // whose registry holds it
};

dst_entry* dst_alloc(net_device* dev, int cacheRefs);
void dst_hold(dst_entry* d);
dst_entry* dst_clone(dst_entry* d);
void dst_release(dst_entry* d);

constexpr unsigned char CHECKSUM_NONE = 0;
constexpr unsigned char CHECKSUM_HW = 1;
constexpr unsigned char CHECKSUM_UNNECESSARY = 2;

struct sk_buff {
    sk_buff* next;
    sk_buff* prev;
    void* list;  // the queue the buffer is linked on, if any
    net_device* dev;
    dst_entry* dst;
    union {
        unsigned char* raw;
    } h;  // transport header
    union {
        unsigned char* raw;
    } nh;  // network header
    union {
        unsigned char* raw;
    } mac;
    unsigned int len;
    unsigned int data_len;  // bytes outside the linear part: always 0 here
    unsigned int truesize;
    unsigned char ip_summed;
    unsigned char pkt_type;
    unsigned short protocol;  // link protocol, network order
    atomic_t users;
    unsigned char* head;
    unsigned char* data;
    unsigned char* tail;
    unsigned char* end;
};

sk_buff* alloc_skb(unsigned int size, gfp_t flags);
sk_buff* skb_copy(const sk_buff* skb, gfp_t flags);
sk_buff* skb_get(sk_buff* skb);
void kfree_skb(sk_buff* skb);
void __kfree_skb(sk_buff* skb);
void skb_reserve(sk_buff* skb, unsigned int len);
unsigned char* skb_put(sk_buff* skb, unsigned int len);
unsigned char* skb_push(sk_buff* skb, unsigned int len);
unsigned char* skb_pull(sk_buff* skb, unsigned int len);
// A copy with at least `headroom` bytes in front of data; the original stays.
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom);
inline unsigned int skb_headroom(const sk_buff* skb) { return static_cast<unsigned int>(skb->data - skb->head); }
inline int skb_tailroom(const sk_buff* skb) { return static_cast<int>(skb->end - skb->tail); }

namespace kern {
// A route record of `size` bytes (a dst_entry first) on the machine's registry.
dst_entry* DstAllocSized(Machine& m, std::size_t size, net_device* dev, int cacheRefs);
// Buffers live on the current machine.
std::size_t LiveBuffers();
bool IsLiveBuffer(const sk_buff* skb);
// Fail the nth buffer allocation (alloc_skb or skb_copy) from now; 0 clears.
void FailNthBufferAlloc(std::uint64_t n);
}  // namespace kern
