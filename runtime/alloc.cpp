// The runtime's allocators: plain blocks, element buffers of arrays, node
// blocks of lists, and the node pool in memory shared between processes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "kivBase.h"

namespace {
const char* const kSource = "alloc";
}

// ---------------------------------------------------------------------------
// Plain blocks
//
// Small blocks (up to 2 KiB with their header) come from slabs in size
// classes that grow by about a quarter, so a string growing by 16
// characters usually finds the room in its own slot and realloc changes
// nothing. Each thread keeps free slots of every class without a lock;
// slots go between threads through one locked pool, which also carves new
// 64 KiB slabs from the heap. Slabs are kept for reuse, never returned.
// Larger blocks are the C library's. Every block starts with a header that
// tells which it is. Under a sanitizer everything is the C library's, so
// the sanitizer sees each block.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_ALLOC_SLABS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KIV_ALLOC_SLABS 0
#endif
#endif
#ifndef KIV_ALLOC_SLABS
#define KIV_ALLOC_SLABS 1
#endif

#if KIV_ALLOC_SLABS

namespace {

const size_t kHeader = alignof(std::max_align_t); // keeps the caller's part aligned
const uint32_t kTagMask = 0xFFFFF000u;
const uint32_t kTag = 0x5AB10000u;
const uint32_t kLarge = 0xFFFu;
const int kSlotBytes[] = {32, 48, 64, 80, 96, 128, 160, 192, 256, 320, 384, 512, 640, 768, 1024, 1280, 1536, 2048};
const int kSlabClasses = static_cast<int>(sizeof(kSlotBytes) / sizeof(kSlotBytes[0]));
const int kMaxSlot = 2048;
const int kSlabBytes = 64 * 1024;
const int kCarve = 64;       // slots carved from a slab at once
const int kMaxCached = 4096; // free slots of one class a thread keeps

struct blockHeader {
    uint32_t uTag;   // kTag | class, or kTag | kLarge
    uint32_t uBytes; // a large block's size, header included
};
static_assert(sizeof(blockHeader) <= kHeader, "header fits");
static_assert(kMaxSlot % 16 == 0, "slots keep 16-byte alignment");

// A free slot. The first slot of a list handed to the pool also carries the
// list: its last slot, its length and the next list (a slot has room for
// four words).
struct freeSlot {
    freeSlot* pNext;
    freeSlot* pNextList;
    freeSlot* pTail;
    intptr_t nCount;
};
static_assert(sizeof(freeSlot) <= 32, "fits the smallest slot");

// Class of a slot of at least nTotal bytes; a table by 16-byte steps,
// built by the compiler: blocks are asked for before any constructor runs.
struct classTable {
    unsigned char aClass[kMaxSlot / 16 + 1] = {};
    constexpr classTable() {
        int c = 0;
        for (int i = 0; i <= kMaxSlot / 16; ++i) {
            while (kSlotBytes[c] < i * 16)
                ++c;
            aClass[i] = static_cast<unsigned char>(c);
        }
    }
    int of(size_t nTotal) const { return aClass[(nTotal + 15) / 16]; }
};
constexpr classTable s_classes;

struct threadCache {
    freeSlot* apFree[kSlabClasses];
    freeSlot* apTail[kSlabClasses];
    int anCount[kSlabClasses];
    int nState; // 0: not yet seen, 1: in use, 2: its thread is ending
};
// Plain data, zero at thread start: no constructor runs on the hot path.
thread_local threadCache s_cache __attribute__((tls_model("initial-exec")));

// Plain data with a constant initializer, for the same reason. Free slots
// wait here as whole lists, so moving them takes no walk.
struct sharedPool {
    pthread_mutex_t mutex;
    freeSlot* apLists[kSlabClasses];
    unsigned char* pSlab;
    int nSlabLeft;
    pthread_key_t key;
};
sharedPool s_pool = {PTHREAD_MUTEX_INITIALIZER, {}, NULL, 0, 0};

// Hands the cache's list of class c to the pool; the caller holds its lock.
void giveList(threadCache& cache, int c) {
    freeSlot* pHead = cache.apFree[c];
    if (pHead == NULL)
        return;
    pHead->pTail = cache.apTail[c];
    pHead->nCount = cache.anCount[c];
    pHead->pNextList = s_pool.apLists[c];
    s_pool.apLists[c] = pHead;
    cache.apFree[c] = cache.apTail[c] = NULL;
    cache.anCount[c] = 0;
}

// A thread's free slots go to the pool when it ends; what it frees later
// (other destructors of its thread) goes to the pool directly.
void threadEnds(void*) {
    threadCache& cache = s_cache;
    pthread_mutex_lock(&s_pool.mutex);
    for (int c = 0; c < kSlabClasses; ++c)
        giveList(cache, c);
    pthread_mutex_unlock(&s_pool.mutex);
    cache.nState = 2;
}

// A child of fork has one thread: the pool's lock must not be left taken by
// a thread that is not there.
void beforeFork() { pthread_mutex_lock(&s_pool.mutex); }
void afterForkParent() { pthread_mutex_unlock(&s_pool.mutex); }
void afterForkChild() { pthread_mutex_init(&s_pool.mutex, NULL); }

pthread_once_t s_once = PTHREAD_ONCE_INIT;
void initPool() {
    pthread_key_create(&s_pool.key, threadEnds);
    pthread_atfork(beforeFork, afterForkParent, afterForkChild);
}
// Done when the library loads, not at the first block: a fork that began
// before the handlers were added runs none of them, so the first block a
// thread took meanwhile could leave the lock taken in the child.
[[maybe_unused]] const int s_nPoolReady = pthread_once(&s_once, initPool);

// A thread's cache is handed back when it ends, whether the thread first
// took a block or only freed some.
void startCache(threadCache& cache) {
    pthread_once(&s_once, initPool);
    pthread_setspecific(s_pool.key, &cache);
    cache.nState = 1;
}

// Gives the empty cache of class c a list: one from the pool, or slots
// carved from a slab.
bool refill(threadCache& cache, int c) {
    // Also when its thread is ending: setting the key again has the cache
    // handed back once more after the destructor that asked for this.
    if (cache.nState != 1)
        startCache(cache);
    pthread_mutex_lock(&s_pool.mutex);
    if (freeSlot* pList = s_pool.apLists[c]) {
        s_pool.apLists[c] = pList->pNextList;
        cache.apFree[c] = pList;
        cache.apTail[c] = pList->pTail;
        cache.anCount[c] = static_cast<int>(pList->nCount);
        pthread_mutex_unlock(&s_pool.mutex);
        return true;
    }
    int nSlot = kSlotBytes[c];
    int n = 0;
    freeSlot* apCarved[kCarve];
    for (; n < kCarve; ++n) {
        if (s_pool.nSlabLeft < nSlot) {
            // The rest of the old slab is too small for this class: a loss
            // of less than one slot.
            unsigned char* pSlab = static_cast<unsigned char*>(std::malloc(kSlabBytes));
            if (pSlab == NULL)
                break;
            s_pool.pSlab = pSlab;
            s_pool.nSlabLeft = kSlabBytes;
        }
        apCarved[n] = reinterpret_cast<freeSlot*>(s_pool.pSlab);
        s_pool.pSlab += nSlot;
        s_pool.nSlabLeft -= nSlot;
    }
    pthread_mutex_unlock(&s_pool.mutex);
    // Pushed last first, so the slots are handed out at rising addresses
    // (the node allocators keep their blocks in address order).
    for (int i = n - 1; i >= 0; --i) {
        freeSlot* p = apCarved[i];
        p->pNext = cache.apFree[c];
        if (cache.apFree[c] == NULL)
            cache.apTail[c] = p;
        cache.apFree[c] = p;
    }
    cache.anCount[c] += n;
    return n > 0;
}

void* allocBlock(size_t nBytes) {
    size_t nTotal = nBytes + kHeader;
    blockHeader* pHeader;
    if (nTotal > static_cast<size_t>(kMaxSlot)) {
        pHeader = static_cast<blockHeader*>(std::malloc(nTotal));
        if (pHeader == NULL)
            return NULL;
        pHeader->uTag = kTag | kLarge;
        pHeader->uBytes = static_cast<uint32_t>(nTotal);
    } else {
        int c = s_classes.of(nTotal);
        threadCache& cache = s_cache;
        if (cache.apFree[c] == NULL && !refill(cache, c))
            return NULL;
        freeSlot* p = cache.apFree[c];
        cache.apFree[c] = p->pNext;
        --cache.anCount[c];
        // Reused slots lie anywhere: fetch the next one while this is used.
        if (p->pNext != NULL)
            __builtin_prefetch(p->pNext, 1);
        pHeader = reinterpret_cast<blockHeader*>(p);
        pHeader->uTag = kTag | static_cast<uint32_t>(c);
        pHeader->uBytes = static_cast<uint32_t>(kSlotBytes[c]);
    }
    return reinterpret_cast<unsigned char*>(pHeader) + kHeader;
}

blockHeader* headerOf(void* pBlock) {
    blockHeader* pHeader = reinterpret_cast<blockHeader*>(static_cast<unsigned char*>(pBlock) - kHeader);
    uint32_t c = pHeader->uTag & ~kTagMask;
    // A block that is not ours, or a header written over, is never followed.
    // (Tested here before reporting: this is every string's path.)
    if ((pHeader->uTag & kTagMask) == kTag && (c == kLarge || c < static_cast<uint32_t>(kSlabClasses)))
        return pHeader;
    kivErrorMessage(false, kSource, __LINE__, "a block of dynamicAlloc");
    return NULL;
}

void freeBlock(blockHeader* pHeader) {
    uint32_t c = pHeader->uTag & ~kTagMask;
    pHeader->uTag = 0; // a second free is caught by the check
    if (c == kLarge) {
        std::free(pHeader);
        return;
    }
    freeSlot* p = reinterpret_cast<freeSlot*>(pHeader);
    threadCache& cache = s_cache;
    if (cache.nState == 2) {
        // Its thread is ending: a list of one for the pool.
        p->pNext = NULL;
        p->pTail = p;
        p->nCount = 1;
        pthread_mutex_lock(&s_pool.mutex);
        p->pNextList = s_pool.apLists[c];
        s_pool.apLists[c] = p;
        pthread_mutex_unlock(&s_pool.mutex);
        return;
    }
    if (cache.nState == 0)
        startCache(cache);
    if (cache.anCount[c] >= kMaxCached) {
        // A thread that frees far more than it takes shares them.
        pthread_mutex_lock(&s_pool.mutex);
        giveList(cache, static_cast<int>(c));
        pthread_mutex_unlock(&s_pool.mutex);
    }
    p->pNext = cache.apFree[c];
    if (cache.apFree[c] == NULL)
        cache.apTail[c] = p;
    cache.apFree[c] = p;
    ++cache.anCount[c];
}

} // namespace

