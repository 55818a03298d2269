// Arrays, lists, chain links, the node allocators (process and shared pool)
// and the scope guards.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "_chArray.h"
#include "_chBaseClass.h"
#include "_chList.h"
#include "_chString.h"
#include "kivShare.h"
#include "phoneRoot.h"
#include "traceCapture.h"

using KIV_StringHelper::chStringA;

namespace {

// Counts constructions and destructions, so containers can be checked to
// build and destroy exactly the elements they hold.
struct Counted {
    // The counters are static and shared by all Counted objects in the program, so a test has to
    // call reset() while no instance is alive. From then on s_nLive equals s_nConstructed minus
    // s_nDestroyed.
    static int s_nLive;
    static int s_nConstructed;
    static int s_nDestroyed;
    int nValue;
    Counted() : nValue(0) { ++s_nLive, ++s_nConstructed; }
    Counted(int n) : nValue(n) { ++s_nLive, ++s_nConstructed; }
    Counted(const Counted& o) : nValue(o.nValue) { ++s_nLive, ++s_nConstructed; }
    // Assignment leaves the counters alone: it changes a value but neither starts nor ends a
    // lifetime.
    Counted& operator=(const Counted& o) = default;
    ~Counted() { --s_nLive, ++s_nDestroyed; }
    static void reset() { s_nLive = s_nConstructed = s_nDestroyed = 0; }
};
int Counted::s_nLive = 0;
int Counted::s_nConstructed = 0;
int Counted::s_nDestroyed = 0;

// Stands for a glyph: an object with a constructor, a destructor and an
// array of its own, held in an array that relocates its elements.
struct GlyphLike {
    int nCode;
    chObjArray<unsigned char, false, 256> aBits;
    // Ties the glyph's lifetime to Counted::s_nLive, so a glyph that is lost or destroyed twice
    // while the array relocates shows up in the count.
    Counted counter;
    GlyphLike() : nCode(0) {}
};

} // namespace

// The instantiations the library uses.
template class KIV_ArrayHelper::chObjArray<chStringA, true, 4>;
// An explicit instantiation compiles all ordinary members of the class, so a member that no test
// calls still has to compile for these types.
template class KIV_ArrayHelper::chObjArray<unsigned char, false, 256>;
template class KIV_ArrayHelper::chObjArray<int, false, 64>;
template class KIV_ArrayHelper::chObjArray<unsigned short, false, 256>;
template class KIV_ArrayHelper::chObjArray<GlyphLike, true, 4>;
template class KIV_ListHelper::chObjList_dynamic<chStringA, 16>;
template class KIV_ListHelper::chPairList_dynamic<chStringA, chStringA, 16>;
template class KIV_ListHelper::chMapList_pool_share<int, int>;

// ---------------------------------------------------------------------------
// Arrays

