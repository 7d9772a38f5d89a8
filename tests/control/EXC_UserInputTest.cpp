// The processor: codes that answer -10, the result words, the pool top-up.
#include <cerrno>
#include <climits>

#include "../../control/EXC_Commands.h"
#include "../../platform/kernel/spinlock.h"
#include "../../runtime/EXC_MemoryPool.h"
#include "EXC_CommandTest.h"

namespace {

u32 Chunks(const EXC_MemoryPool& mp) {
    u32 n = 0;
    for (const EXC_MemoryPoolChunk* p = mp.pmpcFirst; p != nullptr; p = p->pmpcNext.load()) ++n;
    return n;
}

std::vector<u32> ModelPoolChunks(const EXC_Executor* pe) {
    return {Chunks(pe->mpClusters), Chunks(pe->mpPatternNodes), Chunks(pe->mpPorts),
            Chunks(pe->mpRules),    Chunks(pe->mpServers),      Chunks(pe->mpServerLinks)};
}

class UserInputTest : public EXC_CommandTest {};

// Outside 1..84, the sixteen retired codes, and 54 (the device answers it).
TEST_F(UserInputTest, BadCodesFailWithMinusTenAndTouchNothing) {
    const i32 aiCodes[] = {0,  -1, INT_MIN, 85, 1000, INT_MAX, 38, 42, 49, 50, 60, 61, 64,
                           70, 73, 74,      75, 76,   77,      78, 79, 82, 54};
    for (i32 iCode : aiCodes) {
        SCOPED_TRACE(iCode);
        const std::vector<u32> before = ModelPoolChunks(E());
        EXC_Command req = Filled(iCode);
        req.I32(rec::kResult, 7).I32(rec::kReturnCode, 7);
        EXC_Command want = req;
        want.I32(rec::kResult, -1).I32(rec::kReturnCode, -10);
        // The device answers 54 itself; the processor refuses it.
        EXPECT_EQ(iCode == EXC_COMMAND_GetInterfaceList ? req.RunDirect() : req.Run(), -10);
        EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
        EXPECT_EQ(ModelPoolChunks(E()), before);
    }
}

// Families not built yet answer -10 through the registry; each family
// replaces its codes' answer when it comes.
TEST_F(UserInputTest, CodesOfFamiliesNotBuiltAnswerMinusTen) {
    const i32 aiCodes[] = {34, 39, 40, 41, 43, 44, 45, 46, 47, 48, 51, 52, 53,
                           55, 59, 62, 63, 65, 66, 67, 68, 69, 84};
    for (i32 iCode : aiCodes) {
        SCOPED_TRACE(iCode);
        EXPECT_EQ(EXC_UIFindCommand(iCode), nullptr);
        EXC_Command req = Filled(iCode);
        EXPECT_EQ(req.Run(), -10);
        EXPECT_EQ(req.Result(), -1);
        EXPECT_EQ(req.ReturnCode(), -10);
    }
}

TEST_F(UserInputTest, EveryServedCodeIsRegisteredOnce) {
    const i32 aiServed[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 35, 36, 37, 56, 57, 58, 71,
                            72, 80, 81, 83};
    for (i32 iCode : aiServed) {
        SCOPED_TRACE(iCode);
        const EXC_UICommandDef* pdef = EXC_UIFindCommand(iCode);
        ASSERT_NE(pdef, nullptr);
        EXPECT_EQ(pdef->iCode, iCode);
        int n = 0;
        for (auto fam : {EXC_UIExecutorCommands(), EXC_UIClusterCommands(), EXC_UIPortCommands(),
                         EXC_UIServerCommands(), EXC_UIRuleCommands(), EXC_UILogCommands()}) {
            for (const EXC_UICommandDef& d : fam) n += d.iCode == iCode ? 1 : 0;
        }
        EXPECT_EQ(n, 1);
    }
}

// The lock column and the top-up of each served code.
TEST_F(UserInputTest, LocksAndTopUpFollowTheCommandTable) {
    struct Row {
        i32 iCode;
        EXC_UILocks eLocks;
        bool bTopUp;
    };
    const Row aRows[] = {
        {1, EXC_UIL_NONE, false},      {2, EXC_UIL_EXEC, false},      {3, EXC_UIL_NONE, false},
        {4, EXC_UIL_CMD_EXEC, true},   {5, EXC_UIL_CMD, false},       {6, EXC_UIL_EXEC, false},
        {7, EXC_UIL_EXEC, false},      {8, EXC_UIL_EXEC, false},      {9, EXC_UIL_EXEC, false},
        {10, EXC_UIL_CMD_EXEC, true},  {11, EXC_UIL_CMD, false},      {12, EXC_UIL_EXEC, false},
        {13, EXC_UIL_EXEC, false},     {14, EXC_UIL_EXEC, false},     {15, EXC_UIL_EXEC, false},
        {16, EXC_UIL_EXEC, false},     {17, EXC_UIL_EXEC, false},     {18, EXC_UIL_CMD_EXEC, true},
        {19, EXC_UIL_CMD, false},      {20, EXC_UIL_EXEC, false},     {21, EXC_UIL_EXEC, false},
        {22, EXC_UIL_EXEC, false},     {23, EXC_UIL_EXEC, false},     {24, EXC_UIL_CMD_EXEC, true},
        {25, EXC_UIL_CMD_EXEC, false}, {26, EXC_UIL_EXEC, false},     {27, EXC_UIL_CMD_EXEC, true},
        {28, EXC_UIL_CMD, false},      {29, EXC_UIL_CMD_EXEC, false}, {30, EXC_UIL_CMD_EXEC, false},
        {31, EXC_UIL_EXEC, false},     {32, EXC_UIL_EXEC, false},     {33, EXC_UIL_EXEC, false},
        {35, EXC_UIL_LOG, false},      {36, EXC_UIL_LOG, false},      {37, EXC_UIL_LOG, false},
        {56, EXC_UIL_EXEC, false},     {57, EXC_UIL_NONE, false},     {58, EXC_UIL_NONE, false},
        {71, EXC_UIL_EXEC, false},     {72, EXC_UIL_EXEC, false},     {80, EXC_UIL_EXEC, false},
        {81, EXC_UIL_EXEC, false},     {83, EXC_UIL_EXEC, false},
    };
    for (const Row& r : aRows) {
        SCOPED_TRACE(r.iCode);
        const EXC_UICommandDef* pdef = EXC_UIFindCommand(r.iCode);
        ASSERT_NE(pdef, nullptr);
        EXPECT_EQ(pdef->eLocks, r.eLocks);
        EXPECT_EQ(pdef->bTopUp, r.bTopUp);
    }
}

TEST_F(UserInputTest, SuccessClearsTheResultWordsAndLeavesTheLength) {
    EXC_Command c(EXC_COMMAND_SetExecutorExtra, 0x20);
    c.I32(rec::kResult, -1).I32(rec::kReturnCode, -99);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(c.Result(), 0);
    EXPECT_EQ(c.ReturnCode(), 0);
    EXPECT_EQ(c.ReplyLength(), 0x20u);
    EXPECT_EQ(kern::LocksHeld(), 0);
}

// Commands whose reply has no fields of its own: the whole record comes
// back as sent, but for the result words, the flags a set command clears for
// what it applied, and the entry results of a batch. Each row runs on a
// configuration of its own and also shows that its command took effect.
TEST_F(UserInputTest, RepliesWriteNothingButTheirOwnFields) {
    using SL = rec::ServerList;
    using RSL = rec::RuleServerLink;
    using EE = rec::ExecutorExtra;
    constexpr u16 kPort = 80;
    // Three servers of weight 10, the third marked down, and a rule.
    auto configure = [&] {
        ASSERT_EQ(AddCluster(kClusterAddr, kClusterKey), 0);
        ASSERT_EQ(AddPort(kClusterKey, kPort), 0);
        for (u32 ulKey : {1u, 2u, 3u}) {
            ASSERT_EQ(AddServer(kClusterKey, kPort, ulKey, EXC_IpAddr(10, 1, 0, static_cast<u8>(ulKey))), 0);
        }
        ASSERT_EQ(AddRule(kClusterKey, kPort, "r"), 0);
        EXC_Command down(EXC_COMMAND_MarkServersDown);
        down.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort);
        down.U32(SL::kCount, 1).U32(SL::Entry(0) + SL::kServerIdKey, 3);
        ASSERT_EQ(down.Run(), 0);
    };
    auto portSel = [&](EXC_Command& c) { c.U32(rec::kSelClusterKey, kClusterKey).Port(rec::kSelPort, kPort); };
    auto serverSel = [&](EXC_Command& c, u32 ulKey) {
        c.U32(ServerRec::kServerIdKey, ulKey).U32(ServerRec::kClusterKey, kClusterKey).Port(ServerRec::kPort, kPort);
    };
    auto boundOfSix = [&] {
        EXC_Command c(EXC_COMMAND_SetPort);
        portSel(c);
        c.I16(PortRec::kWeightBound, 6).U8(PortRec::kFlagWeightBound, 1);
        EXPECT_EQ(c.Run(), 0);
    };
    // A sentinel in a set flag would ask for that field: the set commands
    // clear their flag bytes and ask for one field.
    struct Case {
        const char* what;
        i32 iCode;
        std::function<void()> prepare;  // on the configuration, may be empty
        Extra request;                  // on a record of sentinel bytes
        Extra reply;                    // on the request with the result words of success
        int iWant;
        std::function<bool()> done;
    };
    const Case aCases[] = {
        {"58 set executor extra", EXC_COMMAND_SetExecutorExtra, {},
         [](EXC_Command& c) { c.U32(EE::kControllerWord2, 0x1234).U32(EE::kControllerWord3, 0x5678); }, {}, 0,
         [&] { return E()->ulControllerWord2 == 0x1234u && E()->ulControllerWord3 == 0x5678u; }},
        {"14 set port", EXC_COMMAND_SetPort, {},
         [&](EXC_Command& c) {
             portSel(c);
             c.Fill(PortRec::kFlags, PortRec::kNumFlags, 0).I16(PortRec::kWeightBound, 6);
             c.U8(PortRec::kFlagWeightBound, 1);
         },
         [](EXC_Command& w) { w.U8(PortRec::kFlagWeightBound, 0); }, 0,
         [&] { return Port(kClusterKey, kPort)->sWeightBound == 6; }},
        {"22 set rule", EXC_COMMAND_SetRule, {},
         [&](EXC_Command& c) {
             portSel(c);
             c.Text(RuleRec::kName, "r").U8(RuleRec::kName + 1, 0).Fill(RuleRec::kFlags, RuleRec::kNumFlags, 0);
             c.U32(RuleRec::kUserValue, 9).U8(RuleRec::kFlagUserValue, 1);
         },
         [](EXC_Command& w) { w.U8(RuleRec::kFlagUserValue, 0); }, 0,
         [&] { return Rule(kClusterKey, kPort, "r")->ulUserValue == 9u; }},
        {"32 set server", EXC_COMMAND_SetServer, {},
         [&](EXC_Command& c) {
             serverSel(c, 1);
             c.U8(ServerRec::kFlagListeners, 0).Fill(ServerRec::kFlags, ServerRec::kNumFlags, 0);
             c.U8(ServerRec::kFlagCookieValue, 0).U8(ServerRec::kFlagCloneID, 0);
             c.I16(ServerRec::kWeight, 5).U8(ServerRec::kFlagWeight, 1);
         },
         [](EXC_Command& w) { w.U8(ServerRec::kFlagWeight, 0); }, 0,
         [&] { return Server(kClusterKey, kPort, 1)->sWeight == 5; }},
        {"24 rule uses server", EXC_COMMAND_RuleUseServer, {},
         [&](EXC_Command& c) {
             serverSel(c, 2);
             c.Text(RSL::kRuleName, "r").U8(RSL::kRuleName + 1, 0);
         },
         {}, 0, [&] { return Rule(kClusterKey, kPort, "r")->assSets[0].ulNumServers == 1u; }},
        {"25 rule drops server", EXC_COMMAND_RuleDropServer,
         [&] { EXPECT_EQ(Link(kClusterKey, kPort, "r", 2), 0); },
         [&](EXC_Command& c) {
             serverSel(c, 2);
             c.Text(RSL::kRuleName, "r").U8(RSL::kRuleName + 1, 0);
         },
         {}, 0, [&] { return Rule(kClusterKey, kPort, "r")->assSets[0].ulNumServers == 0u; }},
        {"30 mark servers up", EXC_COMMAND_MarkServersUp, boundOfSix,
         [&](EXC_Command& c) {
             portSel(c);
             c.U32(SL::kCount, 2).U32(SL::Entry(0) + SL::kServerIdKey, 3).U32(SL::Entry(1) + SL::kServerIdKey, 0x77);
         },
         [](EXC_Command& w) {
             w.I32(SL::Entry(0) + SL::kResult, 0).I32(SL::Entry(1) + SL::kResult, -11);
             w.I32(rec::kResult, -1).I32(rec::kReturnCode, -1);
         },
         // The saved 10, cut to the bound.
         -1, [&] { return Server(kClusterKey, kPort, 3)->sWeight == 6; }},
        {"28 remove server", EXC_COMMAND_RemoveServer, {}, [&](EXC_Command& c) { serverSel(c, 1); }, {}, 0,
         [&] { return Server(kClusterKey, kPort, 1) == nullptr; }},
        {"19 remove rule", EXC_COMMAND_RemoveRule, {},
         [&](EXC_Command& c) {
             portSel(c);
             c.Text(RuleRec::kName, "r").U8(RuleRec::kName + 1, 0);
         },
         {}, 0, [&] { return Rule(kClusterKey, kPort, "r") == nullptr; }},
        {"11 remove port", EXC_COMMAND_RemovePort, {}, portSel, {}, 0,
         [&] { return Port(kClusterKey, kPort) == nullptr; }},
        {"5 remove cluster", EXC_COMMAND_RemoveCluster, {},
         [](EXC_Command& c) { c.U32(ClusterRec::kKey, kClusterKey); }, {}, 0,
         [&] { return Cluster(kClusterKey) == nullptr; }},
    };
    for (const Case& k : aCases) {
        SCOPED_TRACE(k.what);
        configure();
        if (k.prepare) k.prepare();
        EXC_Command req = Filled(k.iCode);
        k.request(req);
        EXC_Command want = Expected(req);
        if (k.reply) k.reply(want);
        EXPECT_EQ(req.Run(), k.iWant);
        EXPECT_TRUE(SameRecord(req.Record(), want.Record()));
        EXPECT_TRUE(k.done());
        if (Cluster(kClusterKey) != nullptr) {
            EXC_Command rm(EXC_COMMAND_RemoveCluster);
            rm.U32(ClusterRec::kKey, kClusterKey);
            ASSERT_EQ(rm.Run(), 0);
        }
    }
}