void* dynamicAlloc::realloc(void* pBlock, int nBytes) {
    if (nBytes < 1)
        return NULL; // the caller still owns pBlock
    if (pBlock == NULL)
        return allocBlock(static_cast<size_t>(nBytes));
    blockHeader* pHeader = headerOf(pBlock);
    if (pHeader == NULL)
        return NULL;
    size_t nTotal = static_cast<size_t>(nBytes) + kHeader;
    size_t nHave = pHeader->uBytes;
    bool bLarge = (pHeader->uTag & ~kTagMask) == kLarge;
    if (!bLarge && nTotal <= nHave)
        return pBlock; // the slot has the room
    if (bLarge && nTotal > static_cast<size_t>(kMaxSlot)) {
        blockHeader* pNew = static_cast<blockHeader*>(std::realloc(pHeader, nTotal));
        if (pNew == NULL)
            return NULL;
        pNew->uBytes = static_cast<uint32_t>(nTotal);
        return reinterpret_cast<unsigned char*>(pNew) + kHeader;
    }
    void* pNew = allocBlock(static_cast<size_t>(nBytes));
    if (pNew == NULL)
        return NULL;
    size_t nKeep = nHave - kHeader < static_cast<size_t>(nBytes) ? nHave - kHeader : static_cast<size_t>(nBytes);
    memcpy(pNew, pBlock, nKeep);
    freeBlock(pHeader);
    return pNew;
}

