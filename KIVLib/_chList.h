// Doubly linked lists, circular through an end node held in the list.
// The list owns its nodes and elements. Nodes never move: a pointer to an
// element stays valid until that element is erased or the list is
// destroyed, which is what lets managers hand out element pointers.
//  - chObjList_dynamic<T>: nodes from per-list blocks of 16 nodes;
//  - chPairList_dynamic<K, V>: unordered key-value pairs;
//  - chMapList_dynamic<K, V>: key-value pairs kept in ascending key order;
//  - chMapList_pool_share<K, V>: the sorted list with offset links and
//    nodes in a pool shared between processes. The list itself must lie in
//    the same mapping as the pool (a named shared object of the system-wide
//    block); zero-filled memory is a valid empty list. Not locked: callers
//    hold the global named-object lock.
#pragma once

#include <new>
#include <type_traits>

#include "_chAlloc.h"
#include "_chChain.h"
#include "kivBase.h"

namespace KIV_ListHelper {

// Growth checks of the tests count every step of a list iterator in a
// build of their own (KIV_COUNT_LIST_STEPS); other builds count nothing.
#ifdef KIV_COUNT_LIST_STEPS
inline thread_local long long g_nListSteps = 0;
#define KIV_LIST_STEP() (++KIV_ListHelper::g_nListSteps)
#else
#define KIV_LIST_STEP() ((void)0)
#endif

template <class K, class V>
struct pair_type {
    typedef K key_type;
    typedef V mapped_type;
    K first;  // the key
    V second; // the value
    pair_type() : first(), second() {}
    pair_type(const K& key, const V& value) : first(key), second(value) {}
};

template <class Node, bool bConst>
class chListIterator {
public:
    typedef typename Node::link_type link_type;
    typedef typename Node::value_type value_type;
    typedef typename std::conditional<bConst, const value_type, value_type>::type element_type;

    link_type* m_pThisNode; // null for an iterator of no list
    link_type* m_pEndNode;  // the list's end node, which holds no element

    chListIterator() : m_pThisNode(NULL), m_pEndNode(NULL) {}
    chListIterator(link_type* pThis, link_type* pEnd) : m_pThisNode(pThis), m_pEndNode(pEnd) {}
    // An iterator converts to a const iterator.
    template <bool bOther, class = typename std::enable_if<bConst && !bOther>::type>
    chListIterator(const chListIterator<Node, bOther>& other)
        : m_pThisNode(other.m_pThisNode), m_pEndNode(other.m_pEndNode) {}

    // Dereferencing end, or an iterator of no list, is reported and gives a
    // spare element instead of reading the end node as an element.
    element_type& operator*() const {
        if (!kivCHECK("_chList", m_pThisNode != NULL && m_pThisNode != m_pEndNode))
            return spare_element();
        return static_cast<Node*>(m_pThisNode)->m_tData;
    }
    element_type* operator->() const { return &**this; }

    chListIterator& operator++() {
        KIV_LIST_STEP();
        if (m_pThisNode != NULL)
            m_pThisNode = m_pThisNode->get_next();
        return *this;
    }
    chListIterator operator++(int) {
        chListIterator old(*this);
        ++*this;
        return old;
    }
    chListIterator& operator--() {
        KIV_LIST_STEP();
        if (m_pThisNode != NULL)
            m_pThisNode = m_pThisNode->get_prev();
        return *this;
    }
    chListIterator operator--(int) {
        chListIterator old(*this);
        --*this;
        return old;
    }
    // n steps forward, or back for negative n (the walk passes through end).
    chListIterator operator+(int n) const {
        chListIterator it(*this);
        for (; n > 0; --n)
            ++it;
        for (; n < 0; ++n)
            --it;
        return it;
    }
    chListIterator operator-(int n) const { return *this + (-n); }

    template <bool bOther>
    bool operator==(const chListIterator<Node, bOther>& other) const {
        return m_pThisNode == other.m_pThisNode;
    }
    template <bool bOther>
    bool operator!=(const chListIterator<Node, bOther>& other) const {
        return m_pThisNode != other.m_pThisNode;
    }

private:
    static value_type& spare_element() {
        static value_type s_spare;
        return s_spare;
    }
};

// List operations over a node allocator (chAlloc_Node_dynamic or
// chAlloc_Pool_share). Fields in order: the allocator, the count, the end node.
template <class Alloc>
class chMeth_List : public Alloc {
public:
    typedef typename Alloc::node_type node_type;
    typedef typename node_type::link_type link_type;
    typedef typename node_type::value_type value_type;
    typedef chListIterator<node_type, false> iterator;
    typedef chListIterator<node_type, true> const_iterator;

