#include "rwlock.h"

#include "spinlock.h"

void read_lock(rwlock_t* l) { l->mtx.lock_shared(); }
void read_unlock(rwlock_t* l) { l->mtx.unlock_shared(); }
void write_lock(rwlock_t* l) { l->mtx.lock(); }
void write_unlock(rwlock_t* l) { l->mtx.unlock(); }

void read_lock_bh(rwlock_t* l) {
    local_bh_disable();
    read_lock(l);
}
void read_unlock_bh(rwlock_t* l) {
    read_unlock(l);
    local_bh_enable();
}
void write_lock_bh(rwlock_t* l) {
    local_bh_disable();
    write_lock(l);
}
void write_unlock_bh(rwlock_t* l) {
    write_unlock(l);
    local_bh_enable();
}
