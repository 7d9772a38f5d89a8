// In-place rewrites of a TCP segment's ports, sequence numbers and addresses
// for NAT and the in-kernel proxy. Checksums are patched incrementally, never
// recomputed.
#pragma once

#include "../include/EXC_HPRC.h"
#include "../include/EXC_Packet.h"

// The buffer does not hold an IPv4 header (IHL 5 or more) and the fixed TCP
// header behind it at 4 x IHL: nothing was written.
constexpr int EXC_PKTMOD_BAD_HEADERS = -1;

// Source port, destination port, source address, destination address, from
// the operation's srcp, dstp, srca and dsta. 0, or EXC_PKTMOD_BAD_HEADERS
// with the packet untouched.
[[nodiscard]] int EXC_iPktModNatLx(EXC_NetworkPacketStorage* pnps, const SPRC* psprc);
// As the NAT rewrite, with the sequence and acknowledgement numbers (host
// order in the operation) written after the ports.
[[nodiscard]] int EXC_OSPktModProxy(EXC_NetworkPacketStorage* pnps, const SPRC* psprc);
