// Memory pools of fixed-size elements, grown by whole chunks.
#pragma once

#include "../include/EXC_List.h"
#include "../include/EXC_MemoryPoolTypes.h"

// Lock selectors of EXC_MPCheckSpace.
constexpr int EXC_MP_LOCK_CONNECTION_TABLE = 1;
constexpr int EXC_MP_LOCK_EXECUTOR = 2;

[[nodiscard]] int EXC_iMPChunkNew(EXC_MemoryPoolChunk** ppmpc, u32 ulElementSize, u32 ulNumElements, u8 bMaySleep);
[[nodiscard]] int EXC_iMPInit(EXC_MemoryPool* pmp, u32 ulElementSize, u32 ulElementsPerChunk);
[[nodiscard]] int EXC_iMPInitNew(EXC_MemoryPool* pmp, u32 ulElementSize, u32 ulElementsPerChunk, u32 ulChunks);
void EXC_MPFree(EXC_MemoryPool* pmp);
void EXC_MPCheckSpace(EXC_MemoryPool* pmp, int iMinimum, int iLockSelector);

// Take and return under the owner's lock. Take zeroes the element's data
// (a reused element never carries a deleted object's fields); null when
// no chunk has a free element. The element comes from the first chunk in
// list order that has one, found through the owner's index in a few steps
// however many chunks the pool has.
EXC_MemoryPoolElement* EXC_MPTake(EXC_MemoryPool* pmp);
void EXC_MPReturn(EXC_MemoryPoolElement* pmpe);
[[nodiscard]] int EXC_iMPAllocateMemoryPoolElement(EXC_MemoryPool* pmp, EXC_MemoryPoolElement** ppmpe);
void EXC_MPFreeMemoryPoolElement(EXC_MemoryPoolElement* pmpe);

// Owners' lists of elements in use, through the element links.
inline void EXC_MPListPush(EXC_MemoryPoolElement*& rpmpeHead, EXC_MemoryPoolElement* pmpe) {
    EXC_ListPush<&EXC_MemoryPoolElement::pmpeNext, &EXC_MemoryPoolElement::pmpePrev>(rpmpeHead, pmpe);
}
inline void EXC_MPListUnlink(EXC_MemoryPoolElement*& rpmpeHead, EXC_MemoryPoolElement* pmpe) {
    EXC_ListUnlink<&EXC_MemoryPoolElement::pmpeNext, &EXC_MemoryPoolElement::pmpePrev>(rpmpeHead, pmpe);
}