TEST(ObjArray, StringArrayGrowsInBlocksAndShrinksKeepingStorage) {
    TraceCapture trace;
    chObjArray<chStringA, true, 4> a;
    EXPECT_EQ(a.GetBuffer(), nullptr);
    EXPECT_EQ(a.GetSize(), 0);

    ASSERT_TRUE(a.SetArraySize(5));
    EXPECT_EQ(a.GetSize(), 5);
    // Capacity is rounded up to whole blocks of 4 elements: 5 elements need two blocks, which
    // makes 8 slots.
    EXPECT_EQ(a.m_nAllocCount, 8);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(a[i].IsEmpty());

    a[4] = "last";
    ASSERT_TRUE(a.SetArraySize(2));
    EXPECT_EQ(a.m_nAllocCount, 8);
    // Slot 4 held "last" before the shrink and lies in storage that was kept. Growing again has to
    // construct the element anew, or the old text would reappear.
    ASSERT_TRUE(a.SetArraySize(5));
    EXPECT_TRUE(a[4].IsEmpty()) << "a regrown element is a new, empty string";

    // Add shares the value, also when the source is an element of the array
    // and adding moves the storage.
    a.Clear();
    // Clear drops the elements but keeps the 8 slots, while RemoveAll further down also gives up
    // the storage.
    EXPECT_EQ(a.m_nAllocCount, 8);
    chStringA s("shared");
    a.Add(s);
    // The casts compare buffer addresses, not text, so this passes only if both strings use the
    // same characters in memory.
    EXPECT_EQ(static_cast<const char*>(a[0]), static_cast<const char*>(s));
    // Add returns the index of the new element. The 8 kept slots run out on the way to 20, so
    // storage has to grow while the source a[0] lies inside it; reading the source after the old
    // storage is gone would break this loop.
    for (int i = 1; i < 20; ++i)
        EXPECT_EQ(a.Add(a[0]), i);
    EXPECT_EQ(a.m_nAllocCount, 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(static_cast<const char*>(a[i]), static_cast<const char*>(s));

    a.RemoveAll();
    EXPECT_EQ(a.GetBuffer(), nullptr);
    EXPECT_EQ(a.m_nAllocCount, 0);
    EXPECT_EQ(trace.count(), 0u);
}

TEST(ObjArray, ObjectsAreConstructedAndDestroyedExactlyOnce) {
    Counted::reset();
    {
        chObjArray<Counted, true, 4> a;
        // Sizes on both sides of block boundaries, growing and shrinking.
        for (int n : {3, 4, 5, 1, 9, 8, 0, 13, 2}) {
            // The sequence crosses from one block to two (4 to 5), empties the array in the middle
            // (8 to 0) and refills it, so construction and destruction are tested in both
            // directions.
            ASSERT_TRUE(a.SetArraySize(n));
            EXPECT_EQ(Counted::s_nLive, n) << "size " << n;
            EXPECT_EQ(a.m_nAllocCount % 4, 0);
        }
        // The last size above was 2, so the array now holds 0, 0 and then gains 10 to 15, eight
        // elements in all.
        for (int i = 0; i < 6; ++i)
            a.Add(Counted(i + 10)); // the temporary counts itself
        EXPECT_EQ(Counted::s_nLive, a.GetSize());

        // Removes indexes 1, 2 and 3, which hold 0, 10 and 11. What stays is 0, 12, 13, 14, 15, so
        // index 1 now reads 12.
        a.RemoveAt(1, 3);
        EXPECT_EQ(a.GetSize(), 5);
        EXPECT_EQ(Counted::s_nLive, 5);
        EXPECT_EQ(a[1].nValue, 12);

        chObjArray<Counted, true, 4> copy(a);
        // Five elements in each of the two arrays; a copy that shared storage would leave the
        // count at 5.
        EXPECT_EQ(Counted::s_nLive, 10);
        copy[0].nValue = 99;
        EXPECT_NE(a[0].nValue, 99);

        // Cutting moves the storage; nothing is built or destroyed but the
        // target's own elements.
        int nBuilt = Counted::s_nConstructed;
        Counted* pStorage = a.GetBuffer();
        // The target's own five elements are destroyed first, which takes the live count from 10
        // to 5, and then it takes over the source's buffer. The source must end up empty, or both
        // destructors would release the same storage.
        copy.CutFromObject(a);
        EXPECT_EQ(copy.GetBuffer(), pStorage);
        EXPECT_EQ(a.GetBuffer(), nullptr);
        EXPECT_EQ(a.GetSize(), 0);
        EXPECT_EQ(Counted::s_nConstructed, nBuilt);
        EXPECT_EQ(Counted::s_nLive, 5);
    }
    EXPECT_EQ(Counted::s_nLive, 0);
    EXPECT_EQ(Counted::s_nConstructed, Counted::s_nDestroyed);
}

TEST(ObjArray, ElementsOwningStorageSurviveRelocation) {
    Counted::reset();
    {
        chObjArray<GlyphLike, true, 4> glyphs;
        // Eleven elements in blocks of 4 need three blocks, so earlier glyphs are relocated while
        // they own a bit array.
        for (int i = 0; i < 11; ++i) {
            GlyphLike g;
            g.nCode = i;
            // Glyph i gets i + 1 bytes, all of value i. Length and content both identify the
            // owner, so mixed-up or shared storage is noticed below.
            g.aBits.SetArraySize(i + 1);
            memset(g.aBits.GetBuffer(), i, static_cast<size_t>(i + 1));
            // The local glyph is destroyed at the end of this pass, so the array's element must
            // own separate bytes by then.
            glyphs.Add(g);
        }
        for (int i = 0; i < 11; ++i) {
            ASSERT_EQ(glyphs[i].aBits.GetSize(), i + 1);
            EXPECT_EQ(glyphs[i].aBits[i], i);
        }
        // Ten of the eleven glyphs go, and the last one has to move down to index 0 with its
        // contents.
        glyphs.RemoveAt(0, 10);
        EXPECT_EQ(glyphs[0].nCode, 10);
    }
    EXPECT_EQ(Counted::s_nLive, 0);
}

TEST(ObjArray, ByteArrayRemoveAt) {
    typedef std::vector<unsigned char> Bytes;
    const Bytes all{0, 1, 2, 3, 4};
    struct Case {
        int iIndex, nCount;
        Bytes expected;
        // Whether the index check is expected to appear in the trace for this case.
        bool reported;
    };
    const Case cases[] = {
        {2, 10, {0, 1}, false},       // reaches the end: cut at 2
        {1, 2, {0, 3, 4}, false},     // from the middle
        {4, 1, {0, 1, 2, 3}, false},  // the last byte
        {0, 5, {}, false},            // everything
        {0, 0, all, false},
        {5, 1, all, false},           // at the size: nothing
        {6, 1, all, true},            // past the size
        {-1, 1, all, true},
        {1, -1, {0}, false},          // a negative count drops the rest
        {3, INT_MAX, {0, 1, 2}, false}, // no overflow of index + count
    };
    for (const Case& c : cases) {
        // A new capture per case, so a check reported by one case cannot be taken for a report of
        // the next.
        TraceCapture trace;
        chObjArray<unsigned char, false, 256> a;
        for (unsigned char b : all)
            a.Add(b);
        // Even five bytes take a full block of 256.
        EXPECT_EQ(a.m_nAllocCount, 256);
        a.RemoveAt(c.iIndex, c.nCount);
        Bytes got(a.GetBuffer(), a.GetBuffer() + a.GetSize());
        EXPECT_EQ(got, c.expected) << c.iIndex << "," << c.nCount;
        // The check allows an index equal to the size. With five bytes, index 5 is therefore a
        // silent no-op, while 6 and -1 are reported.
        EXPECT_EQ(trace.checked("iIndex >= 0 && iIndex <= m_nElementCount"), c.reported);
    }
}

TEST(ObjArray, BadArgumentsAreReportedAndTouchNothing) {
    TraceCapture trace;
    chObjArray<int, false, 64> a;
    // Empty array: no storage to index.
    a[0] = 5;
    // The write above goes to a spare element instead of through the null buffer, so the failed
    // check is the only effect.
    EXPECT_TRUE(trace.checked("this->m_aT != NULL && iIndex >= 0 && iIndex < m_nElementCount"));
    EXPECT_EQ(a.GetSize(), 0);

    a.Add(1);
    a.Add(2);
    trace.clear();
    // The array holds two elements, so 2 is the first index past the end; the other values try
    // both extremes of int and the nearest negative.
    for (int i : {-1, 2, INT_MAX, INT_MIN}) {
        a[i] = 77;
        // The 77 just written went to the spare element. This second access resets it, so a bad
        // read gives 0 and not the leftover of an earlier bad write.
        EXPECT_EQ(a[i], 0) << "the spare element is reset on every use";
    }
    // Four bad indexes with one write and one read each give 4 * 2 = 8 reports.
    EXPECT_EQ(trace.count(), 8u);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[1], 2);

    trace.clear();
    EXPECT_FALSE(a.SetArraySize(-1));
    EXPECT_TRUE(trace.checked("nNewCount >= 0"));
    // Sizes whose byte count does not fit are refused, the array intact.
    EXPECT_FALSE(a.SetArraySize(INT_MAX));
    // The smallest count whose bytes exceed an int: INT_MAX / 4 + 1 is 536870912, and times 4
    // bytes that is 2147483648, one more than INT_MAX.
    EXPECT_FALSE(a.SetArraySize(INT_MAX / 4 + 1));
    EXPECT_EQ(a.GetSize(), 2);
    EXPECT_EQ(a[1], 2);

    trace.clear();
    // The arguments are the value and then the repeat count. A repeat of 0 is reported and leaves
    // an empty array.
    chObjArray<int, false, 64> none(7, 0);
    EXPECT_TRUE(trace.checked("nRepeat > 0"));
    EXPECT_EQ(none.GetSize(), 0);
}

