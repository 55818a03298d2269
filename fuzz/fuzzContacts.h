// Checks shared by the contact-directory fuzz targets.
#pragma once

#include <cstdlib>
#include <string>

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

// A text of the groups in order with their members, to compare a directory
// with its reload.
inline std::string describe(contactManager& dir) {
    std::string s;
    for (auto g = dir.groupList::begin(); g != dir.groupList::end(); ++g) {
        s += std::string(g->sGroupName) + "\x01" + std::string(g->sGroupRing) + "\x01" + std::to_string(g->bCustomGroup);
        for (auto m = g->begin(); m != g->end(); ++m)
            s += "\x02" + std::string((*m)->sLocalRename) + "\x01" + std::string((*m)->sSIPName) + "\x01" +
                 std::string((*m)->sE_mail);
        s += "\x03";
    }
    return s;
}

} // namespace fuzzSupport