void dynamicAlloc::free(void* pBlock) {
    if (pBlock == NULL)
        return;
    if (blockHeader* pHeader = headerOf(pBlock))
        freeBlock(pHeader);
}

#else

void* dynamicAlloc::realloc(void* pBlock, int nBytes) {
    if (nBytes < 1)
        return NULL; // the caller still owns pBlock
    return std::realloc(pBlock, static_cast<size_t>(nBytes));
}

void dynamicAlloc::free(void* pBlock) { std::free(pBlock); }

#endif

void* base_alloc_buffer(void* pBuffer, int nOldCount, int nNewCount, int nElementSize) {
    if (nNewCount < 1 || nElementSize < 1)
        return NULL;
    int64_t nNewBytes = static_cast<int64_t>(nNewCount) * nElementSize;
    if (nNewBytes > INT32_MAX)
        return NULL;
    if (pBuffer == NULL || nOldCount < 0)
        nOldCount = 0;
    if (nOldCount > nNewCount)
        nOldCount = nNewCount;
    unsigned char* pNew = static_cast<unsigned char*>(dynamicAlloc::realloc(pBuffer, static_cast<int>(nNewBytes)));
    if (pNew == NULL)
        return NULL; // pBuffer is untouched
    int64_t nOldBytes = static_cast<int64_t>(nOldCount) * nElementSize;
    memset(pNew + nOldBytes, 0, static_cast<size_t>(nNewBytes - nOldBytes));
    return pNew;
}