namespace {
// Builds a row in the temporary array type and returns it by value. The buffer address is passed
// out through ppStorage so the caller can tell a handover of storage from a copy.
chTempObjArray<unsigned short, false, 256> makeRow(int nWidth, unsigned short color, unsigned short** ppStorage) {
    chTempObjArray<unsigned short, false, 256> row;
    row.SetArraySize(nWidth);
    for (int i = 0; i < nWidth; ++i)
        row[i] = color;
    *ppStorage = row.GetBuffer();
    return row;
}
} // namespace

TEST(ObjArray, FillingAndReturningByValue) {
    chObjArray<int, false, 64> filled(-3, 70);
    EXPECT_EQ(filled.GetSize(), 70);
    // 70 elements round up to two blocks of 64.
    EXPECT_EQ(filled.m_nAllocCount, 128);
    EXPECT_EQ(filled[69], -3);

    unsigned short* pStorage = nullptr;
    chObjArray<unsigned short, false, 256> row;
    // Gives the target an element and storage of its own, so the assignment that follows has
    // something to replace.
    row.Add(1);
    row = makeRow(300, 0xF800, &pStorage);
    EXPECT_EQ(row.GetBuffer(), pStorage) << "handed over, not copied";
    EXPECT_EQ(row.GetSize(), 300);
    // 300 elements round up to two blocks of 256; the capacity comes along with the buffer.
    EXPECT_EQ(row.m_nAllocCount, 512);
    EXPECT_EQ(row[299], 0xF800);

    chObjArray<unsigned short, false, 256> other(makeRow(2, 7, &pStorage));
    EXPECT_EQ(other.GetBuffer(), pStorage);
    chObjArray<unsigned short, false, 256> copy;
    copy = other;
    // Assigning from an ordinary array, unlike from the temporary type, must copy: the source
    // stays in use and keeps its buffer.
    EXPECT_NE(copy.GetBuffer(), other.GetBuffer());
    EXPECT_EQ(copy[1], 7);
    // Another name for the same array, so source and target of the next assignment are one object.
    // An assignment that cleared its target before reading the source would lose both elements.
    const auto& same = copy;
    copy = same; // self-assignment keeps the elements
    EXPECT_EQ(copy.GetSize(), 2);
    EXPECT_EQ(copy[1], 7);
}

// ---------------------------------------------------------------------------
// Chains and lists

// The runtime's block allocator: blocks of every size keep their bytes
// through growth and shrinking, never overlap, move freely between threads,
// and a child forked while other threads allocate can allocate too.
TEST(DynamicAlloc, BlocksKeepTheirBytesAcrossSizesAndThreads) {
    auto fill = [](unsigned char* p, int n, int seed) {
        for (int i = 0; i < n; ++i)
            p[i] = static_cast<unsigned char>(seed * 31 + i);
    };
    auto holds = [](const unsigned char* p, int n, int seed) {
        for (int i = 0; i < n; ++i)
            if (p[i] != static_cast<unsigned char>(seed * 31 + i))
                return false;
        return true;
    };
    // One block grown a little at a time past every size class and back.
    unsigned char* p = static_cast<unsigned char*>(dynamicAlloc::realloc(nullptr, 1));
    int n = 1;
    fill(p, n, 1);
    for (int m = 2; m < 6000; m += 13) {
        p = static_cast<unsigned char*>(dynamicAlloc::realloc(p, m));
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(holds(p, n, 1)) << m;
        fill(p, m, 1);
        n = m;
    }
    for (int m = n; m > 0; m -= 97) {
        p = static_cast<unsigned char*>(dynamicAlloc::realloc(p, m));
        ASSERT_TRUE(holds(p, m, 1)) << m;
    }
    dynamicAlloc::free(p);
    EXPECT_EQ(dynamicAlloc::realloc(nullptr, 0), nullptr);
    dynamicAlloc::free(nullptr);

    // Many live blocks at once, handed from the threads that made them to
    // threads that check and free them.
    const int kThreads = 4, kBlocks = 20000;
    std::vector<std::vector<std::pair<unsigned char*, int>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                int size = 1 + (i * 7919 + t) % 3000;
                auto* q = static_cast<unsigned char*>(dynamicAlloc::realloc(nullptr, size));
                fill(q, size, i + t);
                made[t].push_back({q, size});
            }
        });
    for (auto& th : threads)
        th.join();
    threads.clear();
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            int i = 0;
            for (auto& b : made[(t + 1) % kThreads]) {
                if (!holds(b.first, b.second, i++ + (t + 1) % kThreads))
                    ++bad;
                dynamicAlloc::free(b.first);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // fork while other threads allocate: the child must not inherit a held
    // lock. (Under a sanitizer the blocks are its allocator's, which does
    // not promise that.)
    std::atomic<bool> stop{false};
    threads.clear();
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop)
                for (int i = 1; i < 4000; i += 37)
                    dynamicAlloc::free(dynamicAlloc::realloc(nullptr, i));
        });
    for (int k = 0; k < 20; ++k) {
        ChildProcess child;
        ASSERT_TRUE(child.startForked([] {
            for (int i = 1; i < 4000; i += 37)
                dynamicAlloc::free(dynamicAlloc::realloc(nullptr, i));
            return 0;
        }));
        EXPECT_EQ(child.wait(10000), 0);
    }
    stop = true;
    for (auto& th : threads)
        th.join();
