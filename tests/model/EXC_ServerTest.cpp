// Servers: creation defaults, the settings record field by field (applied
// and cleared, or refused and kept), the record's bytes as get reports
// them, return-address references, the counters and the object dump.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../model/EXC_Port.h"
#include "../../model/EXC_ReturnAddressTable.h"
#include "../../model/EXC_Rule.h"
#include "../../model/EXC_Server.h"
#include "../../runtime/EXC_Log.h"
#include "../support/EXC_MachineTest.h"
#include "../support/lib/EXC_ModelBuilder.h"
#include "../../tools/lib/EXC_RecordOffsets.h"

namespace {

// EXC_IpAddr yields a word whose bytes in memory are the address in reading order: the golden
// record expects kAddrA back as 10, 20, 0, 1, and kRouter as 10, 0, 0, 254.
constexpr u32 kVip = EXC_IpAddr(192, 0, 2, 10);
constexpr u32 kAddrA = EXC_IpAddr(10, 20, 0, 1);
constexpr u32 kAddrB = EXC_IpAddr(10, 20, 0, 2);
constexpr u32 kRouter = EXC_IpAddr(10, 0, 0, 254);  // 0xFE00000A as a native word
constexpr u32 kOwnerX = EXC_IpAddr(192, 0, 2, 77);

// The key is cut to eight bits, so keys 1 and 257 would give the same address, and key 254 would
// equal kRouter. The tests here stay with small keys.
u32 ServerAddr(u32 ulKey) { return EXC_IpAddr(10, 0, 0, static_cast<u8>(ulKey)); }

using Record = std::array<u8, EXC_SSET_SIZE>;
using SS = rec::ServerSettings<>;
using LS = rec::Listener;

// Mirrors one triple of the table dump in the order it is read: address, count, owner. The
// defaulted comparison is what lets whole lists be checked with a single EXPECT_EQ.
struct Triple {
    u32 addr, refcnt, owner;
    bool operator==(const Triple&) const = default;
};

// Copies the text with its terminator and checks no bound, so the caller must keep it shorter than
// the field. Bytes behind the terminator keep what they held.
void PutText(u8* p, std::size_t off, const char* psz) { std::memcpy(p + off, psz, std::strlen(psz) + 1); }

void PutListener(u8* rec, int i, u32 ulAddr, u16 usMapPortNet, i32 iProto, i32 iTimeout, i32 iWait,
                 const char* pszRing, const char* pszStash) {
    u8* e = rec + SS::ListenerAt(static_cast<std::size_t>(i));
    EXC_St32(e, LS::kAddress, ulAddr);
    EXC_St16(e, LS::kMapPort, usMapPortNet);
    EXC_St32(e, LS::kProtocol, static_cast<u32>(iProto));
    EXC_St32(e, LS::kConnectTimeout, static_cast<u32>(iTimeout));
    EXC_St32(e, LS::kWaitForContinue, static_cast<u32>(iWait));
    PutText(e, LS::kKeyRing, pszRing);
    PutText(e, LS::kStashFile, pszStash);
}

// Takes a raw snapshot of the whole object. Comparing one from before an update with one from
// after shows a change in any field, including those a test does not name.
std::vector<u8> Bytes(const EXC_Server& s) {
    std::vector<u8> v(sizeof s);
    std::memcpy(v.data(), &s, sizeof s);
    return v;
}

class ServerTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        mb_.emplace();
        pclus_ = mb_->Cluster(kVip, 1);
        pport_ = mb_->Port(pclus_, 80);
    }
    EXC_Server* Add(u32 ulKey) { return mb_->Server(pport_, ulKey, ServerAddr(ulKey)); }
    void SetMethod(u16 sMethod, u8 bKCBR = 0) {
        pport_->sMethod = sMethod;
        pport_->bKCBR = bKCBR;
    }
    int Update(EXC_Server* ps, u8* rec) {
        EXC_LockGuard g(tm_->E().lockExecutor);
        return EXC_SUpdateServer(ps, rec);
    }
    int SetReturnAddress(EXC_Server* ps, u32 ulAddress) {
        Record r{};
        EXC_St32(r.data(), SS::kReturnAddress, ulAddress);
        EXC_St8(r.data(), SS::kFlagReturnAddress, 1);
        return Update(ps, r.data());
    }
    void Delete(EXC_Server* ps) { ASSERT_EQ(EXC_PDeleteServer(pport_, ps), 0); }
    // What command 84 reports.
    std::vector<Triple> Listed() {
        std::array<u8, EXC_RAT_TRIPLE_SIZE * EXC_RAT_NUM_RECORDS> a{};
        const int n = EXC_RATUserDebug(pratTheVXReturnAddressTable, a.data());
        std::vector<Triple> v;
        for (int i = 0; i < n; ++i) {
            const u8* p = a.data() + EXC_RAT_TRIPLE_SIZE * static_cast<std::size_t>(i);
            v.push_back({EXC_Ld32(p, 0), EXC_Ld32(p, 4), EXC_Ld32(p, 8)});
        }
        return v;
    }
    void Level(i32 iLevel) {
        tm_->E().iDebugLevel = iLevel;
        tm_->ClearLog();
        plogTheVXLog->ulSequence = 1;
    }
    bool Logged(const std::string& s) { return tm_->LogText().find("]" + s) != std::string::npos; }

    std::optional<EXC_ModelBuilder> mb_;
    EXC_Cluster* pclus_ = nullptr;
    EXC_Port* pport_ = nullptr;
};

