// The stand-in kernel's services, as the module sees them.
#pragma once

#include "capability.h"
#include "console.h"
#include "machine.h"
#include "memory.h"
#include "skbuff.h"
#include "spinlock.h"
#include "time.h"
