#include "LiveHost.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace livehost {

namespace {

int Fail(std::string* why, const std::string& what) {
    const int err = errno;
    if (why != nullptr) *why = what + ": " + std::strerror(err);
    return -err;
}

bool NameInto(ifreq* r, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    std::memcpy(r->ifr_name, name.c_str(), name.size() + 1);
    return true;
}

// Waits for fd to be readable until the deadline; false at the deadline.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

int TapSetPersist(const std::string& name, unsigned long on, std::string* why) {
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(why, "open /dev/net/tun");
    ifreq r{};
    r.ifr_flags = IFF_TAP | IFF_NO_PI;
    int rc = 0;
    if (!NameInto(&r, name))
        rc = -EINVAL;
    else if (ioctl(fd, TUNSETIFF, &r) < 0)
        rc = Fail(why, "TUNSETIFF " + name);
    else if (ioctl(fd, TUNSETPERSIST, on) < 0)
        rc = Fail(why, "TUNSETPERSIST " + name);
    close(fd);
    return rc;
}

}  // namespace

PrivateNetns::PrivateNetns() {
    fdPrev_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fdPrev_ < 0) {
        Fail(&strWhy_, "cannot read this thread's network namespace");
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) Fail(&strWhy_, "cannot make a network namespace (unshare CLONE_NEWNET)");
}

PrivateNetns::~PrivateNetns() {
    if (fdPrev_ < 0) return;
    if (strWhy_.empty()) (void)setns(fdPrev_, CLONE_NEWNET);
    close(fdPrev_);
}

int ConfigureInterface(const std::string& name, const char* addr, int prefix, int mtu, std::string* why) {
    ifreq r{};
    if (!NameInto(&r, name)) return -EINVAL;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Fail(why, "socket");
    int rc = 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    r.ifr_mtu = mtu;
    if (ioctl(s, SIOCSIFMTU, &r) < 0) rc = Fail(why, "SIOCSIFMTU " + name);
    if (rc == 0) {
        std::memset(&r.ifr_addr, 0, sizeof r.ifr_addr);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sin->sin_addr);
        if (ioctl(s, SIOCSIFADDR, &r) < 0) rc = Fail(why, "SIOCSIFADDR " + name);
    }
    if (rc == 0) {
        std::memset(&r.ifr_addr, 0, sizeof r.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(prefix == 0 ? 0u : ~0u << (32 - prefix));
        if (ioctl(s, SIOCSIFNETMASK, &r) < 0) rc = Fail(why, "SIOCSIFNETMASK " + name);
    }
    if (rc == 0 && ioctl(s, SIOCGIFFLAGS, &r) < 0) rc = Fail(why, "SIOCGIFFLAGS " + name);
    if (rc == 0) {
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &r) < 0) rc = Fail(why, "SIOCSIFFLAGS " + name);
    }
    close(s);
    return rc;
}

bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

std::array<std::uint8_t, 6> InterfaceMac(const std::string& name) {
    std::array<std::uint8_t, 6> mac{};
    ifreq r{};
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && NameInto(&r, name) && ioctl(s, SIOCGIFHWADDR, &r) == 0)
        std::memcpy(mac.data(), r.ifr_hwaddr.sa_data, mac.size());
    if (s >= 0) close(s);
    return mac;
}

int MakePersistentTap(const std::string& name, std::string* why) { return TapSetPersist(name, 1, why); }
int RemovePersistentTap(const std::string& name) { return TapSetPersist(name, 0, nullptr); }

PacketSocket::PacketSocket(const std::string& ifname, std::uint16_t ethertype) {
    ifindex_ = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (ifindex_ == 0) return;
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ethertype));
    if (fd_ < 0) return;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ethertype);
    a.sll_ifindex = ifindex_;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

PacketSocket::~PacketSocket() {
    if (fd_ >= 0) close(fd_);
}

bool PacketSocket::Send(std::span<const std::uint8_t> frame) {
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex_;
    a.sll_halen = 6;
    if (frame.size() >= 6) std::memcpy(a.sll_addr, frame.data(), 6);
    return sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(frame.size());
}

std::optional<Bytes> PacketSocket::Receive(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Bytes buf(65536);
    while (WaitReadable(fd_, deadline)) {
        sockaddr_ll from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        // What this side sent shows too; only what came in counts.
        if (got < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        buf.resize(static_cast<std::size_t>(got));
        return buf;
    }
    return std::nullopt;
}

IcmpSocket::IcmpSocket() { fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP); }

IcmpSocket::~IcmpSocket() {
    if (fd_ >= 0) close(fd_);
}

bool IcmpSocket::Send(const char* dst, std::span<const std::uint8_t> icmp) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dst, &a.sin_addr);
    return sendto(fd_, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(icmp.size());
}

std::optional<Bytes> IcmpSocket::Receive(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Bytes buf(65536);
    while (WaitReadable(fd_, deadline)) {
        const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
        if (got < 0) continue;
        buf.resize(static_cast<std::size_t>(got));
        return buf;
    }
    return std::nullopt;
}

int ThreadCount() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace livehost
