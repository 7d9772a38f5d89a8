#include "EXC_FragmentTable.h"

#include <cstring>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_LogTypes.h"
#include "../include/EXC_ExecutorState.h"
#include "../runtime/EXC_RuntimeState.h"
#include "EXC_EngineState.h"
#include "../platform/kernel/skbuff.h"
#include "../runtime/EXC_Checksum.h"
#include "../runtime/EXC_LinkHeader.h"
#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "../runtime/EXC_PacketHeaders.h"

namespace {

// Inner results; the ingress entry turns them into its own.
constexpr int kNoElement = -72;
constexpr int kTableFull = -74;
constexpr int kRefused = -1;

constexpr i32 kMaxDatagram = 65535;

EXC_FragmentRecord* prv_FTRecord(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_FragmentRecord>(pmpe); }
EXC_FragmentElement* prv_FTElement(EXC_MemoryPoolElement* pmpe) { return EXC_MPData<EXC_FragmentElement>(pmpe); }

enum class prv_Shape { NotFragment, Fragment, Malformed };

// Reads the fragment fields of the IPv4 header at the buffer's data. A
// buffer too short for a header is no fragment of ours: the receive
// handler's length checks judge it. A fragment whose header runs past its
// total length, or whose total length runs past its buffer, is malformed.
prv_Shape prv_FTDescribe(const EXC_NetworkPacketStorage* pnps, EXC_FragmentInfo* pfi) {
    if (pnps == nullptr || pnps->data == nullptr || pnps->len < EXC_IP_HDR_MIN) return prv_Shape::NotFragment;
    const u8* ip = pnps->data;
    const u16 usFrag = EXC_LdBe16(ip, EXC_IP_OFF_FRAG);
    const i32 iOffset = static_cast<i32>(usFrag & EXC_IP_FRAG_OFFSET_MASK) * 8;
    const bool bMore = (usFrag & EXC_IP_FLAG_MF) != 0;
    if (!bMore && iOffset == 0) return prv_Shape::NotFragment;
    const i32 iHdr = static_cast<i32>(EXC_IpHdrLen(ip));
    const i32 iTotal = EXC_PHGetIpTotLenHostOrd(ip);
    pfi->bIsFragment = 1;
    pfi->bIsFirstFragment = iOffset == 0 ? 1 : 0;
    pfi->bHasMoreFragments = bMore ? 1 : 0;
    pfi->iPayloadOffset = iOffset;
    pfi->iPayloadLength = iTotal - iHdr;
    pfi->iIpHdrLength = iHdr;
    if (iHdr < static_cast<i32>(EXC_IP_HDR_MIN) || iHdr > iTotal || static_cast<u32>(iTotal) > pnps->len)
        return prv_Shape::Malformed;
    return prv_Shape::Fragment;
}

EXC_FragmentSignature prv_FTSignature(const EXC_NetworkPacketStorage* pnps) {
    const u8* ip = pnps->data;
    return {EXC_Ld32(ip, EXC_IP_OFF_SADDR), EXC_Ld32(ip, EXC_IP_OFF_DADDR), ip[EXC_IP_OFF_PROTOCOL],
            EXC_Ld16(ip, EXC_IP_OFF_ID)};
}

bool prv_FTSameSignature(const EXC_FragmentSignature& a, const EXC_FragmentSignature& b) {
    return a.ulSrcAddress == b.ulSrcAddress && a.ulDstAddress == b.ulDstAddress &&
           a.usIpProtocol == b.usIpProtocol && a.usIpId == b.usIpId;
}

EXC_FragmentRecord* prv_FTFindRecord(EXC_FragmentTable* pft, const EXC_FragmentSignature& sig) {
    for (EXC_MemoryPoolElement* pmpe = pft->pmpeHeadRecords; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        EXC_FragmentRecord* pfr = prv_FTRecord(pmpe);
        if (prv_FTSameSignature(pfr->signature, sig)) return pfr;
    }
    return nullptr;
}

int prv_FTInsertRecord(EXC_FragmentTable* pft, const EXC_FragmentSignature& sig, EXC_FragmentRecord** ppfr) {
    if (pft->iNumRecords >= pft->iMaxRecords) {
        EXC_LOG(1, EXC_DBG_ANY, "prv_FTInsertRecord: Error, no room for record. num=%d\n", pft->iNumRecords);
        return kTableFull;
    }
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpFragments);
    if (pmpe == nullptr) return kNoElement;
    EXC_FragmentRecord* pfr = prv_FTRecord(pmpe);
    pfr->pmpeRecord = pmpe;
    pfr->signature = sig;
    EXC_MPListPush(pft->pmpeHeadRecords, pmpe);
    ++pft->iNumRecords;
    *ppfr = pfr;
    return 0;
}

