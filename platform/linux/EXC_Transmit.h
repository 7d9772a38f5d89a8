// The module's contact with the kernel's output side: which device reaches
// an address, buffers for packets the module builds itself, sending toward
// a next hop, the generated segments of the engine's result records, and
// buffer dumps.
#pragma once

#include <span>

#include "../../include/EXC_Executor.h"
#include "../../include/EXC_HPRC.h"
#include "../../include/EXC_Packet.h"
#include "../../include/EXC_Types.h"

struct net_device;
struct EXC_Server;

// The device through which the target (network order) is directly
// reachable: the first device in list order with a primary address on the
// target's subnet. Devices with flags 0 or without IPv4 configuration are
// skipped; a device whose addresses start with 127.0.0.1 never matches, and
// secondary addresses never count. Null when none.
net_device* EXC_getDeviceForTarget(u32 ulTarget);
// The device's first address when it is primary, else EXC_NULL_ADDRESS.
u32 EXC_getAddressForDevice(const net_device* dev);
// The device holding the address as a primary address, or null.
net_device* EXC_getDeviceForSource(u32 ulAddress);

// Builds the device's link header in front of the data pointer, without a
// destination (the route's output fills it), and leaves data at the IPv4
// header with mac at the link header.
void EXC_hard_header(net_device* dev, EXC_NetworkPacketStorage* pnps, u32 ulLength);

// A linear buffer for an IPv4 packet of usIpTotLen bytes toward the target:
// length usIpTotLen, data (given in *ppucIpHdr) at the IPv4 header, room for
// the link header in front, dev set. The caller writes the packet and owns
// the buffer. Null when the length is 0, ulNFA is not set, no device reaches
// the target, or no memory (debug word 9).
EXC_NetworkPacketStorage* EXC_OSGetNewNetworkPacketStorage(u32 ulTarget, u16 usIpTotLen, u8** ppucIpHdr);

// Routes the buffer (data at the IPv4 header, header untouched) to the
// target and hands it to the kernel's output, fragmenting past the route
// device's MTU whatever DF says: 0, the kernel owns it. -1 when no device or
// no route reaches the target: the buffer is still the caller's. A route the
// buffer carried (the local-output hook's) is given back first.
[[nodiscard]] int EXC_send_packet(EXC_NetworkPacketStorage* pnps, u32 ulTarget);

// A 44-byte SYN-ACK, RST, SYN, ACK or FIN of the operation (iMod 4, 6, 7, 8
// or 10) in a new buffer toward its next hop: 0 with *ppnps set, or -1 with
// *ppnps null (another iMod, or no buffer).
[[nodiscard]] int EXC_iPktModCbr(EXC_Executor* pe, EXC_NetworkPacketStorage** ppnps, const SPRC* psprc);

// 40-byte segments without options, TTL 32, sent at once; nothing else in
// the module uses them. A RST from the client to the cluster (IP id 0xBEEF,
// sequence and acknowledgement 0) routed to the server's first listener;
// a SYN from source to destination (IP id 0xDEAD) routed to the target.
// 0, or -1 with nothing sent.
[[nodiscard]] int EXC_send_reset(u32 ulClusterAddr, u16 usClusterPort, u32 ulClientAddr, u16 usClientPort,
                                 const EXC_Server* pserver);
[[nodiscard]] int EXC_test_send_tos(u32 ulSrc, u32 ulDst, u32 ulTarget);

// Dumps at level 9 with EXC_DBG_PACKET: the buffer's fields, its link header
// and its whole storage; bytes as 16 a line, offset, hex and text.
void EXC_show_skbuff(const EXC_NetworkPacketStorage* pnps);
void EXC_show_hex_ascii(std::span<const u8> bytes);

// Internal to the binding: whether the address (network order) is one of
// this machine's, on any device.
bool EXC_OSIsOwnAddress(u32 ulAddress);
// Internal to the binding: a linear buffer on dev for an IPv4 packet of
// ulLength bytes (length set, data at the IPv4 header, link header built in
// front), or null when no memory.
EXC_NetworkPacketStorage* EXC_OSNewPacketBuffer(net_device* dev, u32 ulLength);