#endif
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Blocks freed by short-lived threads come back to the next cycle, so the
// heap stays the size of one cycle: threads that only free (a directory
// cleared by a worker), and threads whose last destructor, after their
// free slots were handed back, takes and frees a block.
TEST(DynamicAlloc, BlocksFreedByThreadsThatEndAreReused) {
    const int kBlocks = 3000;
    static pthread_key_t s_late;
    dynamicAlloc::free(dynamicAlloc::realloc(nullptr, 40)); // the allocator's key comes first
    ASSERT_EQ(pthread_key_create(&s_late, [](void*) { dynamicAlloc::free(dynamicAlloc::realloc(nullptr, 40)); }), 0);
    const std::vector<std::pair<const char*, std::function<void()>>> cycles = {
        {"freed by a thread that takes none", [&] {
             std::vector<void*> blocks;
             for (int i = 0; i < kBlocks; ++i)
                 blocks.push_back(dynamicAlloc::realloc(nullptr, 40));
             std::thread([&] {
                 for (void* q : blocks)
                     dynamicAlloc::free(q);
             }).join();
         }},
        {"taken by a thread's last destructor", [&] {
             std::thread([&] {
                 std::vector<void*> blocks;
                 for (int i = 0; i < kBlocks; ++i)
                     blocks.push_back(dynamicAlloc::realloc(nullptr, 40));
                 for (void* q : blocks)
                     dynamicAlloc::free(q);
                 pthread_setspecific(s_late, &s_late);
             }).join();
         }},
    };
    for (const auto& cycle : cycles) {
        cycle.second();
        size_t nBefore = mallinfo2().uordblks;
        for (int k = 0; k < 100; ++k)
            cycle.second();
        size_t nAfter = mallinfo2().uordblks;
        EXPECT_LT(nAfter, nBefore + 2 * 1024 * 1024) << cycle.first << ": heap grew by " << (nAfter - nBefore);
    }
    pthread_key_delete(s_late);
}
#endif

TEST(Chain, LinkAndUnlink) {
    using KIV_ChainHelper::list_link_pointer;
    list_link_pointer a, b, c;
    KIV_ChainHelper::link_list_node(&a, &b);
    KIV_ChainHelper::link_list_node(&b, &c);
    // The template argument is spelled out because a type cannot be deduced from nullptr. A null
    // neighbour means that just the other node's link is set.
    KIV_ChainHelper::link_list_node<list_link_pointer>(nullptr, &a); // only a's side
    KIV_ChainHelper::link_list_node<list_link_pointer>(&c, nullptr);
    EXPECT_EQ(a.m_pPrev, nullptr);
    EXPECT_EQ(c.m_pNext, nullptr);
    EXPECT_EQ(a.m_pNext, &b);
    EXPECT_EQ(c.m_pPrev, &b);

    // Joins the two neighbours to each other and clears the node's own links, so it no longer
    // points into the chain.
    KIV_ChainHelper::unlink_list_node(&b);
    EXPECT_EQ(a.m_pNext, &c);
    EXPECT_EQ(c.m_pPrev, &a);
    EXPECT_EQ(b.m_pNext, nullptr);
    EXPECT_EQ(b.m_pPrev, nullptr);

    TraceCapture trace;
    KIV_ChainHelper::unlink_list_node<list_link_pointer>(nullptr);
    EXPECT_TRUE(trace.checked("pNode != NULL"));
}