// The top-up runs before the command looks anything up, outside every lock
// (it takes lockExecutor itself: under it the checker would abort).
TEST_F(UserInputTest, CreatingCommandsTopUpTheModelPoolsFirst) {
    // The cluster add comes last: it would create the cluster the others miss.
    const i32 aiCreating[] = {EXC_COMMAND_AddPort, EXC_COMMAND_AddRule, EXC_COMMAND_RuleUseServer,
                              EXC_COMMAND_AddServer, EXC_COMMAND_AddCluster};
    for (i32 iCode : aiCreating) {
        SCOPED_TRACE(iCode);
        // Use up the empty server chunks so that a top-up must add some.
        while (Chunks(E()->mpServers) > 0 && EXC_MPTake(&E()->mpServers) != nullptr) {
        }
        const u32 ulBefore = Chunks(E()->mpServers);
        EXC_Command c(iCode);
        c.U32(0x10, 0xDEAD).U32(0x58, 0xDEAD).U32(0x60, 0xDEAD);  // no such cluster
        c.Run();
        EXPECT_GT(Chunks(E()->mpServers), ulBefore);
        EXPECT_EQ(kern::LocksHeld(), 0);
    }
    // A command that creates nothing grows nothing.
    while (EXC_MPTake(&E()->mpServers) != nullptr) {
    }
    const u32 ulBefore = Chunks(E()->mpServers);
    EXC_Command c(EXC_COMMAND_RuleDropServer);
    c.U32(0x58, 0xBEEF);
    EXPECT_EQ(c.Run(), -5);
    EXPECT_EQ(Chunks(E()->mpServers), ulBefore);
}

}  // namespace
