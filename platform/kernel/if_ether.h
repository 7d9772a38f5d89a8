// Ethernet constants the module and the stand-in share.
#pragma once

constexpr int ETH_ALEN = 6;
constexpr int ETH_HLEN = 14;
constexpr int ETH_DATA_LEN = 1500;
constexpr unsigned short ETH_P_802_3 = 0x0001;
constexpr unsigned short ETH_P_ALL = 0x0003;
constexpr unsigned short ETH_P_IP = 0x0800;
constexpr unsigned short ETH_P_ARP = 0x0806;

// Where a received frame was headed (sk_buff::pkt_type).
constexpr unsigned char PACKET_HOST = 0;
constexpr unsigned char PACKET_BROADCAST = 1;
constexpr unsigned char PACKET_MULTICAST = 2;
constexpr unsigned char PACKET_OTHERHOST = 3;