TEST(ObjList, WalkInsertEraseAndStepping) {
    TraceCapture trace;
    chObjList_dynamic<int, 16> list;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.begin() == list.end());
    // The list is a ring closed by an end node that holds no element. When empty, that node links
    // to itself in both directions, so begin() equals end() without a special case.
    EXPECT_EQ(list.m_endNode.m_pNext, &list.m_endNode);
    EXPECT_EQ(list.m_endNode.m_pPrev, &list.m_endNode);

    for (int i = 1; i <= 5; ++i)
        list.push_back(i * 10);
    *list.alloc_insert(list.begin() + 2) = 25; // 10 20 25 30 40 50
    EXPECT_EQ(list.size(), 6);

    std::vector<int> forward, backward;
    for (auto it = list.begin(); it != list.end(); ++it)
        forward.push_back(*it);
    // Works because of the ring: stepping back from the first element arrives at the end node,
    // which stops the loop.
    for (auto it = list.end() - 1; it != list.end(); --it)
        backward.push_back(*it);
    EXPECT_EQ(forward, (std::vector<int>{10, 20, 25, 30, 40, 50}));
    EXPECT_EQ(backward, (std::vector<int>{50, 40, 30, 25, 20, 10}));
    EXPECT_EQ(*(list.end() + -2), 40);
    // Five steps lead from 10 to 50, the sixth to the end node and the seventh back to 10.
    EXPECT_EQ(*(list.begin() + 7), 10) << "stepping passes through end";
    EXPECT_EQ(list.front(), 10);

    // Removes 20 and returns the position of its follower, which is the only valid way to go on
    // from an erased node.
    auto next = list.erase(list.begin() + 1);
    EXPECT_EQ(*next, 25);
    list.pop_front();
    EXPECT_EQ(list.front(), 25);
    EXPECT_EQ(list.size(), 4);

    // Erasing end changes nothing.
    EXPECT_TRUE(list.erase(list.end()) == list.end());
    EXPECT_EQ(list.size(), 4);
    EXPECT_EQ(trace.count(), 0u);

    // Misuse is reported and harmless.
    EXPECT_EQ(list.alloc_insert(chObjList_dynamic<int, 16>::iterator()), nullptr);
    EXPECT_TRUE(trace.checked("it.m_pThisNode != NULL"));
    trace.clear();
    *list.end() = 5; // the end node holds no element
    EXPECT_EQ(trace.count(), 1u);
    EXPECT_EQ(list.size(), 4);

    list.clear();
    EXPECT_TRUE(list.empty());
    // On an empty list begin() is the end node, so this erase and the pop_front after it must do
    // nothing.
    list.erase(list.begin());
    list.pop_front();
    // Discards earlier reports, so that the check found below can only come from front().
    trace.clear();
    list.front();
    EXPECT_TRUE(trace.checked("!empty()"));
    EXPECT_EQ(list.size(), 0);
}

TEST(ObjList, NodesNeverMoveAndElementsBalance) {
    Counted::reset();
    {
        chObjList_dynamic<Counted, 16> list;
        std::vector<Counted*> pointers;
        for (int i = 0; i < 100; ++i) {
            // The returned address points to the element inside its node. The test keeps these
            // addresses to see later that nodes stay where they are.
            Counted* p = list.alloc_insert(list.end());
            ASSERT_NE(p, nullptr);
            p->nValue = i;
            pointers.push_back(p);
        }
        // Erase every other element, then fill the gaps: survivors stay put.
        auto it = list.begin();
        while (it != list.end()) {
            it = list.erase(it);
            // Needed when the erased element was the last one: erase then returns end, and one
            // more step would pass through it to the front and start a second round of erasing.
            // The survivors here are the odd values 1 to 99.
            if (it != list.end())
                ++it;
        }
        for (int i = 0; i < 50; ++i)
            list.push_back(Counted(1000 + i));
        // Reads through the addresses taken before the erasing and refilling; a list that moved
        // its elements would fail here.
        for (int i = 1; i < 100; i += 2)
            EXPECT_EQ(pointers[static_cast<size_t>(i)]->nValue, i);
        EXPECT_EQ(list.size(), 100);
        EXPECT_EQ(Counted::s_nLive, 100);

        chObjList_dynamic<Counted, 16> copy(list);
        EXPECT_EQ(copy.size(), 100);
        copy.front().nValue = -1;
        // The first survivor is 1, and writing -1 into the copy must not reach it.
        EXPECT_EQ(list.front().nValue, 1);
        const auto& same = copy;
        copy = same;
        EXPECT_EQ(copy.size(), 100);
    }
    EXPECT_EQ(Counted::s_nLive, 0);
    EXPECT_EQ(Counted::s_nConstructed, Counted::s_nDestroyed);
}

// Found by address whatever its place, never for an address that is not
// one of the list's live elements, and without reading it.
TEST(ObjList, FindValuePointerFindsOnlyLiveElementsOfThisList) {
    chObjList_dynamic<Counted, 16> list, other;
    std::vector<Counted*> pointers;
    for (int i = 0; i < 200; ++i)
        pointers.push_back(list.push_back(Counted(i)));
    other.push_back(Counted(-1));
    for (int i : {0, 7, 15, 16, 100, 199}) {
        auto it = list.find_value_pointer(pointers[static_cast<size_t>(i)]);
        ASSERT_NE(it, list.end());
        EXPECT_EQ(it->nValue, i);
    }
    list.erase(list.find_value_pointer(pointers[100]));
    EXPECT_EQ(list.find_value_pointer(pointers[100]), list.end()) << "erased";
    EXPECT_EQ(list.find_value_pointer(&other.front()), list.end()) << "another list's";
    Counted stranger(5);
    EXPECT_EQ(list.find_value_pointer(&stranger), list.end());
    EXPECT_EQ(list.find_value_pointer(reinterpret_cast<Counted*>(reinterpret_cast<char*>(pointers[3]) + 1)),
              list.end())
        << "inside an element";
    EXPECT_EQ(list.find_value_pointer(nullptr), list.end());
    // The node after the last element's, in the same block, was never
    // handed out.
    ptrdiff_t nNode = reinterpret_cast<char*>(pointers[199]) - reinterpret_cast<char*>(pointers[198]);
    EXPECT_EQ(list.find_value_pointer(reinterpret_cast<Counted*>(reinterpret_cast<char*>(pointers[199]) + nNode)),
              list.end());
    EXPECT_EQ(list.find_value_pointer(pointers[199] - 1), list.end()) << "an address between elements";
    list.clear();
    EXPECT_EQ(list.find_value_pointer(pointers[0]), list.end());
}

