// Pattern expressions of content rules: the text parsed into a tree of
// pattern nodes, and the tree matched against a parsed request.
//
// Not built yet: create refuses every text, so a content rule keeps no
// tree and is never satisfied; destroy and match are the matching no-ops.
#pragma once

#include "../include/EXC_CDHTTP.h"
#include "EXC_ModelTypes.h"

// Parses from *ppcCursor (a NUL-terminated text) and advances the cursor;
// ppnLeft is the left operand in hand (null from the rule unit). Returns the
// tree, or null when the text is refused (no node left behind).
EXC_PatternNode* EXC_PNCreatePatternNode(const char** ppcCursor, EXC_PatternNode* ppnLeft);
// Frees the whole subtree; null does nothing.
void EXC_PNDestroyPatternNode(EXC_PatternNode* ppn);
// 1 when the tree matches the request, else 0. pcd may be null.
int EXC_PNPatternMatch(EXC_PatternNode* ppn, EXC_CDHTTP* pcd);