// Places the fragment among the held ones, which stay sorted by offset. A
// repeated offset, or any overlap with the neighbours, refuses it;
// fragments that only touch are taken.
int prv_FTInsertElement(EXC_FragmentRecord* pfr, const EXC_FragmentInfo& fi, EXC_NetworkPacketStorage* pnps) {
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpFragments);
    if (pmpe == nullptr) return kRefused;
    EXC_MemoryPoolElement* pmpePrev = nullptr;
    EXC_MemoryPoolElement* pmpeNext = pfr->pmpeHeadElements;
    for (; pmpeNext != nullptr; pmpeNext = pmpeNext->pmpeNext) {
        if (prv_FTElement(pmpeNext)->info.iPayloadOffset >= fi.iPayloadOffset) break;
        pmpePrev = pmpeNext;
    }
    const EXC_FragmentInfo* pPrev = pmpePrev != nullptr ? &prv_FTElement(pmpePrev)->info : nullptr;
    const EXC_FragmentInfo* pNext = pmpeNext != nullptr ? &prv_FTElement(pmpeNext)->info : nullptr;
    const bool bRefused = (pNext != nullptr && pNext->iPayloadOffset == fi.iPayloadOffset) ||
                          (pPrev != nullptr && pPrev->iPayloadOffset + pPrev->iPayloadLength > fi.iPayloadOffset) ||
                          (pNext != nullptr && fi.iPayloadOffset + fi.iPayloadLength > pNext->iPayloadOffset);
    if (bRefused) {
        EXC_MPReturn(pmpe);
        return kRefused;
    }
    EXC_FragmentElement* pfe = prv_FTElement(pmpe);
    pfe->pmpeElement = pmpe;
    pfe->info = fi;
    pfe->pnpsFragment = pnps;
    if (pmpePrev == nullptr) {
        EXC_MPListPush(pfr->pmpeHeadElements, pmpe);
    } else {
        pmpe->pmpePrev = pmpePrev;
        pmpe->pmpeNext = pmpeNext;
        pmpePrev->pmpeNext = pmpe;
        if (pmpeNext != nullptr) pmpeNext->pmpePrev = pmpe;
    }
    ++pfr->iNumElements;
    return 0;
}

// Whole when a first fragment with more to come is followed, without gap
// or overlap, up to a last fragment that is the last one held. *piTotal is
// then the datagram's payload length.
bool prv_FTIsPacketComplete(const EXC_FragmentRecord* pfr, i32* piTotal) {
    EXC_MemoryPoolElement* pmpe = pfr->pmpeHeadElements;
    if (pmpe == nullptr) return false;
    const EXC_FragmentElement* pfe = prv_FTElement(pmpe);
    if (pfe->info.bIsFirstFragment == 0 || pfe->info.bHasMoreFragments == 0 || pfe->info.iPayloadLength < 1 ||
        pfe->pnpsFragment == nullptr || pmpe->pmpeNext == nullptr)
        return false;
    i32 iExpected = pfe->info.iPayloadLength;
    for (pmpe = pmpe->pmpeNext; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        pfe = prv_FTElement(pmpe);
        const EXC_FragmentInfo& fi = pfe->info;
        if (fi.bIsFirstFragment != 0 || fi.iPayloadOffset < 1 || fi.iPayloadOffset != iExpected ||
            fi.iPayloadLength < 1 || pfe->pnpsFragment == nullptr)
            return false;
        iExpected += fi.iPayloadLength;
        if (fi.bHasMoreFragments == 0) {
            if (pmpe->pmpeNext != nullptr) return false;
            *piTotal = iExpected;
            return true;
        }
    }
    return false;
}

// Frees every held fragment, buffer and element; the record stays, empty.
void prv_FTFreeElements(EXC_FragmentRecord* pfr) {
    EXC_MemoryPoolElement* pmpe = pfr->pmpeHeadElements;
    while (pmpe != nullptr) {
        EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
        EXC_FragmentElement* pfe = prv_FTElement(pmpe);
        (void)EXC_PHFreeNetworkPacketStorage(pfe->pnpsFragment);
        pfe->pnpsFragment = nullptr;
        EXC_MPReturn(pmpe);
        pmpe = pmpeNext;
    }
    pfr->pmpeHeadElements = nullptr;
    pfr->iNumElements = 0;
}

