/*
 * Copies the hook pointer once, then tests and calls that copy.
 */
#include "EXC_HaReceive.h"

#include "EXC_HaState.h"

void VxrHaRcv(const u8* pucPayload, u32 ulLength, u32 ulSource) {
    if (auto pfn = EXC_HaSlot().pfnReceive; pfn != nullptr) pfn(pucPayload, ulLength, ulSource);
}
