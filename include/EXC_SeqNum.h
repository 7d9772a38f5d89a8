// Order of TCP sequence numbers. They wrap at 2^32, so two numbers are
// ordered by their distance, never by their values.
#pragma once

#include "EXC_Types.h"

// a lies before b: b is 1 to 2^31 ahead of it, across the wrap too.
constexpr bool EXC_SeqBefore(u32 a, u32 b) { return static_cast<i32>(a - b) < 0; }
