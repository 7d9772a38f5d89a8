// The module's time base: wall-clock time in whole seconds.
#pragma once

#include "../include/EXC_Types.h"
#include "../platform/kernel/time.h"

// do_gettimeofday's seconds as the clock last moved to them: the module
// reads its time base on every packet, so it is a load of the clock's word.
inline u32 getVxTime() { return static_cast<u32>(kern::Seconds()); }
