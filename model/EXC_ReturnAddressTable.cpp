#include "EXC_ReturnAddressTable.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Executor.h"
#include "../include/EXC_ExecutorState.h"
#include "../runtime/EXC_Log.h"

namespace {

bool prv_IsMarked(const EXC_EphemeralPortTable* pept, u16 usPort) {
    return (pept->aucPortBitmap[usPort >> 3] & (1u << (usPort & 7))) != 0;
}

void prv_Mark(EXC_EphemeralPortTable* pept, u16 usPort) {
    pept->aucPortBitmap[usPort >> 3] = static_cast<u8>(pept->aucPortBitmap[usPort >> 3] | (1u << (usPort & 7)));
}

void prv_Clear(EXC_EphemeralPortTable* pept, u16 usPort) {
    pept->aucPortBitmap[usPort >> 3] = static_cast<u8>(pept->aucPortBitmap[usPort >> 3] & ~(1u << (usPort & 7)));
}

// Ports 0..1024 are never handed out: the step from 65535 wraps to 0 and
// lands on the first ephemeral port instead.
u16 prv_Advance(u16 usPort) {
    const u16 usNext = static_cast<u16>(usPort + 1);
    return usNext < EXC_EPT_FIRST_PORT ? EXC_EPT_FIRST_PORT : usNext;
}

void prv_FreeRecord(EXC_ReturnAddressRecord* prar) {
    // Count first: a lock-free reader that still sees the address then
    // finds the record free.
    prar->refcnt.store(0);
    prar->addr.store(0);
    prar->eiaFsmAddr.store(0);
}

}  // namespace

int EXC_EPTInit(EXC_EphemeralPortTable* pept) {
    EXC_LOG(5, EXC_DBG_EPT, "EPTI() entry. pept=0x%X \n", pept);
    std::memset(pept->aucPortBitmap, 0, sizeof pept->aucPortBitmap);
    pept->usNextPort = EXC_EPT_FIRST_PORT;
    return 0;
}

int EXC_EPTGetPort(EXC_EphemeralPortTable* pept, u16* pusPort) {
    EXC_LOG(5, EXC_DBG_EPT, "EPTGP() entry.  pept=0x%X \n", pept);
    // A cursor outside the ephemeral range would never come back to its
    // start; only a table that was never initialised has one.
    if (pept->usNextPort < EXC_EPT_FIRST_PORT) pept->usNextPort = EXC_EPT_FIRST_PORT;
    const u16 usStart = pept->usNextPort;
    *pusPort = 0;
    bool bTaken = false;
    do {
        if (!prv_IsMarked(pept, pept->usNextPort)) {
            prv_Mark(pept, pept->usNextPort);
            *pusPort = pept->usNextPort;
            bTaken = true;
        }
        pept->usNextPort = prv_Advance(pept->usNextPort);
    } while (!bTaken && pept->usNextPort != usStart);

    int iRC = 0;
    if (!bTaken) {
        iRC = EXC_EPT_NO_PORT;
        EXC_LOG(1, EXC_DBG_EPT, "EPTGP() Error.  No ports available. \n");
    }
    EXC_LOG(5, EXC_DBG_EPT, "EPTGP() exit.  iRC=%d port=%d \n", iRC, *pusPort);
    return iRC;
}

int EXC_EPTQueryPort(const EXC_EphemeralPortTable* pept, u16 usPort) {
    EXC_LOG(5, EXC_DBG_EPT, "EPTQP() entry.  pept=0x%X usPort=%d\n", pept, usPort);
    return prv_IsMarked(pept, usPort) ? 1 : 0;
}

int EXC_EPTMarkPort(EXC_EphemeralPortTable* pept, u16 usPort) {
    EXC_LOG(5, EXC_DBG_EPT, "EPTMP() entry.  pept=0x%X usPort=%d\n", pept, usPort);
    prv_Mark(pept, usPort);
    return 0;
}

int EXC_EPTFreePort(EXC_EphemeralPortTable* pept, u16 usPort) {
    EXC_LOG(5, EXC_DBG_EPT, "EPTFP() entry.  pept=0x%X usPort=%d\n", pept, usPort);
    prv_Clear(pept, usPort);
    return 0;
}

void EXC_EPTLogDebug(const EXC_EphemeralPortTable* pept) {
    EXC_LOG(5, EXC_DBG_NONE, "EPTLD() pept=0x%X usNextPort=%d \n", pept, pept->usNextPort);
}

int EXC_RATInit(EXC_ReturnAddressTable* prat) {
    for (EXC_ReturnAddressRecord& rar : prat->rar) {
        prv_FreeRecord(&rar);
        (void)EXC_EPTInit(&rar.ept);
    }
    return 0;
}

int EXC_RATDelete(EXC_ReturnAddressTable* prat) { return EXC_RATInit(prat); }

