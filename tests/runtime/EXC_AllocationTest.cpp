// The reserve of affinity bucket blocks.
#include <gtest/gtest.h>

#include <vector>

#include "../../include/EXC_ExecutorState.h"
#include "../../runtime/EXC_Allocation.h"
#include "../support/EXC_MachineTest.h"

namespace {

class BlockReserveTest : public EXC_MachineTest {};

TEST_F(BlockReserveTest, ReserveHandsOutItsBlocksLastInFirstOut) {
    EXC_Executor& e = tm_->E();
    std::vector<void*> stored(e.PateTable.apBlock, e.PateTable.apBlock + EXC_PATE_SLOTS);
    const std::size_t before = kern::LiveKmallocBlocks();
    std::vector<void*> got;
    for (int i = 0; i < EXC_PATE_SLOTS + 1; ++i) got.push_back(EXC_GetPate());
    for (int i = 0; i < EXC_PATE_SLOTS; ++i) EXPECT_EQ(got[i], stored[EXC_PATE_SLOTS - 1 - i]) << i;
    ASSERT_NE(got[EXC_PATE_SLOTS], nullptr);
    EXPECT_EQ(kern::LiveKmallocBlocks(), before + 1);
    EXPECT_EQ(e.PateTable.iCount, 0);
    // Teardown of the reserve frees none of the blocks handed out.
    EXC_EFreePateTable(&e);
    EXPECT_EQ(kern::LiveKmallocBlocks(), before + 1);
    for (void* b : got) kfree(b);
}

TEST_F(BlockReserveTest, RefillTopsUpAndStopsAtTheFirstFailure) {
    EXC_Executor& e = tm_->E();
    void* a = EXC_GetPate();
    EXC_FillPateTable();  // 39 left: refilled to 40
    EXPECT_EQ(e.PateTable.iCount, 40);
    void* b = EXC_GetPate();
    void* c = EXC_GetPate();
    kern::FailNthKmalloc(2);
    EXC_FillPateTable();
    EXPECT_EQ(e.PateTable.iCount, 39);
    kern::ClearKmallocFaults();
    kern::FailKmallocIf([](std::size_t, gfp_t) { return true; });
    void* d = EXC_GetPate();
    while (e.PateTable.iCount > 0) kfree(EXC_GetPate());
    EXPECT_EQ(EXC_GetPate(), nullptr);  // empty and no memory
    kern::ClearKmallocFaults();
    for (void* p : {a, b, c, d}) kfree(p);
}

TEST(BlockReserve, NothingBeforeTheExecutorPointerIsSet) {
    EXC_TestMachine tm("m", nullptr, {.bPateTable = false});
    tm.Run([] {
        EXC_Executor* pe = peTheVXExecutor;
        peTheVXExecutor = nullptr;
        EXPECT_EQ(EXC_GetPate(), nullptr);
        EXC_FillPateTable();
        EXPECT_EQ(pe->PateTable.iCount, 0);
        peTheVXExecutor = pe;
    });
}

}  // namespace
