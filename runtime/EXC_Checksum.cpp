// Internet checksums. The TCP pseudo-header is never built in a buffer of its
// own: TTL and the IP checksum word are overwritten for the call so that the
// 12 bytes from the IP header's TTL on sum exactly like it.
#include "EXC_Checksum.h"

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Packet.h"
#include "EXC_Log.h"

namespace {

// The pseudo-header's 12 bytes start at the IP header's TTL.
constexpr std::size_t kPseudoOff = EXC_IP_OFF_TTL;
// From the TTL on lie TTL, protocol, header checksum and the two addresses: 1 + 1 + 2 + 4 + 4
// bytes. They stand in for the pseudo-header's zero byte, protocol, TCP length and addresses,
// which sum alike in this order.
constexpr int kPseudoLen = 12;

// Sets in the top bit are folded at once so the accumulator cannot overflow.
u32 prv_Add(u32 sum, u32 v) {
    sum += v;
    // Folding keeps the ones' complement value, since a carry out of 16 bits is worth 1:
    // 0x80000001 becomes 0x8001.
    if ((sum & 0x80000000u) != 0) sum = (sum & 0xFFFFu) + (sum >> 16);
    return sum;
}

// One pass may carry again, hence the loop: 0x1FFFF gives 0x10000, then 1.
u16 prv_Fold(u32 sum) {
    while ((sum >> 16) != 0) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<u16>(sum);
}

// Selects trace output only; the arithmetic is the same for all three.
enum class prv_Caller { Calculate, Set, Verify };

// Each caller keeps its own trace texts; the set variant has none.
#define PRV_CK_TRACE(who, text, ...)                                                                  \
    do {                                                                                              \
        if ((who) == prv_Caller::Calculate) {                                                         \
            EXC_LOG(9, EXC_DBG_CKSUM, "EXC_CKCalculateTcpCkSum() " text, __VA_ARGS__);               \
        } else if ((who) == prv_Caller::Verify) {                                                     \
            EXC_LOG(1, EXC_DBG_CKSUM_VERIFY, "EXC_tcpcksum_is_ok() " text, __VA_ARGS__);             \
        }                                                                                             \
    } while (0)

struct prv_TcpSum {
    bool bRefused;  // the headers claim more payload than is present
    u16 usCkSum;
};

// Shared by the setters and the verify. Lengths come from the headers: a total length of 60 with a
// 20-byte IP header and a 32-byte TCP header gives a TCP length of 40 and 8 payload bytes. The TCP
// checksum field is summed as found: a setter needs it zero, the verify needs the received value.
prv_TcpSum prv_TcpCkSum(prv_Caller who, u8* pIpHdr, const u8* pData, u32 ulDataLen, bool bTotLenRaw) {
    const std::size_t ipLen = EXC_IpHdrLen(pIpHdr);
    u8* pTcpHdr = pIpHdr + ipLen;
    const int iTotLen = bTotLenRaw ? EXC_Ld16(pIpHdr, EXC_IP_OFF_TOTLEN) : EXC_LdBe16(pIpHdr, EXC_IP_OFF_TOTLEN);
    const int iPsTcpLen = iTotLen - static_cast<int>(ipLen);
    const int iTcpHdrLen = static_cast<int>(EXC_TcpHdrLen(pTcpHdr));
    const int iDataLen = iPsTcpLen - iTcpHdrLen;
    PRV_CK_TRACE(who, "iPsTcpLen=%d\n", iPsTcpLen);
    PRV_CK_TRACE(who, "iTcpHdrLen=%d iDataLen=%d\n", iTcpHdrLen, iDataLen);

    const u32 ulPresent = (pData == nullptr) ? 0 : ulDataLen;
    // The sign is tested first, because a negative length cast to unsigned would look huge.
    // Refusing here, before the IP header is altered, leaves nothing to restore.
    if (iDataLen > 0 && static_cast<u32>(iDataLen) > ulPresent) {
        PRV_CK_TRACE(who, "only %d payload bytes present\n", ulPresent);
        return {true, 0};
    }

    const u8 ucTtl = EXC_Ld8(pIpHdr, EXC_IP_OFF_TTL);
    const u16 usIpCheck = EXC_Ld16(pIpHdr, EXC_IP_OFF_CHECK);
    EXC_St8(pIpHdr, EXC_IP_OFF_TTL, 0);
    // The TCP length goes in big-endian, as the pseudo-header carries it, whichever way the total
    // length was read.
    EXC_StBe16(pIpHdr, EXC_IP_OFF_CHECK, static_cast<u16>(iPsTcpLen));

    u32 ulSum = 0;
    int bOdd = 0;
    u16 usCkSum;
    // Without IP options the TCP header directly follows the addresses, so one call covers both.
    // With options in between, two calls are needed to step over them.
    if (ipLen == EXC_IP_HDR_MIN) {
        usCkSum = EXC_naive_cksum(pIpHdr + kPseudoOff, kPseudoLen + iTcpHdrLen, &ulSum, &bOdd);
        PRV_CK_TRACE(who, "after naive(), usCkSum=0x%X\n", usCkSum);
    } else {
        usCkSum = EXC_naive_cksum(pIpHdr + kPseudoOff, kPseudoLen, &ulSum, &bOdd);
        PRV_CK_TRACE(who, "after naive(), usCkSum=0x%X\n", usCkSum);
        usCkSum = EXC_naive_cksum(pTcpHdr, iTcpHdrLen, &ulSum, &bOdd);
        PRV_CK_TRACE(who, "after naive(), usCkSum=0x%X\n", usCkSum);
    }
    if (pData != nullptr && iDataLen >= 1) {
        // Sums the length the headers claim, not ulDataLen, so extra bytes in the buffer such as
        // link padding stay out.
        usCkSum = EXC_naive_cksum(pData, iDataLen, &ulSum, &bOdd);
        PRV_CK_TRACE(who, "after naive(), usCkSum=0x%X\n", usCkSum);
    }

    // Both fields must be put back on this path, or the packet would leave with TTL 0 and a wrong
    // IP checksum.
    EXC_St8(pIpHdr, EXC_IP_OFF_TTL, ucTtl);
    EXC_St16(pIpHdr, EXC_IP_OFF_CHECK, usIpCheck);
    return {false, usCkSum};
}

}  // namespace

