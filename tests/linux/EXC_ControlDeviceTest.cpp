// The control device: its capability, lengths, zeroing and copies, the
// reply never longer than the request, the interface list, and one caller
// at a time through the one record.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../platform/kernel/netsim.h"
#include "../../tools/lib/EXC_DeviceEntry.h"
#include "../control/EXC_CommandTest.h"

namespace {

// The interface list as it lies in the record: a count at 0x10, then
// entries of 36 bytes from 0x14.
constexpr std::size_t kListCount = 0x10;
constexpr std::size_t kFirstEntry = 0x14;
constexpr std::size_t kEntrySize = 36;
constexpr u32 kListRecord = 16 + 4 + 100 * 36;  // every entry fits

using Mac = std::array<u8, 6>;
constexpr Mac kEth0Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

u32 Host(u8 a, u8 b, u8 c, u8 d) { return (u32{a} << 24) | (u32{b} << 16) | (u32{c} << 8) | d; }

// One entry from the table's offsets: address, mask, network, broadcast,
// hardware address, the label's first 10 bytes, local address.
std::vector<u8> Entry(u32 ulHostIp, u32 ulHostMask, const Mac& mac, std::string_view label) {
    std::vector<u8> e(kEntrySize, 0);
    EXC_St32(e.data(), 0, ulHostIp);
    EXC_St32(e.data(), 4, ulHostMask);
    EXC_St32(e.data(), 8, ulHostIp & ulHostMask);
    EXC_St32(e.data(), 12, ulHostIp | ~ulHostMask);
    std::memcpy(e.data() + 16, mac.data(), 6);
    std::memcpy(e.data() + 22, label.data(), std::min<std::size_t>(label.size(), 10));
    EXC_St32(e.data(), 32, ulHostIp);
    return e;
}

class ControlDeviceTest : public EXC_CommandTest {
protected:
    EXC_HostConfig Config() override {
        return {.strDevices = "eth0 mac=02:00:00:00:00:01 10.0.0.1/24 10.0.0.9/24 label=eth0:1"};
    }
    // A list request of the given length whose header words show they are
    // left alone.
    static EXC_Command ListRequest(u32 ulLength = kListRecord) {
        EXC_Command c = Filled(EXC_COMMAND_GetInterfaceList);
        c.Length(ulLength).I32(rec::kResult, 7).I32(rec::kReturnCode, 8);
        return c;
    }
    static std::vector<u8> EntryAt(const EXC_Command& c, std::size_t i) {
        return c.RBytes(kFirstEntry + kEntrySize * i, kEntrySize);
    }
};

// A short command 2 after a full-length command that left set flags
// behind in the record applies nothing.
TEST_F(ControlDeviceTest, ShortRequestDoesNotReadWhatAnEarlierCommandLeft) {
    EXC_Command before(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(before.Run(), 0);
    const u32 ulWord4 = E()->ulControllerWord4;

    EXC_Command c57(EXC_COMMAND_GetExecutorExtra);
    c57.Fill(0x260, 0x279 - 0x260, 1).U32(0x20, 4321).U32(0x2C, 77).U32(0x24C, 1).U32(0x280, 9);
    ASSERT_EQ(c57.Run(), 0);
    // The stale flags are there in the record now.
    ASSERT_EQ(EXC_Ld8(EXC_TestInKernel(), 0x264), 1);

    EXC_Command c2(EXC_COMMAND_SetExecutor, 0x20);
    c2.Addr(0x10, EXC_IpAddr(10, 9, 9, 9)).I32(0x14, 7).U32(0x18, 0x5);
    EXPECT_EQ(c2.Run(), 0);
    // Everything past the request was zeroed, the header kept.
    const u8* puc = EXC_TestInKernel();
    for (std::size_t i = 0x20; i < EXC_UCB_SIZE; ++i) ASSERT_EQ(puc[i], 0) << i;
    EXPECT_EQ(EXC_Ld32(puc, rec::kCommand), static_cast<u32>(EXC_COMMAND_SetExecutor));

    EXC_Command after(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(after.Run(), 0);
    EXPECT_TRUE(SameRecord(after.Record(), before.Record()));
    EXPECT_EQ(E()->ulControllerWord4, ulWord4);
    EXPECT_EQ(E()->ulNFA, kNFA);
}

// Requests of a header or less run with their whole header and a zeroed
// payload.
TEST_F(ControlDeviceTest, HeaderOnlyRequestsRunOnAZeroedPayload) {
    for (u32 ulLen : {16u, 8u}) {
        SCOPED_TRACE(ulLen);
        EXC_Command c57(EXC_COMMAND_GetExecutorExtra);
        c57.Fill(0x10, 0x100, 0xEE);
        ASSERT_EQ(c57.Run(), 0);
        E()->ulControllerWord2 = 1;
        EXC_Command h(EXC_COMMAND_SetExecutorExtra, ulLen);
        h.U32(0x10, 0x77);
        EXPECT_EQ(h.Run(), 0);
        EXPECT_EQ(E()->ulControllerWord2, 0u);
        EXPECT_EQ(E()->ulControllerWord3, 0u);
        EXPECT_EQ(EXC_Ld32(EXC_TestInKernel(), rec::kCommand), static_cast<u32>(EXC_COMMAND_SetExecutorExtra));
        EXPECT_EQ(EXC_Ld32(EXC_TestInKernel(), rec::kLength), ulLen);
    }
}

TEST_F(ControlDeviceTest, WithoutTheCapabilityNoCommandRuns) {
    E()->ulControllerWord2 = 5;
    EXC_Command before(EXC_COMMAND_GetExecutorExtra);
    ASSERT_EQ(before.Run(), 0);
    const std::vector<u8> inKernel(EXC_TestInKernel(), EXC_TestInKernel() + EXC_UCB_SIZE);

    lm_->M().bCapNetAdmin = false;
    EXC_Command c(EXC_COMMAND_SetExecutorExtra);
    c.U32(0x10, 99).U32(0x14, 98);
    const std::vector<u8> sent = c.Record();
    EXPECT_EQ(c.Run(), -EPERM);
    EXPECT_EQ(E()->ulControllerWord2, 5u);
    EXPECT_TRUE(SameRecord(c.Record(), sent));
    EXPECT_TRUE(SameRecord(std::vector<u8>(EXC_TestInKernel(), EXC_TestInKernel() + EXC_UCB_SIZE), inKernel));

    lm_->M().bCapNetAdmin = true;
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(E()->ulControllerWord2, 99u);
}

TEST_F(ControlDeviceTest, RequestLengthsTheDeviceRefuses) {
    for (u32 ulLen : {0u, static_cast<u32>(rec::kRecordSize) + 1}) {
        SCOPED_TRACE(ulLen);
        EXC_Command c(EXC_COMMAND_SetExecutorExtra, ulLen);
        c.U32(0x10, 42);
        EXPECT_EQ(c.Run(), -32);
        EXPECT_NE(E()->ulControllerWord2, 42u);
    }
}

// The reply never runs past the request, also when the command sets a
// longer length.
TEST_F(ControlDeviceTest, ReplyIsCutToTheRequestLength) {
    EXC_Command c(EXC_COMMAND_ReadLog, 0x20);
    c.Fill(0x20, 0x100, kSentinel);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(c.ReplyLength(), 0x20u);
    EXPECT_EQ(c.R8(0x20), kSentinel);
    EXPECT_EQ(EXC_Ld32(EXC_TestInKernel(), rec::kLength), 0x20u);
}

// Command 3's reply is long, but a request of the header alone gets the
// header alone back.
TEST_F(ControlDeviceTest, AHeaderOnlyStatusRequestGetsTheHeaderAlone) {
    EXC_Command c = Filled(EXC_COMMAND_GetExecutorStatus);
    c.Length(16);
    EXC_Command want = Expected(c);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
}

TEST_F(ControlDeviceTest, ANullRecordIsRefusedWhateverTheRequestNumber) {
    E()->iDebugLevel = 9;
    file* filp = nullptr;
    ASSERT_EQ(kern::OpenDevice(lm_->M(), "ostvx", &filp), 0);
    for (unsigned int uRequest : {0u, 1u, 0xC0DEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(uRequest);
        lm_->ClearLog();
        EXPECT_EQ(kern::Ioctl(filp, uRequest, 0), -31);
        EXPECT_NE(lm_->LogText().find("No memory.\n"), std::string::npos);
    }
    kern::CloseDevice(filp);
}

// A copy that faults gives -14: before the command (header or body) no
// command runs; after it the command stands and the reply is lost.
TEST_F(ControlDeviceTest, AFaultingCopyGivesMinusFourteen) {
    struct Row {
        const char* what;
        u64 ullFailingCopy;  // 0: none fails
        std::size_t ulMapped;
        bool bRuns;
    };
    const Row rows[] = {
        {"the header copy", 1, rec::kRecordSize, false},
        {"the record copy", 2, rec::kRecordSize, false},
        {"the reply copy", 3, rec::kRecordSize, true},
        {"a record past the caller's memory", 0, 0x18, false},
        {"a header past the caller's memory", 0, 8, false},
    };
    file* filp = nullptr;
    ASSERT_EQ(kern::OpenDevice(lm_->M(), "ostvx", &filp), 0);
    u32 ulValue = 100;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ++ulValue;
        kern::UserBuffer user(lm_->M(), rec::kRecordSize);
        EXC_Command c(EXC_COMMAND_SetExecutorExtra, 0x20);
        c.I32(rec::kResult, 7).U32(0x10, ulValue);
        std::memcpy(user.Bytes().data(), c.Record().data(), c.Record().size());
        user.MapOnly(r.ulMapped);
        kern::FailNthUserCopy(lm_->M(), r.ullFailingCopy);
        EXPECT_EQ(kern::Ioctl(filp, 0, user.Addr()), -14);
        kern::FailNthUserCopy(lm_->M(), 0);
        EXPECT_EQ(E()->ulControllerWord2 == ulValue, r.bRuns);
        // The caller's record is as sent: no reply reached it.
        EXPECT_EQ(EXC_Ld32(user.Bytes().data(), rec::kResult), 7u);
    }
    kern::CloseDevice(filp);
}

// eth0 with an alias label as its second address, then lo: three entries
// in the kernel's order, the header as sent, the reply as long as the
// request.
TEST_F(ControlDeviceTest, TheInterfaceListNamesEveryAddressInTheKernelsOrder) {
    EXC_Command c = ListRequest();
    EXC_Command want = c;
    EXPECT_EQ(c.Run(), 0);
    const Mac noMac{};
    const std::vector<u8> entries[] = {
        Entry(Host(10, 0, 0, 1), 0xFFFFFF00u, kEth0Mac, "eth0"),
        Entry(Host(10, 0, 0, 9), 0xFFFFFF00u, kEth0Mac, "eth0:1"),
        Entry(Host(127, 0, 0, 1), 0xFF000000u, noMac, "lo"),
    };
    want.U32(kListCount, 3).Fill(kFirstEntry, 100 * kEntrySize, 0);
    for (std::size_t i = 0; i < 3; ++i) want.Bytes(kFirstEntry + kEntrySize * i, entries[i]);
    EXPECT_TRUE(SameRecord(c.Record(), want.Record()));
}

// Labels are copied as bytes: one of 12 characters fills the field without
// a terminator, one with a percent sign shows (and is logged) as written.
TEST_F(ControlDeviceTest, LabelsAreCopiedAsBytesNeverInterpreted) {
    kern::ConfigureDevices(lm_->M(), "eth0 10.0.1.1/24 sec label=eth0:longest 10.0.2.1/24 sec label=e%s%n");
    E()->iDebugLevel = 9;
    EXC_Command c = ListRequest();
    EXPECT_EQ(c.Run(), 0);
    ASSERT_EQ(c.R32(kListCount), 5u);
    EXPECT_EQ(EntryAt(c, 2), Entry(Host(10, 0, 1, 1), 0xFFFFFF00u, kEth0Mac, "eth0:longe"));
    EXPECT_EQ(c.R8(kFirstEntry + kEntrySize * 2 + 31), 'e');  // no room for a terminator
    EXPECT_EQ(EntryAt(c, 3), Entry(Host(10, 0, 2, 1), 0xFFFFFF00u, kEth0Mac, "e%s%n"));
    EXPECT_NE(lm_->LogText().find("gil: dev->name=e%s%n\n"), std::string::npos);
}

// 120 addresses: the first 100 are listed, and nothing is written behind
// the hundredth.
TEST_F(ControlDeviceTest, AtMostAHundredAddressesAreListed) {
    std::string description = "eth1";
    for (int i = 0; i < 120; ++i) description += " 172.16." + std::to_string(i) + ".1/24";
    kern::ConfigureDevices(lm_->M(), description);
    EXC_Command c = ListRequest(rec::kRecordSize);
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(c.R32(kListCount), 100u);
    const Mac eth1Mac = [&] {
        Mac m;
        std::memcpy(m.data(), kern::FindDevice(lm_->M(), "eth1")->dev_addr, 6);
        return m;
    }();
    // eth0's two come first; eth1's 98th address is the hundredth entry.
    EXPECT_EQ(EntryAt(c, 2), Entry(Host(172, 16, 0, 1), 0xFFFFFF00u, eth1Mac, "eth1"));
    EXPECT_EQ(EntryAt(c, 99), Entry(Host(172, 16, 97, 1), 0xFFFFFF00u, eth1Mac, "eth1"));
    for (std::size_t i = kFirstEntry + 100 * kEntrySize; i < rec::kRecordSize; ++i) ASSERT_EQ(c.R8(i), kSentinel) << i;
}

TEST_F(ControlDeviceTest, DevicesWithoutFlagsOrAddressesAreLeftOut) {
    kern::ConfigureDevices(lm_->M(), "eth1 flags=0 10.0.5.1/24; eth2");
    E()->iDebugLevel = 9;
    EXC_Command c = ListRequest();
    EXPECT_EQ(c.Run(), 0);
    EXPECT_EQ(c.R32(kListCount), 3u);
    EXPECT_EQ(EntryAt(c, 2), Entry(Host(127, 0, 0, 1), 0xFF000000u, Mac{}, "lo"));
    EXPECT_NE(lm_->LogText().find("gil: in_dev is NULL for dev=eth2\n"), std::string::npos);
    EXPECT_EQ(lm_->LogText().find("dev=eth1"), std::string::npos);
}

// Two controllers at once: each reply is the one its own request asked
// for, never a mix of the two in the one record.
TEST_F(ControlDeviceTest, OneCallerAtATimeUsesTheRecord) {
    EXC_Command list = ListRequest();
    ASSERT_EQ(list.Run(), 0);
    EXC_Command status(EXC_COMMAND_GetExecutor);
    ASSERT_EQ(status.Run(), 0);
    auto caller = [&](const EXC_Command& want, int* piBad) {
        for (int i = 0; i < 200; ++i) {
            EXC_Command c = want;
            if (EXC_MachineDeviceIoctl(lm_->M(), c.Record()) != 0 || c.Record() != want.Record()) ++*piBad;
        }
    };
    int iBadList = 0, iBadStatus = 0;
    std::thread a(caller, std::cref(list), &iBadList), b(caller, std::cref(status), &iBadStatus);
    a.join();
    b.join();
    EXPECT_EQ(iBadList, 0);
    EXPECT_EQ(iBadStatus, 0);
}

}  // namespace
