// Pattern expressions of content rules: the text parsed into a tree of
// pattern nodes, and the tree matched against a parsed request.
//
// The grammar has no precedence: a chain of leaves groups from the left,
// while a NOT, or a group on the right of an operator, runs to the end of
// the text or to the next unmatched ')'. Blanks belong to keys and values.
// Parsing runs in the command path and matching in the packet path, both
// under lockExecutor, which also guards the node pool.
#pragma once

#include <cstddef>

#include "../include/EXC_CDHTTP.h"
#include "../include/EXC_MemoryPoolTypes.h"
#include "EXC_ModelTypes.h"

// Node types.
constexpr u32 EXC_PN_AND = 1;
constexpr u32 EXC_PN_OR = 2;
constexpr u32 EXC_PN_NOT = 3;
constexpr u32 EXC_PN_KEYVALUE = 4;

// Key numbers: the request fields a key names; any other key is a header.
constexpr i32 EXC_PN_KEY_METHOD = 0;
constexpr i32 EXC_PN_KEY_URI = 1;
constexpr i32 EXC_PN_KEY_VERSION = 2;
constexpr i32 EXC_PN_KEY_HOST = 3;
constexpr i32 EXC_PN_KEY_HEADER = -1;

constexpr std::size_t EXC_PN_KEY_SIZE = 40;
constexpr std::size_t EXC_PN_VALUE_SIZE = 100;

// Texts are NUL-padded; both always keep a terminator.
struct EXC_PatternExpression {
    i32 iKeyNum;
    char szKey[EXC_PN_KEY_SIZE];
    char szValue[EXC_PN_VALUE_SIZE];  // '*' is a wildcard
};

struct EXC_PatternNode {
    u32 ulType;
    EXC_PatternExpression myExpr;  // used by leaves only
    EXC_PatternNode* ppnLeft;      // the only child of a NOT
    EXC_PatternNode* ppnRight;
    EXC_MemoryPoolElement* myPmpe;  // the node's own pool element
};

// A text being parsed: the cursor and the end it never reads past.
struct EXC_PNText {
    const char* pc;
    const char* pcEnd;
};

// Parses the text at *ppcCursor: at most EXC_PATTERN_SIZE bytes, ending
// earlier at a NUL. Advances the cursor. ppnLeft is a left operand in hand
// (null from the rule unit); the parse owns it. Returns the tree, or null
// when the text is refused, with every node taken given back to the pool.
EXC_PatternNode* EXC_PNCreatePatternNode(const char** ppcCursor, EXC_PatternNode* ppnLeft);

// The readers: each advances the cursor and returns a node, or null with
// every node it took or was given returned to the pool.
// An expression; with ppnLeft, the operator chain that continues from it.
EXC_PatternNode* EXC_PNReadPatternNode(EXC_PNText* ptext, EXC_PatternNode* ppnLeft);
// '&' or '|' under the cursor, with its left operand, and the chain after it.
EXC_PatternNode* EXC_PNReadAndOrNode(EXC_PNText* ptext, EXC_PatternNode* ppnLeft);
// '(' under the cursor; the group and any operator chain after it.
EXC_PatternNode* EXC_PNReadParensNode(EXC_PNText* ptext);
// '!' under the cursor; its operand is the whole expression after it.
EXC_PatternNode* EXC_PNReadNotNode(EXC_PNText* ptext);
// One key=value leaf, ending right after its value.
EXC_PatternNode* EXC_PNReadKeyValueNode(EXC_PNText* ptext);

// 1 when the tree matches the request, else 0. pcd may be null (no match
// for any leaf). Takes no lock and allocates nothing.
[[nodiscard]] int EXC_PNPatternMatch(const EXC_PatternNode* ppn, const EXC_CDHTTP* pcd);
// One leaf against the request: 1 or 0.
[[nodiscard]] int EXC_PNExpressionMatch(const EXC_PatternExpression* pexpr, const EXC_CDHTTP* pcd);

// The key number of a key text, compared exactly.
[[nodiscard]] i32 EXC_PNGetKeyNum(const char* pcKey, u32 ulLength);

// A fresh node from the executor's pattern-node pool, or null.
EXC_PatternNode* EXC_PNMallocPatternNode();
// Gives the whole subtree back to the pool; null does nothing.
void EXC_PNDestroyPatternNode(EXC_PatternNode* ppn);
void EXC_PNNodeInit(EXC_PatternNode* ppn, u32 ulType);
void EXC_PNExpressionInit(EXC_PatternExpression* pexpr);

// The tree's operators in infix form, at level 5 of the pattern mask.
void EXC_PNPrintNode(const EXC_PatternNode* ppn);
