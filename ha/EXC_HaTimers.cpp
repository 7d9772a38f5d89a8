#include "EXC_HaTimers.h"

// The machines have no timers to run until the HA state machine is built.
void check_hafsm_timers(HaFsm* /*pfsm*/) {}
