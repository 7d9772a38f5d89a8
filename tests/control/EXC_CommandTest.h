// Fixture of the command tests: a machine with the module loaded, and model
// objects made by command records through its control device, the way a
// controller makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../control/EXC_UserInput.h"
#include "../../include/EXC_ExecutorState.h"
#include "../../model/EXC_Cluster.h"
#include "../../model/EXC_ClusterSet.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_Rule.h"
#include "../../platform/kernel/spinlock.h"
#include "../support/EXC_LoadedMachineTest.h"
#include "../support/lib/EXC_CommandBuilder.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../../tools/lib/EXC_RecordOffsets.h"

// The settings records as they lie in a command.
using ClusterRec = rec::ClusterSettings<rec::kPayload>;
using PortRec = rec::PortSettings<rec::kPayload>;
using ServerRec = rec::ServerSettings<rec::kPayload>;
using RuleRec = rec::RuleSettings<rec::kPayload>;

// Bytes the tests put where a reply must not write.
constexpr u8 kSentinel = 0xA5;

// The whole record compared byte by byte; the first differing offsets are
// named.
inline ::testing::AssertionResult SameRecord(const std::vector<u8>& got, const std::vector<u8>& want) {
    // Unequal sizes must return here, because the loop below indexes want by the length of got.
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    std::string diffs;
    int n = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        // n counts every difference but the text names just the first 16, so a wholly wrong record
        // still gives a readable message with the exact total.
        if (n++ < 16) {
            char line[64];
            std::snprintf(line, sizeof line, " [0x%zX] got 0x%02X want 0x%02X", i, got[i], want[i]);
            diffs += line;
        }
    }
    if (n == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " bytes differ:" << diffs;
}

class EXC_CommandTest : public EXC_LoadedMachineTest {
protected:
    static constexpr u32 kNFA = EXC_ModelBuilder::kNFA;
    static constexpr u32 kClusterAddr = EXC_IpAddr(10, 0, 0, 1);
    static constexpr u32 kClusterKey = 0x1111;

    void SetUp() override {
        EXC_LoadedMachineTest::SetUp();
        mb_.emplace(NFA());
    }
    void TearDown() override {
        // No command leaves a lock behind.
        EXPECT_EQ(kern::LocksHeld(), 0);
        mb_.reset();
        EXC_LoadedMachineTest::TearDown();
    }
    virtual u32 NFA() { return kNFA; }

    EXC_Executor* E() { return peTheVXExecutor; }
    EXC_ClusterSet* CS() { return peTheVXExecutor->pcs; }

    // A request whose payload is all sentinel bytes: every byte a reply
    // leaves alone is seen as such.
    static EXC_Command Filled(i32 iCode) {
        EXC_Command c(iCode);
        c.Fill(rec::kPayload, rec::kRecordSize - rec::kPayload, kSentinel);
        return c;
    }
    // What the reply must be: the request with the result words of success.
    static EXC_Command Expected(const EXC_Command& req) {
        EXC_Command want = req;
        want.I32(rec::kResult, 0).I32(rec::kReturnCode, 0);
        return want;
    }

    using Extra = std::function<void(EXC_Command&)>;

    int AddCluster(u32 ulAddr, u32 ulKey, const char* pszName = "cluster", const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddCluster);
        c.Addr(ClusterRec::kAddress, ulAddr).U32(ClusterRec::kKey, ulKey).Text(ClusterRec::kName, pszName);
        if (extra) extra(c);
        return c.Run();
    }
    int AddPort(u32 ulKey, u16 usPort, const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddPort);
        c.U32(PortRec::kClusterKey, ulKey).Port(PortRec::kPort, usPort);
        if (extra) extra(c);
        return c.Run();
    }
    int AddServer(u32 ulKey, u16 usPort, u32 ulServerKey, u32 ulAddr, const char* pszName = "server",
                  const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddServer);
        c.Text(ServerRec::kName, pszName).U32(ServerRec::kServerIdKey, ulServerKey);
        c.U32(ServerRec::kClusterKey, ulKey).Port(ServerRec::kPort, usPort);
        c.Addr(ServerRec::ListenerAt(0) + rec::Listener::kAddress, ulAddr);
        c.Port(ServerRec::ListenerAt(0) + rec::Listener::kMapPort, usPort);
        const u8 aucMac[6] = {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<u8>(ulServerKey)};
        c.Bytes(ServerRec::kPhysicalAddress, aucMac);
        if (extra) extra(c);
        return c.Run();
    }
    int AddRule(u32 ulKey, u16 usPort, const char* pszName, const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddRule);
        c.U32(RuleRec::kClusterKey, ulKey).Port(RuleRec::kPort, usPort).Text(RuleRec::kName, pszName);
        if (extra) extra(c);
        return c.Run();
    }
    int Link(u32 ulKey, u16 usPort, const char* pszRule, u32 ulServerKey, u32 ulSet = 0,
             i32 iCode = EXC_COMMAND_RuleUseServer) {
        EXC_Command c(iCode);
        c.U32(ServerRec::kServerIdKey, ulServerKey).U32(ServerRec::kClusterKey, ulKey).Port(ServerRec::kPort, usPort);
        c.Text(rec::RuleServerLink::kRuleName, pszRule).U32(rec::RuleServerLink::kSetIndex, ulSet);
        return c.Run();
    }

    EXC_Cluster* Cluster(u32 ulKey) {
        EXC_Cluster* pclus = nullptr;
        // The out pointer is used just when the lookup returns 0; a failure becomes null.
        return EXC_CSFindClusterByKey(CS(), ulKey, &pclus) == 0 ? pclus : nullptr;
    }
    // The port of exactly that number (no fall-back to port 0).
    EXC_Port* Port(u32 ulKey, u16 usPort) {
        EXC_Cluster* pclus = Cluster(ulKey);
        if (pclus == nullptr) return nullptr;
        for (EXC_Port* p = pclus->pportHead; p != nullptr; p = p->pportNext) {
            // usPort is held in network byte order, so the wanted number is converted before
            // comparing.
            if (p->usPort == EXC_htons(usPort)) return p;
        }
        return nullptr;
    }
    EXC_Server* Server(u32 ulKey, u16 usPort, u32 ulServerKey) {
        EXC_Port* pport = Port(ulKey, usPort);
        EXC_Server* ps = nullptr;
        // A missing port is caught first, so the selector is never called with null.
        return pport != nullptr && EXC_PSelectServer(pport, ulServerKey, &ps) == 0 ? ps : nullptr;
    }
    EXC_Rule* Rule(u32 ulKey, u16 usPort, const char* pszName) {
        EXC_Port* pport = Port(ulKey, usPort);
        EXC_Rule* pr = nullptr;
        return pport != nullptr && EXC_PSelectRule(pport, pszName, &pr) == 0 ? pr : nullptr;
    }

    // Optional, so that it can be built in SetUp once the machine exists.
    std::optional<EXC_ModelBuilder> mb_;
};
