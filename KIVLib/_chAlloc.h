// Storage policies of the containers: the element buffer of an array and
// the node allocators of lists, all over the base runtime's allocators.
#pragma once

#include <cstdint>
#include <new>

#include "kivBase.h"

namespace KIV_AllocHelper {

// Element storage of an array. It owns the buffer; whoever uses it destroys
// the elements first and frees the buffer before it goes.
// Elements are moved by copying their bytes when the buffer grows, so an
// element type must not point into itself.
template <class T>
class chAlloc_Object {
public:
    T* m_aT;            // the storage, null when none
    int m_nAllocCount;  // elements the storage holds

    chAlloc_Object() : m_aT(NULL), m_nAllocCount(0) {}
    ~chAlloc_Object() { kivCHECK("_chAlloc", m_aT == NULL && m_nAllocCount == 0); }
    chAlloc_Object(const chAlloc_Object&) = delete;
    chAlloc_Object& operator=(const chAlloc_Object&) = delete;

protected:
    // Grows the storage to nNewAlloc elements, keeping the contents; false
    // (storage unchanged) when that much cannot be had.
    bool alloc_objects(int nNewAlloc) {
        if (nNewAlloc <= m_nAllocCount)
            return true;
        void* pNew = base_alloc_buffer(m_aT, m_nAllocCount, nNewAlloc, static_cast<int>(sizeof(T)));
        if (!kivCHECK("_chAlloc", pNew != NULL))
            return false;
        m_aT = static_cast<T*>(pNew);
        m_nAllocCount = nNewAlloc;
        return true;
    }
    void free_objects() {
        if (m_aT != NULL)
            base_free_buffer(m_aT);
        m_aT = NULL;
        m_nAllocCount = 0;
    }

    static void construct_objects(T* pObjects, int nCount) {
        if (!kivCHECK("_chAlloc", pObjects != NULL && nCount > 0))
            return;
        for (int i = 0; i < nCount; ++i)
            new (static_cast<void*>(pObjects + i)) T();
    }
    static void destruct_objects(T* pObjects, int nCount) {
        if (pObjects == NULL)
            return;
        for (int i = 0; i < nCount; ++i)
            pObjects[i].~T();
    }
};

// Node allocator of one list in process memory: raw nodes from blocks of
// nBlock nodes that never move. The list constructs and destroys the nodes;
// the blocks go when the allocator goes.
template <class Node, int nBlock>
class chAlloc_Node_dynamic {
public:
    typedef Node node_type;
    static_assert(nBlock > 0, "nodes come in blocks of at least one");

    chAlloc_Node_dynamic() {}
    chAlloc_Node_dynamic(const chAlloc_Node_dynamic&) = delete;
    chAlloc_Node_dynamic& operator=(const chAlloc_Node_dynamic&) = delete;

    void* borrow_raw_node() { return m_nodeAlloc.borrow_node(static_cast<int>(sizeof(Node)), nBlock); }
    void return_raw_node(void* pNode) { m_nodeAlloc.return_node(pNode); }
    // The node that holds the byte at p, borrowed or not, else null.
    enum { bFindsNodes = 1 };
    Node* raw_node_holding(const void* p) const { return static_cast<Node*>(m_nodeAlloc.node_holding(p)); }

    baseDynamicNodeAlloc m_nodeAlloc;
};

// Node allocator over a pool in memory shared between processes. It keeps
// only a self-relative offset to the pool, so it may itself live in the
// shared memory; each process points it at the pool with set_pPool. The
// pool owns the nodes; callers serialise access.
template <class Node>
class chAlloc_Pool_share {
public:
    typedef Node node_type;
    // The pool hands out 8-byte aligned nodes.
    static_assert(alignof(Node) <= 8, "pool nodes are 8-byte aligned");
    enum { nPoolBlock = 16 };

    chAlloc_Pool_share() {}
    chAlloc_Pool_share(const chAlloc_Pool_share&) = delete;
    chAlloc_Pool_share& operator=(const chAlloc_Pool_share&) = delete;

    void set_pPool(void* pPool) { m_poolAlloc.set_pPool(pPool); }
    void* get_pPool() const { return m_poolAlloc.get_pPool(); }

    enum { bFindsNodes = 0 };
    Node* raw_node_holding(const void*) const { return NULL; }
    void* borrow_raw_node() { return m_poolAlloc.borrow_node(static_cast<int>(sizeof(Node)), nPoolBlock); }
    void return_raw_node(void* pNode) { m_poolAlloc.return_node(pNode); }

    baseSharePoolAlloc m_poolAlloc;
};

} // namespace KIV_AllocHelper
