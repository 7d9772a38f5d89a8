// Intrusive doubly linked lists, newest at the head. A list is named by its
// head and by the member links of its node type, e.g.
//   EXC_ListPush<&EXC_Port::pportNext, &EXC_Port::pportPrev>(pclus->pportHead, pport);
// A node off every list has both links null; the head's previous link is null.
#pragma once

#include <cassert>

template <auto pmNext, auto pmPrev, typename T>
inline void EXC_ListPush(T*& rpHead, T* p) {
    p->*pmPrev = nullptr;
    p->*pmNext = rpHead;
    if (rpHead != nullptr) rpHead->*pmPrev = p;
    rpHead = p;
}

// The node must be on this list. Its links are cleared.
template <auto pmNext, auto pmPrev, typename T>
inline void EXC_ListUnlink(T*& rpHead, T* p) {
    assert(p->*pmPrev != nullptr || rpHead == p);
    if (p->*pmPrev != nullptr) {
        (p->*pmPrev)->*pmNext = p->*pmNext;
    } else {
        rpHead = p->*pmNext;
    }
    if (p->*pmNext != nullptr) (p->*pmNext)->*pmPrev = p->*pmPrev;
    p->*pmNext = nullptr;
    p->*pmPrev = nullptr;
}

// Exchanges a node with the one after it, which must exist.
template <auto pmNext, auto pmPrev, typename T>
inline void EXC_ListSwapWithNext(T*& rpHead, T* p) {
    T* pSecond = p->*pmNext;
    T* pBefore = p->*pmPrev;
    T* pAfter = pSecond->*pmNext;
    if (pBefore != nullptr) {
        pBefore->*pmNext = pSecond;
    } else {
        rpHead = pSecond;
    }
    pSecond->*pmPrev = pBefore;
    pSecond->*pmNext = p;
    p->*pmPrev = pSecond;
    p->*pmNext = pAfter;
    if (pAfter != nullptr) pAfter->*pmPrev = p;
}
