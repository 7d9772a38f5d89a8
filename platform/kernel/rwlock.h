// Stand-in reader-writer locks for the kernel's lists (devices, addresses).
// Readers do not nest: a thread takes a read lock once.
#pragma once

#include <shared_mutex>

struct rwlock_t {
    std::shared_mutex mtx;
};

void read_lock(rwlock_t* l);
void read_unlock(rwlock_t* l);
void write_lock(rwlock_t* l);
void write_unlock(rwlock_t* l);
void read_lock_bh(rwlock_t* l);
void read_unlock_bh(rwlock_t* l);
void write_lock_bh(rwlock_t* l);
void write_unlock_bh(rwlock_t* l);
