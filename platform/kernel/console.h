// Stand-in kernel console: printk output is captured per machine.
#pragma once

#include <cstdio>

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
