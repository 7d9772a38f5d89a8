// ARP hardware types and operations.
#pragma once

constexpr unsigned short ARPHRD_ETHER = 1;
constexpr unsigned short ARPHRD_LOOPBACK = 772;
constexpr int ARPOP_REQUEST = 1;
constexpr int ARPOP_REPLY = 2;