// Splitting data into pieces does not change the result, even at an odd offset. Bytes 01 02 03
// then 04 add 0x0201 and 0x03, leave the odd flag set, then add 0x0400: 0x0604, the same as in one
// piece. The shift relies on little-endian words, where the second byte is the high one.
u16 EXC_naive_cksum(const u8* ptr, int len, u32* pSum, int* pbSumOdd) {
    EXC_LOG(5, EXC_DBG_CKSUM, "EXC_naive_cksum() Entry. ptr=0x%X len=%d pSum=0x%X (sum=0x%X) *bSumOdd=%d\n", ptr, len,
            pSum, pSum != nullptr ? *pSum : 0u, pbSumOdd != nullptr ? *pbSumOdd : 0);
    if (ptr == nullptr) return 0xFFFF;
    u32 sum = (pSum != nullptr) ? *pSum : 0;
    int bOdd = (pbSumOdd != nullptr) ? *pbSumOdd : 0;
    int i = 0;
    // A length of zero or less leaves the sum and the odd flag as they came in.
    if (len > 0) {
        if (bOdd != 0) {
            // Completes the word begun by the previous piece: its second byte.
            sum = prv_Add(sum, static_cast<u32>(ptr[0]) << 8);
            i = 1;
        }
        for (; len - i >= 2; i += 2) sum = prv_Add(sum, EXC_Ld16(ptr, static_cast<std::size_t>(i)));
        if (len - i == 1) {
            // The last byte counts as the low half of a word whose high half is zero until a next
            // piece fills it.
            sum = prv_Add(sum, ptr[i]);
            bOdd = 1;
        } else {
            bOdd = 0;
        }
    }
    // The accumulator goes back unfolded and uncomplemented so the next piece can continue it;
    // only the return value is a finished checksum.
    if (pSum != nullptr) *pSum = sum;
    if (pbSumOdd != nullptr) *pbSumOdd = bOdd;
    return static_cast<u16>(~prv_Fold(sum));
}

u16 EXC_set_ipcksum(u8* pIpHdr) {
    // The field lies inside the summed bytes, so an old value left here would spoil the new
    // checksum.
    EXC_St16(pIpHdr, EXC_IP_OFF_CHECK, 0);
    int bOdd = 0;
    const u16 usCkSum = EXC_naive_cksum(pIpHdr, static_cast<int>(EXC_IpHdrLen(pIpHdr)), nullptr, &bOdd);
    EXC_St16(pIpHdr, EXC_IP_OFF_CHECK, usCkSum);
    return usCkSum;
}

