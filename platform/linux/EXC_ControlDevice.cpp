#include "EXC_ControlDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "../../control/EXC_ControlState.h"
#include "../../include/EXC_Bytes.h"
#include "../../runtime/EXC_Log.h"
#include "../kernel/byteorder.h"
#include "../kernel/capability.h"
#include "../kernel/inetdevice.h"
#include "../kernel/uaccess.h"
#include "EXC_BindingState.h"

namespace {

// Holds the command record's semaphore: the copies sleep, so no spin lock
// would do; the module's locks nest inside it.
class prv_CommandHold {
public:
    prv_CommandHold() { down(&EXC_BindingSlot().semCommand); }
    ~prv_CommandHold() { up(&EXC_BindingSlot().semCommand); }
    prv_CommandHold(const prv_CommandHold&) = delete;
    prv_CommandHold& operator=(const prv_CommandHold&) = delete;
};

void prv_FillEntry(u8* pucEntry, const net_device* dev, const in_ifaddr* ifa) {
    const u32 ulIp = kern::Ntohl(ifa->ifa_address);
    const u32 ulMask = kern::Ntohl(ifa->ifa_mask);
    const u32 ulBcst = kern::Ntohl(ifa->ifa_broadcast);
    const u32 ulLocal = kern::Ntohl(ifa->ifa_local);
    EXC_St32(pucEntry, EXC_IFE_IP, ulIp);
    EXC_St32(pucEntry, EXC_IFE_MASK, ulMask);
    EXC_St32(pucEntry, EXC_IFE_NET, ulIp & ulMask);
    EXC_St32(pucEntry, EXC_IFE_BCST, ulBcst);
    std::memcpy(pucEntry + EXC_IFE_MAC, dev->dev_addr, 6);
    // The label's first bytes as they are; a label that fills the field
    // keeps no terminator.
    std::memcpy(pucEntry + EXC_IFE_NAME, ifa->ifa_label, strnlen(ifa->ifa_label, EXC_IFE_NAME_SIZE));
    EXC_St32(pucEntry, EXC_IFE_LOCALIP, ulLocal);

    EXC_LOG(9, EXC_DBG_DEVICE, "gil: dev->name=%s\n", EXC_LogText{ifa->ifa_label, IFNAMSIZ});
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: -->ip=0x%X\n", ulIp);
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: -->mask=0x%X\n", ulMask);
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: -->net=0x%X\n", ulIp & ulMask);
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: -->bcst=0x%X\n", ulBcst);
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: -->localip=0x%X\n", ulLocal);
}

// Steps between the first copy and the last, under the command hold.
int prv_RunRecord(unsigned long ulArg) {
    u8* puc = ucbInKernel.auc;
    auto* pUser = reinterpret_cast<u8*>(ulArg);
    if (copy_from_user(puc, pUser, EXC_UCB_HEADER_SIZE) != 0) return -EFAULT;
    // The caller may change its record between the two copies: the length
    // checked here is the one used to the end.
    const u32 ulRequest = EXC_Ld32(puc, EXC_UCB_LENGTH);
    if (ulRequest == 0 || ulRequest > EXC_UCB_SIZE) return EXC_DEV_BAD_LENGTH;
    if (copy_from_user(puc, pUser, ulRequest) != 0) return -EFAULT;
    EXC_St32(puc, EXC_UCB_LENGTH, ulRequest);
    // No command reads what an earlier caller left behind the request.
    const std::size_t ulKept = std::max<std::size_t>(ulRequest, EXC_UCB_HEADER_SIZE);
    std::memset(puc + ulKept, 0, EXC_UCB_SIZE - ulKept);

    int iResult = 0;
    if (static_cast<i32>(EXC_Ld32(puc, EXC_UCB_COMMAND)) == EXC_COMMAND_GetInterfaceList) {
        getInterfaceList(std::span<u8, EXC_UCB_PAYLOAD_SIZE>(puc + EXC_UCB_PAYLOAD, EXC_UCB_PAYLOAD_SIZE));
    } else {
        iResult = EXC_UserInput(&ucbInKernel);
    }

    // A reply is never longer than its request.
    u32 ulReply = EXC_Ld32(puc, EXC_UCB_LENGTH);
    if (ulReply > ulRequest) {
        ulReply = ulRequest;
        EXC_St32(puc, EXC_UCB_LENGTH, ulReply);
    }
    if (ulReply != 0 && copy_to_user(pUser, puc, ulReply) != 0) return -EFAULT;
    return iResult;
}

}  // namespace

int ostvx_ioctl(inode* /*ino*/, file* /*filp*/, unsigned int /*uRequest*/, unsigned long ulArg) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    if (ulArg == 0) {
        EXC_LOG(9, EXC_DBG_DEVICE, "No memory.\n");
        return EXC_DEV_NO_RECORD;
    }
    prv_CommandHold hold;
    return prv_RunRecord(ulArg);
}

void getInterfaceList(std::span<u8, EXC_UCB_PAYLOAD_SIZE> payload) {
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: entering getInterfaceList\n");
    u8* puc = payload.data();
    std::memset(puc, 0, EXC_IFL_SIZE);
    u32 ulCount = 0;
    read_lock(&dev_base_lock);
    read_lock(&inetdev_lock);
    for (const net_device* dev = dev_base; dev != nullptr; dev = dev->next) {
        if (dev->flags == 0) continue;
        const in_device* in = __in_dev_get(dev);
        if (in == nullptr) {
            EXC_LOG(9, EXC_DBG_DEVICE, "gil: in_dev is NULL for dev=%s\n", EXC_LogText{dev->name, IFNAMSIZ});
            continue;
        }
        for (const in_ifaddr* ifa = in->ifa_list; ifa != nullptr && ulCount < EXC_IFL_MAX_ENTRIES;
             ifa = ifa->ifa_next)
            prv_FillEntry(puc + EXC_IFL_ENTRIES + EXC_IFL_ENTRY_SIZE * ulCount++, dev, ifa);
    }
    read_unlock(&inetdev_lock);
    read_unlock(&dev_base_lock);
    EXC_St32(puc, EXC_IFL_COUNT, ulCount);
    EXC_LOG(9, EXC_DBG_DEVICE, "gil: exiting getInterfaceList\n");
}
