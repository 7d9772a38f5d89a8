#include "EXC_PatternNode.h"

#include <cstring>

#include "../runtime/EXC_Log.h"
#include "../runtime/EXC_MemoryPool.h"
#include "EXC_RuleEvaluation.h"

namespace {

constexpr std::size_t kMaxKeyLength = EXC_PN_KEY_SIZE - 1;
constexpr std::size_t kMaxValueLength = EXC_PN_VALUE_SIZE - 1;
// Leaves of the longest text still fit their fields.
static_assert(kMaxValueLength >= EXC_PATTERN_SIZE - 2);

bool prv_AtEnd(const EXC_PNText* ptext) { return ptext->pc >= ptext->pcEnd; }
bool prv_IsOperator(char c) { return c == '&' || c == '|'; }
bool prv_AtOperator(const EXC_PNText* ptext) { return !prv_AtEnd(ptext) && prv_IsOperator(*ptext->pc); }

bool prv_IsKeySpecial(char c) {
    return c == '(' || c == ')' || c == '*' || c == '&' || c == '|' || c == '!';
}
// Bytes that end a value unless escaped; '*' stays in it as a wildcard.
bool prv_EndsValue(char c) { return c == '(' || c == ')' || c == '=' || c == '&' || c == '|' || c == '!'; }

// After a leaf or a group read without a left operand: the end of the text
// or a ')' ends the expression, an operator makes it the left operand of a
// chain, anything else is refused.
EXC_PatternNode* prv_ReadAfterOperand(EXC_PNText* ptext, EXC_PatternNode* ppn) {
    if (prv_AtEnd(ptext) || *ptext->pc == ')') return ppn;
    if (prv_IsOperator(*ptext->pc)) return EXC_PNReadAndOrNode(ptext, ppn);
    EXC_PNDestroyPatternNode(ppn);
    return nullptr;
}

// The right operand of an operator: a leaf ends right after its value, a
// NOT or a group takes everything after it.
EXC_PatternNode* prv_ReadRightOperand(EXC_PNText* ptext) {
    if (prv_AtEnd(ptext)) return EXC_PNReadKeyValueNode(ptext);  // refused: no key
    switch (*ptext->pc) {
        case '&':
        case '|':
            return nullptr;  // a doubled operator
        case '!':
            return EXC_PNReadNotNode(ptext);
        case '(':
            return EXC_PNReadParensNode(ptext);
        default:
            return EXC_PNReadKeyValueNode(ptext);
    }
}

// Bytes before the first c or NUL, at most ulMax.
u32 prv_iStrcspn(const char* pc, char c, u32 ulMax) {
    u32 n = 0;
    while (n < ulMax && pc[n] != '\0' && pc[n] != c) ++n;
    return n;
}

// The Host is matched without regard to ASCII case: its text byte is folded
// for the compare (the pattern's Host value is lower case already), so the
// request's bytes, which may lie in a packet, are never written.
bool prv_SameByte(char cText, char cPattern, bool bFold) {
    const int t = static_cast<u8>(cText);
    return (bFold ? EXC_tolower(t) : t) == static_cast<u8>(cPattern);
}

bool prv_SameBytes(const char* pcText, const char* pcPattern, u32 n, bool bFold) {
    for (u32 i = 0; i < n; ++i) {
        if (!prv_SameByte(pcText[i], pcPattern[i], bFold)) return false;
    }
    return true;
}

// First occurrence of a segment (no '*', 1..kMaxValueLength bytes) in the
// text: its index, or -1. After a failed comparison the search goes on from
// the longest part already matched that can still begin an occurrence, so
// aab holds ab, and the text is read once, never stepping back.
i64 prv_FindSegment(const char* pcText, u32 ulTextLength, const char* pcSeg, u32 ulSegLength, bool bFold) {
    u8 aucBorder[EXC_PN_VALUE_SIZE];
    aucBorder[0] = 0;
    u32 k = 0;
    for (u32 q = 1; q < ulSegLength; ++q) {
        while (k > 0 && pcSeg[q] != pcSeg[k]) k = aucBorder[k - 1];
        if (pcSeg[q] == pcSeg[k]) ++k;
        aucBorder[q] = static_cast<u8>(k);
    }
    k = 0;
    for (u32 t = 0; t < ulTextLength; ++t) {
        while (k > 0 && !prv_SameByte(pcText[t], pcSeg[k], bFold)) k = aucBorder[k - 1];
        if (prv_SameByte(pcText[t], pcSeg[k], bFold)) ++k;
        if (k == ulSegLength) return static_cast<i64>(t) + 1 - ulSegLength;
    }
    return -1;
}

// '*' matches any run of bytes, empty included. Each middle segment is
// placed at its first occurrence, which leaves the most text for the rest;
// the last one must end the text.
bool prv_WildcardMatch(const char* pcPattern, u32 ulPatternLength, const char* pcText, u32 ulTextLength,
                       bool bFold) {
    if (ulPatternLength == 0) return ulTextLength == 0;
    u32 ulSeg = prv_iStrcspn(pcPattern, '*', ulPatternLength);
    if (ulSeg == ulPatternLength)
        return ulTextLength == ulSeg && prv_SameBytes(pcText, pcPattern, ulSeg, bFold);
    if (ulTextLength < ulSeg || !prv_SameBytes(pcText, pcPattern, ulSeg, bFold)) return false;
    u32 ulPos = ulSeg;
    u32 p = ulSeg;
    for (;;) {
        while (p < ulPatternLength && pcPattern[p] == '*') ++p;
        if (p == ulPatternLength) return true;
        ulSeg = prv_iStrcspn(pcPattern + p, '*', ulPatternLength - p);
        if (p + ulSeg == ulPatternLength) {
            return ulTextLength - ulPos >= ulSeg &&
                   prv_SameBytes(pcText + ulTextLength - ulSeg, pcPattern + p, ulSeg, bFold);
        }
        const i64 at = prv_FindSegment(pcText + ulPos, ulTextLength - ulPos, pcPattern + p, ulSeg, bFold);
        if (at < 0) return false;
        ulPos += static_cast<u32>(at) + ulSeg;
        p += ulSeg;
    }
}

// The value of the first header whose name begins with the key. Names
// shorter than the key are never compared.
bool prv_FindHeader(const EXC_CDHTTP* pcd, const char* pcKey, const char** ppc, u32* pul) {
    const u32 ulKeyLength = static_cast<u32>(strnlen(pcKey, EXC_PN_KEY_SIZE));
    const int n = EXC_CDHeaderCount(pcd);
    for (int i = 0; i < n; ++i) {
        const char* pcName = pcd->apcHeaderName[i];
        if (pcName == nullptr || pcd->aulHeaderNameLength[i] < ulKeyLength) continue;
        if (std::memcmp(pcName, pcKey, ulKeyLength) != 0) continue;
        *ppc = pcd->apcHeaderValue[i] != nullptr ? pcd->apcHeaderValue[i] : "";
        *pul = pcd->apcHeaderValue[i] != nullptr ? pcd->aulHeaderValueLength[i] : 0;
        return true;
    }
    return false;
}

// Every upper-case letter of the Host counts as folded, over the whole
// value, however long a spanning Host is.
void prv_CountHostFolds(const char* pc, u32 ulLength) {
    u32 n = 0;
    for (u32 i = 0; i < ulLength; ++i) {
        const int c = static_cast<u8>(pc[i]);
        if (EXC_tolower(c) != c) ++n;
    }
    if (n != 0) pdbgTheVXDebug->aulWord[EXC_DBGW_HOST_FOLDED] += n;
}

struct PrintBuffer {
    char ac[512];
    std::size_t n;
    void Add(const char* psz) {
        while (*psz != '\0' && n + 1 < sizeof ac) ac[n++] = *psz++;
        ac[n] = '\0';
    }
};

const char* prv_OperatorText(u32 ulType) {
    switch (ulType) {
        case EXC_PN_AND:
            return "&";
        case EXC_PN_OR:
            return "|";
        case EXC_PN_NOT:
            return "!";
        default:
            return nullptr;
    }
}

// Operators only: leaves print nothing.
void prv_PrintNode(const EXC_PatternNode* ppn, PrintBuffer* pbuf) {
    if (ppn == nullptr || ppn->ulType == EXC_PN_KEYVALUE) return;
    const char* pszOp = prv_OperatorText(ppn->ulType);
    if (pszOp == nullptr) {
        pbuf->Add("\n>>UNKNOWN_OPERATOR<<\n");
        return;
    }
    pbuf->Add("(");
    prv_PrintNode(ppn->ppnLeft, pbuf);
    pbuf->Add(pszOp);
    prv_PrintNode(ppn->ppnRight, pbuf);
    pbuf->Add(")");
}

}  // namespace

