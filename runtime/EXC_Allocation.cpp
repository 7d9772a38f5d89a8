#include "EXC_Allocation.h"

#include "../include/EXC_ExecutorState.h"
#include "../platform/kernel/memory.h"

void* EXC_Alloc(std::size_t n) { return kmalloc(n, GFP_ATOMIC); }

void EXC_Free(const void* p) { kfree(p); }

void EXC_FillPateTable() {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return;
    i32 count;
    {
        EXC_LockGuard g(pe->lockPate);
        count = pe->PateTable.iCount;
    }
    if (count > EXC_PATE_SLOTS - 1) return;
    for (i32 i = count; i < EXC_PATE_SLOTS; ++i) {
        void* block = kmalloc(EXC_PATE_BLOCK_SIZE, GFP_ATOMIC);
        if (block == nullptr) return;
        EXC_LockGuard g(pe->lockPate);
        pe->PateTable.apBlock[pe->PateTable.iCount] = block;
        ++pe->PateTable.iCount;
    }
}

void* EXC_GetPate() {
    EXC_Executor* pe = peTheVXExecutor;
    if (pe == nullptr) return nullptr;
    {
        EXC_LockGuard g(pe->lockPate);
        if (pe->PateTable.iCount > 0) {
            --pe->PateTable.iCount;
            void* block = pe->PateTable.apBlock[pe->PateTable.iCount];
            pe->PateTable.apBlock[pe->PateTable.iCount] = nullptr;
            return block;
        }
    }
    return kmalloc(EXC_PATE_BLOCK_SIZE, GFP_ATOMIC);
}

void EXC_EFreePateTable(EXC_Executor* pe) {
    EXC_LockGuard g(pe->lockPate);
    for (i32 i = 0; i < pe->PateTable.iCount; ++i) {
        kfree(pe->PateTable.apBlock[i]);
        pe->PateTable.apBlock[i] = nullptr;
    }
    pe->PateTable.iCount = 0;
}
