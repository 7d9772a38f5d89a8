// The HA machines' timers, driven by the housekeeping tick.
#pragma once

#include "../include/EXC_HaTypes.h"

// One timer pass of the machine: heartbeats, reach checks and queued
// records for the partner. Takes lockExecutor itself.
void check_hafsm_timers(HaFsm* pfsm);
