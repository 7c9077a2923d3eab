/*
** Memory manager.  Every block of a state passes through here: the host's
** allocator does the work, and the difference between the new and the old
** size is added to the collector's debt, so that totalBytes + gcDebt is
** always the number of bytes the state holds.  When the allocator fails and
** the state may collect, one emergency collection runs and the request is
** retried once.
*/
#include "mem.h"

#include "debug.h"
#include "do.h"
#include "gc.h"
#include "state.h"

/* Whether a failed request may be retried after an emergency collection:
** never while the state is being built, nor while a collector step or a
** stack reallocation has stopped emergency collections. */
static inline bool cantryagain(const GlobalState *g) {
  return completestate(g) && g->gcStopEm == 0;
}

/* Calls the allocator again after a full emergency collection.  Returns the
** block or null. */
static KIV_NOINLINE void *tryagain(kiv_Thread *L, void *block, size_t osize, size_t nsize) {
  GlobalState *g = G(L);
  if (cantryagain(g)) {
    kivC_fullgc(L, 1);
    return g->allocFn(g->allocUd, block, osize, nsize);
  }
  return nullptr;
}

void kivM_toobig(kiv_Thread *L) {
  kivG_runerror(L, "memory allocation error: block too big");
}

/* The error object of a memory error is the preallocated message, placed
** by the recovery code; nothing is allocated here. */
void kivM_error(kiv_Thread *L) {
  kivD_throw(L, KIV_STATUS_ERRMEM);
}

/* Freeing cannot fail, so the debt is settled first and the allocator's
** call ends the function (a jump, with no frame of its own). */
void kivM_free_(kiv_Thread *L, void *block, size_t osize) {
  GlobalState *g = G(L);
  g->gcDebt -= (kiv_mem)osize;
  g->allocFn(g->allocUd, block, osize, 0);
}

void *kivM_realloc_(kiv_Thread *L, void *block, size_t osize, size_t nsize) {
  GlobalState *g = G(L);
  void *newblock = g->allocFn(g->allocUd, block, osize, nsize);
  if (kiv_unlikely(newblock == nullptr && nsize > 0)) {
    newblock = tryagain(L, block, osize, nsize);
    if (newblock == nullptr) return nullptr; /* debt unchanged */
  }
  kiv_assert((nsize == 0) == (newblock == nullptr));
  g->gcDebt += (kiv_mem)nsize - (kiv_mem)osize;
  return newblock;
}

void *kivM_saferealloc_(kiv_Thread *L, void *block, size_t osize, size_t nsize) {
  void *newblock = kivM_realloc_(L, block, osize, nsize);
  if (kiv_unlikely(newblock == nullptr && nsize > 0)) kivM_error(L);
  return newblock;
}

void *kivM_malloc_(kiv_Thread *L, size_t size, int tag) {
  if (size == 0) return nullptr; /* the allocator is not called */
  GlobalState *g = G(L);
  /* for a new block the old-size argument carries its kind */
  void *newblock = g->allocFn(g->allocUd, nullptr, (size_t)tag, size);
  if (kiv_unlikely(newblock == nullptr)) {
    newblock = tryagain(L, nullptr, (size_t)tag, size);
    if (newblock == nullptr) kivM_error(L);
  }
  g->gcDebt += (kiv_mem)size;
  return newblock;
}

/* Grows a vector that must hold nelems + 1 elements: doubles it (at least
** MIN_VECTOR_SIZE), clipping at limit, which keeps limit * size_elem in
** range.  *psize is updated only after the resize succeeded. */
void *kivM_growaux_(kiv_Thread *L, void *block, int nelems, int *psize, int size_elem,
                    int limit, const char *what) {
  int size = *psize;
  if (nelems + 1 <= size) return block; /* still fits */
  if (size >= limit / 2) {
    if (kiv_unlikely(size >= limit))
      kivG_runerror(L, "too many %s (limit is %d)", what, limit);
    size = limit;
  } else {
    size *= 2;
    if (size < MIN_VECTOR_SIZE) size = MIN_VECTOR_SIZE;
  }
  kiv_assert(nelems + 1 <= size && size <= limit);
  void *newblock = kivM_saferealloc_(L, block, (size_t)*psize * (size_t)size_elem,
                                     (size_t)size * (size_t)size_elem);
  *psize = size;
  return newblock;
}

void *kivM_shrinkvector_(kiv_Thread *L, void *block, int *size, int final_n, int size_elem) {
  size_t oldsize = (size_t)*size * (size_t)size_elem;
  size_t newsize = (size_t)final_n * (size_t)size_elem;
  kiv_assert(newsize <= oldsize);
  block = kivM_saferealloc_(L, block, oldsize, newsize);
  *size = final_n;
  return block;
}

/* ---------------------------------------------------------------------- */
/* Memory limit.
**
** While a limit is set the state's allocation function is limitalloc, in
** front of the host's allocator: it counts every block asked for through
** it (the core's, and those that the auxiliary library's buffers or a host
** take through kiv_getallocf) and refuses a request that would take the
** count past the limit, as the host's allocator refuses when it runs out.
** A refusal therefore ends the usual way: one emergency collection, one
** retry, then a memory error; raising the limit lets the same request
** succeed.  With no limit set none of this runs: the allocation paths above
** call the host's allocator directly, as before.
*/

static void *limitalloc(void *ud, void *block, size_t osize, size_t nsize) {
  GlobalState *g = (GlobalState *)ud;
  StateLimits *lim = &g->limits;
  kiv_AllocFn f = lim->hostAllocFn;
  void *fud = lim->hostAllocUd;
  size_t old = (block == nullptr) ? 0 : osize; /* for a new block osize is a kind */
  if (nsize == 0) { /* freeing: g may be inside this very block (kiv_close) */
    lim->memUsed -= (old < lim->memUsed) ? old : lim->memUsed;
    return f(fud, block, osize, 0);
  }
  if (nsize > old && (lim->memUsed > lim->memLimit ||
                      nsize - old > lim->memLimit - lim->memUsed))
    return nullptr; /* past the limit: refused */
  void *newblock = f(fud, block, osize, nsize);
  if (newblock != nullptr) {
    lim->memUsed = lim->memUsed - old + nsize;
    if (lim->memUsed > lim->memPeak) lim->memPeak = lim->memUsed;
  }
  return newblock;
}

kiv_umem kivM_setlimit(GlobalState *g, kiv_umem limit) {
  StateLimits *lim = &g->limits;
  kiv_umem old = lim->memLimit;
  if (limit == 0) { /* no limit: the host's allocator is called directly again */
    if (old != 0) {
      g->allocFn = lim->hostAllocFn;
      g->allocUd = lim->hostAllocUd;
    }
  } else if (old == 0) { /* a first limit: count from what the state holds now */
    lim->hostAllocFn = g->allocFn;
    lim->hostAllocUd = g->allocUd;
    g->allocFn = limitalloc;
    g->allocUd = g;
    lim->memUsed = gettotalbytes(g);
  }
  lim->memLimit = limit;
  lim->memPeak = (limit == 0) ? 0 : lim->memUsed;
  return old;
}

bool kivM_islimitalloc(kiv_AllocFn f) { return f == limitalloc; }
