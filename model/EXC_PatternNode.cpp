#include "EXC_PatternNode.h"

// Until the pattern parser lands no text is accepted, so no tree exists:
// a content rule reports -70 on its pattern and is never satisfied.
EXC_PatternNode* EXC_PNCreatePatternNode(const char** /*ppcCursor*/, EXC_PatternNode* /*ppnLeft*/) { return nullptr; }

void EXC_PNDestroyPatternNode(EXC_PatternNode* /*ppn*/) {}

int EXC_PNPatternMatch(EXC_PatternNode* /*ppn*/, EXC_CDHTTP* /*pcd*/) { return 0; }