    int m_nCount;
    link_type m_endNode;

    chMeth_List() : m_nCount(0) {
        m_endNode.set_next(&m_endNode);
        m_endNode.set_prev(&m_endNode);
    }
    ~chMeth_List() { clear(); }
    chMeth_List(const chMeth_List&) = delete;
    chMeth_List& operator=(const chMeth_List&) = delete;

    int size() const { return m_nCount; }
    bool empty() const { return m_nCount == 0; }

    iterator begin() { return iterator(m_endNode.get_next(), &m_endNode); }
    iterator end() { return iterator(&m_endNode, &m_endNode); }
    const_iterator begin() const { return const_iterator(m_endNode.get_next(), end_link()); }
    const_iterator end() const { return const_iterator(end_link(), end_link()); }

    value_type& front() {
        kivCHECK("_chList", !empty());
        return *begin();
    }
    const value_type& front() const {
        kivCHECK("_chList", !empty());
        return *begin();
    }
    value_type& back() {
        kivCHECK("_chList", !empty());
        return *(end() - 1);
    }

    // A new default element before it; the element, or null when no node
    // could be had.
    value_type* alloc_insert(iterator it) {
        if (!kivCHECK("_chList", it.m_pThisNode != NULL))
            return NULL;
        link_type* pNext = it.m_pThisNode;
        link_type* pPrev = pNext->get_prev();
        if (!kivCHECK("_chList", pPrev != NULL))
            return NULL; // it is a node that is in no chain
        void* pRaw = this->borrow_raw_node();
        if (!kivCHECK("_chList", pRaw != NULL))
            return NULL;
        node_type* pNode = new (pRaw) node_type();
        if (!kivCHECK("_chList", link_type::can_link(pPrev, pNode) && link_type::can_link(pNode, pNext))) {
            pNode->~node_type();
            this->return_raw_node(pRaw);
            return NULL;
        }
        // The new node's own links first, so a reader of shared memory never
        // reaches a half-linked node through its neighbours.
        pNode->set_prev(pPrev);
        pNode->set_next(pNext);
        pPrev->set_next(pNode);
        pNext->set_prev(pNode);
        ++m_nCount;
        return &pNode->m_tData;
    }

    value_type* push_back(const value_type& value) {
        value_type* p = alloc_insert(end());
        if (p != NULL)
            *p = value;
        return p;
    }

    // Erasing end, or on an empty list, does nothing. Returns the position
    // after the erased element.
    iterator erase(iterator it) {
        link_type* pLink = it.m_pThisNode;
        if (m_nCount < 1 || pLink == NULL || pLink == &m_endNode)
            return end();
        link_type* pNext = pLink->get_next();
        --m_nCount;
        KIV_ChainHelper::unlink_list_node(pLink);
        node_type* pNode = static_cast<node_type*>(pLink);
        pNode->~node_type();
        this->return_raw_node(pNode);
        return iterator(pNext, &m_endNode);
    }

    void pop_front() { erase(begin()); }

    // The position of the element at this address (one of this list's own
    // elements), else end. Compares addresses only: never reads *pValue.
    // Lists in process memory find the node through their allocator's
    // blocks, whatever its place in the list; a node is in the list while
    // it is linked (erasing clears its links, a fresh block is zero).
    iterator find_value_pointer(const value_type* pValue) {
        if (Alloc::bFindsNodes) {
            node_type* pNode = this->raw_node_holding(pValue);
            if (pNode == NULL || &pNode->m_tData != pValue)
                return end();
            link_type* pPrev = pNode->get_prev();
            if (pPrev == NULL || pPrev->get_next() != pNode)
                return end();
            return iterator(pNode, &m_endNode);
        }
        iterator it = begin();
        for (; it != end(); ++it)
            if (&static_cast<node_type*>(it.m_pThisNode)->m_tData == pValue)
                break;
        return it;
    }

    void clear() {
        // Bounded by the count, so a damaged chain cannot make this spin.
        for (int n = m_nCount; n > 0 && m_nCount > 0 && begin() != end(); --n)
            erase(begin());
    }

protected:
    // Replaces this list's elements with copies of other's.
    void copy_from(const chMeth_List& other) {
        if (&other == this)
            return;
        clear();
        for (const_iterator it = other.begin(); it != other.end(); ++it)
            if (push_back(*it) == NULL)
                break;
    }

private:
    link_type* end_link() const { return const_cast<link_type*>(&m_endNode); }
};

// Unordered key-value pairs.
template <class Alloc>
class chMeth_PairList : public chMeth_List<Alloc> {
public:
    typedef chMeth_List<Alloc> list_type;
    typedef typename list_type::value_type value_type;
    typedef typename value_type::key_type key_type;
    typedef typename list_type::iterator iterator;
    typedef typename list_type::const_iterator const_iterator;

