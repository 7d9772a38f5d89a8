// Named queues over one shared table of elements. Queue 0 chains the free
// elements; every other queue borrows from it and gives back to it.
#include "EXC_qm_queue.h"

#include <cstring>

#include "EXC_RuntimeState.h"

namespace {

constexpr char kFreeName[] = "FREE_POINTERS";
constexpr char kDefaultName[] = "Q00001";
constexpr u32 kFifo = 0;
constexpr u32 kSorted = 1;

EXC_QueueTables& prv_T() { return EXC_RuntimeSlot().qmTables; }

// The first byte of the name doubles as the in-use mark of a descriptor; 0 there means the slot is
// free.
bool prv_IsValid(int q) {
    return q >= 0 && q < EXC_QM_QUEUES && prv_T().a_q[q].q_name[0] != 0;
}

// Queue 0 is the free list: it takes no changes from callers.
bool prv_IsUserQueue(int q) { return q != 0 && prv_IsValid(q); }

// The three indexes need setting after the memset because 0 is a valid element index, not an end
// mark.
void prv_ClearDescriptor(q_entry& d) {
    std::memset(&d, 0, sizeof d);
    d.q_head = EXC_QM_NONE;
    d.q_tail = EXC_QM_NONE;
    d.q_cursor = EXC_QM_NONE;
}

// Detaches element i from queue q.
void prv_Unlink(q_entry& d, u32 i) {
    ptr_entry* a = prv_T().a_ptr;
    ptr_entry& e = a[i];
    // A missing neighbour means the element is at that end, so the descriptor's index moves
    // instead. For a sole element both indexes become EXC_QM_NONE. The element's own links are
    // reset only after both sides have read them.
    if (e.p_prev != EXC_QM_NONE) {
        a[e.p_prev].p_next = e.p_next;
    } else {
        d.q_head = e.p_next;
    }
    if (e.p_next != EXC_QM_NONE) {
        a[e.p_next].p_prev = e.p_prev;
    } else {
        d.q_tail = e.p_prev;
    }
    // A cursor left on an element that has gone elsewhere would walk
    // another queue.
    if (d.q_cursor == i) d.q_cursor = EXC_QM_NONE;
    e.p_prev = EXC_QM_NONE;
    e.p_next = EXC_QM_NONE;
    --d.q_count;
}

void prv_LinkTail(q_entry& d, u32 i) {
    ptr_entry* a = prv_T().a_ptr;
    a[i].p_prev = d.q_tail;
    a[i].p_next = EXC_QM_NONE;
    if (d.q_tail != EXC_QM_NONE) {
        a[d.q_tail].p_next = i;
    } else {
        d.q_head = i;
    }
    d.q_tail = i;
    ++d.q_count;
}

// Links element i directly before element at (which is on queue d).
void prv_LinkBefore(q_entry& d, u32 i, u32 at) {
    ptr_entry* a = prv_T().a_ptr;
    a[i].p_next = at;
    a[i].p_prev = a[at].p_prev;
    if (a[at].p_prev != EXC_QM_NONE) {
        a[a[at].p_prev].p_next = i;
    } else {
        d.q_head = i;
    }
    a[at].p_prev = i;
    ++d.q_count;
}

// Takes the free list's head; the caller links it into its queue.
u32 prv_TakeFree(void* data) {
    q_entry& f = prv_T().a_q[0];
    const u32 i = f.q_head;
    if (i == EXC_QM_NONE) return EXC_QM_NONE;
    prv_Unlink(f, i);
    ptr_entry& e = prv_T().a_ptr[i];
    e.p_data = data;
    std::memset(e.p_buf, 0, sizeof e.p_buf);
    return i;
}

// Unlinks element i from queue q and appends it to the free list's tail,
// so that it is reused as late as possible.
void prv_GiveBack(q_entry& d, u32 i) {
    // Unlinking comes first because appending to the free list overwrites the links. p_buf is left
    // alone, which f_getQ depends on.
    prv_Unlink(d, i);
    prv_T().a_ptr[i].p_data = nullptr;
    prv_LinkTail(prv_T().a_q[0], i);
}

u32 prv_FindData(const q_entry& d, const void* data) {
    const ptr_entry* a = prv_T().a_ptr;
    for (u32 i = d.q_head; i != EXC_QM_NONE; i = a[i].p_next) {
        if (a[i].p_data == data) return i;
    }
    return EXC_QM_NONE;
}

// The element must have a record, since the key is read through p_data. Keys compare as unsigned
// bytes from the lowest address: big-endian numbers sort by value, while little-endian 256 (00 01)
// sorts before 1 (01 00).
int prv_CompareKey(const q_entry& d, const ptr_entry& e, const void* key) {
    return std::memcmp(static_cast<const u8*>(e.p_data) + d.q_keyoff, key, d.q_keylen);
}

// The element whose key equals key, as f_searchQ finds it. Inline slots
// carry no key and are passed over.
u32 prv_FindKey(const q_entry& d, const void* key) {
    const ptr_entry* a = prv_T().a_ptr;
    for (u32 i = d.q_head; i != EXC_QM_NONE; i = a[i].p_next) {
        if (a[i].p_data == nullptr) continue;
        const int c = prv_CompareKey(d, a[i], key);
        if (c == 0) return i;
        // In a sorted queue a larger key proves the wanted one absent: searching 10, 20, 30 for 15
        // stops at 20. A FIFO queue is walked to its end.
        if (d.q_type == kSorted && c > 0) return EXC_QM_NONE;
    }
    return EXC_QM_NONE;
}

}  // namespace

