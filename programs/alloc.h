/*
** A size-class allocator for one Kiv state (the kiv program's allocator).
**
** The library tells its allocator the old size of every block it frees or
** resizes, so blocks need no header.  Blocks of at most POOL_SMALL_LIMIT
** bytes come from per-class free lists (classes 8 bytes apart: a 56-byte
** request costs 56 bytes) carved from large chunks obtained from the C heap;
** larger blocks go straight to realloc/free.  Which side owns a block follows
** from its size alone.  Freed small blocks stay on their class's list for
** reuse; chunks go back to the C heap only in kivpool_release, after the
** state has been closed.
**
** Alignment: blocks whose size is a multiple of 16 are 16-byte aligned,
** others 8-byte aligned, so every type that fits in a block gets its
** natural alignment (a type's size is a multiple of its alignment).
**
** A pool serves one state driven by one thread at a time: it has no locks.
*/
#ifndef KIV_PROGRAMS_ALLOC_H
#define KIV_PROGRAMS_ALLOC_H

#include <stddef.h>

/* Largest block served from the size classes; larger ones use realloc. */
constexpr size_t POOL_SMALL_LIMIT = 512;
/* Distance between classes; class i holds blocks of (i + 1) * 8 bytes. */
constexpr size_t POOL_GRAIN = 8;
constexpr size_t POOL_NCLASSES = POOL_SMALL_LIMIT / POOL_GRAIN;
/* Bytes requested from the C heap for each chunk (header included). */
constexpr size_t POOL_CHUNK_SIZE = 256 * 1024;

struct PoolFreeBlock {
  PoolFreeBlock *next;
};

struct KivPool {
  PoolFreeBlock *freeList[POOL_NCLASSES]; /* free blocks of each class */
  char *bump;                             /* unused space of the newest chunk */
  char *bumpEnd;
  void *chunks;      /* list of chunks, linked through their first word */
  size_t nchunks;
  size_t smallBytes; /* bytes in live small blocks (class sizes) */
  size_t largeBytes; /* bytes in live large blocks (requested sizes) */
  /* The C heap, replaceable so that tests can make it fail. */
  void *(*sysRealloc)(void *ptr, size_t size);
  void (*sysFree)(void *ptr);
};

/* Prepares an empty pool (no memory is taken until the first request). */
void kivpool_init(KivPool *pool);

/* Frees every chunk of the pool.  The state using it must be closed; large
** blocks still live (there are none after kiv_close) are not tracked and
** stay with their owner. */
void kivpool_release(KivPool *pool);

/* The allocation function, a kiv_AllocFn: ud is the KivPool. */
void *kivpool_alloc(void *ud, void *ptr, size_t osize, size_t nsize);

#endif