int EXC_RATSelectRecord(EXC_ReturnAddressTable* prat, u32 ulAddress, EXC_ReturnAddressRecord** pprar) {
    *pprar = nullptr;
    if (prat == nullptr) return EXC_RAT_NOT_FOUND;
    for (EXC_ReturnAddressRecord& rar : prat->rar) {
        if (rar.refcnt.load() != 0 && rar.addr.load() == ulAddress) {
            *pprar = &rar;
            return 0;
        }
    }
    return EXC_RAT_NOT_FOUND;
}

int EXC_RATInsertReturnAddress(EXC_ReturnAddressTable* prat, u32 ulFsmAddr, u32 ulAddress) {
    if (prat == nullptr) {
        EXC_LOG(5, EXC_DBG_NONE, "RATIRA(): exiting because of null pointer(s)\n");
        return EXC_RAT_NULL_TABLE;
    }
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddress, &prar) == 0) {
        ++prar->refcnt;
        prar->eiaFsmAddr.store(ulFsmAddr);  // the last registration owns it
        return 0;
    }
    for (EXC_ReturnAddressRecord& rar : prat->rar) {
        if (rar.refcnt.load() != 0) continue;
        // The ports still marked from the record's last use go now.
        (void)EXC_EPTInit(&rar.ept);
        rar.addr.store(ulAddress);
        rar.eiaFsmAddr.store(ulFsmAddr);
        rar.refcnt.store(1);  // published last: readers skip it until then
        return 0;
    }
    return EXC_RAT_FULL;
}

int EXC_RATDeleteReturnAddress(EXC_ReturnAddressTable* prat, u32 ulAddress) {
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddress, &prar) != 0) return EXC_RAT_NOT_FOUND;
    if (prar->refcnt.load() >= 2) {
        --prar->refcnt;
    } else {
        // Open connections may still hold ports of it; the bitmap is kept
        // until the record is taken again.
        prv_FreeRecord(prar);
    }
    return 0;
}

int EXC_RATGetPort(EXC_ReturnAddressTable* prat, u32 ulAddress, u16* pusPort) {
    *pusPort = 0;
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddress, &prar) != 0) return EXC_RAT_NOT_FOUND;
    return EXC_EPTGetPort(&prar->ept, pusPort);
}

int EXC_RATMarkPort(EXC_ReturnAddressTable* prat, u32 ulAddress, u16 usPort) {
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddress, &prar) != 0) return EXC_RAT_NOT_FOUND;
    return EXC_EPTMarkPort(&prar->ept, usPort);
}

int EXC_RATFreePort(EXC_ReturnAddressTable* prat, u32 ulAddress, u16 usPort) {
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddress, &prar) != 0) return EXC_RAT_NOT_FOUND;
    return EXC_EPTFreePort(&prar->ept, usPort);
}

int EXC_RATisIPActive(EXC_ReturnAddressTable* prat, u32 ulAddress) {
    EXC_LOG(5, EXC_DBG_NONE, "RATisIPActive() entry.  prat=0x%X addr=0x%X\n", prat, ulAddress);
    EXC_ReturnAddressRecord* prar = nullptr;
    if (EXC_RATSelectRecord(prat, ulAddress, &prar) != 0) return 0;
    // Read once: the record may change under this lock-free reader.
    const u32 ulOwner = prar->eiaFsmAddr.load();
    const EXC_Executor* pe = peTheVXExecutor;
    if (ulOwner == pe->fsmPri.addr.load()) return pe->fsmPri.settings.state.load() == VX_ACTIVE ? 1 : 0;
    if (ulOwner == pe->fsmBkp.addr.load()) return pe->fsmBkp.settings.state.load() == VX_ACTIVE ? 1 : 0;
    return 1;
}

int EXC_RATUserDebug(EXC_ReturnAddressTable* prat, u8* pucTriples) {
    int n = 0;
    for (const EXC_ReturnAddressRecord& rar : prat->rar) {
        const u32 ulCount = rar.refcnt.load();
        if (ulCount == 0) continue;
        u8* p = pucTriples + EXC_RAT_TRIPLE_SIZE * static_cast<std::size_t>(n);
        EXC_St32(p, 0, rar.addr.load());
        EXC_St32(p, 4, ulCount);
        EXC_St32(p, 8, rar.eiaFsmAddr.load());
        ++n;
    }
    return n;
}

void EXC_RATLogDebug(EXC_ReturnAddressTable* prat) {
    if (!EXC_LogGate(5, EXC_DBG_NONE)) return;
    EXC_LOG(5, EXC_DBG_NONE, "RATLD() prat=%p \n", prat);
    for (int i = 0; i < EXC_RAT_NUM_RECORDS; ++i) {
        const EXC_ReturnAddressRecord* prar = &prat->rar[i];
        EXC_LOG(5, EXC_DBG_NONE, "RATLD(): record %d: \n", i);
        EXC_LOG(5, EXC_DBG_NONE, "  RARLD(): prar=%p refcnt=%d addr=0x%X eiaFsmAddr=0x%X \n", prar, prar->refcnt,
                prar->addr, prar->eiaFsmAddr);
        EXC_EPTLogDebug(&prar->ept);
    }
}
