// Named queues over one shared table of elements. The library takes no
// lock; callers serialise every call (they hold lockExecutor).
#pragma once

#include "../include/EXC_QueueTypes.h"

void f_initQ();
[[nodiscard]] int f_createQ(const char* name, u32 keyoff, u32 keylen, u32 type);
int f_deleteQ(int q);
void* f_putQ(int q, void* data);
void* f_getQ(int q);
void* f_queryQ(int q, void* data, int mode);
void* f_insertQptr(int q, void* data, void* before);
void* f_removeQptr(int q, void* data);
void* f_replaceQptr(int q, void* newData, void* oldData);
void* f_searchQ(int q, const void* key);
void* f_insertQ(int q, void* data);
void* f_removeQ(int q, const void* record);
u32 f_countQ(int q);
int f_printQ(int q);
void f_dumpQ();
