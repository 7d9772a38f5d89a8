// The device entry on a machine, reached through the stand-in's user side
// of character devices as a controller process reaches it.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../platform/kernel/fs.h"
#include "../../platform/kernel/netsim.h"
#include "../../platform/kernel/uaccess.h"
#include "../../tools/lib/EXC_DeviceEntry.h"
#include "../../tools/lib/EXC_RecordOffsets.h"
#include "../support/EXC_MachineTest.h"

namespace {

// Reads the header from the caller, stamps its result word, and copies as
// many bytes back as its length word says.
int StampingIoctl(inode*, file*, unsigned int, unsigned long arg) {
    void* user = reinterpret_cast<void*>(arg);
    u8 auc[64016];
    if (copy_from_user(auc, user, 16) != 0) return -EFAULT;
    const u32 ulLength = EXC_Ld32(auc, rec::kLength);
    if (copy_from_user(auc, user, ulLength) != 0) return -EFAULT;
    EXC_St32(auc, rec::kReturnCode, 0x1234);
    auc[ulLength - 1] ^= 0xFF;
    // A device that copies back more than it was sent faults.
    const u32 ulBack = EXC_Ld32(auc, rec::kResult) == 1 ? 64016 : ulLength;
    if (copy_to_user(user, auc, ulBack) != 0) return -EFAULT;
    return 7;
}

class DeviceEntryTest : public EXC_MachineTest {
protected:
    void SetUp() override {
        EXC_MachineTest::SetUp();
        fops_.ioctl = StampingIoctl;
        iMajor_ = register_chrdev(0, "ctltest", &fops_);
        ASSERT_GT(iMajor_, 0);
    }
    void TearDown() override {
        EXPECT_EQ(unregister_chrdev(static_cast<unsigned int>(iMajor_), "ctltest"), 0);
        EXC_MachineTest::TearDown();
    }
    file_operations fops_{};
    int iMajor_ = 0;
};

TEST_F(DeviceEntryTest, OneRecordInAndItsReplyOut) {
    std::vector<u8> v(200, 0x42);
    EXC_St32(v.data(), rec::kResult, 0);
    EXC_St32(v.data(), rec::kLength, 200);
    EXPECT_EQ(EXC_MachineDeviceIoctl(tm_->M(), v, "ctltest"), 7);
    EXPECT_EQ(EXC_Ld32(v.data(), rec::kReturnCode), 0x1234u);
    EXPECT_EQ(v[199], 0x42 ^ 0xFF);
    EXPECT_EQ(v[198], 0x42);
}

TEST_F(DeviceEntryTest, TheUserBufferIsExactlyTheRecord) {
    std::vector<u8> v(200, 0);
    EXC_St32(v.data(), rec::kResult, 1);  // asks the device to copy back 64016 bytes
    EXC_St32(v.data(), rec::kLength, 200);
    EXPECT_EQ(EXC_MachineDeviceIoctl(tm_->M(), v, "ctltest"), -EFAULT);
}

TEST_F(DeviceEntryTest, NoDeviceNoRun) {
    std::vector<u8> v(64, 0);
    EXPECT_EQ(EXC_MachineDeviceIoctl(tm_->M(), v, "absent"), -ENODEV);
    EXPECT_EQ(EXC_MachineDeviceIoctl(tm_->M(), v), -ENODEV) << "the module is not loaded";
}

}  // namespace
