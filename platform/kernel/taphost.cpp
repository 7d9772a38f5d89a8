#include "taphost.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kern {

int OpenHostTap(const std::string& name, std::string* why) {
    auto fail = [&](int err, const std::string& what) {
        if (why != nullptr) *why = what + ": " + std::strerror(err);
        return -err;
    };
    if (name.empty() || name.size() >= IFNAMSIZ) return fail(EINVAL, "interface name \"" + name + "\"");
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno, "cannot open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        const int err = errno;
        close(fd);
        return fail(err, "cannot attach to TAP interface " + name);
    }
    // No offloads: the driver completes every checksum and segment before
    // a frame reaches this side. Best effort; the set-up turns them off too.
    (void)ioctl(fd, TUNSETOFFLOAD, 0ul);
    return fd;
}

}  // namespace kern