TEST_F(ServerTest, CreationDefaults) {
    EXC_Server* psMac = Add(1);
    // The method changes between the two Adds on purpose: the first server is created without a
    // router address, the second one, under NAT, with its own address as router.
    SetMethod(EXC_METHOD_NAT);
    EXC_Server* psNat = Add(2);
    ASSERT_NE(psMac, nullptr);
    ASSERT_NE(psNat, nullptr);

    EXPECT_EQ(psMac->ulRouterAddress, EXC_NULL_ADDRESS);
    EXPECT_EQ(psNat->ulRouterAddress, ServerAddr(2));
    for (const EXC_Server* ps : {psMac, psNat}) {
        EXPECT_EQ(ps->usNumListeners, 1);
        EXPECT_EQ(ps->Listeners[0].usMapPort, pport_->usPort);
        EXPECT_EQ(ps->sWeight, 10);  // the port's lMaxWeight with bound 20
        EXPECT_EQ(ps->sSavedWeight, -1);
        EXPECT_EQ(ps->ucType, EXC_SERVER_LOCAL);
        EXPECT_EQ(ps->ulSticky, 1u);
        EXPECT_EQ(ps->ulCPSMaximum, 0xFFFFFFFFu);
        EXPECT_STREQ(ps->szAdvisorRequest, "HEAD / HTTP/1.0");
        EXPECT_EQ(ps->szAdvisorResponse[0], '\0');
        EXPECT_EQ(ps->pport, pport_);
        // The own address stands in, unregistered.
        EXPECT_EQ(ps->ulReturnAddress, EXC_ModelBuilder::kNFA);
        EXPECT_EQ(ps->ulRegisteredReturnAddress, 0u);
    }
    // Both servers carry a return address by now, yet neither holds a reference. Deleting them
    // must therefore leave the table empty as well.
    EXPECT_TRUE(Listed().empty());
    Delete(psMac);
    Delete(psNat);
    EXPECT_TRUE(Listed().empty());
}

TEST_F(ServerTest, InitCopiesTextsBoundedByTheirFields) {
    char szLong[80];
    // Fills the buffer to the end, leaving no terminator, so only the size of the name field can
    // stop the copy.
    std::memset(szLong, 'n', sizeof szLong);
    EXC_Server s{};
    const u8 aucMac[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(EXC_SInit(&s, pport_, szLong, 9, aucMac, kAddrA, 0x5000, 4, "ck", "cl"), 0);
    // A name of 65 or more characters fills szName completely and leaves no terminator in it. Code
    // that reads the name has to be bounded by the field size.
    EXPECT_EQ(std::string(s.szName, sizeof s.szName), std::string(65, 'n'));
    EXPECT_EQ(std::memcmp(s.ucPhysicalAddress, aucMac, 6), 0);
    EXPECT_STREQ(s.CookieValue, "ck");
    EXPECT_STREQ(s.CloneID, "cl");
    EXPECT_EQ(s.CookieValue[sizeof s.CookieValue - 1], '\0');
    EXPECT_EQ(s.Listeners[0].ipaListenerAddress, kAddrA);
    // The port is kept exactly as passed, with no byte swap on the way in.
    EXPECT_EQ(s.Listeners[0].usMapPort, 0x5000);
    EXPECT_EQ(s.sWeight, 4);
}

// What the caller does not give is empty, whatever the element held.
TEST_F(ServerTest, InitWithoutTextsOrMacLeavesThemEmpty) {
    EXC_Server s;
    // A recognisable pattern in place of zeros makes a byte that EXC_SInit leaves unwritten show
    // up in the comparisons below.
    std::memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(EXC_SInit(&s, pport_, nullptr, 9, nullptr, kAddrA, 0x5000, 4, nullptr, nullptr), 0);
    // The comparisons run over the full size of the fields, so a single terminator at the front
    // would not be enough: zeros are required to the last byte.
    EXPECT_EQ(std::string(s.szName, sizeof s.szName), std::string(sizeof s.szName, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ucPhysicalAddress), 6), std::string(6, '\0'));
    EXPECT_EQ(std::string(s.CookieValue, sizeof s.CookieValue), std::string(sizeof s.CookieValue, '\0'));
    EXPECT_EQ(std::string(s.CloneID, sizeof s.CloneID), std::string(sizeof s.CloneID, '\0'));
}

