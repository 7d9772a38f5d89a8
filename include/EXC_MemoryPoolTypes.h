// Pool descriptors and the header in front of every pool element.
#pragma once

#include <atomic>

#include "EXC_Atomic.h"
#include "EXC_Types.h"

struct EXC_MemoryPool;
struct EXC_MemoryPoolChunk;

// The header in front of each element's data. Owners link their objects
// through pmpeNext/pmpePrev while the element is in use.
struct EXC_MemoryPoolElement {
    EXC_MemoryPoolChunk* pmpc;
    EXC_MemoryPoolElement* pmpeNext;
    EXC_MemoryPoolElement* pmpePrev;
};

struct EXC_MemoryPoolChunk {
    EXC_MemoryPool* pmp;
    u32 ulNumElements;
    // Growth counts empty chunks without the owner's lock.
    EXC_Relaxed<u32> ulNumInUse;
    u32 ulStride;
    EXC_MemoryPoolChunk* pmpcPrev;
    // Published with release order so a taker that walks onto a new chunk
    // sees it whole.
    std::atomic<EXC_MemoryPoolChunk*> pmpcNext;
    u8* pucBlock;
    EXC_MemoryPoolElement* pmpeFree;
};

struct EXC_MemoryPool {
    u32 ulElementsPerChunk;
    u32 ulElementSize;
    EXC_MemoryPoolChunk* pmpcFirst;
    EXC_MemoryPoolChunk* pmpcLast;
};

// n rounded up to the host's strictest alignment.
constexpr std::size_t EXC_MPAlignUp(std::size_t n) {
    return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

// The element header is padded so that object data keeps that alignment.
constexpr std::size_t EXC_MP_HEADER_SIZE = EXC_MPAlignUp(sizeof(EXC_MemoryPoolElement));

// The object held by an element, and the element holding an object.
template <typename T>
inline T* EXC_MPData(EXC_MemoryPoolElement* pmpe) {
    return pmpe == nullptr ? nullptr : reinterpret_cast<T*>(reinterpret_cast<u8*>(pmpe) + EXC_MP_HEADER_SIZE);
}
inline EXC_MemoryPoolElement* EXC_MPElementOf(const void* pData) {
    return pData == nullptr ? nullptr
                            : reinterpret_cast<EXC_MemoryPoolElement*>(
                                  const_cast<u8*>(static_cast<const u8*>(pData)) - EXC_MP_HEADER_SIZE);
}