void base_free_buffer(void* pBuffer) { dynamicAlloc::free(pBuffer); }

// ---------------------------------------------------------------------------
// Node blocks of one list

namespace {

// Every node is aligned for any element type.
const int kNodeAlign = static_cast<int>(alignof(std::max_align_t));

int roundUp(int64_t n, int nAlign) { return static_cast<int>((n + nAlign - 1) / nAlign * nAlign); }

} // namespace

baseDynamicNodeAlloc::baseDynamicNodeAlloc() : m_pBlocks(NULL), m_pFreeNodes(NULL), m_nNodeSize(0) {}

baseDynamicNodeAlloc::~baseDynamicNodeAlloc() {
    baseNodeBlocks* pDir = static_cast<baseNodeBlocks*>(m_pBlocks);
    if (pDir != NULL) {
        // Last first: a free list hands the blocks out again first first,
        // so the next allocator of their size finds them in address order.
        for (int i = pDir->m_nBlocks - 1; i >= 0; --i)
            dynamicAlloc::free(pDir->m_apBlocks[i]);
        dynamicAlloc::free(pDir->m_apBlocks);
        dynamicAlloc::free(pDir);
    }
    m_pBlocks = NULL;
    m_pFreeNodes = NULL;
}

void* baseDynamicNodeAlloc::borrow_node(int nNodeSize, int nBlock) {
    if (!kivCHECK(kSource, nNodeSize > 0 && nNodeSize <= INT32_MAX / 2))
        return NULL;
    int nSize = roundUp(nNodeSize < static_cast<int>(sizeof(void*)) ? static_cast<int>(sizeof(void*)) : nNodeSize,
                        kNodeAlign);
    if (m_nNodeSize == 0)
        m_nNodeSize = nSize;
    // One allocator serves one node type; a larger node would overrun.
    if (!kivCHECK(kSource, nSize <= m_nNodeSize))
        return NULL;
    if (m_pFreeNodes == NULL) {
        baseNodeBlocks* pDir = static_cast<baseNodeBlocks*>(m_pBlocks);
        if (pDir == NULL) {
            pDir = static_cast<baseNodeBlocks*>(dynamicAlloc::realloc(NULL, static_cast<int>(sizeof(baseNodeBlocks))));
            if (pDir == NULL)
                return NULL;
            memset(pDir, 0, sizeof(baseNodeBlocks));
            // Every block of one allocator holds as many nodes, so an address
            // finds its node by arithmetic.
            pDir->m_nNodesPerBlock = nBlock < 1 ? 1 : nBlock;
            m_pBlocks = pDir;
        }
        if (pDir->m_nBlocks == pDir->m_nCapacity) {
            if (pDir->m_nCapacity > INT32_MAX / 2 / static_cast<int>(sizeof(void*)))
                return NULL;
            int nCapacity = pDir->m_nCapacity < 8 ? 8 : 2 * pDir->m_nCapacity;
            void* pNew = dynamicAlloc::realloc(pDir->m_apBlocks, nCapacity * static_cast<int>(sizeof(void*)));
            if (pNew == NULL) {
                kivTrace(2, "baseDynamicNodeAlloc: no memory for %d blocks", nCapacity);
                return NULL;
            }
            pDir->m_apBlocks = static_cast<unsigned char**>(pNew);
            pDir->m_nCapacity = nCapacity;
        }
        int64_t nBytes = static_cast<int64_t>(pDir->m_nNodesPerBlock) * m_nNodeSize;
        if (nBytes > INT32_MAX)
            return NULL;
        unsigned char* pBlock = static_cast<unsigned char*>(dynamicAlloc::realloc(NULL, static_cast<int>(nBytes)));
        if (pBlock == NULL) {
            kivTrace(2, "baseDynamicNodeAlloc: no memory for %d nodes of %d bytes", pDir->m_nNodesPerBlock,
                     m_nNodeSize);
            return NULL;
        }
        memset(pBlock, 0, static_cast<size_t>(nBytes));
        // Kept in address order; blocks mostly come at rising addresses,
        // and the place of one that does not is found by halving.
        int nAt = pDir->m_nBlocks;
        uintptr_t uBlock = reinterpret_cast<uintptr_t>(pBlock);
        if (nAt > 0 && reinterpret_cast<uintptr_t>(pDir->m_apBlocks[nAt - 1]) > uBlock) {
            int nLow = 0; // the first block above pBlock lies in [nLow, nAt)
            while (nLow < nAt) {
                int nMid = nLow + (nAt - nLow) / 2;
                if (reinterpret_cast<uintptr_t>(pDir->m_apBlocks[nMid]) > uBlock)
                    nAt = nMid;
                else
                    nLow = nMid + 1;
            }
        }
        memmove(pDir->m_apBlocks + nAt + 1, pDir->m_apBlocks + nAt,
                static_cast<size_t>(pDir->m_nBlocks - nAt) * sizeof(void*));
        pDir->m_apBlocks[nAt] = pBlock;
        pDir->m_nBlocks++;
        // Pushed so that nodes are handed out in address order.
        for (int i = pDir->m_nNodesPerBlock - 1; i >= 0; --i) {
            void* pNode = pBlock + static_cast<int64_t>(i) * m_nNodeSize;
            *static_cast<void**>(pNode) = m_pFreeNodes;
            m_pFreeNodes = pNode;
        }
    }
    void* pNode = m_pFreeNodes;
    m_pFreeNodes = *static_cast<void**>(pNode);
    memset(pNode, 0, static_cast<size_t>(m_nNodeSize));
    return pNode;
}