// One record with every field, applied and read back by the get: checked
// byte by byte at the record's own offsets.
TEST_F(ServerTest, SettingsRecordGoldenBytes) {
    SetMethod(EXC_METHOD_NAT);
    EXC_Server* ps = Add(1);
    Record in{};
    u8* r = in.data();
    EXC_St16(r, SS::kNumListeners, 2);
    PutListener(r, 0, kAddrA, EXC_htons(8080), 6, 30, 7, "ring0", "stash0");
    PutListener(r, 1, kAddrB, EXC_htons(8443), 17, -1, 0, "ring1", "stash1");
    const u8 aucMac[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    std::memcpy(r + SS::kPhysicalAddress, aucMac, 6);
    EXC_St16(r, SS::kWeight, static_cast<u16>(-2));
    EXC_St8(r, SS::kFixedWeight, 9);
    EXC_St8(r, SS::kType, 1);
    EXC_St32(r, SS::kRouterAddress, kRouter);
    EXC_St32(r, SS::kReturnAddress, kAddrA);
    EXC_St32(r, SS::kCollocated, 1);
    EXC_St32(r, SS::kSticky, 0);
    EXC_St32(r, SS::kQuiesced, 2);
    EXC_St32(r, SS::kCPSMaximum, 500);
    PutText(r, SS::kAdvisorRequest, "GET /probe");
    PutText(r, SS::kAdvisorResponse, "pong");
    PutText(r, SS::kCookieValue, "cookie1");
    PutText(r, SS::kCloneID, "clone1");
    const std::size_t aFlags[] = {
        SS::kFlagListeners,       SS::kFlagWeight,     SS::kFlagFixedWeight, SS::kFlagType,     SS::kFlagRouterAndMac,
        SS::kFlagReturnAddress,   SS::kFlagCollocated, SS::kFlagSticky,      SS::kFlagQuiesced, SS::kFlagAdvisorRequest,
        SS::kFlagAdvisorResponse, SS::kFlagCPSMaximum, SS::kFlagCookieValue, SS::kFlagCloneID};
    for (std::size_t f : aFlags) EXC_St8(r, f, 1);
    ASSERT_EQ(Update(ps, r), 0);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool bFlag = i == SS::kFlagListeners || (i >= SS::kFlags && i < SS::kFlags + SS::kNumFlags) ||
                           i == SS::kFlagCookieValue || i == SS::kFlagCloneID;
        if (bFlag) {
            EXPECT_EQ(in[i], 0) << "flag 0x" << std::hex << i << " cleared";
        }
    }

    Record out;
    out.fill(0xAA);
    EXC_SGetServerSettings(ps, out.data());

    Record golden;
    golden.fill(0xAA);  // name, keys, port, flags and unused bytes stay as sent
    auto put = [&](std::size_t off, std::initializer_list<u8> b) { std::copy(b.begin(), b.end(), golden.begin() + off); };
    auto putText = [&](std::size_t off, std::size_t size, const char* psz) {
        std::fill(golden.begin() + off, golden.begin() + off + size, 0);
        std::memcpy(golden.data() + off, psz, std::strlen(psz));
    };
    put(SS::kNumListeners, {0x02, 0x00});
    // Each listener from its address to its wait-for-continue word, the two
    // unused bytes after the map port included.
    put(SS::ListenerAt(0), {10, 20, 0, 1, 0x1f, 0x90, 0, 0, 6, 0, 0, 0, 30, 0, 0, 0, 7, 0, 0, 0});
    putText(SS::ListenerAt(0) + LS::kKeyRing, 256, "ring0");
    putText(SS::ListenerAt(0) + LS::kStashFile, 256, "stash0");
    put(SS::ListenerAt(1), {10, 20, 0, 2, 0x20, 0xfb, 0, 0, 17, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});
    putText(SS::ListenerAt(1) + LS::kKeyRing, 256, "ring1");
    putText(SS::ListenerAt(1) + LS::kStashFile, 256, "stash1");
    put(SS::kPhysicalAddress, {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23});
    put(SS::kWeight, {0xfe, 0xff});
    put(SS::kFixedWeight, {9});
    put(SS::kType, {1});
    put(SS::kRouterAddress, {10, 0, 0, 254});
    put(SS::kReturnAddress, {10, 20, 0, 1});
    put(SS::kCollocated, {1, 0, 0, 0});
    put(SS::kSticky, {0, 0, 0, 0});
    put(SS::kQuiesced, {2, 0, 0, 0});
    put(SS::kCPSMaximum, {0xf4, 0x01, 0, 0});
    putText(SS::kAdvisorRequest, 256, "GET /probe");
    putText(SS::kAdvisorResponse, 256, "pong");
    putText(SS::kCookieValue, 100, "cookie1");
    putText(SS::kCloneID, 100, "clone1");
    for (std::size_t i = 0; i < golden.size(); ++i) {
        EXPECT_EQ(out[i], golden[i]) << "byte 0x" << std::hex << i;
    }
    EXPECT_EQ(golden.size(), SS::kEnd);
}

// One row of the table test. The functions are plain pointers, so the lambdas in the rows cannot
// capture anything and get what they need through their parameters.
struct FieldCase {
    const char* name;
    // Offset of the flag byte. The test sets it after fill has run, so fill supplies only values.
    std::size_t flag;
    void (*fill)(u8* rec);
    void (*arrange)(EXC_Port* pport, EXC_Server* ps);  // may be null
    // Tells whether the field is taken and its flag cleared. It is separate from iRC, because a
    // refused listener count still returns 0.
    bool bApplied;
    int iRC;
    // Must be set when bApplied is true, since the test calls it without a null check.
    void (*check)(const EXC_Server& s);  // applied rows; refused rows leave the server unchanged
    const char* pszLog;                  // level-3 line, may be null
};

