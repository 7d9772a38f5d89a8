#include "EXC_MemoryPool.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "../include/EXC_Executor.h"
#include "../include/EXC_ExecutorState.h"
#include "../platform/kernel/memory.h"

namespace {

EXC_MemoryPoolElement* prv_Element(EXC_MemoryPoolChunk* pmpc, u32 ul) {
    return reinterpret_cast<EXC_MemoryPoolElement*>(pmpc->pucBlock + static_cast<std::size_t>(ul) * pmpc->ulStride);
}

// Appends a chunk whose free list is complete; the pool's pmpcLast is read
// by the caller under whatever lock serialises growth of this pool.
void prv_Append(EXC_MemoryPool* pmp, EXC_MemoryPoolChunk* pmpc) {
    EXC_MemoryPoolChunk* pmpcOld = pmp->pmpcLast;
    pmpc->pmp = pmp;
    pmpc->pmpcPrev = pmpcOld;
    // Relaxed is enough here: the chunk is still private, and the release store below publishes
    // this null together with the rest.
    pmpc->pmpcNext.store(nullptr, std::memory_order_relaxed);
    if (pmpcOld == nullptr) {
        pmp->pmpcFirst = pmpc;
    } else {
        // The one store that makes the chunk reachable to a concurrent taker.
        pmpcOld->pmpcNext.store(pmpc, std::memory_order_release);
    }
    pmp->pmpcLast = pmpc;
}

constexpr u32 kBitsPerLevel = 4;
static_assert(EXC_MP_INDEX_FANOUT == 1u << kBitsPerLevel);
static_assert(kBitsPerLevel * EXC_MP_INDEX_LEVELS >= 32, "every u32 ordinal has its bits");

void prv_ForgetReached(EXC_MemoryPool* pmp) {
    pmp->pmpcReached = nullptr;
    pmp->ulReached = 0;
    pmp->ulTopLevel = 0;
}

// Records in the index that the chunk has, or no longer has, a free element.
// A level above changes only when a word turns empty or non-empty.
void prv_MarkFree(EXC_MemoryPoolChunk* pmpc, bool bFree) {
    u32 ulBit = pmpc->ulOrdinal;
    EXC_MemoryPoolChunk* pmpcHolder = pmpc->pmpcUp;
    for (u32 ulLevel = 0; ulLevel < EXC_MP_INDEX_LEVELS; ++ulLevel) {
        u16& rusWord = pmpcHolder->ausFree[ulLevel];
        const bool bWasEmpty = rusWord == 0;
        const u16 usBit = static_cast<u16>(1u << (ulBit % EXC_MP_INDEX_FANOUT));
        rusWord = static_cast<u16>(bFree ? (rusWord | usBit) : (rusWord & ~usBit));
        if ((rusWord == 0) == bWasEmpty) return;
        ulBit /= EXC_MP_INDEX_FANOUT;
        pmpcHolder = pmpcHolder->pmpcUp;
    }
}

// Takes the chunk after the last reached one into the index. Growth only
// appends, so the chunks reached are always a prefix of the list and every
// one not reached yet lies behind them, untouched.
EXC_MemoryPoolChunk* prv_Reach(EXC_MemoryPool* pmp) {
    EXC_MemoryPoolChunk* pmpcLast = pmp->pmpcReached;
    EXC_MemoryPoolChunk* pmpc =
        pmpcLast == nullptr ? pmp->pmpcFirst : pmpcLast->pmpcNext.load(std::memory_order_acquire);
    if (pmpc == nullptr) return nullptr;
    const u32 ulOrdinal = pmp->ulReached;
    EXC_MemoryPoolChunk* pmpcUp = pmpc;  // chunk 0 holds its own bits
    if (pmpcLast != nullptr) {
        // The holder moves on by one chunk every 16 chunks.
        pmpcUp = pmpcLast->pmpcUp;
        if (ulOrdinal % EXC_MP_INDEX_FANOUT == 0) pmpcUp = pmpcUp->pmpcNext.load(std::memory_order_acquire);
    }
    // Its own words are still 0 from construction.
    pmpc->ulOrdinal = ulOrdinal;
    pmpc->pmpcUp = pmpcUp;
    pmpcUp->apmpcDown[ulOrdinal % EXC_MP_INDEX_FANOUT] = pmpc;
    while ((u64{ulOrdinal} >> (kBitsPerLevel * (pmp->ulTopLevel + 1))) != 0) ++pmp->ulTopLevel;
    pmp->pmpcReached = pmpc;
    pmp->ulReached = ulOrdinal + 1;
    if (pmpc->pmpeFree != nullptr) prv_MarkFree(pmpc, true);
    return pmpc;
}

// The first chunk in list order with a free element: the index answers for
// the chunks reached; only when all of those are full does the search go on
// to the chunks behind them.
EXC_MemoryPoolChunk* prv_FirstWithFree(EXC_MemoryPool* pmp) {
    EXC_MemoryPoolChunk* pmpc = pmp->pmpcFirst;
    if (pmpc == nullptr) return nullptr;
    if (pmp->pmpcReached != nullptr && pmpc->ausFree[pmp->ulTopLevel] != 0) {
        for (u32 ulLevel = pmp->ulTopLevel + 1; ulLevel-- > 0;)
            pmpc = pmpc->apmpcDown[std::countr_zero(pmpc->ausFree[ulLevel])];
        return pmpc;
    }
    while ((pmpc = prv_Reach(pmp)) != nullptr) {
        if (pmpc->pmpeFree != nullptr) return pmpc;
    }
    return nullptr;
}

}  // namespace

