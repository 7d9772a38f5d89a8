// The module's time base: wall-clock time in whole seconds.
#pragma once

#include "../include/EXC_Types.h"
#include "../platform/kernel/time.h"

// do_gettimeofday's seconds, without making the microseconds.
inline u32 getVxTime() { return static_cast<u32>(kern::WallSeconds()); }