const FieldCase kFieldCases[] = {
    {"weight", SS::kFlagWeight, [](u8* r) { EXC_St16(r, SS::kWeight, 7); }, nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.sWeight, 7);
         EXPECT_EQ(s.pport->lMaxWeight, 7);
     },
     nullptr},
    {"weight at the bound", SS::kFlagWeight, [](u8* r) { EXC_St16(r, SS::kWeight, 20); }, nullptr, true, 0,
     [](const EXC_Server& s) { EXPECT_EQ(s.sWeight, 20); }, nullptr},
    {"weight above the bound", SS::kFlagWeight, [](u8* r) { EXC_St16(r, SS::kWeight, 25); }, nullptr, false,
     EXC_S_WEIGHT_REFUSED, nullptr, nullptr},
    {"weight -32768", SS::kFlagWeight, [](u8* r) { EXC_St16(r, SS::kWeight, 0x8000); }, nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.sWeight, -32768);
         EXPECT_EQ(s.pport->bAllZero, 1);
     },
     nullptr},
    {"weight of a marked-down server is saved", SS::kFlagWeight, [](u8* r) { EXC_St16(r, SS::kWeight, 8); },
     [](EXC_Port*, EXC_Server* ps) {
         ps->sWeight = -1;
         ps->sSavedWeight = 5;
     },
     true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.sWeight, -1);
         EXPECT_EQ(s.sSavedWeight, 8);
     },
     nullptr},
    {"weight -1 of a marked-down server keeps the saved one", SS::kFlagWeight,
     [](u8* r) { EXC_St16(r, SS::kWeight, 0xFFFF); },
     [](EXC_Port*, EXC_Server* ps) {
         ps->sWeight = -1;
         ps->sSavedWeight = 5;
     },
     true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.sWeight, -1);
         EXPECT_EQ(s.sSavedWeight, 5);
     },
     nullptr},
    {"fixed weight", SS::kFlagFixedWeight, [](u8* r) { EXC_St8(r, SS::kFixedWeight, 3); }, nullptr, true, 0,
     [](const EXC_Server& s) { EXPECT_EQ(s.ucFixedWeight, 3); }, nullptr},
    {"type local to remote", SS::kFlagType, [](u8* r) { EXC_St8(r, SS::kType, 1); }, nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.ucType, EXC_SERVER_REMOTE);
         EXPECT_EQ(s.pport->ulNumNodesLocal, 0u);
         EXPECT_EQ(s.pport->bAllLocalsZero, 1);
     },
     nullptr},
    {"type remote to local", SS::kFlagType, [](u8* r) { EXC_St8(r, SS::kType, 0); },
     [](EXC_Port* pp, EXC_Server* ps) {
         ps->ucType = EXC_SERVER_REMOTE;
         pp->ulNumNodesLocal = 0;
     },
     true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.ucType, EXC_SERVER_LOCAL);
         EXPECT_EQ(s.pport->ulNumNodesLocal, 1u);
         EXPECT_EQ(s.pport->bAllLocalsZero, 0);
     },
     nullptr},
    {"router and MAC", SS::kFlagRouterAndMac,
     [](u8* r) {
         EXC_St32(r, SS::kRouterAddress, kRouter);
         const u8 m[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
         std::memcpy(r + SS::kPhysicalAddress, m, 6);
     },
     nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.ulRouterAddress, kRouter);
         const u8 m[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
         EXPECT_EQ(std::memcmp(s.ucPhysicalAddress, m, 6), 0);
     },
     "SUpdateServer(): set ulRouterAddress (0xFE00000A) and MAC addr.\n"},
    {"return address", SS::kFlagReturnAddress, [](u8* r) { EXC_St32(r, SS::kReturnAddress, kAddrA); }, nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.ulReturnAddress, kAddrA);
         EXPECT_EQ(s.ulRegisteredReturnAddress, kAddrA);
     },
     nullptr},
    {"collocated, local server on a MAC port", SS::kFlagCollocated, [](u8* r) { EXC_St32(r, SS::kCollocated, 1); },
     nullptr, true, 0, [](const EXC_Server& s) { EXPECT_EQ(s.ulCollocated, 1u); },
     "SUpdateServer(): pserver->ulCollocated = 1\n"},
    {"collocated, remote server on a MAC port", SS::kFlagCollocated, [](u8* r) { EXC_St32(r, SS::kCollocated, 1); },
     [](EXC_Port*, EXC_Server* ps) { ps->ucType = EXC_SERVER_REMOTE; }, false, EXC_S_COLLOCATED_REFUSED, nullptr,
     nullptr},
    {"collocated, remote server on a MAC port (code 0)", SS::kFlagCollocated,
     [](u8* r) { EXC_St32(r, SS::kCollocated, 1); },
     [](EXC_Port* pp, EXC_Server* ps) {
         ps->ucType = EXC_SERVER_REMOTE;
         pp->sMethod = 0;
     },
     false, EXC_S_COLLOCATED_REFUSED, nullptr, nullptr},
    {"collocated, NAT with content-based routing", SS::kFlagCollocated, [](u8* r) { EXC_St32(r, SS::kCollocated, 1); },
     [](EXC_Port* pp, EXC_Server*) {
         pp->sMethod = EXC_METHOD_NAT;
         pp->bKCBR = 1;
     },
     false, EXC_S_COLLOCATED_REFUSED, nullptr, nullptr},
    {"collocated, remote server on a NAT port", SS::kFlagCollocated, [](u8* r) { EXC_St32(r, SS::kCollocated, 1); },
     [](EXC_Port* pp, EXC_Server* ps) {
         pp->sMethod = EXC_METHOD_NAT;
         ps->ucType = EXC_SERVER_REMOTE;
     },
     true, 0, [](const EXC_Server& s) { EXPECT_EQ(s.ulCollocated, 1u); }, nullptr},
    {"sticky", SS::kFlagSticky, [](u8* r) { EXC_St32(r, SS::kSticky, 0); }, nullptr, true, 0,
     [](const EXC_Server& s) { EXPECT_EQ(s.ulSticky, 0u); }, "SUpdateServer(): pserver->ulSticky = 0\n"},
    {"quiesced", SS::kFlagQuiesced, [](u8* r) { EXC_St32(r, SS::kQuiesced, 2); }, nullptr, true, 0,
     [](const EXC_Server& s) { EXPECT_EQ(s.ulQuiesced, 2u); }, "SUpdateServer(): pserver->ulQuiesced = 2\n"},
    {"advisor request", SS::kFlagAdvisorRequest, [](u8* r) { PutText(r, SS::kAdvisorRequest, "GET /health"); }, nullptr,
     true, 0, [](const EXC_Server& s) { EXPECT_STREQ(s.szAdvisorRequest, "GET /health"); },
     "SUpdateServer(): pserver->szAdvisorRequest = GET /health\n"},
    {"advisor response", SS::kFlagAdvisorResponse, [](u8* r) { PutText(r, SS::kAdvisorResponse, "200 OK"); }, nullptr,
     true, 0, [](const EXC_Server& s) { EXPECT_STREQ(s.szAdvisorResponse, "200 OK"); },
     "SUpdateServer(): pserver->szAdvisorResponse = 200 OK\n"},
    {"cookie value", SS::kFlagCookieValue, [](u8* r) { PutText(r, SS::kCookieValue, "abc"); }, nullptr, true, 0,
     [](const EXC_Server& s) { EXPECT_STREQ(s.CookieValue, "abc"); }, "SUpdateServer(): set CookieValue abc\n"},
    {"clone id also takes the router field", SS::kFlagCloneID,
     [](u8* r) {
         PutText(r, SS::kCloneID, "clone7");
         EXC_St32(r, SS::kRouterAddress, kRouter);
         std::memset(r + SS::kPhysicalAddress, 0x77, 6);
     },
     nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_STREQ(s.CloneID, "clone7");
         EXPECT_EQ(s.ulRouterAddress, kRouter);
         EXPECT_NE(s.ucPhysicalAddress[0], 0x77);  // the MAC needs its own flag
     },
     "SUpdateServer(): set CloneID\n"},
    {"CPS maximum", SS::kFlagCPSMaximum, [](u8* r) { EXC_St32(r, SS::kCPSMaximum, 50); }, nullptr, true, 0,
     [](const EXC_Server& s) { EXPECT_EQ(s.ulCPSMaximum, 50u); }, "SUpdateServer(): pserver->ulCPSMaximum = 32\n"},
    {"one listener", SS::kFlagListeners,
     [](u8* r) {
         EXC_St16(r, SS::kNumListeners, 1);
         PutListener(r, 0, kAddrB, EXC_htons(81), 6, 5, 1, "k", "s");
         PutListener(r, 1, kAddrA, EXC_htons(82), 6, 5, 1, "k2", "s2");
     },
     nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.usNumListeners, 1);
         EXPECT_EQ(s.Listeners[0].ipaListenerAddress, kAddrB);
         EXPECT_EQ(s.Listeners[0].usMapPort, EXC_htons(81));
         EXPECT_EQ(s.Listeners[0].iConnectTimeout, 5);
         EXPECT_STREQ(s.Listeners[0].szKeyRing, "k");
         EXPECT_EQ(s.Listeners[1].ipaListenerAddress, 0u);  // only the counted entries
     },
     nullptr},
    {"two listeners", SS::kFlagListeners,
     [](u8* r) {
         EXC_St16(r, SS::kNumListeners, 2);
         PutListener(r, 0, kAddrB, EXC_htons(81), 6, 5, 1, "k", "s");
         PutListener(r, 1, kAddrA, EXC_htons(82), 17, 9, 2, "k2", "s2");
     },
     nullptr, true, 0,
     [](const EXC_Server& s) {
         EXPECT_EQ(s.usNumListeners, 2);
         EXPECT_EQ(s.Listeners[1].ipaListenerAddress, kAddrA);
         EXPECT_EQ(s.Listeners[1].usMapPort, EXC_htons(82));
         EXPECT_EQ(s.Listeners[1].iProtocol, 17);
         EXPECT_EQ(s.Listeners[1].iWaitForContinue, 2);
         EXPECT_STREQ(s.Listeners[1].szStashFile, "s2");
     },
     nullptr},
    {"listener count 0", SS::kFlagListeners, [](u8* r) { EXC_St16(r, SS::kNumListeners, 0); }, nullptr, false, 0,
     nullptr, nullptr},
    {"listener count 3", SS::kFlagListeners,
     [](u8* r) {
         EXC_St16(r, SS::kNumListeners, 3);
         PutListener(r, 0, kAddrB, EXC_htons(81), 6, 5, 1, "k", "s");
     },
     nullptr, false, 0, nullptr, nullptr},
    {"listener count 0xFFFF", SS::kFlagListeners,
     [](u8* r) {
         EXC_St16(r, SS::kNumListeners, 0xFFFF);
         PutListener(r, 0, kAddrB, EXC_htons(81), 6, 5, 1, "k", "s");
     },
     nullptr, false, 0, nullptr, nullptr},
};

