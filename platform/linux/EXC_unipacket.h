// The IPv4 + GRE header of wide-area and HA packets, the GRE unit's IP-id
// counter, and the empty hooks the HA machines report to.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

#include "../../include/EXC_Packet.h"
#include "../../include/EXC_Types.h"

// IPv4 header (no options) and the GRE header with a key behind it.
constexpr std::size_t EXC_GRE_HDR_LEN = 28;
constexpr std::size_t EXC_GRE_OFF_FLAGS = 20;
constexpr std::size_t EXC_GRE_OFF_PROTOCOL = 22;
constexpr std::size_t EXC_GRE_OFF_KEY = 24;
constexpr u16 EXC_GRE_FLAGS_KEY = 0x2000;  // key present, version 0
constexpr u8 EXC_GRE_TTL = 32;
constexpr u16 EXC_GRE_PROTO_IPV4 = 0x0800;
constexpr u32 EXC_GRE_KEY_WAVX_V6 = 0xDEADBEEFu;
constexpr u32 EXC_GRE_KEY_HA_V6 = 0xADBAACFEu;
// The longest payload whose total length still fits the 16-bit field.
constexpr int EXC_GRE_MAX_PAYLOAD = 0xFFFF - static_cast<int>(EXC_GRE_HDR_LEN);

// The IP id of the first header after load.
constexpr u16 EXC_GRE_FIRST_IPID = 0xDEAD;

// The GRE unit's state on one machine. Shared by wide-area and HA packets,
// which several processors build at once. Zeroed state is the state at load.
struct EXC_GreState {
    std::atomic<u16> usIpIdsTaken;  // the next id is EXC_GRE_FIRST_IPID + this
};
EXC_GreState& EXC_GreStateOfMachine();

// Takes the next IP id (one atomic step; 0xFFFF is followed by 0).
u16 EXC_usGreNextIpId();

// Refusals of EXC_unipacket; nothing is written.
constexpr int EXC_GRE_BAD_LENGTH = -1;  // negative, or payload + 28 past the 16-bit total length
constexpr int EXC_GRE_NO_ROOM = -2;   // the buffer's storage ends before data + 28 + payload

// Writes the 28-byte header at the buffer's data pointer for the payload that
// stands at data + 28: addresses in network order, protocol type and key in
// host order; the next hop is not written. Sets the buffer's link protocol to
// IPv4, its length to payload + 28 and its network header to data.
[[nodiscard]] int EXC_unipacket(EXC_NetworkPacketStorage* pnps, u32 ulSrc, u32 ulDst, u32 ulNextHop, u16 usProtocol,
                                int iPayloadLen, u32 ulKey);

// Wraps the whole packet in the slot in IPv4 + GRE with the wide-area key,
// from ulNFA to the tunnel's far end, in a new buffer on the device that
// reaches the next hop; 0 with the new buffer in the slot, the old one left
// to the caller. -1, the slot untouched: the packet would pass 65535 bytes
// with the header, ulNFA is not set, no device reaches the next hop, or no
// memory. Debug word 0 counts each packet wrapped.
[[nodiscard]] int EXC_iEncapsulatePacket(EXC_NetworkPacketStorage** ppnps, u32 ulTunnelEnd, u32 ulNextHop);

// Sends one HA message to the partner at ulDst (its own next hop) inside
// IPv4 + GRE with the HA key; usProtocol is the HA port. Nothing is sent
// while ulNFA is not set, or when no device reaches the partner. Takes no
// module lock and never waits: HA steps call it under their locks.
void VxrHaXmit(u32 ulSrc, u32 ulDst, const u8* pucMessage, u16 usLength, u16 usProtocol);

// Copies src into dst (as many bytes as both hold), each byte with its bits
// in reverse order.
void memcpy_rb(std::span<u8> dst, std::span<const u8> src);

// Hooks the HA actions call; the platform has nothing to do for them.
void HA_register(u16 usPort);
void HA_unregister(u16 usPort);
void HaDisableArp();
void HaEnableArp();

// The eight values of the denial-of-service command; not supported: -1.
[[nodiscard]] int EXC_DOS_Attack(std::span<const u16, 8> ausValues);