TEST(ObjList, StringListsCopyDeep) {
    chObjList_dynamic<chStringA, 16> files;
    files.push_back("/phone/a.txt");
    files.push_back("/phone/b.txt");
    chObjList_dynamic<chStringA, 16> copy;
    // The old entry has to vanish on assignment, which the size check of 2 confirms.
    copy.push_back("old");
    copy = files;
    ASSERT_EQ(copy.size(), 2);
    *copy.begin() += "x";
    // Strings can share one buffer, so appending to the copy has to separate it first; otherwise
    // this entry would also end in "x".
    EXPECT_STREQ(*files.begin(), "/phone/a.txt");
    EXPECT_STREQ(*copy.begin(), "/phone/a.txtx");
}

TEST(PairList, FindKeyFindsTheFirstEqualKey) {
    chPairList_dynamic<chStringA, chStringA, 16> users;
    users.push_back(pair_type<chStringA, chStringA>("admin", "1"));
    users.push_back(pair_type<chStringA, chStringA>("guest", "2"));
    users.push_back(pair_type<chStringA, chStringA>("admin", "3"));
    // The key occurs twice; the search goes from the front, so the value is "1" and not "3".
    auto it = users.find_key("admin");
    ASSERT_TRUE(it != users.end());
    EXPECT_STREQ(it->second, "1");
    EXPECT_TRUE(users.find_key("admi") == users.end()) << "a prefix is not equal";
    EXPECT_TRUE(users.find_key("") == users.end());
    const auto& constUsers = users;
    EXPECT_STREQ(constUsers.find_key("guest")->second, "2");
}

namespace {
// A key that counts its comparisons, to see how far a search walks.
struct CountedKey {
    // Static, so that the const comparison operators can count and the copies stored in the map
    // add to the same total.
    static int s_nCompares;
    int n;
    CountedKey(int v = 0) : n(v) {}
    bool operator==(const CountedKey& o) const { return ++s_nCompares, n == o.n; }
    bool operator<(const CountedKey& o) const { return ++s_nCompares, n < o.n; }
};
int CountedKey::s_nCompares = 0;
} // namespace

TEST(MapList, KeepsKeysSortedAndStopsAtTheFirstGreaterKey) {
    chMapList_dynamic<CountedKey, int, 16> map;
    map[CountedKey(50)] = 5; // empty: at the back
    map[CountedKey(10)] = 1; // smaller than all: first
    map[CountedKey(90)] = 9; // greater than all: at the back
    map[CountedKey(30)] = 3; // in the middle
    map[CountedKey(70)] = 7;
    EXPECT_EQ(map[CountedKey(30)], 3) << "an existing key is not inserted again";
    // Merely reading a missing key through operator[] inserts it, which is why 40 appears among
    // the keys below.
    EXPECT_EQ(map[CountedKey(40)], 0) << "a new entry has a default value";
    std::vector<int> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it->first.n);
    EXPECT_EQ(keys, (std::vector<int>{10, 30, 40, 50, 70, 90}));

    // The insertions above compared keys too, so the count starts over for the search alone.
    CountedKey::s_nCompares = 0;
    EXPECT_TRUE(map.find_key(CountedKey(35)) == map.end());
    // Entries 10 and 30 are passed (== and <), 40 stops the walk.
    EXPECT_EQ(CountedKey::s_nCompares, 6);
    // A present key found behind the middle shows that the early stop does not cut off a search
    // too soon.
    auto it = map.find_key(CountedKey(70));
    ASSERT_TRUE(it != map.end());
    EXPECT_EQ(it->second, 7);
    EXPECT_TRUE(map.find_key(CountedKey(99)) == map.end());
}

// ---------------------------------------------------------------------------
// The shared pool and its offset-linked list

namespace {

typedef chMapList_pool_share<int, int> ShareMap;

// One block of shared memory as a named object and the node pool would
// share it: the list at the start, the pool after it.
struct SharedRegion {
    static const size_t kBytes = 1 << 16;
    // The list object has to fit into the bytes before this offset, or it would overlap the pool.
    static const size_t kPoolOffset = 64;
    int fd = -1;
    unsigned char* pFirst = nullptr;

    // On failure pFirst stays null and the destructor closes whatever was opened, so a test has to
    // check pFirst before using the region.
    SharedRegion() {
        fd = memfd_create("containers-test", 0);
        if (fd < 0 || ftruncate(fd, kBytes) != 0)
            return;
        pFirst = map();
    }
    ~SharedRegion() {
        if (pFirst)
            munmap(pFirst, kBytes);
        if (fd >= 0)
            close(fd);
    }
    // Each call adds another view of the same memory. Since the first mapping is still in place,
    // the new one gets a different address. The caller unmaps it; the destructor takes care of
    // pFirst alone.
    unsigned char* map() const {
        void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    }
    // Only reinterprets the bytes. The list must already have been constructed there, through this
    // or another mapping.
    static ShareMap* list(unsigned char* pBase) { return reinterpret_cast<ShareMap*>(pBase); }
    static void* pool(unsigned char* pBase) { return pBase + kPoolOffset; }
};

std::vector<std::pair<int, int>> entries(const ShareMap& map) {
    std::vector<std::pair<int, int>> v;
    for (auto it = map.begin(); it != map.end(); ++it)
        v.push_back({it->first, it->second});
    return v;
}

} // namespace

