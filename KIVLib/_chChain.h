// Links of doubly linked chains. Two kinds of link share one interface
// (get_next, get_prev, set_next, set_prev, can_link):
//  - list_link_pointer: plain pointers, for lists in process memory;
//  - list_link_offset: self-relative 32-bit offsets, for lists whose links
//    and nodes live in one block of memory that several processes map at
//    different addresses. An offset of 0 points at the link itself, so
//    zero-filled memory is a valid empty circular chain.
// Links own nothing; the list that holds them owns the nodes.
#pragma once

#include <cstdint>

#include "kivBase.h"

namespace KIV_ChainHelper {

struct list_link_pointer {
    list_link_pointer* m_pNext;
    list_link_pointer* m_pPrev;

    list_link_pointer() : m_pNext(NULL), m_pPrev(NULL) {}
    list_link_pointer* get_next() const { return m_pNext; }
    list_link_pointer* get_prev() const { return m_pPrev; }
    void set_next(list_link_pointer* p) { m_pNext = p; }
    void set_prev(list_link_pointer* p) { m_pPrev = p; }
    static bool can_link(const list_link_pointer*, const list_link_pointer*) { return true; }
};

// A node: the two links, then the element.
template <class T>
struct list_node_pointer : list_link_pointer {
    typedef list_link_pointer link_type;
    typedef T value_type;
    T m_tData;
    list_node_pointer() : m_tData() {}
};

struct list_link_offset;

// Stands for "no link"; cannot be a real offset inside one block.
static const int32_t kOffsetChainNull = INT32_MIN;

inline list_link_offset* offset_chain_resolve(const list_link_offset* pSelf, int32_t nOffset) {
    if (nOffset == kOffsetChainNull)
        return NULL;
    return reinterpret_cast<list_link_offset*>(reinterpret_cast<uintptr_t>(pSelf) +
                                               static_cast<uintptr_t>(static_cast<intptr_t>(nOffset)));
}

// Offset from pSelf to pTarget; false when it does not fit in 32 bits
// (the two are not in one block).
inline bool offset_chain_distance(const list_link_offset* pSelf, const list_link_offset* pTarget,
                                  int32_t& nOffset) {
    if (pTarget == NULL) {
        nOffset = kOffsetChainNull;
        return true;
    }
    int64_t nDistance = static_cast<int64_t>(reinterpret_cast<intptr_t>(pTarget)) -
                        static_cast<int64_t>(reinterpret_cast<intptr_t>(pSelf));
    if (nDistance <= INT32_MIN || nDistance > INT32_MAX)
        return false;
    nOffset = static_cast<int32_t>(nDistance);
    return true;
}

struct list_link_offset {
    int32_t m_nNext;
    int32_t m_nPrev;

    list_link_offset() : m_nNext(0), m_nPrev(0) {} // a chain of itself
    list_link_offset* get_next() const;
    list_link_offset* get_prev() const;
    void set_next(list_link_offset* p);
    void set_prev(list_link_offset* p);
    static bool can_link(const list_link_offset* a, const list_link_offset* b) {
        int32_t n;
        return offset_chain_distance(a, b, n) && offset_chain_distance(b, a, n);
    }
};

inline list_link_offset* offset_chain_pNext(const list_link_offset* p) {
    return offset_chain_resolve(p, p->m_nNext);
}
inline list_link_offset* offset_chain_pPrev(const list_link_offset* p) {
    return offset_chain_resolve(p, p->m_nPrev);
}

inline list_link_offset* list_link_offset::get_next() const { return offset_chain_pNext(this); }
inline list_link_offset* list_link_offset::get_prev() const { return offset_chain_pPrev(this); }
// Callers check can_link first; an unreachable target is reported and
// stored as "no link" rather than as a wrong offset.
inline void list_link_offset::set_next(list_link_offset* p) {
    int32_t n = kOffsetChainNull;
    if (!kivCHECK("_chChain", offset_chain_distance(this, p, n)))
        n = kOffsetChainNull;
    m_nNext = n;
}
inline void list_link_offset::set_prev(list_link_offset* p) {
    int32_t n = kOffsetChainNull;
    if (!kivCHECK("_chChain", offset_chain_distance(this, p, n)))
        n = kOffsetChainNull;
    m_nPrev = n;
}

template <class T>
struct list_node_offset : list_link_offset {
    typedef list_link_offset link_type;
    typedef T value_type;
    T m_tData;
    list_node_offset() : m_tData() {}
};

// Makes b follow a; either may be null, then only the other side's link is set.
template <class Link>
inline void link_list_node(Link* a, Link* b) {
    if (a != NULL)
        a->set_next(b);
    if (b != NULL)
        b->set_prev(a);
}

// Joins the node's neighbours to each other and clears its own links.
template <class Link>
inline void unlink_list_node(Link* pNode) {
    if (!kivCHECK("_chChain", pNode != NULL))
        return;
    Link* pPrev = pNode->get_prev();
    Link* pNext = pNode->get_next();
    link_list_node(pPrev, pNext);
    pNode->set_next(NULL);
    pNode->set_prev(NULL);
}

} // namespace KIV_ChainHelper