void prv_FTDeleteRecord(EXC_FragmentTable* pft, EXC_FragmentRecord* pfr) {
    EXC_MemoryPoolElement* pmpe = pfr->pmpeRecord;
    EXC_MPListUnlink(pft->pmpeHeadRecords, pmpe);
    prv_FTFreeElements(pfr);
    EXC_MPReturn(pmpe);
    if (pft->iNumRecords > 0) --pft->iNumRecords;
}

// The rebuilt datagram gets a linear buffer of its own on the device the
// first fragment came in on, whatever the own address is: the handler
// hands it on as if it had arrived whole.
EXC_NetworkPacketStorage* prv_FTNewDatagramBuffer(const EXC_NetworkPacketStorage* pnpsFirst, u32 ulLength) {
    const u32 ulHeadroom = EXC_PHHeadroomLike(pnpsFirst);
    EXC_NetworkPacketStorage* pnps = alloc_skb(ulHeadroom + ulLength, GFP_ATOMIC);
    if (pnps == nullptr) return nullptr;
    skb_reserve(pnps, ulHeadroom);
    (void)skb_put(pnps, ulLength);
    pnps->nh.raw = pnps->data;
    pnps->h.raw = pnps->data;
    pnps->dev = pnpsFirst->dev;
    pnps->protocol = pnpsFirst->protocol;
    pnps->pkt_type = pnpsFirst->pkt_type;
    return pnps;
}

// Rebuilds the complete datagram of iTotal payload bytes into a new buffer
// and frees the fragments. kRefused when it would pass 65535 bytes or no
// buffer can be had.
int prv_FTReassembleFragments(EXC_FragmentRecord* pfr, i32 iTotal, EXC_NetworkPacketStorage** ppnpsOut) {
    const EXC_FragmentElement* pfeFirst = prv_FTElement(pfr->pmpeHeadElements);
    const i32 iHdr = pfeFirst->info.iIpHdrLength;
    if (iTotal + iHdr > kMaxDatagram) return kRefused;

    u8* ip = pfeFirst->pnpsFragment->data;
    const u16 usFrag = EXC_LdBe16(ip, EXC_IP_OFF_FRAG);
    EXC_StBe16(ip, EXC_IP_OFF_FRAG, static_cast<u16>(usFrag & ~(EXC_IP_FLAG_MF | EXC_IP_FRAG_OFFSET_MASK)));
    EXC_StBe16(ip, EXC_IP_OFF_TOTLEN, static_cast<u16>(iTotal + iHdr));
    (void)EXC_set_ipcksum(ip);

    EXC_NetworkPacketStorage* pnps = prv_FTNewDatagramBuffer(pfeFirst->pnpsFragment, static_cast<u32>(iTotal + iHdr));
    if (pnps == nullptr) {
        EXC_DbgInc(EXC_DBGW_SKB_ALLOC_FAILED);
        EXC_LOG(1, EXC_DBG_ANY, "prv_ftrf: Exit error: could not get pnps.\n");
        return kRefused;
    }
    // Each held fragment was checked to hold its header and payload.
    u8* pucOut = pnps->data;
    std::memcpy(pucOut, ip, static_cast<std::size_t>(iHdr + pfeFirst->info.iPayloadLength));
    std::size_t ulPos = static_cast<std::size_t>(iHdr + pfeFirst->info.iPayloadLength);
    for (EXC_MemoryPoolElement* pmpe = pfr->pmpeHeadElements->pmpeNext; pmpe != nullptr; pmpe = pmpe->pmpeNext) {
        const EXC_FragmentElement* pfe = prv_FTElement(pmpe);
        const std::size_t ulLen = static_cast<std::size_t>(pfe->info.iPayloadLength);
        std::memcpy(pucOut + ulPos, pfe->pnpsFragment->data + pfe->info.iIpHdrLength, ulLen);
        ulPos += ulLen;
    }
    EXC_DbgInc(EXC_DBGW_REASSEMBLED);
    pdbgTheVXDebug->aulWord[EXC_DBGW_FRAGMENTS_USED] += static_cast<u32>(pfr->iNumElements);
    prv_FTFreeElements(pfr);
    *ppnpsOut = pnps;
    return 0;
}

}  // namespace