TEST_F(ServerTest, EachFieldIsAppliedWithItsFlagClearedOrRefusedWithItsFlagKept) {
    u32 ulKey = 1;
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.name);
        // Runs before Add, because the row before may have left the port on another method, and a
        // new server's defaults depend on it.
        SetMethod(EXC_METHOD_MAC);
        EXC_Server* ps = Add(ulKey++);
        ASSERT_NE(ps, nullptr);
        if (c.arrange != nullptr) c.arrange(pport_, ps);
        // Taken after arrange, so the comparison for refused rows sees only what the update did.
        const std::vector<u8> before = Bytes(*ps);

        Record r{};
        c.fill(r.data());
        EXC_St8(r.data(), c.flag, 1);
        Record expectRec = r;
        if (c.bApplied) expectRec[c.flag] = 0;

        Level(3);
        EXPECT_EQ(Update(ps, r.data()), c.iRC);
        EXPECT_EQ(r, expectRec);  // only the flag byte changes, and only when applied
        if (c.bApplied) {
            c.check(*ps);
        } else {
            EXPECT_EQ(Bytes(*ps), before);
        }
        if (c.pszLog != nullptr) {
            EXPECT_TRUE(Logged(c.pszLog)) << tm_->LogText();
        }

        // Puts the method back and clears bKCBR before the delete, so the port leaves the row as
        // it entered it.
        SetMethod(EXC_METHOD_MAC);
        Delete(ps);
    }
    // The return address row registered kAddrA. An empty table shows that deleting the server gave
    // that reference back.
    EXPECT_TRUE(Listed().empty());
}

TEST_F(ServerTest, RefusedWeightStopsTheRecord) {
    EXC_Server* ps = Add(1);
    const std::vector<u8> before = Bytes(*ps);
    Record r{};
    EXC_St16(r.data(), SS::kWeight, 25);
    EXC_St32(r.data(), SS::kSticky, 0);
    EXC_St32(r.data(), SS::kReturnAddress, kAddrA);
    EXC_St16(r.data(), SS::kNumListeners, 1);
    for (std::size_t f :
         {SS::kFlagWeight, SS::kFlagFixedWeight, SS::kFlagReturnAddress, SS::kFlagSticky, SS::kFlagListeners}) {
        EXC_St8(r.data(), f, 1);
    }
    const Record sent = r;
    EXPECT_EQ(Update(ps, r.data()), EXC_S_WEIGHT_REFUSED);
    EXPECT_EQ(r, sent);
    EXPECT_EQ(Bytes(*ps), before);
    EXPECT_TRUE(Listed().empty());
    Delete(ps);
}