EXC_PatternNode* EXC_PNCreatePatternNode(const char** ppcCursor, EXC_PatternNode* ppnLeft) {
    if (*ppcCursor == nullptr) {
        EXC_PNDestroyPatternNode(ppnLeft);
        return nullptr;
    }
    EXC_PNText text{*ppcCursor, *ppcCursor + strnlen(*ppcCursor, EXC_PATTERN_SIZE)};
    EXC_PatternNode* ppn = EXC_PNReadPatternNode(&text, ppnLeft);
    if (ppn != nullptr && !prv_AtEnd(&text)) {
        EXC_PNDestroyPatternNode(ppn);
        ppn = nullptr;
    }
    *ppcCursor = text.pc;
    return ppn;
}

EXC_PatternNode* EXC_PNReadPatternNode(EXC_PNText* ptext, EXC_PatternNode* ppnLeft) {
    if (ppnLeft != nullptr) return EXC_PNReadAndOrNode(ptext, ppnLeft);
    if (!prv_AtEnd(ptext)) {
        switch (*ptext->pc) {
            case '!':
                return EXC_PNReadNotNode(ptext);
            case '(':
                return EXC_PNReadParensNode(ptext);
            case '&':
            case '|':
                return nullptr;  // no left operand
            default:
                break;
        }
    }
    EXC_PatternNode* ppn = EXC_PNReadKeyValueNode(ptext);
    return ppn == nullptr ? nullptr : prv_ReadAfterOperand(ptext, ppn);
}

