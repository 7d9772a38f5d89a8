// Stand-in capabilities: what the current machine lets its caller do.
#pragma once

constexpr int CAP_NET_ADMIN = 12;
bool capable(int cap);