int EXC_ipcksum_is_ok(const u8* pIpHdr) {
    int bOdd = 0;
    // With a correct checksum in place the words fold to 0xFFFF, whose complement is 0.
    return EXC_naive_cksum(pIpHdr, static_cast<int>(EXC_IpHdrLen(pIpHdr)), nullptr, &bOdd) == 0 ? 1 : 0;
}

int EXC_CKCalculateTcpCkSum(u8* pIpHdr, const u8* pData, u32 ulDataLen) {
    EXC_LOG(9, EXC_DBG_CKSUM, "EXC_CKCalculateTcpCkSum() entry: pIpHdr=0x%X pData=0x%X\n", pIpHdr, pData);
    const prv_TcpSum r = prv_TcpCkSum(prv_Caller::Calculate, pIpHdr, pData, ulDataLen, false);
    if (r.bRefused) {
        EXC_LOG(9, EXC_DBG_CKSUM, "EXC_CKCalculateTcpCkSum() exit: refused\n");
        return -1;
    }
    EXC_St16(pIpHdr + EXC_IpHdrLen(pIpHdr), EXC_TCP_OFF_CHECK, r.usCkSum);
    EXC_LOG(9, EXC_DBG_CKSUM, "EXC_CKCalculateTcpCkSum() exit: usCkSum=0x%X\n", r.usCkSum);
    return 0;
}

u16 EXC_set_tcpcksum(u8* pIpHdr, const u8* pData, u32 ulDataLen) {
    const prv_TcpSum r = prv_TcpCkSum(prv_Caller::Set, pIpHdr, pData, ulDataLen, true);
    if (r.bRefused) return EXC_CKSUM_REFUSED;
    EXC_St16(pIpHdr + EXC_IpHdrLen(pIpHdr), EXC_TCP_OFF_CHECK, r.usCkSum);
    return r.usCkSum;
}

int EXC_tcpcksum_is_ok(u8* pIpHdr, const u8* pData, u32 ulDataLen) {
    EXC_LOG(1, EXC_DBG_CKSUM_VERIFY, "EXC_tcpcksum_is_ok() entry: ip=0x%X pData=0x%X\n", pIpHdr, pData);
    const prv_TcpSum r = prv_TcpCkSum(prv_Caller::Verify, pIpHdr, pData, ulDataLen, false);
    // A refused sum also carries 0, so the flag has to be tested or a truncated segment would pass
    // as correct.
    const int iRc = (!r.bRefused && r.usCkSum == 0) ? 1 : 0;
    EXC_LOG(1, EXC_DBG_CKSUM_VERIFY, "EXC_tcpcksum_is_ok() exit: iRc=%d\n", iRc);
    return iRc;
}

// Adds the change in the field to the complemented checksum. For 0x1234 to 0x1235 with checksum
// 0x5555, d is 0xEDCB + 0x1235, folded to 1; then 0xAAAA + 1 is 0xAAAB, and its complement 0x5554
// is returned.
u16 EXC_inc_cksum_short(u16 usOld, u16 usNew, u16 usCkSum) {
    if (usOld == usNew) return usCkSum;
    u16 d = prv_Fold(static_cast<u32>(static_cast<u16>(~usOld)) + usNew);
    // Reached when the field goes from 0 to 0xFFFF, which are equal in ones' complement. Left as
    // it is, d would turn a checksum of 0xFFFF into 0.
    if (d == 0xFFFF) d = 0;  // negative zero: no change
    const u16 s = prv_Fold(static_cast<u32>(static_cast<u16>(~usCkSum)) + d);
    return static_cast<u16>(~s);
}

u16 EXC_inc_cksum_long(u32 ulOld, u32 ulNew, u16 usCkSum) {
    if (ulOld == ulNew) return usCkSum;
    // Each half is a 16-bit word of the sum, so the checksum patched for the high half is the
    // input for the low half. A half that did not change passes it through untouched.
    const u16 usHigh = EXC_inc_cksum_short(static_cast<u16>(ulOld >> 16), static_cast<u16>(ulNew >> 16), usCkSum);
    return EXC_inc_cksum_short(static_cast<u16>(ulOld), static_cast<u16>(ulNew), usHigh);
}