// Chains the whole table into queue 0 and clears the other descriptors, so anything queued before
// is forgotten. It must run before any other call, as the descriptors and links have no meaning
// until then.
void f_initQ() {
    EXC_QueueTables& t = prv_T();
    for (u32 i = 0; i < static_cast<u32>(EXC_QM_ELEMENTS); ++i) {
        ptr_entry& e = t.a_ptr[i];
        e.p_prev = (i == 0) ? EXC_QM_NONE : i - 1;
        e.p_next = (i + 1 == static_cast<u32>(EXC_QM_ELEMENTS)) ? EXC_QM_NONE : i + 1;
        e.p_data = nullptr;
        std::memset(e.p_buf, 0, sizeof e.p_buf);
    }
    for (q_entry& d : t.a_q) prv_ClearDescriptor(d);
    q_entry& f = t.a_q[0];
    std::memcpy(f.q_name, kFreeName, sizeof kFreeName);
    f.q_head = 0;
    f.q_tail = static_cast<u32>(EXC_QM_ELEMENTS) - 1;
    f.q_count = static_cast<u32>(EXC_QM_ELEMENTS);
    f.q_keylen = 1;
}

// Returns the new queue's number, 1 or higher, 0 for a zero key length or an unknown type, and -5
// when no descriptor is free. Key offset and length matter to the calls that compare keys.
int f_createQ(const char* name, u32 keyoff, u32 keylen, u32 type) {
    if (keylen == 0 || type > kSorted) return 0;
    EXC_QueueTables& t = prv_T();
    for (int q = 1; q < EXC_QM_QUEUES; ++q) {
        q_entry& d = t.a_q[q];
        if (d.q_name[0] != 0) continue;
        // An empty name cannot be stored as it is, because its leading 0 would leave the
        // descriptor marked free.
        const char* src = (name != nullptr && name[0] != 0) ? name : kDefaultName;
        // Names are padded with spaces and cut at the field's size, so a stored name need not have
        // a terminator.
        std::memset(d.q_name, ' ', sizeof d.q_name);
        for (std::size_t k = 0; k < sizeof d.q_name && src[k] != 0; ++k) d.q_name[k] = src[k];
        d.q_head = EXC_QM_NONE;
        d.q_tail = EXC_QM_NONE;
        d.q_cursor = EXC_QM_NONE;
        d.q_type = type;
        d.q_keyoff = keyoff;
        d.q_keylen = keylen;
        return q;
    }
    return -5;
}

// Queue 0 and numbers out of range give -1, a queue still holding elements -3 and an unused
// descriptor -8. Elements are not released here; the caller empties the queue first.
int f_deleteQ(int q) {
    if (q <= 0 || q >= EXC_QM_QUEUES) return -1;
    q_entry& d = prv_T().a_q[q];
    if (d.q_count != 0) return -3;
    if (d.q_name[0] == 0) return -8;
    prv_ClearDescriptor(d);
    return 0;
}

// Returns the element's inline buffer, or null when the queue is unusable or the free list is
// empty. With null data the caller fills that buffer, and f_getQ later hands it out in place of a
// record.
void* f_putQ(int q, void* data) {
    if (!prv_IsUserQueue(q)) return nullptr;
    const u32 i = prv_TakeFree(data);
    if (i == EXC_QM_NONE) return nullptr;
    prv_LinkTail(prv_T().a_q[q], i);
    return prv_T().a_ptr[i].p_buf;
}

void* f_getQ(int q) {
    if (!prv_IsUserQueue(q)) return nullptr;
    q_entry& d = prv_T().a_q[q];
    const u32 i = d.q_head;
    if (i == EXC_QM_NONE) return nullptr;
    ptr_entry& e = prv_T().a_ptr[i];
    // Chosen before prv_GiveBack clears p_data. An inline result points into an element that is
    // already free again; its bytes last until that element is taken, so the caller should use or
    // copy them soon.
    void* r = (e.p_data != nullptr) ? e.p_data : static_cast<void*>(e.p_buf);
    prv_GiveBack(d, i);
    return r;
}

