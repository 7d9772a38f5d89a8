// Stand-in network devices and packet-type handlers. Every machine has its
// own device list and handler chains; the names below reach the current
// machine's. A device hands what it sends to a backend (capture, virtual
// switch, ...), which only queues: no receive handler ever runs in the
// sender's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "if_ether.h"
#include "rwlock.h"
#include "skbuff.h"

constexpr int IFNAMSIZ = 16;
constexpr int MAX_ADDR_LEN = 8;

constexpr unsigned short IFF_UP = 0x1;
constexpr unsigned short IFF_BROADCAST = 0x2;
constexpr unsigned short IFF_LOOPBACK = 0x8;
constexpr unsigned short IFF_RUNNING = 0x40;
constexpr unsigned short IFF_NOARP = 0x80;
constexpr unsigned short IFF_MULTICAST = 0x1000;

constexpr int NET_RX_SUCCESS = 0;
constexpr int NET_RX_DROP = 1;

namespace kern {
struct Machine;
class NetBackend;
}  // namespace kern

struct net_device_stats {
    std::atomic<unsigned long> rx_packets;
    std::atomic<unsigned long> tx_packets;
    std::atomic<unsigned long> rx_dropped;
    std::atomic<unsigned long> tx_dropped;
};

struct net_device {
    char name[IFNAMSIZ];
    net_device* next;  // dev_base order
    int ifindex;
    unsigned short flags;
    unsigned int mtu;
    unsigned short type;  // ARPHRD_*
    unsigned short hard_header_len;
    unsigned char addr_len;
    unsigned char dev_addr[MAX_ADDR_LEN];
    unsigned char broadcast[MAX_ADDR_LEN];
    void* ip_ptr;  // in_device, or null without IPv4 configuration
    // Pushes a link header in front of skb->data. Without a destination the
    // header is left for the output path and the negative length returned.
    int (*hard_header)(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                       unsigned int len);
    net_device_stats stats;
    // Stand-in bookkeeping.
    kern::Machine* pMachine;
    std::atomic<kern::NetBackend*> pBackend;
};

// The current machine's device list, in its order, and the lock to walk it.
#define dev_base (kern::CurrentDevBase())
#define dev_base_lock (kern::CurrentDevBaseLock())

// Without a reference count: devices live as long as their machine.
net_device* __dev_get_by_name(const char* name);

int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len);
// Pulls the Ethernet header of a received frame: sets mac, pkt_type and
// returns the link protocol (network order).
unsigned short eth_type_trans(sk_buff* skb, net_device* dev);

// Hands a frame (data at the link header) to its device's backend; the
// buffer is consumed. Only queues.
int dev_queue_xmit(sk_buff* skb);
// Queues a received frame (data at the link header, dev set) on its
// machine's backlog; the buffer is consumed.
int netif_rx(sk_buff* skb);

struct packet_type {
    unsigned short type;  // network order; ETH_P_ALL (network order) for every frame
    net_device* dev;      // null: every device
    int (*func)(sk_buff* skb, net_device* dev, packet_type* pt);
    void* data;  // null: not safe to share; gets a buffer of its own
    packet_type* next;
};

void dev_add_pack(packet_type* pt);
// Unlinks the record, then waits for calls of it in progress on other threads.
void dev_remove_pack(packet_type* pt);

// The lock over the handler chains, for edits a module makes itself.
enum { BR_NETPROTO_LOCK = 0 };
void br_write_lock_bh(int idx);
void br_write_unlock_bh(int idx);

// Puts pt at the head of its chain and, in the same write-lock hold, looks
// behind it for the first record of `type` (network order). When one is
// found, *ppDetached is set to it before the chain is published, and the
// chain is cut in front of it: that record and every record behind it leave
// together. Returns how many records stay between pt and the cut, or
// -ENOENT when no record of that type follows (pt is in place all the same
// and *ppDetached is null).
int dev_add_pack_detach(packet_type* pt, unsigned short type, packet_type** ppDetached);
// In one write-lock hold: links `detached` (may be null) behind the last
// record that follows pt, and unlinks pt. Then waits for calls of pt in
// progress on other threads.
void dev_remove_pack_reattach(packet_type* pt, packet_type* detached);

namespace kern {

// What a device sends goes to its backend: a copy of each frame is taken
// for the wire; nothing is delivered in the sender's thread.
class NetBackend {
public:
    virtual ~NetBackend() = default;
    virtual void Transmit(net_device* dev, std::span<const std::uint8_t> frame) = 0;
    // The device goes away (its machine ends): forget it.
    virtual void Detach(net_device* /*dev*/) {}
};

net_device*& CurrentDevBase();
rwlock_t& CurrentDevBaseLock();

}  // namespace kern
