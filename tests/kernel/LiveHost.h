// The Linux side of the live tests: a network namespace of the test's own,
// its interfaces, and sockets that send and take whole frames and ICMP
// packets there. Plain types only: the host's network headers, used in
// LiveHost.cpp alone, share their names with the stand-in's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace livehost {

using Bytes = std::vector<std::uint8_t>;

// Moves the calling thread into a fresh network namespace for its life,
// then back; everything made in it goes with it.
class PrivateNetns {
public:
    PrivateNetns();
    ~PrivateNetns();
    PrivateNetns(const PrivateNetns&) = delete;
    PrivateNetns& operator=(const PrivateNetns&) = delete;
    bool Ok() const { return fdPrev_ >= 0 && strWhy_.empty(); }
    // Why no namespace could be made.
    const std::string& Why() const { return strWhy_; }

private:
    int fdPrev_ = -1;
    std::string strWhy_;
};

// Brings the interface up with an address (a.b.c.d) and prefix and sets its
// MTU. 0, or -errno with the reason in *why.
int ConfigureInterface(const std::string& name, const char* addr, int prefix, int mtu, std::string* why);
bool InterfaceExists(const std::string& name);
std::array<std::uint8_t, 6> InterfaceMac(const std::string& name);
// A persistent TAP interface, as a set-up script makes one; Remove undoes it.
int MakePersistentTap(const std::string& name, std::string* why);
int RemovePersistentTap(const std::string& name);

// Whole frames on one interface, from the link header on: what it sends
// out (into the machine) and what it takes in (from the machine).
class PacketSocket {
public:
    PacketSocket(const std::string& ifname, std::uint16_t ethertype);
    ~PacketSocket();
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;
    bool Ok() const { return fd_ >= 0; }
    bool Send(std::span<const std::uint8_t> frame);
    // The next frame that came in, waiting at most ms.
    std::optional<Bytes> Receive(int ms);

private:
    int fd_ = -1;
    int ifindex_ = 0;
};

// ICMP over a raw socket; received packets start at their IPv4 header.
class IcmpSocket {
public:
    IcmpSocket();
    ~IcmpSocket();
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;
    bool Ok() const { return fd_ >= 0; }
    // Sends an ICMP message (header and data) to dst (a.b.c.d).
    bool Send(const char* dst, std::span<const std::uint8_t> icmp);
    std::optional<Bytes> Receive(int ms);

private:
    int fd_ = -1;
};

// The threads of this process.
int ThreadCount();

}  // namespace livehost
