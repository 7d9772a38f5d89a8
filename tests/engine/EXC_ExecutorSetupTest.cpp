// The executor record: compiled-in defaults and the lock order; the test
// machines' leak check.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

#include "../../engine/EXC_ExecutorSetup.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"

namespace {

// Checks a freshly built executor's field values, then replays rows of lock acquisitions against
// that same kind of live record. The two lock tables hold pointers to members, not locks, so a row
// is bound to the executor of the running test only when it is used. Accepted orders run in the
// test process, while refused ones run in a death-test child because the checker aborts. The last
// two tests make their own machines and expect a failure to be reported, so they test the test
// support itself.
class ExecutorTest : public EXC_MachineTest {};

TEST_F(ExecutorTest, CompiledInDefaults) {
    const EXC_Executor& e = tm_->E();
    EXPECT_EQ(e.ulGCInterval, 3u);
    EXPECT_EQ(e.ulBPSInterval, 60u);
    EXPECT_EQ(e.ulFinTimeout, 60u);
    EXPECT_EQ(e.ulMaxFinConnections, 4000u);
    EXPECT_EQ(e.ulNFA, EXC_NULL_ADDRESS);
    EXPECT_EQ(e.iDebugLevel.load(), 1);
    EXPECT_EQ(e.ulDebugMask.load(), 0xFFFFFFFFu);
    EXPECT_EQ(e.ucRstOnNoStart, 1);
    // FTP ports are kept in network byte order, so 21 is stored as 0x1500 on a little-endian
    // machine.
    EXPECT_EQ(e.usFtpControlPort, EXC_htons(21));
    EXPECT_EQ(e.usFtpDataPort, EXC_htons(20));
    EXPECT_EQ(e.usMSS, 1460);
    EXPECT_EQ(e.ulMTU, 1500u);
    EXPECT_EQ(e.ucResendRequest, 0);
    EXPECT_EQ(e.ullSpare, 0u);
    EXPECT_EQ(e.ulSpare, 0u);
    EXPECT_EQ(e.ulClientRouterAddr, 0u);
    EXPECT_EQ(e.PateTable.iCount, EXC_PATE_SLOTS);
    EXPECT_EQ(EXC_PATE_BLOCK_SIZE, 256 * sizeof(void*));
    timeval tv;
    do_gettimeofday(&tv);
    const u32 now = static_cast<u32>(tv.tv_sec);
    // Equality holds only if the clock has not passed into another second since the executor was
    // built.
    EXPECT_EQ(e.ulStartTime, now);
    // The first IP id is the low 16 bits of the start time: a time of 70000 would give 4464.
    EXPECT_EQ(e.usNextIpId.load(), static_cast<u16>(now));
    // The pointer refers to the lock inside this same record, so a bytewise copy of the executor
    // would still use the first one's lock.
    EXPECT_EQ(e.lockExecutor.plock, &e.lockExecutor.lock);
    EXPECT_STREQ(e.lockLog.lock.pszName, "lockLog");
}

// Each row takes its locks in order and must pass the checker.
struct LockPath {
    const char* what;
    std::vector<EXC_Lock EXC_Executor::*> locks;
};

// lockConnectionTable and lockHaQueue appear in both orders here, each time with lockExecutor
// already held. Without it, kForbidden expects either order to abort.
const LockPath kAllowed[] = {
    {"command path", {&EXC_Executor::lockCommand, &EXC_Executor::lockExecutor, &EXC_Executor::lockConnectionTable,
                      &EXC_Executor::lockHaQueue}},
    {"dispatcher with affinity", {&EXC_Executor::lockExecutor, &EXC_Executor::lockConnectionTable,
                                  &EXC_Executor::lockAffinity, &EXC_Executor::lockLog}},
    {"HA application", {&EXC_Executor::lockExecutor, &EXC_Executor::lockHaQueue,
                        &EXC_Executor::lockConnectionTable, &EXC_Executor::lockAffinity}},
    {"affinity choice", {&EXC_Executor::lockExecutor, &EXC_Executor::lockAffinity, &EXC_Executor::lockPate}},
    {"add port", {&EXC_Executor::lockCommand, &EXC_Executor::lockExecutor, &EXC_Executor::lockPate}},
    {"fragments alone", {&EXC_Executor::lockFragmentTable, &EXC_Executor::lockLog}},
    {"refill alone", {&EXC_Executor::lockPate}},
};

TEST_F(ExecutorTest, LockPathsOfTheModulePassTheChecker) {
    if (!kern::kLockChecks) GTEST_SKIP() << "lock checks compiled out (EXC_CHECKS=OFF)";
    EXC_Executor& e = tm_->E();
    for (const LockPath& p : kAllowed) {
        SCOPED_TRACE(p.what);
        for (auto l : p.locks) EXC_LockTake(e.*l);
        // Releasing in reverse and ending at zero keeps one row's locks from affecting the check
        // of the next.
        for (auto it = p.locks.rbegin(); it != p.locks.rend(); ++it) EXC_LockRelease(e.*(*it));
        EXPECT_EQ(kern::LocksHeld(), 0);
    }
}

struct BadOrder {
    std::vector<EXC_Lock EXC_Executor::*> held;
    EXC_Lock EXC_Executor::*wanted;
    const char* message;
};

const BadOrder kForbidden[] = {
    {{&EXC_Executor::lockConnectionTable}, &EXC_Executor::lockExecutor,
     "lockExecutor taken while holding lockConnectionTable"},
    {{&EXC_Executor::lockExecutor}, &EXC_Executor::lockCommand, "lockCommand taken while holding lockExecutor"},
    {{&EXC_Executor::lockHaQueue}, &EXC_Executor::lockConnectionTable,
     "lockConnectionTable taken while holding lockHaQueue"},
    {{&EXC_Executor::lockConnectionTable}, &EXC_Executor::lockHaQueue,
     "lockHaQueue taken while holding lockConnectionTable"},
    {{&EXC_Executor::lockAffinity}, &EXC_Executor::lockConnectionTable,
     "lockConnectionTable taken while holding lockAffinity"},
    {{&EXC_Executor::lockLog}, &EXC_Executor::lockPate, "lockPate taken while holding lockLog"},
    {{&EXC_Executor::lockExecutor}, &EXC_Executor::lockFragmentTable,
     "lockFragmentTable taken while holding lockExecutor"},
    {{&EXC_Executor::lockPate}, &EXC_Executor::lockAffinity, "lockAffinity taken while holding lockPate"},
};

TEST_F(ExecutorTest, ALockTakenOutOfOrderAbortsNamingBothLocks) {
    // With the checks compiled out nothing would abort, and every row would fail.
    if (!kern::kLockChecks) GTEST_SKIP() << "lock checks compiled out (EXC_CHECKS=OFF)";
    EXC_Executor& e = tm_->E();
    for (const BadOrder& b : kForbidden) {
        SCOPED_TRACE(b.message);
        // The child process takes the locks and dies, so the parent holds none of them when the
        // next row starts. Matching the message also proves that the wanted lock caused the abort,
        // not one from the held list.
        EXPECT_DEATH(
            {
                for (auto l : b.held) EXC_LockTake(e.*l);
                EXC_LockTake(e.*b.wanted);
            },
            b.message);
    }
}

TEST(MachineFixture, ABufferLeftLiveFailsTheTest) {
    EXC_TestMachine tm("leaky");
    sk_buff* skb = tm.Run([] { return alloc_skb(64, GFP_ATOMIC); });
    // The expected failure is caught here and does not fail this test; freeing the buffer then
    // lets the same check pass.
    EXPECT_NONFATAL_FAILURE(EXC_ExpectNoLeaks(tm.M()), "left live");
    tm.Run([&] { kfree_skb(skb); });
    EXC_ExpectNoLeaks(tm.M());
}

// The builders report a refusal of the model as a failure of the running
// test, also outside the fixture, and the test goes on.
TEST(MachineFixture, ABuilderStepTheModelRefusesFailsTheTest) {
    EXC_TestMachine tm("refusing");
    tm.Run([] {
        ASSERT_NE(EXC_ModelBuilder().Cluster(EXC_IpAddr(10, 0, 0, 1), 1), nullptr);
        // The addresses differ but both clusters ask for key 1, so the key alone causes the
        // refusal, and the count stays at 1.
        EXPECT_NONFATAL_FAILURE(EXC_ModelBuilder().Cluster(EXC_IpAddr(10, 0, 0, 2), 1), "cluster key 1 refused with -8");
        EXPECT_EQ(peTheVXExecutor->pcs->ulNumClusters, 1u);
    });
}

}  // namespace
