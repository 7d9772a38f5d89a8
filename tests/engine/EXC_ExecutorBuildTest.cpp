// Start-up and teardown of the executor: what a build sets up, a build
// whose pool fails, a log that cannot be had, and a teardown that gives
// back what the pools' objects hold.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../../engine/EXC_ConnectionRecord.h"
#include "../../engine/EXC_ConnectionTable.h"
#include "../../engine/EXC_ExecutorBuild.h"
#include "../../engine/EXC_FragmentTable.h"
#include "../../include/EXC_LogTypes.h"
#include "../../include/EXC_ResultCodes.h"
#include "../../model/EXC_ModelTypes.h"
#include "../../platform/kernel/netdevice.h"
#include "../../platform/linux/EXC_ModuleState.h"
#include "../../runtime/EXC_Log.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "../../runtime/EXC_Time.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../support/lib/EXC_PacketBuilder.h"

namespace {

// A machine with the module's zeroed state and nothing built, current for
// the test; EXC_EInit runs in the test itself.
class ExecutorBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        EXC_ModuleStateCreate(m_);
        scope_ = std::make_unique<kern::MachineScope>(m_);
        EXC_ModulePointGlobals();
    }
    void TearDown() override {
        kern::ClearKmallocFaults();
        EXC_ExpectNoLeaks(m_);
        EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
        scope_.reset();
        EXC_ModuleStateDestroy(m_);
    }
    EXC_Executor& E() { return eTheVXExecutor; }
    // A zeroed state again, as a new load finds it.
    void Fresh() {
        EXC_ModuleStateDestroy(m_);
        EXC_ModuleStateCreate(m_);
        EXC_ModulePointGlobals();
    }
    int Build(u32 ulChunks = 4) { return EXC_EInitWithRecordChunks(peTheVXExecutor, ulChunks); }

    kern::VirtualClock clock_;
    kern::Machine m_{"m1", &clock_};
    std::unique_ptr<kern::MachineScope> scope_;
};

TEST_F(ExecutorBuildTest, ABuildSetsUpEveryPartInItsState) {
    clock_.AdvanceSeconds(5);
    ASSERT_EQ(Build(), 0);
    const u32 now = getVxTime();
    EXPECT_EQ(E().PateTable.iCount, EXC_PATE_SLOTS);
    EXPECT_EQ(E().usMSS, 1460);
    ASSERT_NE(E().pcs, nullptr);
    EXPECT_EQ(E().pcs->pexecutor, &E());
    EXPECT_EQ(E().pcs->ulMaxNumberOfClusters, 100u);
    EXPECT_EQ(E().pcs->sWeightBound, 20);
    EXPECT_EQ(EXC_ModelBuilder::InUse(E().mpClusterSets), 1u);
    // Both HA machines idle in single mode at their fixed addresses.
    for (const HaFsm* pfsm : {&E().fsmPri, &E().fsmBkp}) {
        EXPECT_EQ(pfsm->pExecutor, &E());
        EXPECT_EQ(pfsm->mode.load(), HA_MODE_SINGLE);
        EXPECT_EQ(pfsm->settings.state.load(), VX_IDLE);
    }
    EXPECT_EQ(E().fsmPri.addr.load(), EXC_VXR_FSM_ADDR_PRI_V6);
    EXPECT_EQ(E().fsmBkp.addr.load(), EXC_VXR_FSM_ADDR_BKP_V6);
    EXPECT_NE(logTheVXLog.pucRing, nullptr);
    EXPECT_NE(logTheVXLog.pucScratch, nullptr);
    EXPECT_EQ(logTheVXLog.ulSize, EXC_LOG_RING_SIZE);
    EXPECT_EQ(EXC_DbgGet(EXC_DBGW_LAST_TICK), now);
    EXPECT_EQ(E().usNextIpId.load(), static_cast<u16>(now));
    EXPECT_EQ(E().ftFragments.iMaxRecords, EXC_FT_DEFAULT_MAX_RECORDS);
    EXPECT_EQ(E().hdrDefault.auc[0], 0x45);  // the template is built
    EXPECT_EQ(pctTheVXConnectionTable->pexecutor, &E());
    EXC_EDelete(&E());
}