// Returns 0, -17 when the chunk header cannot be had or -16 when no block can; *ppmpc stays null
// on both failures. Passing 0 for bMaySleep makes the allocation usable where sleeping is
// forbidden.
int EXC_iMPChunkNew(EXC_MemoryPoolChunk** ppmpc, u32 ulElementSize, u32 ulNumElements, u8 bMaySleep) {
    const gfp_t flags = bMaySleep ? GFP_KERNEL : GFP_ATOMIC;
    *ppmpc = nullptr;
    void* pv = kmalloc(sizeof(EXC_MemoryPoolChunk), flags);
    if (pv == nullptr) return -17;
    auto* pmpc = new (pv) EXC_MemoryPoolChunk{};
    // Data rounded up too, so that every element's header stays aligned.
    const std::size_t stride = EXC_MPAlignUp(ulElementSize) + EXC_MP_HEADER_SIZE;
    pmpc->ulStride = static_cast<u32>(stride);
    pmpc->ulNumElements = ulNumElements;

    u8* pucBlock = nullptr;
    // Under memory pressure a smaller chunk is accepted: 100 elements become 50, 25, 12, 6, 3, 1
    // and then 0, which ends the loop without a block. A request for 0 elements takes the same
    // failure path.
    while (pmpc->ulNumElements != 0) {
        pucBlock = static_cast<u8*>(kmalloc(static_cast<std::size_t>(pmpc->ulNumElements) * stride, flags));
        if (pucBlock != nullptr) break;
        pmpc->ulNumElements /= 2;
    }
    if (pucBlock == nullptr) {
        pmpc->~EXC_MemoryPoolChunk();
        kfree(pv);
        return -16;
    }

    // Must come before the headers are built, or it would wipe their chunk pointers and links.
    std::memset(pucBlock, 0, static_cast<std::size_t>(pmpc->ulNumElements) * stride);
    pmpc->pucBlock = pucBlock;
    EXC_MemoryPoolElement* pmpePrev = nullptr;
    for (u32 ul = 0; ul < pmpc->ulNumElements; ++ul) {
        auto* pmpe = new (prv_Element(pmpc, ul)) EXC_MemoryPoolElement{pmpc, nullptr, nullptr};
        // Links in index order, so element 0 is the first one taken.
        if (pmpePrev == nullptr) pmpc->pmpeFree = pmpe; else pmpePrev->pmpeNext = pmpe;
        pmpePrev = pmpe;
    }
    *ppmpc = pmpc;
    return 0;
}

int EXC_iMPInit(EXC_MemoryPool* pmp, u32 ulElementSize, u32 ulElementsPerChunk) {
    pmp->ulElementSize = ulElementSize;
    pmp->ulElementsPerChunk = ulElementsPerChunk;
    pmp->pmpcFirst = nullptr;
    pmp->pmpcLast = nullptr;
    prv_ForgetReached(pmp);

    EXC_MemoryPoolChunk* pmpcFirst = nullptr;
    int rc = EXC_iMPChunkNew(&pmpcFirst, ulElementSize, ulElementsPerChunk, 1);
    if (rc != 0) return rc;
    prv_Append(pmp, pmpcFirst);

    EXC_MemoryPoolChunk* pmpcSecond = nullptr;
    rc = EXC_iMPChunkNew(&pmpcSecond, ulElementSize, ulElementsPerChunk, 1);
    // Without a second chunk the first is also the last, so later growth
    // appends behind it instead of losing the list.
    if (rc != 0) return rc;
    prv_Append(pmp, pmpcSecond);
    return 0;
}

