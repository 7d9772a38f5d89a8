// Room for a link header in front of the IPv4 header of a buffer the
// module builds itself.
#pragma once

#include "../include/EXC_Types.h"
#include "../platform/kernel/skbuff.h"

// The link header a received buffer came with: from its link-header
// pointer to its IPv4 header; 0 when it has none.
inline u32 EXC_PHLinkHeaderLength(const sk_buff* pnps) {
    const unsigned char* pucMac = pnps->mac.raw;
    if (pucMac == nullptr || pucMac < pnps->head || pucMac > pnps->data) return 0;
    return static_cast<u32>(pnps->data - pucMac);
}

// Headroom of a linear buffer built to leave like the given one: 16 bytes,
// and its link header rounded up to 16.
inline u32 EXC_PHHeadroomLike(const sk_buff* pnps) { return 16u + ((EXC_PHLinkHeaderLength(pnps) + 15u) & ~15u); }
