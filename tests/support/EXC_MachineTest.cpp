#include "EXC_MachineTest.h"

#include <string>

#include "lib/EXC_SupportFailure.h"

namespace {

void ReportToTheRunningTest(const char* pszFile, int iLine, const std::string& message) {
    ADD_FAILURE_AT(pszFile, iLine) << message;
}

// Every test program links this unit (the test support is an object
// library), so the handler is in place before the first test runs.
[[maybe_unused]] const bool bReporting = (EXC_SetSupportFailureHandler(&ReportToTheRunningTest), true);

}  // namespace

void EXC_MachineTest::SetUp() {
    tm_ = std::make_unique<EXC_TestMachine>("m1", &clock_, Options());
    scope_.emplace(tm_->M());
}

void EXC_ExpectNoLeaks(kern::Machine& m) {
    std::string leaks = m.LeakReport();
    EXPECT_TRUE(leaks.empty()) << leaks;
}

void EXC_MachineTest::TearDown() {
    EXC_ExpectNoLeaks(tm_->M());
    // Teardown gives back everything the module allocated.
    tm_->Teardown();
    EXPECT_EQ(kern::LiveKmallocBlocks(), 0u) << "memory still allocated after teardown";
    scope_.reset();
    tm_.reset();
}