// EXC_iMPInit has already built two chunks, hence the start at 2: ulChunks of 5 adds three, and 0
// to 2 add none.
int EXC_iMPInitNew(EXC_MemoryPool* pmp, u32 ulElementSize, u32 ulElementsPerChunk, u32 ulChunks) {
    int rc = EXC_iMPInit(pmp, ulElementSize, ulElementsPerChunk);
    if (rc != 0) return rc;
    for (u32 ul = 2; ul < ulChunks; ++ul) {
        EXC_MemoryPoolChunk* pmpc = nullptr;
        rc = EXC_iMPChunkNew(&pmpc, ulElementSize, ulElementsPerChunk, 1);
        if (rc == 0) prv_Append(pmp, pmpc);
    }
    return rc;
}

// Elements still taken point into the freed blocks afterwards, so their owners must be finished
// with them.
void EXC_MPFree(EXC_MemoryPool* pmp) {
    EXC_MemoryPoolChunk* pmpc = pmp->pmpcFirst;
    pmp->pmpcFirst = nullptr;
    pmp->pmpcLast = nullptr;
    while (pmpc != nullptr) {
        // Read before the kfree below, which takes the link away with the chunk.
        EXC_MemoryPoolChunk* pmpcNext = pmpc->pmpcNext.load(std::memory_order_acquire);
        kfree(pmpc->pucBlock);
        pmpc->~EXC_MemoryPoolChunk();
        kfree(pmpc);
        pmpc = pmpcNext;
    }
}

void EXC_MPCheckSpace(EXC_MemoryPool* pmp, int iMinimum, int iLockSelector) {
    EXC_MemoryPoolChunk* pmpcFirst = pmp->pmpcFirst;
    // A pool without chunks was never built; start-up has failed already.
    if (pmpcFirst == nullptr) return;
    // Counted without a lock: a stale count only moves growth by one tick.
    int iEmpty = 0;
    // Starts behind the first chunk, which therefore does not count as spare even when it is
    // empty.
    for (EXC_MemoryPoolChunk* pmpc = pmpcFirst->pmpcNext.load(std::memory_order_acquire); pmpc != nullptr;
         pmpc = pmpc->pmpcNext.load(std::memory_order_acquire)) {
        if (pmpc->ulNumInUse == 0u) ++iEmpty;
    }
    EXC_Lock& lock = iLockSelector == EXC_MP_LOCK_CONNECTION_TABLE ? peTheVXExecutor->lockConnectionTable
                                                                  : peTheVXExecutor->lockExecutor;
    // Aims at iMinimum + 1 spare chunks: with iMinimum 1 and none empty, two are requested.
    // Allocation happens outside the lock, which covers just the append.
    while (iEmpty <= iMinimum) {
        EXC_MemoryPoolChunk* pmpc = nullptr;
        if (EXC_iMPChunkNew(&pmpc, pmp->ulElementSize, pmp->ulElementsPerChunk, 0) == 0) {
            EXC_LockGuard g(lock);
            prv_Append(pmp, pmpc);
        }
        // Counts failed attempts too, so a shortage of memory cannot keep the loop running.
        ++iEmpty;
    }
}

EXC_MemoryPoolElement* EXC_MPTake(EXC_MemoryPool* pmp) {
    EXC_MemoryPoolChunk* pmpc = prv_FirstWithFree(pmp);
    if (pmpc == nullptr) return nullptr;
    EXC_MemoryPoolElement* pmpe = pmpc->pmpeFree;
    pmpc->pmpeFree = pmpe->pmpeNext;
    pmpc->ulNumInUse = pmpc->ulNumInUse + 1;
    if (pmpc->pmpeFree == nullptr) prv_MarkFree(pmpc, false);
    pmpe->pmpeNext = nullptr;
    pmpe->pmpePrev = nullptr;
    std::memset(EXC_MPData<u8>(pmpe), 0, pmpc->ulStride - EXC_MP_HEADER_SIZE);
    return pmpe;
}

void EXC_MPReturn(EXC_MemoryPoolElement* pmpe) {
    EXC_MemoryPoolChunk* pmpc = pmpe->pmpc;
    const bool bWasFull = pmpc->pmpeFree == nullptr;
    pmpe->pmpePrev = nullptr;
    pmpe->pmpeNext = pmpc->pmpeFree;
    pmpc->pmpeFree = pmpe;
    pmpc->ulNumInUse = pmpc->ulNumInUse - 1;
    // Its element came from a take, so the chunk is in the index.
    if (bWasFull) prv_MarkFree(pmpc, true);
}

int EXC_iMPAllocateMemoryPoolElement(EXC_MemoryPool* pmp, EXC_MemoryPoolElement** ppmpe) {
    *ppmpe = EXC_MPTake(pmp);
    return *ppmpe == nullptr ? -16 : 0;
}

void EXC_MPFreeMemoryPoolElement(EXC_MemoryPoolElement* pmpe) {
    EXC_MPReturn(pmpe);
}