TEST(SharePool, ListBuiltThroughOneMappingIsWalkedThroughAnother) {
    TraceCapture trace;
    SharedRegion region;
    ASSERT_NE(region.pFirst, nullptr);
    ASSERT_TRUE(baseSharePoolAlloc::init_pool(SharedRegion::pool(region.pFirst), SharedRegion::kBytes - 64));
    // Placement new builds the list inside the shared bytes, so its memory belongs to the region
    // and must not be deleted.
    ShareMap* pA = new (region.pFirst) ShareMap();
    pA->set_pPool(SharedRegion::pool(region.pFirst));
    // The keys come out of order on purpose of sorting: the links then do not follow the order in
    // which nodes were lent.
    for (int key : {300, 100, 200, 500, 400})
        (*pA)[key] = key / 100;
    pA->erase(pA->find_key(400));

    unsigned char* pSecond = region.map();
    ASSERT_NE(pSecond, nullptr);
    // With equal addresses, stored pointers would work too and the test would prove nothing.
    ASSERT_NE(pSecond, region.pFirst);
    ShareMap* pB = SharedRegion::list(pSecond);
    // Size and walk are read through the second view before it is given a pool address, as only
    // adding and removing nodes involve the pool.
    EXPECT_EQ(pB->size(), 4);
    EXPECT_EQ(entries(*pB), (std::vector<std::pair<int, int>>{{100, 1}, {200, 2}, {300, 3}, {500, 5}}));
    // Every node lies in the second mapping: nothing was stored as a pointer.
    for (auto it = pB->begin(); it != pB->end(); ++it) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&*it);
        EXPECT_TRUE(p >= pSecond && p < pSecond + SharedRegion::kBytes);
    }

    // Changes through the second mapping show through the first.
    pB->set_pPool(SharedRegion::pool(pSecond));
    (*pB)[150] = 15;
    // Removes key 100, the smallest, so the new key 150 becomes the first entry.
    pB->pop_front();
    EXPECT_EQ(entries(*pA), (std::vector<std::pair<int, int>>{{150, 15}, {200, 2}, {300, 3}, {500, 5}}));

    pA->clear();
    EXPECT_TRUE(pB->empty());
    EXPECT_TRUE(pB->begin() == pB->end());
    munmap(pSecond, SharedRegion::kBytes);
    EXPECT_EQ(trace.count(), 0u);
}

TEST(SharePool, AnotherProcessAddsToTheSameList) {
    SharedRegion region;
    ASSERT_NE(region.pFirst, nullptr);
    ASSERT_TRUE(baseSharePoolAlloc::init_pool(SharedRegion::pool(region.pFirst), SharedRegion::kBytes - 64));
    ShareMap* pA = new (region.pFirst) ShareMap();
    pA->set_pPool(SharedRegion::pool(region.pFirst));
    (*pA)[20] = 1;

    ChildProcess other;
    ASSERT_TRUE(other.startForked([&region] {
        // A fresh mapping of its own, as a process that attaches later has.
        unsigned char* p = region.map();
        if (!p || p == region.pFirst)
            return 2;
        ShareMap* pMine = SharedRegion::list(p);
        pMine->set_pPool(SharedRegion::pool(p));
        if (pMine->find_key(20) == pMine->end())
            return 3;
        for (int key = 1; key <= 40; ++key)
            (*pMine)[key] += 1;
        return 0;
    }));
    ASSERT_EQ(other.wait(10000), 0);
    ASSERT_EQ(pA->size(), 40);
    int expectedKey = 1;
    for (auto it = pA->begin(); it != pA->end(); ++it, ++expectedKey) {
        EXPECT_EQ(it->first, expectedKey);
        EXPECT_EQ(it->second, expectedKey == 20 ? 2 : 1);
    }
}

TEST(SharePool, ExhaustionAndMisuseAreRefused) {
    // 64 bytes for the list and 80 + 3 * 24 = 152 for the pool, where 24 is a 16-byte node with
    // its 8-byte head.
    alignas(8) static unsigned char s_region[64 + 80 + 3 * 24];
    // The array is static, so a repeated run in the same process would otherwise start with the
    // bytes of the previous one.
    memset(s_region, 0, sizeof s_region);
    ShareMap* pMap = new (s_region) ShareMap();
    void* pPool = s_region + 64;

    TraceCapture trace;
    // Zero-filled memory is an empty list, but an unformatted pool lends nothing.
    pMap->set_pPool(pPool);
    EXPECT_TRUE(pMap->empty());
    EXPECT_EQ(pMap->alloc_insert(pMap->end()), nullptr);
    EXPECT_GT(trace.count(), 0u);

    // Room for exactly three nodes of 16 bytes (8-byte chunk head each).
    ASSERT_TRUE(baseSharePoolAlloc::init_pool(pPool, 80 + 3 * 24));
    trace.clear();
    for (int key = 1; key <= 3; ++key)
        (*pMap)[key] = key;
    EXPECT_EQ(trace.count(), 0u);
    (*pMap)[4] = 4; // no node: a spare value, the list unchanged
    EXPECT_EQ(pMap->size(), 3);
    EXPECT_TRUE(pMap->find_key(4) == pMap->end());
    EXPECT_TRUE(trace.contains("baseSharePoolAlloc: pool of 152 bytes is full"));

    // A returned node is lent again.
    pMap->erase(pMap->find_key(2));
    (*pMap)[4] = 4;
    EXPECT_EQ(entries(*pMap), (std::vector<std::pair<int, int>>{{1, 1}, {3, 3}, {4, 4}}));

    // Returns of foreign or already returned nodes cannot corrupt the pool.
    baseSharePoolAlloc& alloc = pMap->m_poolAlloc;
    int foreign = 0;
    trace.clear();
    alloc.return_node(&foreign);
    // This address lies inside the pool but 4 bytes in, not at the start of a node, so a plain
    // range check would not be enough to refuse it.
    alloc.return_node(static_cast<unsigned char*>(pPool) + 4);
    EXPECT_EQ(trace.count(), 2u);
    // Taken before the erase, which already returns this node to the pool; the return by hand
    // below is therefore the second one.
    void* pNode = &*pMap->find_key(3);
    pMap->erase(pMap->find_key(3));
    trace.clear();
    alloc.return_node(pNode);
    EXPECT_EQ(trace.count(), 1u);
    // Entries 1 and 4 hold two of the three nodes, leaving one to lend. Had the double return
    // linked that node twice, the second borrow would hand out the same memory again.
    EXPECT_NE(alloc.borrow_node(16, 16), nullptr);
    EXPECT_EQ(alloc.borrow_node(16, 16), nullptr) << "the double return added no node";

    // Clean up the one node borrowed by hand, then the list.
    pMap->clear();
    // An object built with placement new needs its destructor called by hand.
    pMap->~ShareMap();
}