    // The first entry whose key equals key, else end.
    iterator find_key(const key_type& key) {
        iterator it = this->begin();
        for (; it != this->end(); ++it)
            if (it->first == key)
                break;
        return it;
    }
    const_iterator find_key(const key_type& key) const {
        const_iterator it = this->begin();
        for (; it != this->end(); ++it)
            if (it->first == key)
                break;
        return it;
    }
};

// Key-value pairs in ascending key order (operator< of the key).
template <class Alloc>
class chMeth_MapList : public chMeth_List<Alloc> {
public:
    typedef chMeth_List<Alloc> list_type;
    typedef typename list_type::value_type value_type;
    typedef typename value_type::key_type key_type;
    typedef typename value_type::mapped_type mapped_type;
    typedef typename list_type::iterator iterator;
    typedef typename list_type::const_iterator const_iterator;

    // The entry with an equal key, else end; stops at the first greater key.
    iterator find_key(const key_type& key) {
        for (iterator it = this->begin(); it != this->end(); ++it) {
            if (it->first == key)
                return it;
            if (key < it->first)
                break;
        }
        return this->end();
    }
    const_iterator find_key(const key_type& key) const {
        for (const_iterator it = this->begin(); it != this->end(); ++it) {
            if (it->first == key)
                return it;
            if (key < it->first)
                break;
        }
        return this->end();
    }

    // The value of key's entry, inserting one with a default value in order
    // when there is none. When no node can be had the failure is reported and
    // a spare value is returned.
    mapped_type& operator[](const key_type& key) {
        iterator it = this->begin();
        for (; it != this->end(); ++it) {
            if (it->first == key)
                return it->second;
            if (key < it->first)
                break;
        }
        value_type* pEntry = this->alloc_insert(it);
        if (pEntry == NULL) {
            static mapped_type s_spare;
            s_spare = mapped_type();
            return s_spare;
        }
        pEntry->first = key;
        return pEntry->second;
    }
};

template <class T, int nBlock = 16>
class chObjList_dynamic
    : public chMeth_List<KIV_AllocHelper::chAlloc_Node_dynamic<KIV_ChainHelper::list_node_pointer<T>, nBlock>> {
public:
    chObjList_dynamic() {}
    // Copies are deep: every element is copied into new nodes.
    chObjList_dynamic(const chObjList_dynamic& other) { this->copy_from(other); }
    chObjList_dynamic& operator=(const chObjList_dynamic& other) {
        this->copy_from(other);
        return *this;
    }
};

template <class K, class V, int nBlock = 16>
class chPairList_dynamic : public chMeth_PairList<KIV_AllocHelper::chAlloc_Node_dynamic<
                               KIV_ChainHelper::list_node_pointer<pair_type<K, V>>, nBlock>> {
public:
    chPairList_dynamic() {}
    chPairList_dynamic(const chPairList_dynamic& other) { this->copy_from(other); }
    chPairList_dynamic& operator=(const chPairList_dynamic& other) {
        this->copy_from(other);
        return *this;
    }
};

template <class K, class V, int nBlock = 16>
class chMapList_dynamic : public chMeth_MapList<KIV_AllocHelper::chAlloc_Node_dynamic<
                              KIV_ChainHelper::list_node_pointer<pair_type<K, V>>, nBlock>> {
public:
    chMapList_dynamic() {}
    chMapList_dynamic(const chMapList_dynamic& other) { this->copy_from(other); }
    chMapList_dynamic& operator=(const chMapList_dynamic& other) {
        this->copy_from(other);
        return *this;
    }
};

// Lives in shared memory; not copyable (its nodes belong to the pool).
template <class K, class V>
class chMapList_pool_share : public chMeth_MapList<KIV_AllocHelper::chAlloc_Pool_share<
                                 KIV_ChainHelper::list_node_offset<pair_type<K, V>>>> {
    static_assert(std::is_trivially_copyable<K>::value && std::is_trivially_copyable<V>::value,
                  "shared-memory entries hold no pointers or owned resources");
};

// The host-task table is a 16-byte named shared object.
static_assert(sizeof(chMapList_pool_share<int, int>) == 16, "shared map list layout");

} // namespace KIV_ListHelper

using KIV_ListHelper::chMapList_dynamic;
using KIV_ListHelper::chMapList_pool_share;
using KIV_ListHelper::chObjList_dynamic;
using KIV_ListHelper::chPairList_dynamic;
using KIV_ListHelper::pair_type;
