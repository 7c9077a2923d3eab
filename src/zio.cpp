/*
** Input streams over a host reader, and the growable character buffer of
** the scanner and the text loaders.
**
** The reader hands out blocks of any size; a block stays valid until the
** next reader call, so the stream only keeps a position inside it.
*/
#include "zio.h"

#include "mem.h"

void kivZ_init(kiv_Thread *L, InputStream *z, kiv_ReaderFn reader, void *data) {
  z->thread = L;
  z->reader = reader;
  z->readerData = data;
  z->unread = 0;
  z->pos = nullptr;
}

/* Fetches the next block.  Returns its first byte (consumed) or
** END_OF_STREAM, in which case the stream is left empty. */
int kivZ_fill(InputStream *z) {
  size_t size = 0;
  const char *block = z->reader(z->thread, z->readerData, &size);
  if (block == nullptr || size == 0) {
    z->unread = 0; /* zgetc may have decremented it below zero */
    return END_OF_STREAM;
  }
  z->unread = size - 1;
  z->pos = block + 1;
  return (unsigned char)block[0];
}

size_t kivZ_read(InputStream *z, void *b, size_t n) {
  char *dst = (char *)b;
  while (n > 0) {
    if (z->unread == 0) {
      if (kivZ_fill(z) == END_OF_STREAM) return n; /* bytes still missing */
      z->unread++; /* put the first byte of the block back */
      z->pos--;
    }
    size_t m = (n <= z->unread) ? n : z->unread;
    memcpy(dst, z->pos, m);
    z->unread -= m;
    z->pos += m;
    dst += m;
    n -= m;
  }
  return 0;
}

void kivZ_resizebuffer(kiv_Thread *L, CharBuffer *b, size_t size) {
  if (size == 0) {
    if (b->chars != nullptr) kivM_freemem(L, b->chars, b->size);
    b->chars = nullptr;
  } else {
    b->chars = (char *)kivM_saferealloc_(L, b->chars, b->size, size);
  }
  b->size = size;
  if (b->used > size) b->used = size;
}