void baseDynamicNodeAlloc::return_node(void* pNode) {
    if (pNode == NULL)
        return;
    *static_cast<void**>(pNode) = m_pFreeNodes;
    m_pFreeNodes = pNode;
}

// ---------------------------------------------------------------------------
// Shared node pool
//
// Layout, all offsets from the pool's start, native byte order (the pool
// never leaves the machine):
//   head: magic, size, top (first byte never handed out), version, then
//         kClasses size classes of {node size, first free chunk}
//   chunks: {class index, state} then the node; state is kInUse while
//         borrowed, else the offset of the next free chunk (0 ends the list).
// Nodes of one size class are carved kBlock at a time and never move.
// Every offset read from the pool is range-checked, since another process
// may have written it.

namespace {

const uint32_t kPoolMagic = 0x4c4f4f50; // "POOL"
const int32_t kPoolVersion = 1;
const int kClasses = 8;
const int32_t kInUse = -2;

struct poolClass {
    int32_t nNodeSize;
    int32_t nFirstFree;
};

struct poolHead {
    uint32_t nMagic;
    int32_t nBytes;
    int32_t nTop;
    int32_t nVersion;
    poolClass aClass[kClasses];
};

struct poolChunk {
    int32_t nClass;
    int32_t nState;
};

static_assert(sizeof(poolHead) == 80, "pool head layout");
static_assert(sizeof(poolChunk) == 8, "pool chunk layout");

unsigned char* poolBase(void* p) { return static_cast<unsigned char*>(p); }

bool poolValid(const poolHead* pHead) {
    return pHead->nMagic == kPoolMagic && pHead->nVersion == kPoolVersion &&
           pHead->nBytes >= static_cast<int32_t>(sizeof(poolHead)) && pHead->nTop >= static_cast<int32_t>(sizeof(poolHead)) &&
           pHead->nTop <= pHead->nBytes && pHead->nTop % 8 == 0;
}

// A chunk offset that may be read: inside the carved area and aligned.
bool chunkOffsetValid(const poolHead* pHead, int64_t nOffset) {
    return nOffset >= static_cast<int64_t>(sizeof(poolHead)) && nOffset % 8 == 0 &&
           nOffset + static_cast<int64_t>(sizeof(poolChunk)) <= pHead->nTop;
}

} // namespace