// Mode 0 goes to the head, 1 to the tail, 2 to the element after data and 3 to the one before it.
// With A, B, C queued, mode 0 returns A and mode 2 with A then returns B. Inline slots have no
// record and read as null.
void* f_queryQ(int q, void* data, int mode) {
    if (!prv_IsValid(q)) return nullptr;
    q_entry& d = prv_T().a_q[q];
    const ptr_entry* a = prv_T().a_ptr;
    if (d.q_head == EXC_QM_NONE) return nullptr;
    switch (mode) {
        case 0:
            d.q_cursor = d.q_head;
            return a[d.q_head].p_data;
        case 1:
            d.q_cursor = d.q_tail;
            return a[d.q_tail].p_data;
        case 2:
        case 3: {
            if (data == nullptr || d.q_cursor == EXC_QM_NONE) return nullptr;
            const bool bForward = (mode == 2);
            // The search starts at the cursor and runs in the direction of travel, so data already
            // passed is not found. Reaching the end returns null and leaves the cursor where it
            // was.
            for (u32 i = d.q_cursor; i != EXC_QM_NONE; i = bForward ? a[i].p_next : a[i].p_prev) {
                if (a[i].p_data != data) continue;
                const u32 n = bForward ? a[i].p_next : a[i].p_prev;
                if (n == EXC_QM_NONE) return nullptr;
                d.q_cursor = n;
                return a[n].p_data;
            }
            return nullptr;
        }
        default:
            return nullptr;
    }
}

void* f_insertQptr(int q, void* data, void* before) {
    // Appends, and returns f_putQ's buffer pointer, so success here is a non-null result and not
    // data itself.
    if (before == nullptr) return f_putQ(q, data);
    if (!prv_IsUserQueue(q)) return nullptr;
    q_entry& d = prv_T().a_q[q];
    const u32 at = prv_FindData(d, before);
    if (at == EXC_QM_NONE) return nullptr;
    // Taken after the position is known, so a failed search costs no element.
    const u32 i = prv_TakeFree(data);
    if (i == EXC_QM_NONE) return nullptr;
    prv_LinkBefore(d, i, at);
    return data;
}

void* f_removeQptr(int q, void* data) {
    if (data == nullptr || !prv_IsUserQueue(q)) return nullptr;
    q_entry& d = prv_T().a_q[q];
    const u32 i = prv_FindData(d, data);
    if (i == EXC_QM_NONE) return nullptr;
    prv_GiveBack(d, i);
    return data;
}

void* f_replaceQptr(int q, void* newData, void* oldData) {
    if (newData == nullptr || oldData == nullptr || !prv_IsUserQueue(q)) return nullptr;
    const u32 i = prv_FindData(prv_T().a_q[q], oldData);
    if (i == EXC_QM_NONE) return nullptr;
    // The element keeps its place, so in a sorted queue the new record's key must suit the old
    // position.
    prv_T().a_ptr[i].p_data = newData;
    return newData;
}

void* f_searchQ(int q, const void* key) {
    if (key == nullptr || !prv_IsValid(q)) return nullptr;
    const u32 i = prv_FindKey(prv_T().a_q[q], key);
    return (i == EXC_QM_NONE) ? nullptr : prv_T().a_ptr[i].p_data;
}

void* f_insertQ(int q, void* data) {
    if (!prv_IsUserQueue(q)) return nullptr;
    q_entry& d = prv_T().a_q[q];
    if (d.q_type == kFifo) return f_putQ(q, data);
    if (data == nullptr) return nullptr;  // a sorted element needs its key
    const void* key = static_cast<const u8*>(data) + d.q_keyoff;
    const ptr_entry* a = prv_T().a_ptr;
    // Finds the first element whose key is not smaller, stepping over inline slots. A duplicate
    // therefore goes in front of its equals, and a key search meets the newest one first. With 10,
    // 20, 30 queued, 20 lands before the old 20 and 40 at the tail.
    u32 at = d.q_head;
    while (at != EXC_QM_NONE && (a[at].p_data == nullptr || prv_CompareKey(d, a[at], key) < 0)) at = a[at].p_next;
    const u32 i = prv_TakeFree(data);
    if (i == EXC_QM_NONE) return nullptr;
    if (at == EXC_QM_NONE) {
        prv_LinkTail(d, i);
    } else {
        prv_LinkBefore(d, i, at);
    }
    return data;
}

// Just the key bytes of record are used, so it may be a template; the result is the queued record
// that matched.
void* f_removeQ(int q, const void* record) {
    if (record == nullptr || !prv_IsUserQueue(q)) return nullptr;
    q_entry& d = prv_T().a_q[q];
    const u32 i = prv_FindKey(d, static_cast<const u8*>(record) + d.q_keyoff);
    if (i == EXC_QM_NONE) return nullptr;
    void* r = prv_T().a_ptr[i].p_data;
    prv_GiveBack(d, i);
    return r;
}

// An invalid queue and an empty one both give 0. For queue 0 the count is the number of free
// elements.
u32 f_countQ(int q) { return prv_IsValid(q) ? prv_T().a_q[q].q_count : 0; }

int f_printQ(int q) { return prv_IsValid(q) ? 0 : -1; }

void f_dumpQ() {}
