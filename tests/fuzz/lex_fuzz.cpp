// Feeds arbitrary bytes to the scanner, token by token, until the end of the
// input or the first error.  The first input byte chooses the size of the
// reader's blocks, so tokens are also split across blocks.  Each input gets
// a fresh state, closed afterwards, so leaks show up.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "do.h"
#include "lex.h"
#include "state.h"
#include "string.h"
#include "table.h"

namespace {

struct Input {
  const char *data;
  size_t len;
  size_t block;
  size_t offset;
  CharBuffer buf;
  int tokens;
};

void *fuzzAlloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

const char *reader(kiv_Thread *, void *ud, size_t *size) {
  Input *in = static_cast<Input *>(ud);
  size_t n = in->len - in->offset;
  if (n > in->block) n = in->block;
  *size = n;
  const char *p = in->data + in->offset;
  in->offset += n;
  return n == 0 ? nullptr : p;
}

void scan(kiv_Thread *L, void *ud) {
  Input *in = static_cast<Input *>(ud);
  kivD_checkstack(L, 8);
  TableObj *anchors = kivH_new(L);
  sethvalue2s(L, L->top.p, anchors);
  L->top.p++;
  StringObj *source = kivS_new(L, "=fuzz");
  setsvalue2s(L, L->top.p, source);
  L->top.p++;
  InputStream z;
  kivZ_init(L, &z, reader, in);
  Lexer ls;
  memset(&ls, 0, sizeof ls);
  ls.buffer = &in->buf;
  ls.anchors = anchors;
  kivX_setinput(L, &ls, &z, source, zgetc(&z));
  do {
    kivX_next(&ls);
    in->tokens++;
    /* Exercise the look-ahead now and then, as the parser does. */
    if ((in->tokens & 7) == 0 && ls.token.id != TOK_EOS) kivX_lookahead(&ls);
  } while (ls.token.id != TOK_EOS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Input in;
  in.block = (data[0] % 16) + 1;
  if (data[0] >= 0xF0) in.block = size; /* one block */
  in.data = reinterpret_cast<const char *>(data + 1);
  in.len = size - 1;
  in.offset = 0;
  in.tokens = 0;
  kiv_Thread *L = kiv_newstate(fuzzAlloc, nullptr);
  if (L == nullptr) return 0;
  kivZ_initbuffer(L, &in.buf);
  ptrdiff_t top = savestack(L, L->top.p);
  int status = kivD_pcall(L, scan, &in, top, 0);
  if (status != KIV_STATUS_OK && status != KIV_STATUS_ERRSYNTAX && status != KIV_STATUS_ERRMEM)
    abort(); /* the scanner raises nothing else */
  if (status != KIV_STATUS_OK && !ttisstring(s2v(L->top.p - 1))) abort();
  L->top.p = restorestack(L, top);
  kivZ_freebuffer(L, &in.buf);
  kiv_close(L);
  return 0;
}