int EXC_FTInit(EXC_FragmentTable* pft) {
    pft->pmpeHeadRecords = nullptr;
    pft->iNumRecords = 0;
    pft->iMaxRecords = EXC_FT_DEFAULT_MAX_RECORDS;
    pft->iMaxElementsPerRecord = EXC_FT_DEFAULT_MAX_ELEMENTS_PER_RECORD;
    pft->iMaxGarbageCyclesPerRec = EXC_FT_DEFAULT_MAX_GARBAGE_CYCLES;
    return 0;
}

int EXC_FTHandleFragmentIngress(EXC_FragmentTable* pft, EXC_NetworkPacketStorage** ppnps) {
    EXC_NetworkPacketStorage* pnps = *ppnps;
    EXC_FragmentInfo fi{};
    switch (prv_FTDescribe(pnps, &fi)) {
        case prv_Shape::NotFragment:
            return EXC_FT_NOT_FRAGMENT;
        case prv_Shape::Malformed:
            EXC_LOG(1, EXC_DBG_ANY, "exc_fthfi: error, could not insert element.\n");
            return EXC_DISCARD_PKT;
        case prv_Shape::Fragment:
            break;
    }
    const EXC_FragmentSignature sig = prv_FTSignature(pnps);

    EXC_LockGuard g(peTheVXExecutor->lockFragmentTable);
    EXC_FragmentRecord* pfr = prv_FTFindRecord(pft, sig);
    if (pfr == nullptr) {
        const int iRC = prv_FTInsertRecord(pft, sig, &pfr);
        if (iRC != 0) {
            EXC_LOG(1, EXC_DBG_ANY, "exc_fthfi: error, could not insert record: iRC=%d\n", iRC);
            return EXC_DISCARD_PKT;
        }
    }
    if (pfr->iNumElements >= pft->iMaxElementsPerRecord) {
        EXC_LOG(1, EXC_DBG_ANY, "exc_fthfi: error, too many elements for record.\n");
        return EXC_DISCARD_PKT;
    }
    // A refused fragment leaves its record, even an empty one, to expire.
    if (prv_FTInsertElement(pfr, fi, pnps) != 0) {
        EXC_LOG(1, EXC_DBG_ANY, "exc_fthfi: error, could not insert element.\n");
        return EXC_DISCARD_PKT;
    }
    i32 iTotal = 0;
    if (!prv_FTIsPacketComplete(pfr, &iTotal)) return EXC_FT_HELD;

    EXC_NetworkPacketStorage* pnpsWhole = nullptr;
    int iResult = EXC_FT_HELD;
    if (prv_FTReassembleFragments(pfr, iTotal, &pnpsWhole) == 0) {
        *ppnps = pnpsWhole;
        iResult = EXC_FT_REASSEMBLED;
    } else {
        EXC_LOG(1, EXC_DBG_ANY, "exc_fthfi: error, could not reassemble fragments.\n");
    }
    prv_FTDeleteRecord(pft, pfr);
    return iResult;
}

int EXC_FTGarbageCollect(EXC_FragmentTable* pft) {
    EXC_LockGuard g(peTheVXExecutor->lockFragmentTable);
    EXC_MemoryPoolElement* pmpe = pft->pmpeHeadRecords;
    while (pmpe != nullptr) {
        EXC_MemoryPoolElement* pmpeNext = pmpe->pmpeNext;
        EXC_FragmentRecord* pfr = prv_FTRecord(pmpe);
        if (pfr->iNumGarbageCycles < pft->iMaxGarbageCyclesPerRec) {
            ++pfr->iNumGarbageCycles;
        } else {
            pdbgTheVXDebug->aulWord[EXC_DBGW_FRAGMENTS_EXPIRED] += static_cast<u32>(pfr->iNumElements);
            prv_FTDeleteRecord(pft, pfr);
        }
        pmpe = pmpeNext;
    }
    return 0;
}

int EXC_FTDelete(EXC_FragmentTable* pft) {
    EXC_LockGuard g(peTheVXExecutor->lockFragmentTable);
    while (pft->pmpeHeadRecords != nullptr) prv_FTDeleteRecord(pft, prv_FTRecord(pft->pmpeHeadRecords));
    return EXC_FTInit(pft);
}
