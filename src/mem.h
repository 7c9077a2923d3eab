/*
** Memory manager.  Every block of a state is allocated, resized and freed
** here, through the host's allocator, and the difference is added to the
** collector's debt.  A failed allocation runs one emergency collection and
** retries once (when the state may collect).
*/
#ifndef KIV_MEM_H
#define KIV_MEM_H

#include "object.h"

constexpr int MIN_VECTOR_SIZE = 4; /* smallest size of a grown vector */

[[noreturn]] KIVI_FUNC void kivM_toobig(kiv_Thread *L);
[[noreturn]] KIVI_FUNC void kivM_error(kiv_Thread *L); /* raises a memory error */

/* Resized block, or null on failure (the caller tolerates it). */
KIVI_FUNC void *kivM_realloc_(kiv_Thread *L, void *block, size_t oldsize, size_t size);
/* Resized block; raises a memory error on failure. */
KIVI_FUNC void *kivM_saferealloc_(kiv_Thread *L, void *block, size_t oldsize, size_t size);
KIVI_FUNC void kivM_free_(kiv_Thread *L, void *block, size_t osize);
/* Grows a vector when n + 1 elements do not fit; may raise. */
KIVI_FUNC void *kivM_growaux_(kiv_Thread *L, void *block, int nelems, int *size,
                              int size_elem, int limit, const char *what);
KIVI_FUNC void *kivM_shrinkvector_(kiv_Thread *L, void *block, int *nelem,
                                   int final_n, int size_elem);
/* New block of the given kind (type code or 0); null for size 0; raises. */
KIVI_FUNC void *kivM_malloc_(kiv_Thread *L, size_t size, int tag);

/* Sets the state's memory limit in bytes (0: none); returns the old one. */
KIVI_FUNC kiv_umem kivM_setlimit(GlobalState *g, kiv_umem limit);
/* Whether f is the allocation function that enforces a memory limit. */
KIVI_FUNC bool kivM_islimitalloc(kiv_AllocFn f);

/* Typed convenience forms. */
template <typename T>
inline T *kivM_new(kiv_Thread *L) { return (T *)kivM_malloc_(L, sizeof(T), 0); }
template <typename T>
inline T *kivM_newvector(kiv_Thread *L, size_t n) { return (T *)kivM_malloc_(L, n * sizeof(T), 0); }
template <typename T>
inline T *kivM_newvectorchecked(kiv_Thread *L, size_t n) {
  if ((sizeof(size_t) >= sizeof(T)) && n + 1 > MAX_SIZE / sizeof(T)) kivM_toobig(L);
  return kivM_newvector<T>(L, n);
}
template <typename T>
inline void kivM_free(kiv_Thread *L, T *b) { kivM_free_(L, b, sizeof(T)); }
template <typename T>
inline void kivM_freearray(kiv_Thread *L, T *b, size_t n) { kivM_free_(L, b, n * sizeof(T)); }
inline void kivM_freemem(kiv_Thread *L, void *b, size_t s) { kivM_free_(L, b, s); }
template <typename T>
inline T *kivM_reallocvector(kiv_Thread *L, T *v, size_t oldn, size_t n) {
  return (T *)kivM_realloc_(L, v, oldn * sizeof(T), n * sizeof(T));
}
template <typename T>
inline T *kivM_saferealloc(kiv_Thread *L, T *v, size_t oldn, size_t n) {
  return (T *)kivM_saferealloc_(L, v, oldn * sizeof(T), n * sizeof(T));
}
/* Grows vector v (in use: nelems, allocated: size) to fit one more. */
template <typename T>
inline void kivM_growvector(kiv_Thread *L, T *&v, int nelems, int &size, int limit, const char *what) {
  if (nelems + 1 > size)
    v = (T *)kivM_growaux_(L, v, nelems, &size, (int)sizeof(T), limit, what);
}
template <typename T>
inline void kivM_shrinkvector(kiv_Thread *L, T *&v, int &size, int n) {
  v = (T *)kivM_shrinkvector_(L, v, &size, n, (int)sizeof(T));
}

#endif