TEST_F(ServerTest, DroppingAnUpServerToZeroOrBelowAsksForAResetScan) {
    struct Case {
        const char* name;
        i16 sFrom;
        i16 sTo;
        i16 sBound;
        int iRC;
        u8 bScan;
    };
    const Case cases[] = {
        {"5 to 0", 5, 0, 20, 0, 1},
        {"5 to -3", 5, -3, 20, 0, 1},
        {"0 to 5", 0, 5, 20, 0, 0},
        {"5 to 6", 5, 6, 20, 0, 0},
        {"marked down to 0", -1, 0, 20, 0, 0},
        // Asked for before the bound is checked.
        {"5 to -2 above a bound of -5", 5, -2, -5, EXC_S_WEIGHT_REFUSED, 1},
    };
    EXC_Server* ps = Add(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ps->sWeight = c.sFrom;
        pport_->sWeightBound = c.sBound;
        tm_->E().rlResets.bScanRequested = 0;
        Record r{};
        EXC_St16(r.data(), SS::kWeight, static_cast<u16>(c.sTo));
        EXC_St8(r.data(), SS::kFlagWeight, 1);
        EXPECT_EQ(Update(ps, r.data()), c.iRC);
        EXPECT_EQ(tm_->E().rlResets.bScanRequested, c.bScan);
    }
    pport_->sWeightBound = 20;
    Delete(ps);
}

TEST_F(ServerTest, OnlyALaterAppliedFieldHidesAnEarlierRefusal) {
    struct Case {
        const char* name;
        bool bFullTable;
        bool bRemote;
        bool bSticky;
        int iRC;
    };
    const Case cases[] = {
        {"return address refused alone", true, false, false, EXC_RAT_FULL},
        {"return address refused, sticky applied", true, false, true, 0},
        {"collocated refused alone", false, true, false, EXC_S_COLLOCATED_REFUSED},
        {"collocated refused, sticky applied", false, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(EXC_RATInit(pratTheVXReturnAddressTable), 0);
        if (c.bFullTable) {
            for (u32 i = 0; i < EXC_RAT_NUM_RECORDS; ++i) {
                ASSERT_EQ(EXC_RATInsertReturnAddress(pratTheVXReturnAddressTable, kOwnerX, EXC_IpAddr(10, 9, 0, static_cast<u8>(i))), 0);
            }
        }
        EXC_Server* ps = Add(1);
        ps->ucType = c.bRemote ? EXC_SERVER_REMOTE : EXC_SERVER_LOCAL;
        Record r{};
        std::size_t flagRefused = 0;
        if (c.bFullTable) {
            EXC_St32(r.data(), SS::kReturnAddress, kAddrA);
            flagRefused = SS::kFlagReturnAddress;
        } else {
            EXC_St32(r.data(), SS::kCollocated, 1);
            flagRefused = SS::kFlagCollocated;
        }
        EXC_St8(r.data(), flagRefused, 1);
        if (c.bSticky) EXC_St8(r.data(), SS::kFlagSticky, 1);
        EXPECT_EQ(Update(ps, r.data()), c.iRC);
        EXPECT_EQ(r[flagRefused], 1);
        EXPECT_EQ(r[SS::kFlagSticky], 0);
        if (c.bFullTable) {
            // The refused address stays in the field, but is not held.
            EXPECT_EQ(ps->ulReturnAddress, kAddrA);
            EXPECT_EQ(ps->ulRegisteredReturnAddress, 0u);
        } else {
            EXPECT_EQ(ps->ulCollocated, 0u);
        }
        ps->ucType = EXC_SERVER_LOCAL;
        Delete(ps);
    }
    ASSERT_EQ(EXC_RATInit(pratTheVXReturnAddressTable), 0);
}

// A server holds one reference, on the address it last registered, and
// gives back exactly that one whatever the port's method.
TEST_F(ServerTest, ReturnAddressReferencesFollowTheServer) {
    // The method may change between registering and deleting. The third row checks that the
    // reference is still given back, so the release must depend on the held address and not on the
    // method.
    struct Row {
        const char* name;
        u16 sMethodConfigured;
        u16 sMethodAtDelete;
    };
    const Row rows[] = {
        {"NAT", EXC_METHOD_NAT, EXC_METHOD_NAT},
        {"MAC", EXC_METHOD_MAC, EXC_METHOD_MAC},
        {"MAC then NAT", EXC_METHOD_MAC, EXC_METHOD_NAT},
    };
    const u32 ulOwner0 = pclus_->ulFsmAddr;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The middle of the loop body changes the cluster's address, so it is put back for the
        // next row.
        pclus_->ulFsmAddr = ulOwner0;
        SetMethod(row.sMethodConfigured);
        EXC_Server* psOther = Add(1);
        EXC_Server* ps = Add(2);
        ASSERT_EQ(SetReturnAddress(psOther, kAddrA), 0);

        ASSERT_EQ(SetReturnAddress(ps, kAddrA), 0);
        // Two servers share one record, and the count is 2. The owner is the cluster's ulFsmAddr
        // at the time of registering.
        EXPECT_EQ(Listed(), (std::vector<Triple>{{kAddrA, 2, ulOwner0}}));

        // Sent again: no new reference, but the cluster's HA machine owns it.
        pclus_->ulFsmAddr = kOwnerX;
        ASSERT_EQ(SetReturnAddress(ps, kAddrA), 0);
        EXPECT_EQ(Listed(), (std::vector<Triple>{{kAddrA, 2, kOwnerX}}));

        ASSERT_EQ(SetReturnAddress(ps, kAddrB), 0);
        // Moving to B takes one reference off A, from 2 to 1, and opens a new record for B with
        // the current owner.
        EXPECT_EQ(Listed(), (std::vector<Triple>{{kAddrA, 1, kOwnerX}, {kAddrB, 1, kOwnerX}}));

        SetMethod(row.sMethodAtDelete);
        Delete(ps);
        EXPECT_EQ(Listed(), (std::vector<Triple>{{kAddrA, 1, kOwnerX}}));  // the other server's reference
        Delete(psOther);
        EXPECT_TRUE(Listed().empty());
    }
}

