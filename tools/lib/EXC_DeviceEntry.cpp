#include "EXC_DeviceEntry.h"

#include <algorithm>

#include "../../platform/kernel/netsim.h"

int EXC_MachineDeviceIoctl(kern::Machine& m, std::span<u8> record, const char* pszDevice) {
    file* pfile = nullptr;
    if (const int rc = kern::OpenDevice(m, pszDevice, &pfile); rc != 0) return rc;
    int iResult = 0;
    {
        // Exactly the record's size: a device that copied back more than it
        // was sent would fault here, as it would on a controller's buffer.
        kern::UserBuffer user(m, record.size());
        std::copy(record.begin(), record.end(), user.Bytes().begin());
        iResult = kern::Ioctl(pfile, 0, user.Addr());
        std::copy(user.Bytes().begin(), user.Bytes().end(), record.begin());
    }
    kern::CloseDevice(pfile);
    return iResult;
}
