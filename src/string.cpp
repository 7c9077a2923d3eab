/*
** Strings.  Short strings (up to KIV_MAX_SHORT_LEN bytes) are interned in
** the state's string table, a power-of-two vector of bucket chains linked
** through hashNext, so equal short strings are one object and compare by
** address.  Long strings are created fresh and hash lazily.  A small cache
** maps C-string addresses to strings for the host interface.
*/
#include "string.h"

#include "debug.h"
#include "do.h"
#include "gc.h"
#include "mem.h"
#include "state.h"

/* Largest bucket count that may still be doubled (the size is an int). */
constexpr int MAXSTRTB_HALF = 1073741823;

unsigned int kivS_hash(const char *str, size_t l, unsigned int seed) {
  unsigned int h = seed ^ (unsigned int)l;
  for (; l > 0; l--) h ^= ((h << 5) + (h >> 2) + (unsigned char)str[l - 1]);
  return h;
}

unsigned int kivS_hashlongstr(StringObj *ts) {
  kiv_assert(ts->tag == TAG_LONG_STR);
  if (ts->extra == 0) { /* hash not computed yet: hash holds the seed */
    ts->hash = kivS_hash(getstr(ts), ts->u.longLen, ts->hash);
    ts->extra = 1;
  }
  return ts->hash;
}

int kivS_eqlngstr(StringObj *a, StringObj *b) {
  size_t len = a->u.longLen;
  kiv_assert(a->tag == TAG_LONG_STR && b->tag == TAG_LONG_STR);
  return (a == b) || (len == b->u.longLen && memcmp(getstr(a), getstr(b), len) == 0);
}

/* Moves every string of buckets 0..osize-1 to the head of its bucket in a
** table of nsize buckets.  vect must have room for max(osize, nsize). */
static void tablerehash(StringObj **vect, int osize, int nsize) {
  for (int i = osize; i < nsize; i++) vect[i] = nullptr;
  for (int i = 0; i < osize; i++) {
    StringObj *p = vect[i];
    vect[i] = nullptr;
    while (p) {
      StringObj *hnext = p->u.hashNext;
      int h = lmod(p->hash, nsize);
      p->u.hashNext = vect[h];
      vect[h] = p;
      p = hnext;
    }
  }
}

/* Resizes the string table.  A failed reallocation is not an error: the
** table keeps its old size (rehashed back when it was being shrunk). */
void kivS_resize(kiv_Thread *L, int nsize) {
  StringTable *tb = &G(L)->stringTable;
  int osize = tb->size;
  if (nsize < osize) tablerehash(tb->buckets, osize, nsize); /* fold first */
  StringObj **newvect = kivM_reallocvector(L, tb->buckets, (size_t)osize, (size_t)nsize);
  if (kiv_unlikely(newvect == nullptr)) {
    if (nsize < osize) tablerehash(tb->buckets, nsize, osize); /* unfold */
  } else {
    tb->buckets = newvect;
    tb->size = nsize;
    if (nsize > osize) tablerehash(newvect, osize, nsize);
  }
}

/* Replaces the cache entries that the current cycle will collect. */
void kivS_clearcache(GlobalState *g) {
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++)
      if (iswhite(obj2gco(g->strCache[i][j]))) g->strCache[i][j] = g->memErrMsg;
}

void kivS_init(kiv_Thread *L) {
  GlobalState *g = G(L);
  StringTable *tb = &g->stringTable;
  tb->buckets = kivM_newvector<StringObj *>(L, MINSTRTABSIZE);
  tablerehash(tb->buckets, 0, MINSTRTABSIZE); /* all buckets empty */
  tb->size = MINSTRTABSIZE;
  g->memErrMsg = kivS_newliteral(L, MEMERRMSG);
  kivC_fix(L, obj2gco(g->memErrMsg)); /* reporting a memory error never allocates */
  for (int i = 0; i < STRCACHE_N; i++)
    for (int j = 0; j < STRCACHE_M; j++) g->strCache[i][j] = g->memErrMsg;
}

/* A string object of l bytes with the given header tag and hash; the
** contents are left to the caller, the terminator is set. */
static StringObj *createstrobj(kiv_Thread *L, size_t l, int tag, unsigned int h) {
  GCHeader *o = kivC_newobj(L, tag, sizelstring(l));
  StringObj *ts = gco2ts(o);
  ts->hash = h;
  ts->extra = 0;
  getstr(ts)[l] = '\0';
  return ts;
}

