// Growth of the directory's and the history's list operations, by counting
// list steps: this suite builds the contact and call code itself with every
// list iterator step counted (KIV_COUNT_LIST_STEPS). Each operation runs at
// 1,000, 10,000 and 100,000 records; ten times the records may take at most
// twelve times the steps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "callHistory.h"
#include "contact.h"
#include "phoneRoot.h"

namespace {

// Reads one running total that nothing in this suite resets. Each row therefore takes it after its
// setup and again after the operation, and returns the difference, so building the records costs
// nothing in the result.
long long steps() { return KIV_ListHelper::g_nListSteps; }

// Runs setup (not counted), then the operation; its steps.
struct growthRow {
    // Goes to SCOPED_TRACE, so a failed expectation names its row.
    const char* lpszName;
    // Takes the record count and returns the steps. It builds its own manager on each call, and
    // its expectations check the end state, so an operation that is cheap because it did nothing
    // fails.
    std::function<long long(int)> count;
};

// A directory of one group holding n contacts, in allocation order.
std::vector<contactItem*> oneGroup(contactManager& m, int n, contactGroup*& pGroup) {
    contactGroup g;
    pGroup = m.AllocGroup(&g);
    contactItem c;
    // The template carries the group to join, so it must be set before AllocContact; the rows then
    // expect pGroup to hold all n.
    c.m_pKeeperGroup = pGroup;
    std::vector<contactItem*> all;
    for (int i = 0; i < n; ++i)
        all.push_back(m.AllocContact(&c));
    return all;
}

const growthRow s_aRows[] = {
    {"AllocContact from two alternating templates",
     [](int n) {
         contactManager m;
         contactGroup g;
         contactItem a, b;
         // Both templates name the same group and differ in sLocalRename, so each call meets a
         // template unlike the previous one.
         a.m_pKeeperGroup = b.m_pKeeperGroup = m.AllocGroup(&g);
         b.sLocalRename = "b";
         long long start = steps();
         for (int i = 0; i < n; ++i)
             m.AllocContact(i % 2 ? &b : &a);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.contactList::size(), n);
         EXPECT_EQ(m.groupList::front().size(), n);
         // Checks that the last contact sits at the back. With n = 1000 the last i is 999, odd, so
         // it came from b.
         EXPECT_EQ(std::string(m.contactList::back().sLocalRename), n % 2 ? "" : "b");
         return nSteps;
     }},
    {"AllocContact into n/10 groups",
     [](int n) {
         contactManager m;
         std::vector<contactGroup*> groups;
         for (int i = 0; i < n / 10; ++i) {
             contactGroup g;
             groups.push_back(m.AllocGroup(&g));
         }
         contactItem c;
         long long start = steps();
         for (int i = 0; i < n; ++i) {
             // Deals the contacts out in turn: with n = 1000 there are 100 groups, and i = 100
             // returns to the first. n must be at least 10, or the remainder would divide by zero.
             c.m_pKeeperGroup = groups[static_cast<size_t>(i) % groups.size()];
             m.AllocContact(&c);
         }
         long long nSteps = steps() - start;
         EXPECT_EQ(m.contactList::size(), n);
         EXPECT_EQ(groups.back()->size(), 10);
         return nSteps;
     }},
    {"FreeContact back to front",
     [](int n) {
         contactManager m;
         contactGroup* pGroup = nullptr;
         std::vector<contactItem*> all = oneGroup(m, n, pGroup);
         long long start = steps();
         // The test runs before the decrement, so the body sees size - 1 down to 1 and all[0]
         // survives. The index is unsigned and must not be tested for being below zero.
         for (size_t i = all.size(); i-- > 1;)
             m.FreeContact(all[i]);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.contactList::size(), 1);
         EXPECT_EQ(pGroup->size(), 1);
         EXPECT_EQ(pGroup->front(), all[0]);
         return nSteps;
     }},
    {"FreeGroup with its members in reverse order",
     [](int n) {
         contactManager m;
         contactGroup* pGroup = nullptr;
         std::vector<contactItem*> all = oneGroup(m, n, pGroup);
         // A second group with one contact shows that FreeGroup takes only the members of the
         // group it is given.
         contactGroup keep;
         contactGroup* pKeep = m.AllocGroup(&keep);
         contactItem c;
         c.m_pKeeperGroup = pKeep;
         contactItem* pKept = m.AllocContact(&c);
         // Refills the group in the opposite order to the directory's own list, so a walk that
         // relies on both having the same order would show in the steps. This happens before start
         // is taken.
         pGroup->clear();
         for (size_t i = all.size(); i-- > 0;)
             pGroup->push_back(all[i]);
         long long start = steps();
         m.FreeGroup(pGroup);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.contactList::size(), 1);
         EXPECT_EQ(&m.contactList::front(), pKept);
         EXPECT_EQ(m.groupList::size(), 1);
         return nSteps;
     }},
    {"n empty groups freed last first",
     [](int n) {
         contactManager m;
         std::vector<contactGroup*> groups;
         for (int i = 0; i < n; ++i) {
             contactGroup g;
             groups.push_back(m.AllocGroup(&g));
         }
         long long start = steps();
         for (size_t i = groups.size(); i-- > 0;)
             m.FreeGroup(groups[i]);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.groupList::size(), 0);
         return nSteps;
     }},
    {"FreeCallItem oldest first, every other record",
     [](int n) {
         callManager m;
         callItem call;
         std::vector<callItem*> all;
         for (int i = 0; i < n; ++i) {
             call.eCallType = i % 2 ? CT_OUTGOING : CT_MISSED;
             all.push_back(m.AllocCallItem(&call));
         }
         long long start = steps();
         // Even indexes are the missed calls, so this empties that list while each freed record
         // still has an outgoing neighbour in the full list.
         for (size_t i = 0; i < all.size(); i += 2)
             m.FreeCallItem(all[i]);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.size(), n / 2);
         EXPECT_EQ(m.m_listAllCall.size(), n / 2);
         EXPECT_EQ(m.m_listMissedCall.size(), 0);
         EXPECT_EQ(m.m_listOutgoingCall.size(), n / 2);
         return nSteps;
     }},
    // A program may change a record's kind after adding it: the pointer
    // stays in the list it joined, so the list of its new kind lacks it.
    {"FreeCallItem oldest first, records whose kind a program changed",
     [](int n) {
         callManager m;
         callItem call;
         std::vector<callItem*> all;
         for (int i = 0; i < n; ++i) {
             call.eCallType = i % 2 ? CT_INCOMING : CT_MISSED;
             all.push_back(m.AllocCallItem(&call));
         }
         // Only the record's field changes here; no list is told. The freeing loop below then
         // visits exactly these records.
         for (size_t i = 0; i < all.size(); i += 2)
             all[i]->eCallType = CT_INCOMING;
         long long start = steps();
         for (size_t i = 0; i < all.size(); i += 2)
             m.FreeCallItem(all[i]);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.size(), n / 2);
         // Looking only in the list of the present kind would leave n / 2 pointers here. The
         // incoming list holds just the records that joined it when added.
         EXPECT_EQ(m.m_listMissedCall.size(), 0);
         EXPECT_EQ(m.m_listIncomingCall.size(), n / 2);
         return nSteps;
     }},
    {"FreeCallItem newest first",
     [](int n) {
         callManager m;
         callItem call;
         call.eCallType = CT_INCOMING;
         std::vector<callItem*> all;
         for (int i = 0; i < n; ++i)
             all.push_back(m.AllocCallItem(&call));
         long long start = steps();
         // Starts at the opposite end from the rows above, so a search that is short from one end
         // only cannot pass them all.
         for (size_t i = all.size(); i-- > 0;)
             m.FreeCallItem(all[i]);
         long long nSteps = steps() - start;
         EXPECT_EQ(m.size(), 0);
         EXPECT_EQ(m.m_listIncomingCall.size(), 0);
         return nSteps;
     }},
};

TEST(ListGrowth, TenTimesTheRecordsTakeAtMostTwelveTimesTheSteps) {
    PhoneRoot root; // the managers' locks and named mutexes live in it
    for (const growthRow& row : s_aRows) {
        SCOPED_TRACE(row.lpszName);
        long long a = row.count(1000), b = row.count(10000), c = row.count(100000);
        // At least a step a record, so that a row that takes none passes.
        auto floor = [](long long n, int nRecords) { return n > nRecords ? n : nRecords; };
        // Growth with the square of the records fails: 1,000,000 steps at 1,000 records would
        // become 100,000,000, over the limit of 12,000,000. With a = 0 the limit is 12,000.
        EXPECT_LE(b, 12 * floor(a, 1000)) << a << " then " << b;
        EXPECT_LE(c, 12 * floor(b, 10000)) << b << " then " << c;
    }
}

} // namespace
