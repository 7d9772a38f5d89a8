// The walk of one bucket of the connection table, inline: every TCP
// segment runs it once in the dispatcher.
#pragma once

#include "../include/EXC_MemoryPoolTypes.h"
#include "../include/EXC_Types.h"
#include "EXC_ConnectionRecord.h"
#include "EXC_ConnectionTable.h"

// Does the record answer the probe? bAnyClientPort: the probe's client port
// is 0 on the FTP control port, and any client port answers.
inline bool EXC_CTAnswers(const EXC_ConnectionRecord* pcr, u32 ulClusterAddr, u32 ulClientAddr, u16 usClusterPort,
                          u16 usClientPort, bool bAnyClientPort) {
    return pcr->ulClusterAddr == ulClusterAddr && pcr->clientAddr == ulClientAddr &&
           pcr->ulClusterPort == usClusterPort && (pcr->usClientPort == usClientPort || bAnyClientPort);
}

// The first record of bucket iHTI, the probe's own (EXC_CTHashIndex of the
// same four values), that answers the probe; usFtpControlPort is the
// executor's. The caller holds lockConnectionTable.
inline EXC_ConnectionRecord* EXC_CTLookupAt(const EXC_ConnectionTable* pct, int iHTI, u32 ulClusterAddr,
                                            u32 ulClientAddr, u16 usClusterPort, u16 usClientPort,
                                            u16 usFtpControlPort) {
    const bool bAnyClientPort = usClientPort == 0 && usClusterPort == usFtpControlPort;
    for (EXC_MemoryPoolElement* pmpe = pct->apmpeBucket[iHTI]; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        EXC_ConnectionRecord* pcr = EXC_MPData<EXC_ConnectionRecord>(pmpe);
        if (EXC_CTAnswers(pcr, ulClusterAddr, ulClientAddr, usClusterPort, usClientPort, bAnyClientPort)) return pcr;
    }
    return nullptr;
}
