// The stand-in kernel's network side and character devices, as the module
// sees them.
#pragma once

#include "arp.h"
#include "fs.h"
#include "if_arp.h"
#include "if_ether.h"
#include "inetdevice.h"
#include "ip.h"
#include "module.h"
#include "netdevice.h"
#include "netfilter.h"
#include "route.h"
#include "uaccess.h"