EXC_PatternNode* EXC_PNReadAndOrNode(EXC_PNText* ptext, EXC_PatternNode* ppnLeft) {
    if (!prv_AtOperator(ptext)) {
        EXC_PNDestroyPatternNode(ppnLeft);
        return nullptr;
    }
    // Without precedence: each operator takes the chain so far as its left.
    EXC_PatternNode* ppn = ppnLeft;
    while (prv_AtOperator(ptext)) {
        EXC_PatternNode* ppnOp = EXC_PNMallocPatternNode();
        if (ppnOp == nullptr) {
            EXC_PNDestroyPatternNode(ppn);
            return nullptr;
        }
        EXC_PNNodeInit(ppnOp, *ptext->pc == '&' ? EXC_PN_AND : EXC_PN_OR);
        ppnOp->ppnLeft = ppn;
        ppn = ppnOp;
        ++ptext->pc;
        ppn->ppnRight = prv_ReadRightOperand(ptext);
        if (ppn->ppnRight == nullptr) {
            EXC_PNDestroyPatternNode(ppn);
            return nullptr;
        }
    }
    return ppn;
}

EXC_PatternNode* EXC_PNReadParensNode(EXC_PNText* ptext) {
    ++ptext->pc;  // the '('
    EXC_PatternNode* ppn = EXC_PNReadPatternNode(ptext, nullptr);
    if (ppn == nullptr) return nullptr;
    if (prv_AtEnd(ptext) || *ptext->pc != ')') {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    ++ptext->pc;
    // (a=1)b=2 is refused rather than read as b=2.
    return prv_ReadAfterOperand(ptext, ppn);
}

EXC_PatternNode* EXC_PNReadNotNode(EXC_PNText* ptext) {
    EXC_PatternNode* ppn = EXC_PNMallocPatternNode();
    if (ppn == nullptr) return nullptr;
    EXC_PNNodeInit(ppn, EXC_PN_NOT);
    ++ptext->pc;  // the '!'
    ppn->ppnLeft = EXC_PNReadPatternNode(ptext, nullptr);
    if (ppn->ppnLeft == nullptr) {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    return ppn;
}

EXC_PatternNode* EXC_PNReadKeyValueNode(EXC_PNText* ptext) {
    const char* pcKey = ptext->pc;
    const char* pc = pcKey;
    for (; pc < ptext->pcEnd && *pc != '='; ++pc) {
        if (prv_IsKeySpecial(*pc)) return nullptr;
    }
    const std::size_t ulKeyLength = static_cast<std::size_t>(pc - pcKey);
    if (pc == ptext->pcEnd || ulKeyLength == 0 || ulKeyLength > kMaxKeyLength) return nullptr;

    EXC_PatternNode* ppn = EXC_PNMallocPatternNode();
    if (ppn == nullptr) return nullptr;
    EXC_PNNodeInit(ppn, EXC_PN_KEYVALUE);
    EXC_PatternExpression* pexpr = &ppn->myExpr;
    std::memcpy(pexpr->szKey, pcKey, ulKeyLength);
    pexpr->iKeyNum = EXC_PNGetKeyNum(pcKey, static_cast<u32>(ulKeyLength));

    ptext->pc = pc + 1;  // the '='
    std::size_t n = 0;
    bool bRefused = false;
    while (!prv_AtEnd(ptext) && !prv_EndsValue(*ptext->pc)) {
        char c = *ptext->pc++;
        // A backslash takes the next byte as it is; one that ends the text
        // has nothing to take.
        if (c == '\\') {
            if (prv_AtEnd(ptext)) {
                bRefused = true;
                break;
            }
            c = *ptext->pc++;
        }
        if (n == kMaxValueLength) {
            bRefused = true;
            break;
        }
        pexpr->szValue[n++] = c;
    }
    if (bRefused || n == 0) {
        EXC_PNDestroyPatternNode(ppn);
        return nullptr;
    }
    if (pexpr->iKeyNum == EXC_PN_KEY_HOST) {
        for (std::size_t i = 0; i < n; ++i) pexpr->szValue[i] = static_cast<char>(EXC_tolower(pexpr->szValue[i]));
    }
    return ppn;
}

int EXC_PNPatternMatch(const EXC_PatternNode* ppn, const EXC_CDHTTP* pcd) {
    if (ppn == nullptr) return 0;
    switch (ppn->ulType) {
        case EXC_PN_AND:
            return EXC_PNPatternMatch(ppn->ppnLeft, pcd) == 1 && EXC_PNPatternMatch(ppn->ppnRight, pcd) == 1 ? 1 : 0;
        case EXC_PN_OR:
            return EXC_PNPatternMatch(ppn->ppnLeft, pcd) == 1 || EXC_PNPatternMatch(ppn->ppnRight, pcd) == 1 ? 1 : 0;
        case EXC_PN_NOT:
            return EXC_PNPatternMatch(ppn->ppnLeft, pcd) == 1 ? 0 : 1;
        case EXC_PN_KEYVALUE:
            return EXC_PNExpressionMatch(&ppn->myExpr, pcd);
        default:
            return 0;
    }
}

int EXC_PNExpressionMatch(const EXC_PatternExpression* pexpr, const EXC_CDHTTP* pcd) {
    if (pcd == nullptr) return 0;
    const char* pc = nullptr;
    u32 ulLength = 0;
    bool bFold = false;
    switch (pexpr->iKeyNum) {
        case EXC_PN_KEY_METHOD:
            pc = pcd->pcMethod;
            ulLength = pcd->ulMethodLength;
            break;
        case EXC_PN_KEY_URI:
            if (pcd->pcURI != nullptr)
                ulLength = static_cast<u32>(EXC_FindURI(pcd->pcURI, &pc, static_cast<i32>(pcd->ulURILength)));
            break;
        case EXC_PN_KEY_VERSION:
            pc = pcd->pcVersion;
            ulLength = pcd->ulVersionLength;
            break;
        case EXC_PN_KEY_HOST:
            pc = pcd->pcHost;
            ulLength = pcd->ulHostLength;
            bFold = pc != nullptr;
            break;
        default:
            break;
    }
    // Another key, or a field the request lacks, names a header.
    if (pc == nullptr && !prv_FindHeader(pcd, pexpr->szKey, &pc, &ulLength)) return 0;
    if (bFold) prv_CountHostFolds(pc, ulLength);
    const u32 ulValueLength = static_cast<u32>(strnlen(pexpr->szValue, EXC_PN_VALUE_SIZE));
    return prv_WildcardMatch(pexpr->szValue, ulValueLength, pc, ulLength, bFold) ? 1 : 0;
}

i32 EXC_PNGetKeyNum(const char* pcKey, u32 ulLength) {
    static constexpr struct {
        const char* psz;
        u32 ulLength;
        i32 iKeyNum;
    } kKeys[] = {
        {"Method", 6, EXC_PN_KEY_METHOD},
        {"URI", 3, EXC_PN_KEY_URI},
        {"Version", 7, EXC_PN_KEY_VERSION},
        {"Host", 4, EXC_PN_KEY_HOST},
    };
    for (const auto& k : kKeys) {
        if (ulLength == k.ulLength && std::memcmp(pcKey, k.psz, ulLength) == 0) return k.iKeyNum;
    }
    return EXC_PN_KEY_HEADER;
}

EXC_PatternNode* EXC_PNMallocPatternNode() {
    EXC_MemoryPoolElement* pmpe = EXC_MPTake(&peTheVXExecutor->mpPatternNodes);
    if (pmpe == nullptr) {
        EXC_LOG(5, EXC_DBG_PATTERN, "MALLOC DIDN'T WORK!!!\n");
        return nullptr;
    }
    EXC_PatternNode* ppn = EXC_MPData<EXC_PatternNode>(pmpe);
    ppn->myPmpe = pmpe;
    EXC_LOG(5, EXC_DBG_PATTERN, "MALLOC: got %p\n", ppn);
    return ppn;
}

void EXC_PNDestroyPatternNode(EXC_PatternNode* ppn) {
    if (ppn == nullptr) return;
    EXC_PNDestroyPatternNode(ppn->ppnLeft);
    ppn->ppnLeft = nullptr;
    EXC_PNDestroyPatternNode(ppn->ppnRight);
    ppn->ppnRight = nullptr;
    if (ppn->myPmpe == nullptr) {
        EXC_LOG(5, EXC_DBG_PATTERN, "DESTROY: Error: myPmpe is null.\n");
        return;
    }
    EXC_LOG(5, EXC_DBG_PATTERN, "DESTROY: freeing %p\n", ppn);
    EXC_MPReturn(ppn->myPmpe);
}

void EXC_PNNodeInit(EXC_PatternNode* ppn, u32 ulType) {
    ppn->ulType = ulType;
    EXC_PNExpressionInit(&ppn->myExpr);
    ppn->ppnLeft = nullptr;
    ppn->ppnRight = nullptr;
}

void EXC_PNExpressionInit(EXC_PatternExpression* pexpr) {
    pexpr->iKeyNum = EXC_PN_KEY_HEADER;
    std::memset(pexpr->szKey, 0, sizeof pexpr->szKey);
    std::memset(pexpr->szValue, 0, sizeof pexpr->szValue);
}

void EXC_PNPrintNode(const EXC_PatternNode* ppn) {
    if (!EXC_LogGate(5, EXC_DBG_PATTERN)) return;
    PrintBuffer buf{};
    prv_PrintNode(ppn, &buf);
    EXC_LOG(5, EXC_DBG_PATTERN, "%s", buf.ac);
}
