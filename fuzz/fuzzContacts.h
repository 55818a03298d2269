// Checks shared by the contact-directory fuzz targets.
#pragma once

#include <cstdlib>

#include "contact.h"

namespace fuzzSupport {

// Every contact in exactly one group, pointing back at it.
inline void checkConsistent(contactManager& dir) {
    int nMembers = 0;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g)
        for (auto m = g->begin(); m != g->end(); ++m) {
            ++nMembers;
            if ((*m)->m_pKeeperGroup != &*g || dir.contactList::find_value_pointer(*m) == dir.contactList::end())
                abort();
        }
    if (nMembers != dir.contactList::size())
        abort();
}

} // namespace fuzzSupport
