// Character devices, user copies with faults, and the module loader.
#include <gtest/gtest.h>

#include <string>

#include "KernelNetSupport.h"

namespace {

TEST_F(NetTest, MajorsAreGivenFromTheTopAndCanRunOut) {
    file_operations fops{};
    EXPECT_EQ(register_chrdev(0, "a", &fops), 254);
    EXPECT_EQ(register_chrdev(0, "b", &fops), 253);
    EXPECT_EQ(register_chrdev(10, "c", &fops), 0);
    EXPECT_EQ(register_chrdev(10, "d", &fops), -EBUSY);
    EXPECT_EQ(register_chrdev(MAX_CHRDEV, "e", &fops), -EINVAL);
    kern::SetNoFreeMajor(m_, true);
    EXPECT_EQ(register_chrdev(0, "f", &fops), -EBUSY);
    kern::SetNoFreeMajor(m_, false);
    EXPECT_EQ(unregister_chrdev(254, "b"), -EINVAL);  // the name must match
    for (auto [major, name] : {std::pair{254u, "a"}, {253u, "b"}, {10u, "c"}}) EXPECT_EQ(unregister_chrdev(major, name), 0);
    file* f = nullptr;
    EXPECT_EQ(kern::OpenDevice(m_, "a", &f), -ENODEV);
}

TEST_F(NetTest, UserCopiesReportWhatTheyCouldNotCopy) {
    kern::UserBuffer user(m_, 64);
    for (std::size_t i = 0; i < 64; ++i) user.Bytes()[i] = static_cast<std::uint8_t>(i);
    std::uint8_t kernel[64] = {};
    struct Row {
        const char* pszDesc;
        std::size_t mapped, offset, n;
        bool bOutside;  // an address in no region
        std::uint64_t ullFailNth;
        unsigned long ulNotCopied;
    };
    const Row rows[] = {
        {"inside the region", 64, 0, 64, false, 0, 0},
        {"the tail of the region", 64, 48, 16, false, 0, 0},
        {"running past the mapped part", 40, 32, 16, false, 0, 8},
        {"outside every region", 64, 0, 16, true, 0, 16},
        {"an injected fault", 64, 0, 16, false, 1, 16},
    };
    for (const Row& r : rows) {
        for (bool bFrom : {true, false}) {
            SCOPED_TRACE(std::string(r.pszDesc) + (bFrom ? ", from user" : ", to user"));
            user.MapOnly(r.mapped);
            kern::FailNthUserCopy(m_, r.ullFailNth);
            std::uint8_t other[16] = {};
            void* u = r.bOutside ? static_cast<void*>(other) : static_cast<void*>(user.Bytes().data() + r.offset);
            const unsigned long left = bFrom ? copy_from_user(kernel, u, r.n) : copy_to_user(u, kernel, r.n);
            EXPECT_EQ(left, r.ulNotCopied);
            kern::FailNthUserCopy(m_, 0);
            user.MapOnly(64);
        }
    }
    EXPECT_EQ(copy_from_user(kernel, nullptr, 4), 4u);
    // The copy that faults is only the nth.
    kern::FailNthUserCopy(m_, 2);
    EXPECT_EQ(copy_from_user(kernel, user.Bytes().data(), 8), 0u);
    EXPECT_EQ(copy_from_user(kernel, user.Bytes().data(), 8), 8u);
    EXPECT_EQ(copy_from_user(kernel, user.Bytes().data(), 8), 0u);
}

TEST_F(NetTest, UserCopiesInAtomicContextAbort) {
    SKIP_WITHOUT_LOCK_CHECKS();
    kern::UserBuffer user(m_, 64);
    std::uint8_t kernel[64] = {};
    spinlock_t l;
    spin_lock_init(&l, "lockTest");
    EXPECT_DEATH(
        {
            spin_lock_bh(&l);
            (void)copy_from_user(kernel, user.Bytes().data(), 8);
        },
        "in atomic context");
}

// A small module: a banner, a control device owned by it, one ioctl that
// adds 1 to the first byte of the caller's record.
struct ToyState {
    int iMajor = 0;
    file_operations fops{};
    int iInitResult = 0;
    bool bCleaned = false;
    kern::Machine* pSeenInIoctl = nullptr;
    bool bAtomicInIoctl = true;
};
ToyState g_toy;

int ToyIoctl(inode*, file*, unsigned int, unsigned long arg) {
    g_toy.pSeenInIoctl = kern::Current();
    g_toy.bAtomicInIoctl = kern::InAtomicContext();
    std::uint8_t rec[4];
    if (copy_from_user(rec, reinterpret_cast<void*>(arg), sizeof rec) != 0) return -EFAULT;
    ++rec[0];
    if (copy_to_user(reinterpret_cast<void*>(arg), rec, sizeof rec) != 0) return -EFAULT;
    return 0;
}

int ToyInit() {
    printk("toy starting\n");
    if (g_toy.iInitResult != 0) return g_toy.iInitResult;
    g_toy.fops = file_operations{THIS_MODULE, &ToyIoctl, nullptr, nullptr};
    g_toy.iMajor = register_chrdev(0, "toy", &g_toy.fops);
    return g_toy.iMajor < 0 ? g_toy.iMajor : 0;
}

void ToyCleanup() {
    unregister_chrdev(static_cast<unsigned int>(g_toy.iMajor), "toy");
    g_toy.bCleaned = true;
}

TEST_F(NetTest, TheLoaderRunsInitAndRefusesToUnloadWhileTheDeviceIsOpen) {
    g_toy = {};
    kern::Machine other("k2", &clock_);
    EXPECT_EQ(kern::LoadModule(other, "toy", &ToyInit, &ToyCleanup), 0);
    EXPECT_EQ(other.ConsoleText(), "toy starting\n");
    EXPECT_EQ(m_.ConsoleText(), "");
    EXPECT_EQ(kern::LoadModule(other, "toy", &ToyInit, &ToyCleanup), -EEXIST);
    EXPECT_EQ(g_toy.fops.owner->strName, "toy");

    file* f = nullptr;
    ASSERT_EQ(kern::OpenDevice(other, "toy", &f), 0);
    EXPECT_EQ(MAJOR(f->f_inode.i_rdev), static_cast<unsigned int>(g_toy.iMajor));
    kern::UserBuffer rec(other, 4);
    rec.Bytes()[0] = 41;
    EXPECT_EQ(kern::Ioctl(f, 0, rec.Addr()), 0);
    EXPECT_EQ(rec.Bytes()[0], 42);
    EXPECT_EQ(g_toy.pSeenInIoctl, &other);
    EXPECT_FALSE(g_toy.bAtomicInIoctl);
    EXPECT_EQ(kern::Ioctl(f, 0, 0), -EFAULT);

    EXPECT_EQ(kern::UnloadModule(other, "toy"), -EBUSY);
    EXPECT_FALSE(g_toy.bCleaned);
    EXPECT_EQ(kern::CloseDevice(f), 0);
    EXPECT_EQ(kern::UnloadModule(other, "toy"), 0);
    EXPECT_TRUE(g_toy.bCleaned);
    EXPECT_FALSE(kern::ModuleLoaded(other, "toy"));
    EXPECT_EQ(kern::UnloadModule(other, "toy"), -ENOENT);
    EXPECT_EQ(kern::OpenDevice(other, "toy", &f), -ENODEV);
    EXPECT_EQ(other.LeakReport(), "");
}

TEST_F(NetTest, AFailedInitIsReturnedAndNothingStaysLoaded) {
    struct Row {
        const char* pszDesc;
        int iInit;
        bool bNoMajor;
        int iWant;
    };
    const Row rows[] = {
        {"init fails", -12, false, -12},
        {"no free major", 0, true, -EBUSY},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pszDesc);
        g_toy = {};
        g_toy.iInitResult = r.iInit;
        kern::SetNoFreeMajor(m_, r.bNoMajor);
        EXPECT_EQ(kern::LoadModule(m_, "toy", &ToyInit, &ToyCleanup), r.iWant);
        EXPECT_FALSE(kern::ModuleLoaded(m_, "toy"));
        EXPECT_FALSE(g_toy.bCleaned);
    }
}

}  // namespace
