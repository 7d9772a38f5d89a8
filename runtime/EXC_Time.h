// The module's time base: wall-clock time in whole seconds.
#pragma once

#include "../include/EXC_Types.h"
#include "../platform/kernel/time.h"

inline u32 getVxTime() {
    timeval tv;
    do_gettimeofday(&tv);
    return static_cast<u32>(tv.tv_sec);
}
