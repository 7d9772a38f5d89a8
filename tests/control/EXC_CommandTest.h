// Fixture of the command tests: a machine with its cluster set, and model
// objects made by command records the way a controller makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../control/EXC_UserInput.h"
#include "../../include/EXC_Module.h"
#include "../../model/EXC_Cluster.h"
#include "../../model/EXC_ClusterSet.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_Rule.h"
#include "../../platform/kernel/spinlock.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_CommandBuilder.h"
#include "../support/lib/EXC_ModelBuilder.h"

// Bytes the tests put where a reply must not write.
constexpr u8 kSentinel = 0xA5;

// The whole record compared byte by byte; the first differing offsets are
// named.
inline ::testing::AssertionResult SameRecord(const std::vector<u8>& got, const std::vector<u8>& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    std::string diffs;
    int n = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (n++ < 16) {
            char line[64];
            std::snprintf(line, sizeof line, " [0x%zX] got 0x%02X want 0x%02X", i, got[i], want[i]);
            diffs += line;
        }
    }
    if (n == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << n << " bytes differ:" << diffs;
}

class EXC_CommandTest : public EXC_MachineTest {
protected:
    static constexpr u32 kNFA = EXC_ModelBuilder::kNFA;
    static constexpr u32 kClusterAddr = EXC_IpAddr(10, 0, 0, 1);
    static constexpr u32 kClusterKey = 0x1111;

    void SetUp() override {
        EXC_MachineTest::SetUp();
        mb_.emplace(NFA());
    }
    void TearDown() override {
        // No command leaves a lock behind.
        EXPECT_EQ(kern::LocksHeld(), 0);
        mb_.reset();
        EXC_MachineTest::TearDown();
    }
    virtual u32 NFA() { return kNFA; }

    EXC_Executor* E() { return peTheVXExecutor; }
    EXC_ClusterSet* CS() { return peTheVXExecutor->pcs; }

    // A request whose payload is all sentinel bytes: every byte a reply
    // leaves alone is seen as such.
    static EXC_Command Filled(i32 iCode) {
        EXC_Command c(iCode);
        c.Fill(EXC_UCB_PAYLOAD, EXC_UCB_PAYLOAD_SIZE, kSentinel);
        return c;
    }
    // What the reply must be: the request with the result words of success.
    static EXC_Command Expected(const EXC_Command& req) {
        EXC_Command want = req;
        want.I32(EXC_UCB_RESULT, 0).I32(EXC_UCB_RETURN_CODE, 0);
        return want;
    }

    using Extra = std::function<void(EXC_Command&)>;

    int AddCluster(u32 ulAddr, u32 ulKey, const char* pszName = "cluster", const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddCluster);
        c.Addr(0x10, ulAddr).U32(0x60, ulKey).Text(0x64, pszName);
        if (extra) extra(c);
        return c.Run();
    }
    int AddPort(u32 ulKey, u16 usPort, const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddPort);
        c.U32(0x10, ulKey).Port(0x14, usPort);
        if (extra) extra(c);
        return c.Run();
    }
    int AddServer(u32 ulKey, u16 usPort, u32 ulServerKey, u32 ulAddr, const char* pszName = "server",
                  const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddServer);
        c.Text(0x10, pszName).U32(0x54, ulServerKey).U32(0x58, ulKey).Port(0x5C, usPort).Addr(0x78, ulAddr);
        c.Port(0x7C, usPort);
        const u8 aucMac[6] = {0x02, 0x00, 0x5E, 0x00, 0x00, static_cast<u8>(ulServerKey)};
        c.Bytes(0x4A1, aucMac);
        if (extra) extra(c);
        return c.Run();
    }
    int AddRule(u32 ulKey, u16 usPort, const char* pszName, const Extra& extra = {}) {
        EXC_Command c(EXC_COMMAND_AddRule);
        c.U32(0x10, ulKey).Port(0x14, usPort).Text(0x16, pszName);
        if (extra) extra(c);
        return c.Run();
    }
    int Link(u32 ulKey, u16 usPort, const char* pszRule, u32 ulServerKey, u32 ulSet = 0,
             i32 iCode = EXC_COMMAND_RuleUseServer) {
        EXC_Command c(iCode);
        c.U32(0x54, ulServerKey).U32(0x58, ulKey).Port(0x5C, usPort).Text(0x5E, pszRule).U32(0x79C, ulSet);
        return c.Run();
    }

    EXC_Cluster* Cluster(u32 ulKey) {
        EXC_Cluster* pclus = nullptr;
        return EXC_CSFindClusterByKey(CS(), ulKey, &pclus) == 0 ? pclus : nullptr;
    }
    // The port of exactly that number (no fall-back to port 0).
    EXC_Port* Port(u32 ulKey, u16 usPort) {
        EXC_Cluster* pclus = Cluster(ulKey);
        if (pclus == nullptr) return nullptr;
        for (EXC_Port* p = pclus->pportHead; p != nullptr; p = p->pportNext) {
            if (p->usPort == EXC_htons(usPort)) return p;
        }
        return nullptr;
    }
    EXC_Server* Server(u32 ulKey, u16 usPort, u32 ulServerKey) {
        EXC_Port* pport = Port(ulKey, usPort);
        EXC_Server* ps = nullptr;
        return pport != nullptr && EXC_PSelectServer(pport, ulServerKey, &ps) == 0 ? ps : nullptr;
    }
    EXC_Rule* Rule(u32 ulKey, u16 usPort, const char* pszName) {
        EXC_Port* pport = Port(ulKey, usPort);
        EXC_Rule* pr = nullptr;
        return pport != nullptr && EXC_PSelectRule(pport, pszName, &pr) == 0 ? pr : nullptr;
    }

    std::optional<EXC_ModelBuilder> mb_;
};
