/*
** The kiv program's size-class allocator (see alloc.h).
**
** A small block of class c is either live, on freeList[c] (its first word
** links the list), or not yet carved: the newest chunk's unused space lies
** between bump and bumpEnd and is carved one block at a time, so blocks
** allocated together sit together.  When a request does not fit, the rest
** of the chunk is split into free blocks and a new chunk starts.
**
** Under AddressSanitizer free blocks, unused chunk space and the slack
** between a request and its class size are poisoned, so the library's
** accesses to freed or unowned memory are still caught with this allocator.
*/
#include "alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_ASAN 1
#endif
#endif

#ifdef POOL_ASAN
#include <sanitizer/asan_interface.h>
static inline void poison(void *p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
static inline void unpoison(void *p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
static inline void poison(void *, size_t) {}
static inline void unpoison(void *, size_t) {}
#endif

namespace {

/* A chunk starts with the link to the previous chunk, padded to 16 bytes so
** that carving starts 16-byte aligned. */
constexpr size_t CHUNK_HEADER = 16;

static_assert(POOL_SMALL_LIMIT % 16 == 0, "the largest class must keep 16-byte alignment");
static_assert(POOL_GRAIN == 8 && sizeof(PoolFreeBlock) <= POOL_GRAIN,
              "a free block must hold its link");
static_assert(POOL_CHUNK_SIZE % 16 == 0 && POOL_CHUNK_SIZE >= CHUNK_HEADER + POOL_SMALL_LIMIT,
              "a chunk must hold the largest class");

/* n >= 1 */
inline size_t classof(size_t n) { return (n - 1) / POOL_GRAIN; }
inline size_t classsize(size_t c) { return (c + 1) * POOL_GRAIN; }

inline bool misaligned16(const char *p) { return (reinterpret_cast<uintptr_t>(p) & 15) != 0; }

inline void pushfree(KivPool *pool, void *block, size_t c) {
  PoolFreeBlock *b = static_cast<PoolFreeBlock *>(block);
  unpoison(b, sizeof(PoolFreeBlock));
  b->next = pool->freeList[c];
  pool->freeList[c] = b;
  poison(b, classsize(c));
}

/* Splits the unused rest of the current chunk into free blocks, keeping
** blocks whose size is a multiple of 16 on 16-byte boundaries. */
void donaterest(KivPool *pool) {
  char *p = pool->bump;
  size_t rest = static_cast<size_t>(pool->bumpEnd - p);
  while (rest >= POOL_GRAIN) {
    size_t s = (rest > POOL_SMALL_LIMIT) ? POOL_SMALL_LIMIT : rest;
    if (s % 16 == 0 && misaligned16(p)) s -= POOL_GRAIN;
    pushfree(pool, p, classof(s));
    p += s;
    rest -= s;
  }
  pool->bump = pool->bumpEnd = nullptr;
}

bool newchunk(KivPool *pool) {
  char *c = static_cast<char *>(pool->sysRealloc(nullptr, POOL_CHUNK_SIZE));
  if (c == nullptr) return false; /* the current chunk stays as it was */
  if (pool->bump != nullptr) donaterest(pool);
  *reinterpret_cast<void **>(c) = pool->chunks;
  pool->chunks = c;
  pool->nchunks++;
  pool->bump = c + CHUNK_HEADER;
  pool->bumpEnd = c + POOL_CHUNK_SIZE;
  poison(pool->bump, POOL_CHUNK_SIZE - CHUNK_HEADER);
  return true;
}

/* Takes the first block of freeList[c], which is not empty, for a request
** of n bytes.  A free block was usually freed long ago (by the collector's
** sweep) and is no longer in the cache, so reading its link stalls; the new
** head of the list, the block the next request of this class gets, is
** prefetched now so that its link and the words its new owner initializes
** are at hand by then. */
inline void *popfree(KivPool *pool, size_t c, size_t n) {
  size_t s = classsize(c);
  PoolFreeBlock *b = pool->freeList[c];
  unpoison(b, s);
  PoolFreeBlock *next = b->next;
  pool->freeList[c] = next;
  __builtin_prefetch(next, 1);
  poison(reinterpret_cast<char *>(b) + n, s - n);
  pool->smallBytes += s;
  return b;
}

/* A block for a request of n bytes, 1 <= n <= POOL_SMALL_LIMIT; null when no
** chunk can be had. */
void *smallalloc(KivPool *pool, size_t n) {
  size_t c = classof(n);
  size_t s = classsize(c);
  if (pool->freeList[c] != nullptr) [[likely]] return popfree(pool, c, n);
  bool align16 = (s % 16 == 0);
  char *p = pool->bump;
  size_t need = s + ((align16 && misaligned16(p)) ? POOL_GRAIN : 0);
  if (p == nullptr || static_cast<size_t>(pool->bumpEnd - p) < need) {
    if (!newchunk(pool)) return nullptr;
    p = pool->bump;
  }
  if (align16 && misaligned16(p)) {
    pushfree(pool, p, 0); /* the 8 bytes skipped for alignment */
    p += POOL_GRAIN;
  }
  pool->bump = p + s;
  unpoison(p, n);
  pool->smallBytes += s;
  return p;
}

inline void smallfree(KivPool *pool, void *block, size_t size) {
  size_t c = classof(size);
  pool->smallBytes -= classsize(c);
  pushfree(pool, block, c);
}

void *resize(KivPool *pool, void *ptr, size_t osize, size_t nsize) {
  if (osize <= POOL_SMALL_LIMIT) {
    if (nsize <= POOL_SMALL_LIMIT) {
      if (classof(osize) == classof(nsize)) { /* same class: same block */
        unpoison(ptr, nsize);
        if (nsize < osize) poison(static_cast<char *>(ptr) + nsize, osize - nsize);
        return ptr;
      }
      void *q = smallalloc(pool, nsize);
      if (q == nullptr) return nullptr;
      memcpy(q, ptr, (osize < nsize) ? osize : nsize);
      smallfree(pool, ptr, osize);
      return q;
    }
    void *q = pool->sysRealloc(nullptr, nsize); /* small to large */
    if (q == nullptr) return nullptr;
    memcpy(q, ptr, osize);
    smallfree(pool, ptr, osize);
    pool->largeBytes += nsize;
    return q;
  }
  if (nsize <= POOL_SMALL_LIMIT) { /* large to small */
    void *q = smallalloc(pool, nsize);
    if (q == nullptr) return nullptr;
    memcpy(q, ptr, nsize);
    pool->sysFree(ptr);
    pool->largeBytes -= osize;
    return q;
  }
  void *q = pool->sysRealloc(ptr, nsize);
  if (q == nullptr) return nullptr;
  pool->largeBytes = pool->largeBytes - osize + nsize;
  return q;
}

/* kivpool_alloc for every case its fast path does not take. */
[[gnu::noinline]] void *slowalloc(KivPool *pool, void *ptr, size_t osize, size_t nsize) {
  if (nsize == 0) {
    if (ptr != nullptr) {
      if (osize <= POOL_SMALL_LIMIT) {
        smallfree(pool, ptr, osize);
      } else {
        pool->sysFree(ptr);
        pool->largeBytes -= osize;
      }
    }
    return nullptr;
  }
  if (ptr == nullptr) { /* osize is a kind, not a size */
    if (nsize <= POOL_SMALL_LIMIT) return smallalloc(pool, nsize);
    void *q = pool->sysRealloc(nullptr, nsize);
    if (q != nullptr) pool->largeBytes += nsize;
    return q;
  }
  return resize(pool, ptr, osize, nsize);
}

void *crealloc(void *ptr, size_t size) { return realloc(ptr, size); }
void cfree(void *ptr) { free(ptr); }

}  // namespace

void kivpool_init(KivPool *pool) {
  for (size_t i = 0; i < POOL_NCLASSES; i++) pool->freeList[i] = nullptr;
  pool->bump = pool->bumpEnd = nullptr;
  pool->chunks = nullptr;
  pool->nchunks = 0;
  pool->smallBytes = 0;
  pool->largeBytes = 0;
  pool->sysRealloc = crealloc;
  pool->sysFree = cfree;
}

void kivpool_release(KivPool *pool) {
  void *c = pool->chunks;
  while (c != nullptr) {
    unpoison(c, POOL_CHUNK_SIZE);
    void *prev = *static_cast<void **>(c);
    pool->sysFree(c);
    c = prev;
  }
  for (size_t i = 0; i < POOL_NCLASSES; i++) pool->freeList[i] = nullptr;
  pool->bump = pool->bumpEnd = nullptr;
  pool->chunks = nullptr;
  pool->nchunks = 0;
  pool->smallBytes = 0;
}

/* The common cases, freeing a small block and taking one from a non-empty
** free list, are handled here without a call; everything else goes to
** slowalloc. */
void *kivpool_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  KivPool *pool = static_cast<KivPool *>(ud);
  if (nsize == 0) {
    if (ptr != nullptr && osize <= POOL_SMALL_LIMIT) [[likely]] {
      smallfree(pool, ptr, osize);
      return nullptr;
    }
  } else if (ptr == nullptr && nsize <= POOL_SMALL_LIMIT) {
    size_t c = classof(nsize);
    if (pool->freeList[c] != nullptr) [[likely]] return popfree(pool, c, nsize);
  }
  return slowalloc(pool, ptr, osize, nsize);
}
