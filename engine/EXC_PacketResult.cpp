/*
 * Turns result codes into log names, appends finished operations to a packet's result record and
 * dumps such a record to the log. The append relies on the header's EXC_HPRCAppendSlot for the
 * bound check and the count, and the dump walks the operations up to that count.
 */
#include "EXC_PacketResult.h"

#include "../runtime/EXC_Log.h"

namespace {

// The position is the code minus one, so the order here has to follow the selector codes.
constexpr const char* prv_apszModNames[] = {"NONE",    "GRE_ENCAP", "NAT",     "SENDSYNACK", "SENDDATA",
                                            "SENDRST", "SENDSYN",   "SENDACK", "PROXY",      "SENDFIN"};
constexpr const char* prv_apszDstNames[] = {"NO ACTION", "COLOCATE", "FORWARD_LAN", "discard"};
constexpr const char prv_acHex[] = "0123456789ABCDEF";

// Codes start at 1.
template <std::size_t N>
const char* prv_Name(const char* const (&names)[N], i32 code) {
    // Mod code 3 reads index 2, "NAT"; 0 and 11 give "unknown". The lower test matters for 0,
    // which would otherwise read before the array.
    return code >= 1 && static_cast<std::size_t>(code) <= N ? names[code - 1] : "unknown";
}

}  // namespace

const char* EXC_HPRCModName(i32 iMod) { return prv_Name(prv_apszModNames, iMod); }
const char* EXC_HPRCDstName(i32 iDst) { return prv_Name(prv_apszDstNames, iDst); }

// The dispatcher's callers treat other codes as a discard too, but here they show as "unknown".
const char* EXC_HPRCResultName(int iRC) {
    if (iRC == EXC_PROCESS_PKT) return "PROCESS";
    if (iRC == EXC_DISCARD_PKT) return "DISCARD";
    return "unknown";
}

void EXC_HPRCLogRefused(i32 iNumOperations, i32 iMod, i32 iDst) {
    EXC_LOG(1, EXC_DBG_NONE, "EXC_HPRCAppendOperation(): record full, iNumOperations=%d mod=%d dst=%d refused\n",
            iNumOperations, iMod, iDst);
}

// The slot is zeroed before the copy, so psprc must not point at the record's own next free slot:
// its contents would be lost.
int EXC_HPRCAppendOperation(HPRC* phprc, const SPRC* psprc) {
    SPRC* ps = EXC_HPRCAppendSlot(phprc, psprc->iMod, psprc->iDst);
    if (ps == nullptr) return EXC_HPRC_FULL;
    *ps = *psprc;
    return EXC_HPRC_APPENDED;
}

void EXC_HPRCLogDebug(int iLevel, int iRC, const HPRC* phprc) {
    EXC_LOG(iLevel, EXC_DBG_NONE, "EXC_HPRCLogDebug(): Entry. bBuffered=%d iNumOperations=%d\n", phprc->bBuffered,
            phprc->iNumOperations);
    EXC_LOG(iLevel, EXC_DBG_NONE, "HPRC: iRC=%s(%d)\n", EXC_HPRCResultName(iRC), iRC);
    // The second bound keeps the dump inside the array even if the count is too large; a negative
    // count prints no operation.
    for (i32 i = 0; i < phprc->iNumOperations && i < EXC_HPRC_MAX_OPERATIONS; ++i)
        EXC_SPRCLogDebug(iLevel, &phprc->sprc[i]);
    EXC_LOG(iLevel, EXC_DBG_NONE, "EXC_HPRCLogDebug(): Exit.\n");
}

void EXC_SPRCLogDebug(int iLevel, const SPRC* psprc) {
    EXC_LOG(iLevel, EXC_DBG_NONE, "EXC_SPRCLogDebug(): Entry. mod=%s(%d) dst=%s(%d)\n", EXC_HPRCModName(psprc->iMod),
            psprc->iMod, EXC_HPRCDstName(psprc->iDst), psprc->iDst);
    EXC_LOG(iLevel, EXC_DBG_NONE, "SPRC: NextHopAddr=0x%X pnpsBufData=0x%X\n", psprc->ulNextHopAddr,
            psprc->pnpsBufData);
    EXC_LOG(iLevel, EXC_DBG_NONE, "SPRC: srca=0x%X dsta=0x%X\n", psprc->srca, psprc->dsta);
    // Addresses and ports are printed as stored, with no byte-order conversion.
    EXC_LOG(iLevel, EXC_DBG_NONE, "SPRC: srcp=%d(0x%X) dstp=%d(0x%X)\n", psprc->srcp, psprc->srcp, psprc->dstp,
            psprc->dstp);
    EXC_LOG(iLevel, EXC_DBG_NONE, "SPRC: seq=%d(0x%X) ack=%d(0x%X)\n", psprc->seq, psprc->seq, psprc->ack, psprc->ack);
    const u8* m = psprc->dstmac;
    // Each byte gives two digits, high half first: 0x3C prints '3' and then 'C'.
    EXC_LOG(iLevel, EXC_DBG_NONE, "SPRC: dstmac=%c%c:%c%c:%c%c:%c%c:%c%c:%c%c\n", prv_acHex[m[0] >> 4],
            prv_acHex[m[0] & 0xF], prv_acHex[m[1] >> 4], prv_acHex[m[1] & 0xF], prv_acHex[m[2] >> 4],
            prv_acHex[m[2] & 0xF], prv_acHex[m[3] >> 4], prv_acHex[m[3] & 0xF], prv_acHex[m[4] >> 4],
            prv_acHex[m[4] & 0xF], prv_acHex[m[5] >> 4], prv_acHex[m[5] & 0xF]);
    EXC_LOG(iLevel, EXC_DBG_NONE, "EXC_SPRCLogDebug(): Exit.\n");
}