TEST(DynamicNodeAlloc, NodesComeInBlocksAndAreReused) {
    baseDynamicNodeAlloc alloc;
    std::vector<unsigned char*> nodes;
    for (int i = 0; i < 16; ++i)
        nodes.push_back(static_cast<unsigned char*>(alloc.borrow_node(24, 16)));
    // One block: the sixteen nodes lie at equal steps.
    ptrdiff_t step = nodes[1] - nodes[0];
    // The step may exceed the 24 bytes asked for, for instance through alignment, so only a lower
    // bound is checked.
    EXPECT_GE(step, 24);
    for (int i = 1; i < 16; ++i)
        EXPECT_EQ(nodes[static_cast<size_t>(i)] - nodes[static_cast<size_t>(i - 1)], step);
    alloc.return_node(nodes[5]);
    // The node returned last is lent first, so this needs no new block.
    EXPECT_EQ(alloc.borrow_node(24, 16), nodes[5]);

    TraceCapture trace;
    EXPECT_EQ(alloc.borrow_node(4096, 16), nullptr) << "a larger node would overrun";
    EXPECT_EQ(trace.count(), 1u);
    alloc.return_node(nullptr);
}

// ---------------------------------------------------------------------------
// Guards

namespace {
struct FakeLock {
    // Locks minus unlocks. The fake never blocks, so a doubled lock shows as 2 and a surplus
    // unlock as -1, where a real lock might hang.
    int nDepth = 0;
    int nLocks = 0;
    void Lock() { ++nDepth, ++nLocks; }
    void Unlock() { --nDepth; }
};
struct Base {
    // The guard deletes through a Base pointer; without a virtual destructor ~Derived would not be
    // reliably called.
    virtual ~Base() = default;
};
struct Derived : Base {
    int* pDeleted;
    explicit Derived(int* p) : pDeleted(p) {}
    ~Derived() override { ++*pDeleted; }
};
} // namespace

TEST(Guards, AutoLockHoldsOnceAndReleasesOnEveryPath) {
    FakeLock lock;
    {
        chAutoLock<FakeLock> guard(&lock);
        EXPECT_EQ(lock.nDepth, 1);
        guard.Unlock();
        // The guard remembers that it no longer holds the lock, so the second call is not passed
        // on and the depth stays at 0.
        guard.Unlock();
        EXPECT_EQ(lock.nDepth, 0);
        guard.Lock();
        guard.Lock();
        EXPECT_EQ(lock.nDepth, 1);
    }
    EXPECT_EQ(lock.nDepth, 0);
    // One lock by the constructor and one by the first Lock(); the repeated Lock() did not reach
    // the object.
    EXPECT_EQ(lock.nLocks, 2);
    {
        chAutoLock<FakeLock> guard(&lock);
        // The destructor must notice the early release, or the depth would end at -1.
        guard.Unlock();
    }
    EXPECT_EQ(lock.nDepth, 0);

    TraceCapture trace;
    {
        chAutoLock<FakeLock> guard(static_cast<FakeLock*>(nullptr));
        guard.Unlock();
        guard.Lock();
    }
    EXPECT_TRUE(trace.checked("pLock != NULL"));

    chCriticalSection cs;
    {
        chAutoLock<chCriticalSection> guard(&cs);
    }
}

TEST(Guards, AutoFreePointerDeletesThroughTheVirtualDestructor) {
    int nDeleted = 0;
    {
        chAutoFreePointer<Base> p(new Derived(&nDeleted));
        // The conversion lends the raw pointer while the guard stays the owner, so the object is
        // still deleted exactly once at the end of the scope.
        Base* pRaw = p;
        EXPECT_NE(pRaw, nullptr);
        EXPECT_EQ(nDeleted, 0);
    }
    EXPECT_EQ(nDeleted, 1);
    {
        chAutoFreePointer<Base> none(nullptr);
        EXPECT_EQ(static_cast<Base*>(none), nullptr);
    }
}

TEST(Guards, TempMutexExcludesOtherProcessesUntilReleased) {
    PhoneRoot root;
    // The child reports whether it could take the mutex within 200 ms.
    auto childCanLock = []() {
        ChildProcess child;
        if (!child.startForked([] {
                chMutex m;
                if (!m.OpenMutex("contactManager"))
                    return 3;
                bool bGot = m.Lock(200);
                if (bGot)
                    m.Unlock();
                return bGot ? 0 : 1;
            }))
            return -1;
        return child.wait(10000);
    };
    {
        chTempMutex held("contactManager");
        ASSERT_TRUE(held.IsLocked());
        EXPECT_EQ(childCanLock(), 1);
        held.Unlock();
        EXPECT_FALSE(held.IsLocked());
        EXPECT_EQ(childCanLock(), 0);
    }
    {
        chTempMutex held("contactManager");
        EXPECT_EQ(childCanLock(), 1);
    }
    EXPECT_EQ(childCanLock(), 0) << "destruction releases a held mutex";
    kivShareRemoveBlock();
}
