// Stand-in IPv4 output helpers.
#pragma once

#include "skbuff.h"

// Splits the IPv4 packet at skb->data into fragments that fit the MTU of
// its route's device (8-byte aligned offsets, more-fragments flags, header
// checksums) and hands each to `output`. The original is consumed.
int ip_fragment(sk_buff* skb, int (*output)(sk_buff*));