// Each row makes one pool fail; the build stops there, gives every pool
// back, and sets up nothing behind the pools but the MSS.
TEST_F(ExecutorBuildTest, APoolThatCannotBeBuiltFailsTheBuildAndReleasesEveryPool) {
    const std::size_t ulServerBlock = EXC_MPAlignUp(sizeof(EXC_Server)) + EXC_MP_HEADER_SIZE;
    struct Row {
        const char* what;
        std::function<bool(std::size_t)> fail;
        int iWant;
    };
    const Row rows[] = {
        {"the first pool gets no chunk record", [](std::size_t n) { return n == sizeof(EXC_MemoryPoolChunk); }, -17},
        // One server per chunk: its block cannot be halved.
        {"the tenth pool (servers) gets no element block", [&](std::size_t n) { return n == ulServerBlock; }, -16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        kern::FailKmallocIf([&](std::size_t n, gfp_t) { return r.fail(n); });
        EXPECT_EQ(Build(), r.iWant);
        kern::ClearKmallocFaults();
        EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
        for (const EXC_MemoryPool* pmp : {&E().mpConnectionRecords, &E().mpAffinityRecords, &E().mpFragments,
                                          &E().mpPatternNodes, &E().mpClusterSets, &E().mpClusters, &E().mpPorts,
                                          &E().mpRules, &E().mpServerLinks, &E().mpServers, &E().mpSpare})
            EXPECT_EQ(pmp->pmpcFirst, nullptr);
        EXPECT_EQ(E().pcs, nullptr);
        EXPECT_EQ(E().usMSS, 1460);
        EXPECT_EQ(E().fsmPri.pExecutor, nullptr);
        EXPECT_EQ(E().fsmBkp.pExecutor, nullptr);
        EXPECT_EQ(logTheVXLog.pucRing, nullptr);
        EXPECT_EQ(E().PateTable.iCount, 0);
        EXPECT_EQ(E().iDebugLevel.load(), 0);  // the settings were not reached
        Fresh();
    }
}

TEST_F(ExecutorBuildTest, ALogThatCannotBeHadLeavesTheLogOffAndTheBuildWhole) {
    struct Row {
        const char* what;
        std::size_t ulFailing;
    };
    for (const Row& r : {Row{"no ring", EXC_LOG_RING_SIZE}, Row{"no scratch buffer", EXC_LOG_SCRATCH_SIZE}}) {
        SCOPED_TRACE(r.what);
        const std::size_t ulFailing = r.ulFailing;
        kern::FailKmallocIf([=](std::size_t n, gfp_t) { return n == ulFailing; });
        ASSERT_EQ(Build(), 0);
        kern::ClearKmallocFaults();
        EXPECT_EQ(logTheVXLog.pucRing, nullptr);
        EXPECT_EQ(logTheVXLog.pucScratch, nullptr);
        EXPECT_EQ(E().PateTable.iCount, EXC_PATE_SLOTS);
        EXC_LOG(1, EXC_DBG_NONE, "dropped\n");
        // Nothing is released twice (the stand-in would abort) or kept.
        EXC_EDelete(&E());
        EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
        Fresh();
    }
}

// The proxy's sequence seed is not the load time: two machines loaded in
// the same second draw their own.
TEST_F(ExecutorBuildTest, TheSequenceSeedIsDrawnAtRandomPerMachine) {
    ASSERT_EQ(Build(), 0);
    EXC_TestMachine other("m2", &clock_);
    const u32 ulOther = other.Run([] { return peTheVXExecutor->ulNextTcpSeqNum; });
    EXPECT_NE(E().ulNextTcpSeqNum, ulOther);
    EXPECT_NE(E().ulNextTcpSeqNum, getVxTime() & 0xFFFFu);
    EXC_EDelete(&E());
}

// Held fragments, a record's buffered chain and a port's affinity block go
// back before the pools; nothing stays live.
TEST_F(ExecutorBuildTest, TeardownGivesBackWhatThePoolsObjectsHold) {
    ASSERT_EQ(Build(), 0);
    constexpr u32 kCluster = EXC_IpAddr(192, 0, 2, 10);
    EXC_ModelBuilder mb;
    E().pcs->ulStickyTime = 60;  // the port inherits it and gets its table
    EXC_Port* pport = mb.Port(mb.Cluster(kCluster, 1), 80);
    ASSERT_NE(pport->pat, nullptr);

    net_device dev{};
    dev.hard_header_len = 14;
    sk_buff* frag = ToSkb(EXC_Packet()
                              .IPv4(EXC_IpAddr(198, 51, 100, 7), kCluster)
                              .Id(7)
                              .Fragment(0, true)
                              .UDP(1000, 53)
                              .Payload(std::vector<u8>(64, 1))
                              .Build());
    frag->dev = &dev;
    ASSERT_EQ(EXC_FTHandleFragmentIngress(&E().ftFragments, &frag), EXC_FT_HELD);

    EXC_ConnectionRecord* pcr = nullptr;
    ASSERT_EQ(EXC_CTINSERTRECORD(kCluster, EXC_IpAddr(198, 51, 100, 8), EXC_htons(80), EXC_htons(4000), pcr), 0);
    sk_buff* first = ToSkb(EXC_Packet().IPv4(1, 2).TCP(1, 2, EXC_TCP_ACK).Build());
    first->next = ToSkb(EXC_Packet().IPv4(1, 2).TCP(1, 2, EXC_TCP_ACK).Build());
    pcr->pnpsBufData = first;

    EXC_EDelete(&E());
    EXPECT_EQ(kern::LiveKmallocBlocks(), 0u);
    EXPECT_TRUE(m_.LeakReport().empty()) << m_.LeakReport();
}

}  // namespace