baseSharePoolAlloc::baseSharePoolAlloc() : m_nPoolOffset(0) {}

bool baseSharePoolAlloc::init_pool(void* pPool, int nBytes) {
    if (!kivCHECK(kSource, pPool != NULL && reinterpret_cast<uintptr_t>(pPool) % 8 == 0 &&
                             nBytes >= static_cast<int>(sizeof(poolHead))))
        return false;
    poolHead* pHead = static_cast<poolHead*>(pPool);
    memset(pHead, 0, sizeof(poolHead));
    pHead->nBytes = nBytes / 8 * 8;
    pHead->nTop = static_cast<int32_t>(sizeof(poolHead));
    pHead->nVersion = kPoolVersion;
    pHead->nMagic = kPoolMagic;
    return true;
}

void baseSharePoolAlloc::set_pPool(void* pPool) {
    if (pPool == NULL) {
        m_nPoolOffset = 0;
        return;
    }
    int64_t nDistance = static_cast<int64_t>(reinterpret_cast<intptr_t>(pPool)) -
                        static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
    // The offset is kept in 32 bits so that the allocator may sit in the
    // shared block; pool and allocator must lie in one mapping.
    if (!kivCHECK(kSource, nDistance != 0 && nDistance > INT32_MIN && nDistance <= INT32_MAX)) {
        m_nPoolOffset = 0;
        return;
    }
    m_nPoolOffset = static_cast<int32_t>(nDistance);
}

void* baseSharePoolAlloc::get_pPool() const {
    if (m_nPoolOffset == 0)
        return NULL;
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(this) +
                                   static_cast<uintptr_t>(static_cast<intptr_t>(m_nPoolOffset)));
}

