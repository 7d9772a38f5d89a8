// Received HA messages enter the HA subsystem here.
#pragma once

#include "../include/EXC_Types.h"

// One message: the GRE payload, its length and the outer IPv4 source
// (network order). The receive handler has already refused senders that are
// not the partner and messages not addressed to this machine; it frees the
// packet afterwards.
void VxrHaRcv(const u8* pucPayload, u32 ulLength, u32 ulSource);
