// Pool descriptors and the header in front of every pool element.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "EXC_Atomic.h"
#include "EXC_Types.h"

struct EXC_MemoryPool;
struct EXC_MemoryPoolChunk;

// Fan-out and depth of the index of chunks with a free element: 16^8
// chunks, as many as a u32 ordinal numbers. A small fan-out keeps the
// chunk header small; the levels in use grow with the pool.
constexpr u32 EXC_MP_INDEX_FANOUT = 16;
constexpr u32 EXC_MP_INDEX_LEVELS = 8;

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
    u32 ulOrdinal;  // place in the list from 0, set when the owner's index reaches it
    EXC_MemoryPoolChunk* pmpcPrev;
    // Published with release order so a taker that walks onto a new chunk
    // sees it whole.
    std::atomic<EXC_MemoryPoolChunk*> pmpcNext;
    u8* pucBlock;
    EXC_MemoryPoolElement* pmpeFree;
    // The owner's index, written under the owner's lock once its takes
    // reach the chunk; growth never touches it. Chunk i holds word i of
    // every level and the links down to chunks 16i .. 16i+15. Bit b of a
    // level 0 word i: chunk 16i+b has a free element; of a word i higher
    // up: word 16i+b of the level below is not 0.
    EXC_MemoryPoolChunk* pmpcUp;  // chunk ulOrdinal / 16, which holds this chunk's bit
    u16 ausFree[EXC_MP_INDEX_LEVELS];
    EXC_MemoryPoolChunk* apmpcDown[EXC_MP_INDEX_FANOUT];
};

struct EXC_MemoryPool {
    u32 ulElementsPerChunk;
    u32 ulElementSize;
    EXC_MemoryPoolChunk* pmpcFirst;
    EXC_MemoryPoolChunk* pmpcLast;
    // Owner's side: the chunks its takes have reached, a prefix of the list.
    EXC_MemoryPoolChunk* pmpcReached;  // the last of them; null before the first take
    u32 ulReached;
    u32 ulTopLevel;  // the index level whose word 0 covers every reached chunk
};

// Alignment of the objects in elements: no object of the module needs more
// than a pointer's, and a header padded no further leaves more of an
// element's first cache line to its object.
constexpr std::size_t EXC_MP_DATA_ALIGN = alignof(void*);

// n rounded up to that alignment.
constexpr std::size_t EXC_MPAlignUp(std::size_t n) {
    return (n + EXC_MP_DATA_ALIGN - 1) / EXC_MP_DATA_ALIGN * EXC_MP_DATA_ALIGN;
}

// The element header is padded so that object data keeps that alignment.
constexpr std::size_t EXC_MP_HEADER_SIZE = EXC_MPAlignUp(sizeof(EXC_MemoryPoolElement));

// The object held by an element, and the element holding an object.
template <typename T>
inline T* EXC_MPData(EXC_MemoryPoolElement* pmpe) {
    if constexpr (!std::is_void_v<T>) static_assert(alignof(T) <= EXC_MP_DATA_ALIGN, "pool data is aligned for a pointer only");
    return pmpe == nullptr ? nullptr : reinterpret_cast<T*>(reinterpret_cast<u8*>(pmpe) + EXC_MP_HEADER_SIZE);
}
inline EXC_MemoryPoolElement* EXC_MPElementOf(const void* pData) {
    return pData == nullptr ? nullptr
                            : reinterpret_cast<EXC_MemoryPoolElement*>(
                                  const_cast<u8*>(static_cast<const u8*>(pData)) - EXC_MP_HEADER_SIZE);
}