void* baseSharePoolAlloc::borrow_node(int nNodeSize, int nBlock) {
    unsigned char* pBase = poolBase(get_pPool());
    if (!kivCHECK(kSource, pBase != NULL && nNodeSize > 0 && nNodeSize <= INT32_MAX / 2))
        return NULL;
    poolHead* pHead = reinterpret_cast<poolHead*>(pBase);
    if (!kivCHECK(kSource, poolValid(pHead)))
        return NULL;
    int32_t nSize = roundUp(nNodeSize, 8);
    int iClass = -1;
    for (int i = 0; i < kClasses && iClass < 0; ++i)
        if (pHead->aClass[i].nNodeSize == nSize)
            iClass = i;
    for (int i = 0; i < kClasses && iClass < 0; ++i)
        if (pHead->aClass[i].nNodeSize == 0) {
            pHead->aClass[i].nNodeSize = nSize;
            pHead->aClass[i].nFirstFree = 0;
            iClass = i;
        }
    if (iClass < 0) {
        kivTrace(2, "baseSharePoolAlloc: no size class left for %d-byte nodes", nNodeSize);
        return NULL;
    }
    poolClass& cls = pHead->aClass[iClass];
    int64_t nChunk = static_cast<int64_t>(sizeof(poolChunk)) + nSize;
    if (cls.nFirstFree == 0) {
        if (nBlock < 1)
            nBlock = 1;
        int64_t nRoom = (static_cast<int64_t>(pHead->nBytes) - pHead->nTop) / nChunk;
        int64_t nCarve = nRoom < nBlock ? nRoom : nBlock;
        if (nCarve < 1) {
            kivTrace(2, "baseSharePoolAlloc: pool of %d bytes is full", pHead->nBytes);
            return NULL;
        }
        // Push in reverse so nodes are handed out in address order.
        int64_t nStart = pHead->nTop;
        int32_t nFree = 0;
        for (int64_t i = nCarve - 1; i >= 0; --i) {
            int64_t nOffset = nStart + i * nChunk;
            poolChunk* pChunk = reinterpret_cast<poolChunk*>(pBase + nOffset);
            pChunk->nClass = iClass;
            pChunk->nState = nFree;
            nFree = static_cast<int32_t>(nOffset);
        }
        pHead->nTop = static_cast<int32_t>(nStart + nCarve * nChunk);
        cls.nFirstFree = nFree;
    }
    int32_t nOffset = cls.nFirstFree;
    if (!kivCHECK(kSource, chunkOffsetValid(pHead, nOffset) && nOffset + nChunk <= pHead->nTop)) {
        cls.nFirstFree = 0; // a damaged free list is dropped, never followed
        return NULL;
    }
    poolChunk* pChunk = reinterpret_cast<poolChunk*>(pBase + nOffset);
    if (!kivCHECK(kSource, pChunk->nClass == iClass && pChunk->nState != kInUse)) {
        cls.nFirstFree = 0;
        return NULL;
    }
    cls.nFirstFree = pChunk->nState;
    pChunk->nState = kInUse;
    unsigned char* pNode = pBase + nOffset + sizeof(poolChunk);
    memset(pNode, 0, static_cast<size_t>(nSize));
    return pNode;
}

void baseSharePoolAlloc::return_node(void* pNode) {
    if (pNode == NULL)
        return;
    unsigned char* pBase = poolBase(get_pPool());
    if (!kivCHECK(kSource, pBase != NULL))
        return;
    poolHead* pHead = reinterpret_cast<poolHead*>(pBase);
    if (!kivCHECK(kSource, poolValid(pHead)))
        return;
    int64_t nOffset = static_cast<int64_t>(reinterpret_cast<intptr_t>(pNode)) -
                      static_cast<int64_t>(reinterpret_cast<intptr_t>(pBase)) - static_cast<int64_t>(sizeof(poolChunk));
    // A node that is not a borrowed node of this pool is refused, so a wrong
    // or doubled return cannot corrupt the free lists.
    if (!kivCHECK(kSource, chunkOffsetValid(pHead, nOffset)))
        return;
    poolChunk* pChunk = reinterpret_cast<poolChunk*>(pBase + nOffset);
    if (!kivCHECK(kSource, pChunk->nClass >= 0 && pChunk->nClass < kClasses && pChunk->nState == kInUse))
        return;
    poolClass& cls = pHead->aClass[pChunk->nClass];
    pChunk->nState = cls.nFirstFree;
    cls.nFirstFree = static_cast<int32_t>(nOffset);
}
