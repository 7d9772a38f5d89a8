// Character devices, their user side, and user memory.
#include <cerrno>
#include <cstring>

#include "machine.h"
#include "module.h"
#include "services.h"
#include "spinlock.h"
#include "uaccess.h"

namespace {

using kern::Services;

// Copies what lies inside a registered region; the rest faults.
unsigned long prv_UserCopy(Services& s, void* to, const void* from, unsigned long n, const void* user) {
    std::lock_guard<std::mutex> g(s.mtxUser);
    ++s.ullUserCalls;
    if (s.ullUserFailAt != 0 && s.ullUserCalls == s.ullUserFailAt) return n;
    const auto* u = static_cast<const std::uint8_t*>(user);
    unsigned long k = 0;
    for (const kern::UserRegion& r : s.vUser)
        if (u != nullptr && u >= r.pBase && u < r.pBase + r.size) {
            const auto avail = static_cast<unsigned long>(r.pBase + r.size - u);
            k = n < avail ? n : avail;
            break;
        }
    if (k != 0) std::memcpy(to, from, k);
    return n - k;
}

}  // namespace

int register_chrdev(unsigned int major, const char* name, file_operations* fops) {
    Services& s = kern::CurrentSvc("register_chrdev");
    std::lock_guard<std::mutex> g(s.mtxChr);
    if (major == 0) {
        if (!s.bNoFreeMajor)
            for (unsigned int m = MAX_CHRDEV - 1; m > 0; --m)
                if (s.mapChr.count(m) == 0) {
                    s.mapChr.emplace(m, std::make_pair(std::string(name), fops));
                    return static_cast<int>(m);
                }
        return -EBUSY;
    }
    if (major >= MAX_CHRDEV) return -EINVAL;
    if (!s.mapChr.emplace(major, std::make_pair(std::string(name), fops)).second) return -EBUSY;
    return 0;
}

int unregister_chrdev(unsigned int major, const char* name) {
    Services& s = kern::CurrentSvc("unregister_chrdev");
    std::lock_guard<std::mutex> g(s.mtxChr);
    auto it = s.mapChr.find(major);
    if (it == s.mapChr.end() || it->second.first != name) return -EINVAL;
    s.mapChr.erase(it);
    return 0;
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    if (kern::InAtomicContext()) kern::Panic("copy_from_user in atomic context");
    return prv_UserCopy(kern::CurrentSvc("copy_from_user"), to, from, n, from);
}

unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    if (kern::InAtomicContext()) kern::Panic("copy_to_user in atomic context");
    return prv_UserCopy(kern::CurrentSvc("copy_to_user"), to, from, n, to);
}

namespace kern {

int OpenDevice(Machine& m, const char* name, file** ppFile) {
    Services& s = Svc(m);
    file_operations* fops = nullptr;
    unsigned int major = 0;
    {
        std::lock_guard<std::mutex> g(s.mtxChr);
        for (auto& [num, entry] : s.mapChr)
            if (entry.first == name) {
                major = num;
                fops = entry.second;
            }
    }
    if (fops == nullptr) return -ENODEV;
    auto* f = new file{fops, nullptr, inode{major << 8}, &m};
    if (fops->owner != nullptr) fops->owner->uc_usecount.fetch_add(1);
    if (fops->open != nullptr) {
        MachineScope scope(m);
        if (const int rc = fops->open(&f->f_inode, f); rc != 0) {
            if (fops->owner != nullptr) fops->owner->uc_usecount.fetch_sub(1);
            delete f;
            return rc;
        }
    }
    *ppFile = f;
    return 0;
}

int Ioctl(file* filp, unsigned int cmd, unsigned long arg) {
    MachineScope scope(*filp->pMachine);
    if (InAtomicContext()) Panic("ioctl from atomic context");
    if (filp->f_op->ioctl == nullptr) return -ENOTTY;
    return filp->f_op->ioctl(&filp->f_inode, filp, cmd, arg);
}

int CloseDevice(file* filp) {
    {
        MachineScope scope(*filp->pMachine);
        if (filp->f_op->release != nullptr) filp->f_op->release(&filp->f_inode, filp);
    }
    if (filp->f_op->owner != nullptr) filp->f_op->owner->uc_usecount.fetch_sub(1);
    delete filp;
    return 0;
}

void SetNoFreeMajor(Machine& m, bool on) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxChr);
    s.bNoFreeMajor = on;
}

UserBuffer::UserBuffer(Machine& m, std::size_t size) : m_(m), vBytes_(size) {
    Services& s = Svc(m_);
    std::lock_guard<std::mutex> g(s.mtxUser);
    s.vUser.push_back(UserRegion{vBytes_.data(), vBytes_.size()});
}

UserBuffer::~UserBuffer() {
    Services& s = Svc(m_);
    std::lock_guard<std::mutex> g(s.mtxUser);
    std::erase_if(s.vUser, [&](const UserRegion& r) { return r.pBase == vBytes_.data(); });
}

void UserBuffer::MapOnly(std::size_t n) {
    Services& s = Svc(m_);
    std::lock_guard<std::mutex> g(s.mtxUser);
    for (UserRegion& r : s.vUser)
        if (r.pBase == vBytes_.data()) r.size = n < vBytes_.size() ? n : vBytes_.size();
}

void FailNthUserCopy(Machine& m, std::uint64_t n) {
    Services& s = Svc(m);
    std::lock_guard<std::mutex> g(s.mtxUser);
    s.ullUserFailAt = n;
    s.ullUserCalls = 0;
}

}  // namespace kern