TEST_F(ServerTest, ANewAddressThatCannotBeRegisteredLeavesTheHeldOne) {
    EXC_ReturnAddressTable* prat = pratTheVXReturnAddressTable;
    EXC_Server* ps = Add(1);
    ASSERT_EQ(SetReturnAddress(ps, kAddrA), 0);
    for (u32 i = 1; i < EXC_RAT_NUM_RECORDS; ++i) {
        ASSERT_EQ(EXC_RATInsertReturnAddress(prat, kOwnerX, EXC_IpAddr(10, 9, 0, static_cast<u8>(i))), 0);
    }
    Record r{};
    EXC_St32(r.data(), SS::kReturnAddress, kAddrB);
    EXC_St8(r.data(), SS::kFlagReturnAddress, 1);
    EXPECT_EQ(Update(ps, r.data()), EXC_RAT_FULL);
    EXPECT_EQ(r[SS::kFlagReturnAddress], 1);
    EXPECT_EQ(ps->ulReturnAddress, kAddrB);
    EXC_ReturnAddressRecord* prar = nullptr;
    ASSERT_EQ(EXC_RATSelectRecord(prat, kAddrA, &prar), 0);
    EXPECT_EQ(prar->refcnt.load(), 1u);

    // Room again: the retry takes B and only then lets A go.
    ASSERT_EQ(EXC_RATDeleteReturnAddress(prat, EXC_IpAddr(10, 9, 0, 5)), 0);
    EXPECT_EQ(Update(ps, r.data()), 0);
    EXPECT_EQ(EXC_RATSelectRecord(prat, kAddrA, &prar), EXC_RAT_NOT_FOUND);
    ASSERT_EQ(EXC_RATSelectRecord(prat, kAddrB, &prar), 0);
    EXPECT_EQ(prar->refcnt.load(), 1u);

    Delete(ps);
    EXPECT_EQ(EXC_RATSelectRecord(prat, kAddrB, &prar), EXC_RAT_NOT_FOUND);
    EXPECT_EQ(Listed().size(), 62u);  // the others stay
    ASSERT_EQ(EXC_RATInit(prat), 0);
}

TEST_F(ServerTest, ReturnAddressZeroLetsTheHeldOneGo) {
    EXC_Server* ps = Add(1);
    ASSERT_EQ(SetReturnAddress(ps, kAddrA), 0);
    // Zero registers nothing. It only releases the held address, so the delete further down has no
    // reference to give back.
    ASSERT_EQ(SetReturnAddress(ps, 0), 0);
    EXPECT_EQ(ps->ulReturnAddress, 0u);
    EXPECT_TRUE(Listed().empty());
    Delete(ps);
    EXPECT_TRUE(Listed().empty());
}

TEST_F(ServerTest, DeleteTakesNoLockAndServesAHeldExecutorLock) {
    EXC_Server* ps = Add(1);
    ASSERT_EQ(SetReturnAddress(ps, kAddrA), 0);
    {
        // Taken only now, because SetReturnAddress above takes the same lock through Update and
        // has to be finished with it.
        EXC_LockGuard g(tm_->E().lockExecutor);
        EXPECT_EQ(EXC_SDelete(ps), 0);
        // The first call gave the reference back and forgot the address, so repeating it is
        // harmless and does not lower a count twice.
        EXPECT_EQ(EXC_SDelete(ps), 0);  // nothing held any more
    }
    EXPECT_TRUE(Listed().empty());
    // EXC_SDelete does not take the server out of its port, so deleting it there still succeeds.
    Delete(ps);
}

// Server and port keep separate counts, and a call on the server moves both: two increments and
// one clear leave 1 in each.
TEST_F(ServerTest, HalfOpenCountsOfServerAndPort) {
    EXC_Server* ps = Add(1);
    EXC_SIncrementHalfOpen(ps);
    EXC_SIncrementHalfOpen(ps);
    EXPECT_EQ(ps->ulNumHalfOpen, 2u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 2u);
    EXC_SClearHalfOpen(ps);
    EXPECT_EQ(ps->ulNumHalfOpen, 1u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 1u);

    // A server already at 0 still lowers its port's count.
    ps->ulNumHalfOpen = 0;
    Level(3);
    EXC_SClearHalfOpen(ps);
    EXPECT_EQ(ps->ulNumHalfOpen, 0u);
    EXPECT_EQ(pport_->ulNumHalfOpen, 0u);
    // The server's lines first; the port's own lines follow.
    EXPECT_EQ(tm_->LogText().rfind("[1]EXC_SClearHalfOpen pserver->numHalfOpen already == 0, not decrementing\n"
                                   "[2]EXC_SClearHalfOpen pserver->numHalfOpen=0\n"
                                   "[3]EXC_PClearHalfOpen",
                                   0),
              0u)
        << tm_->LogText();
    Delete(ps);
}

