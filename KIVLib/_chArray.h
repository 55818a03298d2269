// Growable arrays. chObjArray owns its elements and its storage; pointers
// into it (GetBuffer, &a[i]) stay valid only until the size next grows.
// bConstruct true: elements are objects, constructed when the size grows
// and destroyed when it shrinks. False: plain bytes or numbers, neither
// constructed nor destroyed (new storage is zero, reused storage keeps its
// old bytes). Storage grows in whole blocks of nBlock elements.
#pragma once

#include <cstdint>
#include <cstring>

#include "_chAlloc.h"
#include "kivBase.h"

namespace KIV_ArrayHelper {

template <class T, bool bConstruct, int nBlock>
class chMeth_ObjArray : public KIV_AllocHelper::chAlloc_Object<T> {
    typedef KIV_AllocHelper::chAlloc_Object<T> base_type;
    static_assert(nBlock > 0, "arrays grow by at least one element");

public:
    int m_nElementCount; // elements in use

    chMeth_ObjArray() : m_nElementCount(0) {}
    ~chMeth_ObjArray() { RemoveAll(); }
    chMeth_ObjArray(const chMeth_ObjArray&) = delete;
    chMeth_ObjArray& operator=(const chMeth_ObjArray&) = delete;

    int GetSize() const { return m_nElementCount; }
    T* GetBuffer() { return this->m_aT; }
    const T* GetBuffer() const { return this->m_aT; }

    // False, with the array unchanged, when n is negative or the storage
    // cannot grow.
    bool SetArraySize(int nNewCount) {
        if (!kivCHECK("_chArray", nNewCount >= 0))
            return false;
        int nOldCount = m_nElementCount;
        if (nNewCount == nOldCount)
            return true;
        if (nNewCount > this->m_nAllocCount) {
            int64_t nRounded = (static_cast<int64_t>(nNewCount) + nBlock - 1) / nBlock * nBlock;
            if (nRounded > INT32_MAX || !this->alloc_objects(static_cast<int>(nRounded)))
                return false;
        }
        if (bConstruct) {
            if (nNewCount > nOldCount)
                base_type::construct_objects(this->m_aT + nOldCount, nNewCount - nOldCount);
            else
                base_type::destruct_objects(this->m_aT + nNewCount, nOldCount - nNewCount);
        }
        m_nElementCount = nNewCount;
        return true;
    }

    // Appends a copy of element (strings share the value); returns its
    // index, or -1 when the array cannot grow. element may be one of this
    // array's own elements.
    int Add(const T& element) {
        int nIndex = m_nElementCount;
        const T* pElement = &element;
        int nSource = -1;
        if (this->m_aT != NULL && pElement >= this->m_aT && pElement < this->m_aT + m_nElementCount)
            nSource = static_cast<int>(pElement - this->m_aT);
        if (!SetArraySize(nIndex + 1))
            return -1;
        if (nSource >= 0)
            pElement = this->m_aT + nSource; // the storage may have moved
        this->m_aT[nIndex] = *pElement;
        return nIndex;
    }

    // A bad index is the caller's error: it is reported and a harmless
    // spare element is returned, so nothing outside the array is touched.
    T& operator[](int iIndex) {
        if (!kivCHECK("_chArray", this->m_aT != NULL && iIndex >= 0 && iIndex < m_nElementCount))
            return spare_element();
        return this->m_aT[iIndex];
    }
    const T& operator[](int iIndex) const {
        if (!kivCHECK("_chArray", this->m_aT != NULL && iIndex >= 0 && iIndex < m_nElementCount))
            return spare_element();
        return this->m_aT[iIndex];
    }