StringObj *kivS_createlngstrobj(kiv_Thread *L, size_t l) {
  StringObj *ts = createstrobj(L, l, TAG_LONG_STR, G(L)->seed);
  ts->u.longLen = l;
  ts->shortLen = 0xFF;
  return ts;
}

void kivS_remove(kiv_Thread *L, StringObj *ts) {
  StringTable *tb = &G(L)->stringTable;
  StringObj **p = &tb->buckets[lmod(ts->hash, tb->size)];
  while (*p != ts) p = &(*p)->u.hashNext; /* the string is in the table */
  *p = (*p)->u.hashNext;
  tb->count--;
}

static KIV_NOINLINE void growstrtab(kiv_Thread *L, StringTable *tb) {
  if (kiv_unlikely(tb->count == MAX_INT)) { /* too many strings? */
    kivC_fullgc(L, 1);
    if (tb->count == MAX_INT) kivM_error(L);
  }
  if (tb->size <= MAXSTRTB_HALF) kivS_resize(L, tb->size * 2);
}

/* Finds or creates the short string of l bytes at str. */
static StringObj *internshrstr(kiv_Thread *L, const char *str, size_t l) {
  GlobalState *g = G(L);
  StringTable *tb = &g->stringTable;
  unsigned int h = kivS_hash(str, l, g->seed);
  StringObj **list = &tb->buckets[lmod(h, tb->size)];
  for (StringObj *ts = *list; ts != nullptr; ts = ts->u.hashNext) {
    if (l == ts->shortLen && memcmp(str, getstr(ts), l) == 0) {
      if (isdead(g, obj2gco(ts))) changewhite(obj2gco(ts)); /* resurrect */
      return ts;
    }
  }
  if (tb->count >= tb->size) {
    growstrtab(L, tb);
    list = &tb->buckets[lmod(h, tb->size)]; /* the bucket may have moved */
  }
  StringObj *ts = createstrobj(L, l, TAG_SHORT_STR, h);
  ts->shortLen = (kiv_byte)l;
  memcpy(getstr(ts), str, l);
  ts->u.hashNext = *list;
  *list = ts;
  tb->count++;
  return ts;
}

StringObj *kivS_newlstr(kiv_Thread *L, const char *str, size_t l) {
  if (l <= (size_t)KIV_MAX_SHORT_LEN) return internshrstr(L, str, l);
  if (kiv_unlikely(l >= (MAX_SIZE - sizeof(StringObj)))) kivM_toobig(L);
  StringObj *ts = kivS_createlngstrobj(L, l);
  memcpy(getstr(ts), str, l);
  return ts;
}

/* Strings from C strings, through the cache: keyed by the address, checked
** by content, so a reused buffer holding new text is never served stale. */
StringObj *kivS_new(kiv_Thread *L, const char *str) {
  unsigned int i = point2uint(str) % STRCACHE_N;
  StringObj **p = G(L)->strCache[i];
  for (int j = 0; j < STRCACHE_M; j++) /* the first byte decides most misses */
    if (getstr(p[j])[0] == str[0] && strcmp(str, getstr(p[j])) == 0) return p[j];
  for (int j = STRCACHE_M - 1; j > 0; j--) p[j] = p[j - 1];
  p[0] = kivS_newlstr(L, str, strlen(str));
  return p[0];
}

UserdataObj *kivS_newudata(kiv_Thread *L, size_t s, int nuvalue) {
  kiv_assert(nuvalue >= 0 && nuvalue <= USHRT_MAX);
  if (kiv_unlikely(s > MAX_SIZE - udatamemoffset(nuvalue) - KIV_UDATA_ALIGN)) kivM_toobig(L);
  GCHeader *o = kivC_newobj(L, TAG_USERDATA, sizeudata(nuvalue, s));
  UserdataObj *u = gco2u(o);
  u->len = s;
  u->nUserValues = (uint16_t)nuvalue;
  u->metatable = nullptr;
  for (int i = 0; i < nuvalue; i++) setnilvalue(&u->userValues[i].uv);
  return u;
}
