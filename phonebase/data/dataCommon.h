// Helpers shared by the phone-data files (contacts, call history). Internal:
// nothing here is exported.
#pragma once

#include "kivBase.h"
#include "kivFile.h"

#include <cstdint>

// Checks of the phone-data classes report under one source name. The
// condition is stringified here: passing it on to kivCHECK would expand
// NULL and textEMPTY before they became the report's text.
#define DATA_CHECK(cond) kivErrorMessage(!!(cond), "dataContactCall", __LINE__, #cond)

namespace dataCommon {

// A private copy of a text. A record must not share a block with a string
// that its caller drops on another thread without the manager's lock: a
// block's share count is a plain integer.
inline void copyText(chStringA& sTo, const chStringA& sFrom) { sTo.CopyTextFrom(sFrom, sFrom.GetLength()); }

// True once the stream has failed (the runtime's null-stream comparison).
inline bool streamFailed(KIV_FileHelper::chFileStdio& file) {
    return file == KIV_FileHelper::chFileStdio::nullStream();
}

// Whether a count read from a file can be genuine: every counted record
// takes at least one byte, so a count beyond the bytes left is damage and
// must not size anything. Streams of unknown size only refuse negatives.
inline bool countFits(KIV_FileHelper::chFileStdio& file, int nCount) {
    if (nCount < 0)
        return false;
    int nSize = file.GetSize();
    int nPos = file.Tell();
    if (nSize < 0 || nPos < 0)
        return true;
    return nCount <= (nPos >= nSize ? 0 : nSize - nPos);
}

// A copy of value in a list of pointers, else end. The search starts where
// this thread last found one in the same list and goes both ways from
// there (from both ends when there is no such place), so freeing records
// in list order, in reverse, or every other one takes a few steps each. The
// place is only a start: it is used while it is still a linked node of
// that very list, so it can never make the search miss a copy. At most
// nMaxSteps elements are looked at (all when negative).
template <class List, class V>
typename List::iterator findNear(List& list, const V& value, int nMaxSteps = -1) {
    typedef typename List::iterator iterator;
    typedef typename List::link_type link_type;
    struct searchStart {
        const void* pList;
        const void* pNode;
    };
    static thread_local searchStart s_aStarts[8];
    searchStart& start = s_aStarts[(reinterpret_cast<uintptr_t>(&list) / sizeof(void*)) % 8];
    iterator itForward = list.begin();
    if (start.pList == &list) {
        link_type* pNode = list.raw_node_holding(start.pNode);
        if (pNode != NULL && pNode == start.pNode && pNode->get_prev() != NULL &&
            pNode->get_prev()->get_next() == pNode)
            itForward = iterator(pNode, &list.m_endNode);
    }
    iterator itBack = itForward;
    --itBack;
    iterator itFound = list.end();
    int nLeft = list.size();
    if (nMaxSteps >= 0 && nMaxSteps < nLeft)
        nLeft = nMaxSteps;
    while (nLeft > 0) {
        if (itForward == list.end())
            ++itForward;
        if (*itForward == value) {
            itFound = itForward;
            break;
        }
        ++itForward;
        if (--nLeft == 0)
            break;
        if (itBack == list.end())
            --itBack;
        if (*itBack == value) {
            itFound = itBack;
            break;
        }
        --itBack;
        --nLeft;
    }
    if (itFound != list.end()) {
        // The next search starts beside this one, which the caller erases.
        iterator itNext = itFound;
        ++itNext;
        if (itNext == list.end())
            itNext = list.begin();
        start.pList = &list;
        start.pNode = itNext.m_pThisNode;
    }
    return itFound;
}

} // namespace dataCommon
