/*
** Buffered input streams over a host reader, and growable character
** buffers shared by the scanner and the text loaders.
*/
#ifndef KIV_ZIO_H
#define KIV_ZIO_H

#include "object.h"

constexpr int END_OF_STREAM = -1;

struct InputStream {
  size_t unread;      /* bytes of the current block not yet consumed */
  const char *pos;    /* next byte of the current block */
  kiv_ReaderFn reader;
  void *readerData;   /* passed back to every reader call */
  kiv_Thread *thread; /* passed as the first argument to the reader */
};

struct CharBuffer {
  char *chars;
  size_t used; /* bytes in use */
  size_t size; /* bytes allocated */
};

KIVI_FUNC void kivZ_init(kiv_Thread *L, InputStream *z, kiv_ReaderFn reader, void *data);
/* Reads n bytes into b; returns the number of bytes missing (0 if all read). */
KIVI_FUNC size_t kivZ_read(InputStream *z, void *b, size_t n);
KIVI_FUNC int kivZ_fill(InputStream *z);

/* The next byte (0-255), or END_OF_STREAM. */
KIV_INLINE int zgetc(InputStream *z) {
  return (z->unread-- > 0) ? (unsigned char)(*z->pos++) : kivZ_fill(z);
}

KIV_INLINE void kivZ_initbuffer(kiv_Thread *, CharBuffer *b) { b->chars = nullptr; b->used = 0; b->size = 0; }
KIV_INLINE char *kivZ_buffer(CharBuffer *b) { return b->chars; }
KIV_INLINE size_t kivZ_sizebuffer(const CharBuffer *b) { return b->size; }
KIV_INLINE size_t kivZ_bufflen(const CharBuffer *b) { return b->used; }
KIV_INLINE void kivZ_buffremove(CharBuffer *b, size_t i) { b->used -= i; }
KIV_INLINE void kivZ_resetbuffer(CharBuffer *b) { b->used = 0; }
/* Resizes the buffer to size bytes (may raise a memory error). */
KIVI_FUNC void kivZ_resizebuffer(kiv_Thread *L, CharBuffer *b, size_t size);
KIV_INLINE void kivZ_freebuffer(kiv_Thread *L, CharBuffer *b) { kivZ_resizebuffer(L, b, 0); }

#endif
