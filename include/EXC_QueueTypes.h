// Tables of the queue library: 256 descriptors over 6000 shared elements.
#pragma once

#include "EXC_Types.h"

// Fixed storage for queues: each q_entry describes one queue and each ptr_entry carries links and
// data. Links are u32 values rather than pointers, and EXC_QM_NONE lies outside the range of
// element indices.
constexpr int EXC_QM_QUEUES = 256;
constexpr int EXC_QM_ELEMENTS = 6000;
constexpr u32 EXC_QM_NONE = 0xFFFFFFFFu;
constexpr int EXC_QM_INLINE_SIZE = 64;
constexpr int EXC_QM_NAME_SIZE = 16;

struct q_entry {
    char q_name[EXC_QM_NAME_SIZE];
    u32 q_head;
    u32 q_tail;
    u32 q_count;
    u32 q_cursor;
    u32 q_type;
    u32 q_keyoff;
    u32 q_keylen;
};

struct ptr_entry {
    u32 p_prev;
    u32 p_next;
    void* p_data;
    alignas(8) u8 p_buf[EXC_QM_INLINE_SIZE];
};

struct EXC_QueueTables {
    q_entry a_q[EXC_QM_QUEUES];
    ptr_entry a_ptr[EXC_QM_ELEMENTS];
};