// A null server is reported from level 4 on and passes without a trace at level 3.
TEST_F(ServerTest, NullServersAreLoggedAndIgnored) {
    struct Case {
        const char* name;
        void (*call)();
        const char* pszLog;
    };
    const Case cases[] = {
        {"increment half-open", [] { EXC_SIncrementHalfOpen(nullptr); }, "[1]EXC_SIncrementHalfOpen null pserver\n"},
        {"clear half-open", [] { EXC_SClearHalfOpen(nullptr); }, "[1]EXC_SClearHalfOpen null pserver\n"},
        {"bytes", [] { EXC_SIncrementBytesTransferred(nullptr, 5); },
         "[1]EXC_SIncrementBytesTransferred null pserver\n"},
        {"rate", [] { EXC_SCalculateBPS(1, nullptr, 60); }, "[1]EXC_SCalculateBPS null pserver\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Level(4);
        c.call();
        EXPECT_EQ(tm_->LogText(), c.pszLog);
        Level(3);
        c.call();
        EXPECT_EQ(tm_->LogText(), "");
    }
}

TEST_F(ServerTest, BytesAreCountedInThousandsWithTheRemainderKept) {
    EXC_Server* ps = Add(1);
    struct Case {
        u32 ulRemainder, ulThousands, ulAdd, ulRemainderAfter, ulThousandsAfter;
    };
    // First row: 700 + 2500 = 3200, so 200 remains and 3 is added to the 4. Last row: the sum
    // 4294968294 gives 4294968 and 294. Added in 32 bits it would wrap to 998, so the sum needs a
    // wider type.
    const Case cases[] = {
        {700, 4, 2500, 200, 7},
        {0, 0, 999, 999, 0},
        {999, 0, 1, 0, 1},
        {999, 0, 0xFFFFFFFFu, 294, 4294968},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ulAdd);
        ps->ulBytesRemainder = c.ulRemainder;
        ps->ulBytesTransferred = c.ulThousands;
        EXC_SIncrementBytesTransferred(ps, c.ulAdd);
        EXPECT_EQ(ps->ulBytesRemainder, c.ulRemainderAfter);
        EXPECT_EQ(ps->ulBytesTransferred, c.ulThousandsAfter);
    }

    // 600 thousands over 60 seconds give a rate of 10, also in thousands. The measurement then
    // clears both counters, so the remainder of 300 is dropped and not carried into the next
    // interval.
    ps->ulBytesTransferred = 600;
    ps->ulBytesRemainder = 300;
    Level(6);
    EXC_SCalculateBPS(6, ps, 60);
    EXPECT_EQ(ps->ulBytesPerSecond, 10u);
    EXPECT_EQ(ps->ulBytesTransferred, 0u);
    EXPECT_EQ(ps->ulBytesRemainder, 0u);
    char szExpect[96];
    // The address is printed as a native word in hexadecimal, not in dotted form.
    std::snprintf(szExpect, sizeof szExpect, "[1]SCBPS:   serv 0x%X bt=600 bps=10\n", ServerAddr(1));
    EXPECT_EQ(tm_->LogText(), szExpect);
    // One below the level passed to the call, so the rate line is not written.
    Level(5);
    EXC_SCalculateBPS(6, ps, 60);  // at the caller's level
    EXPECT_EQ(tm_->LogText(), "");
    Delete(ps);
}

TEST_F(ServerTest, MeasuredRateRecomputesTheFlagOfEveryCPSRule) {
    EXC_Server* ps = Add(1);
    EXC_Rule* prCps = mb_->Rule(pport_, "cps");
    EXC_Rule* prOther = mb_->Rule(pport_, "other");
    // The link must come first: it creates the list entry that pslHead points to, where the rule's
    // own limit is set below.
    mb_->Link(prCps, ps);
    mb_->Link(prOther, ps);
    prCps->ucType = EXC_RULE_CPS;
    prOther->ucType = EXC_RULE_ACTIVE_CONNS;
    // The limit compared is the one on the rule's entry for this server, not the server's own
    // ulCPSMaximum. Both rules get 10, so only their type tells them apart.
    prCps->assSets[0].pslHead->ulCPSMaximum = 10;
    prOther->assSets[0].pslHead->ulCPSMaximum = 10;
    // Both flags start at 0, so the 1 expected for the first rule can only come from the recount.
    prCps->assSets[0].bAllAboveCPSMax = 0;
    prOther->assSets[0].bAllAboveCPSMax = 0;

    Level(9);
    {
        EXC_LockGuard g(tm_->E().lockExecutor);
        // 12 is above the limit of 10, and this server is the only one in the set, so the flag for
        // the whole set goes up. The later count of 3 takes it down again.
        EXC_SSetCPSCount(ps, 12);
    }
    EXPECT_EQ(ps->ulConnectionsPerSecond, 12u);
    EXPECT_EQ(prCps->assSets[0].bAllAboveCPSMax, 1);
    EXPECT_EQ(prOther->assSets[0].bAllAboveCPSMax, 0);
    EXPECT_TRUE(Logged("EXC_SSetCPSCount: Updating CPSFlag for a rule.\n"));
    {
        EXC_LockGuard g(tm_->E().lockExecutor);
        EXC_SSetCPSCount(ps, 3);
    }
    EXPECT_EQ(prCps->assSets[0].bAllAboveCPSMax, 0);
    Delete(ps);
}

TEST_F(ServerTest, ObjectDump) {
    EXC_Server* ps = Add(1);
    const u8 m[6] = {0x02, 0x5A, 0xC3, 0x00, 0xFF, 0x1E};
    std::memcpy(ps->ucPhysicalAddress, m, 6);
    ps->ucFixedWeight = 0xB;
    // Raises the count to 2 so that the second listener, whose stash file is set next, belongs to
    // the server's listeners in the dump.
    ps->usNumListeners = 2;
    PutText(reinterpret_cast<u8*>(ps->Listeners[1].szStashFile), 0, "stash");
    Level(5);
    EXC_SLogServerObject(ps);
    const std::string log = tm_->LogText();
    char szAddr[80];
    // A new server's first listener has the server's own address. The two blanks before the line
    // end are part of the expected text.
    std::snprintf(szAddr, sizeof szAddr, "]  Listeners[0].ipaListenerAddress . . . 0x%X  \n", ServerAddr(1));
    EXPECT_EQ(log.rfind("[1]EXC_SLogServerObject:\n", 0), 0u) << log;
    EXPECT_NE(log.find(szAddr), std::string::npos) << log;
    EXPECT_NE(log.find("]  Listeners[1].szStashFile  . . . .  >>>stash<<< \n"), std::string::npos) << log;
    // The value 0xB is padded to two digits in the dump.
    EXPECT_NE(log.find("]ucFixedWeight. . . . . . 0x0B  \n"), std::string::npos) << log;
    // The MAC must be the last line of the dump, with two digits for a byte, such as 00 and 02.
    // Fields added to the dump have to go before it.
    EXPECT_TRUE(log.ends_with("]ucPhysicalAddress . . . . 0x 02:5A:C3:00:FF:1E\n")) << log;
    // The dump needs level 5. One level lower it writes nothing, not even its heading.
    Level(4);
    EXC_SLogServerObject(ps);
    EXPECT_EQ(tm_->LogText(), "");
    Delete(ps);
}

}  // namespace