    // Removes nCount elements from iIndex; a negative count, or one that
    // reaches the end, drops everything from iIndex on.
    void RemoveAt(int iIndex, int nCount) {
        kivCHECK("_chArray", iIndex >= 0 && iIndex <= m_nElementCount);
        if (iIndex < 0 || iIndex >= m_nElementCount || nCount == 0)
            return;
        if (nCount > 0 && nCount < m_nElementCount - iIndex) {
            T* pFrom = this->m_aT + iIndex;
            int nTail = m_nElementCount - iIndex - nCount;
            if (bConstruct)
                base_type::destruct_objects(pFrom, nCount);
            memmove(static_cast<void*>(pFrom), static_cast<const void*>(pFrom + nCount),
                    static_cast<size_t>(nTail) * sizeof(T));
            m_nElementCount -= nCount;
        } else {
            SetArraySize(iIndex);
        }
    }

    // Size 0; the storage is kept for reuse.
    void Clear() { SetArraySize(0); }

    void RemoveAll() {
        if (bConstruct)
            base_type::destruct_objects(this->m_aT, m_nElementCount);
        m_nElementCount = 0;
        this->free_objects();
    }

    // Frees this array and takes over other's storage and elements; other
    // is left empty. Nothing is copied.
    void CutFromObject(chMeth_ObjArray& other) {
        if (&other == this)
            return;
        RemoveAll();
        this->m_aT = other.m_aT;
        this->m_nAllocCount = other.m_nAllocCount;
        m_nElementCount = other.m_nElementCount;
        other.m_aT = NULL;
        other.m_nAllocCount = 0;
        other.m_nElementCount = 0;
    }

protected:
    bool fill(const T& value, int nRepeat) {
        if (!kivCHECK("_chArray", nRepeat > 0))
            return false;
        if (!SetArraySize(nRepeat))
            return false;
        for (int i = 0; i < nRepeat; ++i)
            this->m_aT[i] = value;
        return true;
    }

    void copy_from(const chMeth_ObjArray& other) {
        if (&other == this)
            return;
        if (!SetArraySize(other.m_nElementCount))
            return;
        if (bConstruct) {
            for (int i = 0; i < m_nElementCount; ++i)
                this->m_aT[i] = other.m_aT[i];
        } else if (m_nElementCount > 0) {
            memcpy(static_cast<void*>(this->m_aT), static_cast<const void*>(other.m_aT),
                   static_cast<size_t>(m_nElementCount) * sizeof(T));
        }
    }

private:
    static T& spare_element() {
        static T s_spare;
        s_spare = T();
        return s_spare;
    }
};

// The form in which a function returns an array by value: moving it, or
// assigning it to a chObjArray, hands the storage over without copying.
template <class T, bool bConstruct, int nBlock>
class chTempObjArray : public chMeth_ObjArray<T, bConstruct, nBlock> {
public:
    chTempObjArray() {}
    chTempObjArray(chTempObjArray&& other) { this->CutFromObject(other); }
    chTempObjArray& operator=(chTempObjArray&& other) {
        this->CutFromObject(other);
        return *this;
    }
};

template <class T, bool bConstruct, int nBlock>
class chObjArray : public chMeth_ObjArray<T, bConstruct, nBlock> {
    typedef chMeth_ObjArray<T, bConstruct, nBlock> meth_type;

public:
    typedef chTempObjArray<T, bConstruct, nBlock> temp_type;

    chObjArray() {}
    // nRepeat copies of value.
    chObjArray(const T& value, int nRepeat) { this->fill(value, nRepeat); }
    // Copies are deep: elements are copied (strings share their values).
    chObjArray(const chObjArray& other) : meth_type() { this->copy_from(other); }
    chObjArray(chObjArray&& other) { this->CutFromObject(other); }
    chObjArray(temp_type&& other) { this->CutFromObject(other); }

    chObjArray& operator=(const chObjArray& other) {
        this->copy_from(other);
        return *this;
    }
    chObjArray& operator=(chObjArray&& other) {
        this->CutFromObject(other);
        return *this;
    }
    chObjArray& operator=(temp_type& other) {
        this->CutFromObject(other);
        return *this;
    }
    chObjArray& operator=(temp_type&& other) {
        this->CutFromObject(other);
        return *this;
    }
};

} // namespace KIV_ArrayHelper

using KIV_ArrayHelper::chObjArray;
using KIV_ArrayHelper::chTempObjArray;
