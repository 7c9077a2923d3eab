/*
** The auxiliary library: helpers built only on the public API.
**
** Argument checks raise uniform "bad argument" messages naming the function
** (found through the call site or, failing that, the loaded modules); the
** string buffer grows from an in-place area into a heap block held by a
** to-be-closed box, so an error frees it at once; loaders read files and
** memory blocks; references, named metatables, tracebacks and registration
** serve the standard libraries and hosts.  The default state's allocator
** (realloc/free), panic function and warning functions live here too.
*/
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_include)
#if __has_include(<sys/wait.h>)
#include <sys/wait.h> /* decoding the status of a command */
#define KIV_WAIT_STATUS 1
#endif
#endif

extern "C" {
#include "kiv.h"
#include "kivaux.h"
}

#include "state.h"
#include "string.h"
#include "table.h"

/* ---------------------------------------------------------------------- */
/* Tracebacks and function names.                                         */

/* Levels shown before and after the elision of a long traceback. */
constexpr int LEVELS1 = 10;
constexpr int LEVELS2 = 11;

/* Searches the table at the top for a field raw-equal to the value at
** objidx, descending `level` levels; on success leaves the name (joined
** by "." across levels) at the top and returns 1. */
static int findfield(kiv_Thread *L, int objidx, int level) {
  if (level == 0 || !kiv_istable(L, -1)) return 0;
  kiv_pushnil(L);
  while (kiv_next(L, -2)) {
    if (kiv_type(L, -2) == KIV_TYPE_STRING) { /* only string keys name things */
      if (kiv_rawequal(L, objidx, -1)) {
        kiv_pop(L, 1); /* keep the key */
        return 1;
      }
      if (findfield(L, objidx, level - 1)) {
        /* stack: module key, module table, field name */
        kiv_pushliteral(L, ".");
        kiv_replace(L, -3); /* the dot takes the module table's slot */
        kiv_concat(L, 3);
        return 1;
      }
    }
    kiv_pop(L, 1); /* the value */
  }
  return 0;
}

/* Pushes the function of ar (from thread L1) onto L; returns 0, pushing
** nothing, when L1 has no slot to pass it through.  Another thread's
** frame need not have a free slot: a coroutine killed by an error keeps
** its frames with the error object as their last slot. */
static int pushfunction(kiv_Thread *L, kiv_Thread *L1, kiv_DebugInfo *ar) {
  if (L1 != L && !kiv_checkstack(L1, 1)) return 0;
  kiv_getinfo(L1, "f", ar);
  if (L1 != L) kiv_xmove(L1, L, 1);
  return 1;
}

/* Looks the function of ar up among the loaded modules; on success pushes
** its name and returns 1, else leaves the stack as it was. */
static int pushglobalfuncname(kiv_Thread *L, kiv_Thread *L1, kiv_DebugInfo *ar) {
  int top = kiv_gettop(L);
  /* the function, the loaded modules and findfield's 6 slots; without
  ** them (a stack at its limit) no name is found, and nothing is raised
  ** in the middle of reporting an error */
  if (!kiv_checkstack(L, 8)) return 0;
  if (!pushfunction(L, L1, ar)) return 0;
  kiv_getfield(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  if (findfield(L, top + 1, 2)) {
    const char *name = kiv_tostring(L, -1);
    if (strncmp(name, "_G.", 3) == 0) { /* a global: plain name */
      kiv_pushstring(L, name + 3);
      kiv_remove(L, -2);
    }
    kiv_copy(L, -1, top + 1); /* the name replaces the function */
    kiv_settop(L, top + 1);
    return 1;
  }
  kiv_settop(L, top);
  return 0;
}

static void pushfuncname(kiv_Thread *L, kiv_Thread *L1, kiv_DebugInfo *ar) {
  if (pushglobalfuncname(L, L1, ar)) {
    kiv_pushfstring(L, "function '%s'", kiv_tostring(L, -1));
    kiv_remove(L, -2);
  } else if (*ar->namewhat != '\0') {
    kiv_pushfstring(L, "%s '%s'", ar->namewhat, ar->name);
  } else if (*ar->what == 'm') {
    kiv_pushliteral(L, "main chunk");
  } else if (*ar->what != 'C') {
    kiv_pushfstring(L, "function <%s:%d>", ar->short_src, ar->linedefined);
  } else {
    kiv_pushliteral(L, "?");
  }
}

/* The highest existing level of L's stack: doubling probes, then a binary
** search between the last level found and the first one missing. */
static int lastlevel(kiv_Thread *L) {
  kiv_DebugInfo ar;
  int lo = 0, hi = 1; /* lo: known to exist (or 0); hi: probe */
  while (kiv_getstack(L, hi, &ar)) {
    lo = hi;
    hi *= 2;
  }
  while (hi - lo > 1) {
    int m = lo + (hi - lo) / 2;
    if (kiv_getstack(L, m, &ar))
      lo = m;
    else
      hi = m;
  }
  return lo;
}

void kivL_traceback(kiv_Thread *L, kiv_Thread *L1, const char *msg, int level) {
  kivL_StrBuf b;
  kiv_DebugInfo ar;
  int last = lastlevel(L1);
  /* (a negative level shows nothing; it must not overflow the difference) */
  int limit2show = (level >= 0 && last - level > LEVELS1 + LEVELS2) ? LEVELS1 : -1;
  kivL_buffinit(L, &b);
  if (msg) {
    kivL_addstring(&b, msg);
    kivL_appendbyte(&b, '\n');
  }
  kivL_addstring(&b, "stack traceback:");
  for (; kiv_getstack(L1, level, &ar); level++) { /* (a level beyond the last ends it) */
    if (limit2show-- == 0) { /* the elision marker replaces this level */
      int n = last - level - LEVELS2;
      kiv_pushfstring(L, "\n\t...\t(skipping %d levels)", n);
      kivL_addvalue(&b);
      level += n; /* continue with the last LEVELS2 levels */
    } else {
      kiv_getinfo(L1, "Slnt", &ar);
      if (ar.currentline <= 0)
        kiv_pushfstring(L, "\n\t%s: in ", ar.short_src);
      else
        kiv_pushfstring(L, "\n\t%s:%d: in ", ar.short_src, ar.currentline);
      kivL_addvalue(&b);
      pushfuncname(L, L1, &ar);
      kivL_addvalue(&b);
      if (ar.istailcall) kivL_addstring(&b, "\n\t(...tail calls...)");
    }
  }
  kivL_pushresult(&b);
}

/* ---------------------------------------------------------------------- */
/* Errors.                                                                */

/* The error functions run in C functions that may have used every slot
** they were given (string.unpack fills its stack with results and can
** then meet a bad format), so they make room for what they push: a
** message is built from two pieces, with one slot for the joining.  A
** stack at its absolute limit cannot grow; the slots every stack keeps
** beyond it then take the few values. */
static void errorspace(kiv_Thread *L) { kiv_checkstack(L, 4); }

int kivL_argerror(kiv_Thread *L, int arg, const char *extramsg) {
  kiv_DebugInfo ar;
  if (!kiv_getstack(L, 0, &ar)) /* no running function? */
    return kivL_error(L, "bad argument #%d (%s)", arg, extramsg);
  kiv_getinfo(L, "n", &ar);
  if (ar.namewhat != nullptr && strcmp(ar.namewhat, "method") == 0) {
    arg--; /* self does not count */
    if (arg == 0)
      return kivL_error(L, "calling '%s' on bad self (%s)", ar.name, extramsg);
  }
  if (ar.name == nullptr)
    ar.name = pushglobalfuncname(L, L, &ar) ? kiv_tostring(L, -1) : "?";
  return kivL_error(L, "bad argument #%d to '%s' (%s)", arg, ar.name, extramsg);
}

int kivL_typeerror(kiv_Thread *L, int arg, const char *tname) {
  const char *typearg;
  errorspace(L);
  if (kivL_getmetafield(L, arg, "__name") == KIV_TYPE_STRING)
    typearg = kiv_tostring(L, -1);
  else if (kiv_type(L, arg) == KIV_TYPE_LIGHTUSERDATA)
    typearg = "light userdata";
  else
    typearg = kivL_typename(L, arg);
  const char *msg = kiv_pushfstring(L, "%s expected, got %s", tname, typearg);
  return kivL_argerror(L, arg, msg);
}

static void tag_error(kiv_Thread *L, int arg, int tag) {
  kivL_typeerror(L, arg, kiv_typename(L, tag));
}

const char *kivL_where(kiv_Thread *L, int level) {
  kiv_DebugInfo ar;
  if (kiv_getstack(L, level, &ar)) {
    kiv_getinfo(L, "Sl", &ar);
    if (ar.currentline > 0)
      return kiv_pushfstring(L, "%s:%d: ", ar.short_src, ar.currentline);
  }
  return kiv_pushfstring(L, "");
}

int kivL_error(kiv_Thread *L, const char *fmt, ...) {
  va_list argp;
  errorspace(L);
  va_start(argp, fmt);
  kivL_where(L, 1);
  kiv_pushvfstring(L, fmt, argp);
  va_end(argp);
  kiv_concat(L, 2);
  return kiv_error(L);
}

int kivL_fileresult(kiv_Thread *L, int stat, const char *fname) {
  int en = errno; /* before any API call can change it */
  if (stat) {
    kiv_pushboolean(L, 1);
    return 1;
  }
  kivL_pushfail(L);
  const char *msg = (en != 0) ? strerror(en) : "(no extra info)";
  if (fname)
    kiv_pushfstring(L, "%s: %s", fname, msg);
  else
    kiv_pushstring(L, msg);
  kiv_pushinteger(L, en);
  return 3;
}

/*
** The result of a command (system, pclose): true or fail, then "exit" and
** the exit code, or "signal" and the number of the signal that ended it.
** Where wait statuses exist they are decoded; elsewhere the status is the
** code.  -1 is never a status there: it is the call's own failure.
*/
int kivL_execresult(kiv_Thread *L, int stat) {
  const char *what = "exit";
#ifdef KIV_WAIT_STATUS
  if (stat == -1 || (stat != 0 && errno != 0)) /* the call itself failed */
    return kivL_fileresult(L, 0, nullptr);
  if (WIFEXITED(stat)) {
    stat = WEXITSTATUS(stat);
  } else if (WIFSIGNALED(stat)) {
    stat = WTERMSIG(stat);
    what = "signal";
  }
#else
  if (stat != 0 && errno != 0) /* the call itself failed */
    return kivL_fileresult(L, 0, nullptr);
#endif
  if (*what == 'e' && stat == 0)
    kiv_pushboolean(L, 1);
  else
    kivL_pushfail(L);
  kiv_pushstring(L, what);
  kiv_pushinteger(L, stat);
  return 3;
}

/* ---------------------------------------------------------------------- */
/* Userdata types and metafields.                                         */

int kivL_newmetatable(kiv_Thread *L, const char *tname) {
  if (kivL_getmetatable(L, tname) != KIV_TYPE_NIL) /* the name is taken */
    return 0;
  kiv_pop(L, 1);
  kiv_createtable(L, 0, 2);
  kiv_pushstring(L, tname);
  kiv_setfield(L, -2, "__name");
  kiv_pushvalue(L, -1);
  kiv_setfield(L, KIV_REGISTRY_INDEX, tname);
  return 1;
}

void kivL_setmetatable(kiv_Thread *L, const char *tname) {
  kivL_getmetatable(L, tname);
  kiv_setmetatable(L, -2);
}

void *kivL_testudata(kiv_Thread *L, int ud, const char *tname) {
  void *p = kiv_touserdata(L, ud);
  if (p == nullptr || !kiv_getmetatable(L, ud)) return nullptr;
  kivL_getmetatable(L, tname);
  if (!kiv_rawequal(L, -1, -2)) p = nullptr;
  kiv_pop(L, 2);
  return p;
}

void *kivL_checkudata(kiv_Thread *L, int ud, const char *tname) {
  void *p = kivL_testudata(L, ud, tname);
  kivL_argexpected(L, p != nullptr, ud, tname);
  return p;
}

int kivL_getmetafield(kiv_Thread *L, int obj, const char *event) {
  if (!kiv_getmetatable(L, obj)) return KIV_TYPE_NIL;
  kiv_pushstring(L, event);
  int tt = kiv_rawget(L, -2);
  if (tt == KIV_TYPE_NIL)
    kiv_pop(L, 2); /* the nil and the metatable */
  else
    kiv_remove(L, -2); /* the metatable */
  return tt;
}

int kivL_callmeta(kiv_Thread *L, int obj, const char *event) {
  obj = kiv_absindex(L, obj);
  if (kivL_getmetafield(L, obj, event) == KIV_TYPE_NIL) return 0;
  kiv_pushvalue(L, obj);
  kiv_call(L, 1, 1);
  return 1;
}

kiv_Integer kivL_len(kiv_Thread *L, int idx) {
  int isnum;
  kiv_len(L, idx);
  kiv_Integer l = kiv_tointegerx(L, -1, &isnum);
  if (!isnum) kivL_error(L, "object length is not an integer");
  kiv_pop(L, 1);
  return l;
}

const char *kivL_tolstring(kiv_Thread *L, int idx, size_t *len) {
  idx = kiv_absindex(L, idx);
  if (kivL_callmeta(L, idx, "__tostring")) {
    if (!kiv_isstring(L, -1)) kivL_error(L, "'__tostring' must return a string");
  } else {
    switch (kiv_type(L, idx)) {
      case KIV_TYPE_NUMBER:
        if (kiv_isinteger(L, idx))
          kiv_pushfstring(L, "%I", (kiv_Integer)kiv_tointeger(L, idx));
        else
          kiv_pushfstring(L, "%f", (kiv_Number)kiv_tonumber(L, idx));
        break;
      case KIV_TYPE_STRING: kiv_pushvalue(L, idx); break;
      case KIV_TYPE_BOOLEAN: kiv_pushstring(L, kiv_toboolean(L, idx) ? "true" : "false"); break;
      case KIV_TYPE_NIL: kiv_pushliteral(L, "nil"); break;
      default: {
        int tt = kivL_getmetafield(L, idx, "__name");
        const char *kind = (tt == KIV_TYPE_STRING) ? kiv_tostring(L, -1) : kivL_typename(L, idx);
        kiv_pushfstring(L, "%s: %p", kind, kiv_topointer(L, idx));
        if (tt != KIV_TYPE_NIL) kiv_remove(L, -2); /* the "__name" value */
        break;
      }
    }
  }
  return kiv_tolstring(L, -1, len);
}

/* ---------------------------------------------------------------------- */
/* Argument checks.                                                       */

static void interror(kiv_Thread *L, int arg) {
  if (kiv_isnumber(L, arg))
    kivL_argerror(L, arg, "number has no integer representation");
  else
    tag_error(L, arg, KIV_TYPE_NUMBER);
}

void kivL_checktype(kiv_Thread *L, int arg, int t) {
  if (kiv_type(L, arg) != t) tag_error(L, arg, t);
}

void kivL_checkany(kiv_Thread *L, int arg) {
  if (kiv_type(L, arg) == KIV_TYPE_NONE) kivL_argerror(L, arg, "value expected");
}

const char *kivL_checklstring(kiv_Thread *L, int arg, size_t *len) {
  const char *s = kiv_tolstring(L, arg, len);
  if (s == nullptr) tag_error(L, arg, KIV_TYPE_STRING);
  return s;
}

const char *kivL_optlstring(kiv_Thread *L, int arg, const char *def, size_t *len) {
  if (kiv_isnoneornil(L, arg)) {
    if (len) *len = (def ? strlen(def) : 0);
    return def;
  }
  return kivL_checklstring(L, arg, len);
}

kiv_Number kivL_checknumber(kiv_Thread *L, int arg) {
  int isnum;
  kiv_Number d = kiv_tonumberx(L, arg, &isnum);
  if (!isnum) tag_error(L, arg, KIV_TYPE_NUMBER);
  return d;
}

kiv_Number kivL_optnumber(kiv_Thread *L, int arg, kiv_Number def) {
  return kivL_opt(L, kivL_checknumber, arg, def);
}

kiv_Integer kivL_checkinteger(kiv_Thread *L, int arg) {
  int isnum;
  kiv_Integer d = kiv_tointegerx(L, arg, &isnum);
  if (!isnum) interror(L, arg);
  return d;
}

kiv_Integer kivL_optinteger(kiv_Thread *L, int arg, kiv_Integer def) {
  return kivL_opt(L, kivL_checkinteger, arg, def);
}

int kivL_checkoption(kiv_Thread *L, int arg, const char *def, const char *const lst[]) {
  const char *name = def ? kivL_optstring(L, arg, def) : kivL_checkstring(L, arg);
  for (int i = 0; lst[i]; i++)
    if (strcmp(lst[i], name) == 0) return i;
  errorspace(L);
  return kivL_argerror(L, arg, kiv_pushfstring(L, "invalid option '%s'", name));
}

void kivL_checkstack(kiv_Thread *L, int space, const char *msg) {
  if (!kiv_checkstack(L, space)) {
    if (msg)
      kivL_error(L, "stack overflow (%s)", msg);
    else
      kivL_error(L, "stack overflow");
  }
}

/* ---------------------------------------------------------------------- */
/* String buffers.                                                        */

namespace {
/* Payload of the userdata that owns a buffer's heap block. */
struct BufferBox {
  void *block;
  size_t blockSize;
};
}  // namespace

#define UBOX_META "_UBOX*"

/* Resizes the block of the box at idx through the state's allocator;
** raises a memory error when that fails (the box stays as it was). */
static void *resizebox(kiv_Thread *L, int idx, size_t newsize) {
  void *ud;
  kiv_AllocFn allocf = kiv_getallocf(L, &ud);
  BufferBox *box = (BufferBox *)kiv_touserdata(L, idx);
  void *temp = allocf(ud, box->block, box->blockSize, newsize);
  if (temp == nullptr && newsize > 0) {
    kiv_pushliteral(L, "not enough memory"); /* the preallocated message */
    kiv_error(L);
  }
  box->block = temp;
  box->blockSize = newsize;
  return temp;
}

/* "__gc" and "__close" of a box: free the block.  A script can reach these
** functions through the metatable in the registry and call them with any
** value; anything but a box is left alone. */
static int boxgc(kiv_Thread *L) {
  if (kivL_testudata(L, 1, UBOX_META) != nullptr) resizebox(L, 1, 0);
  return 0;
}

/* The first box of a state makes the metatable, as kivL_newmetatable
** would, but registers it only once it is complete: a memory error while
** it is being filled must not leave a registered metatable without
** "__close" (every later buffer would then fail with "got a non-closable
** value"). */
static void newbox(kiv_Thread *L) {
  BufferBox *box = (BufferBox *)kiv_newuserdatauv(L, sizeof(BufferBox), 0);
  box->block = nullptr;
  box->blockSize = 0;
  if (kivL_getmetatable(L, UBOX_META) == KIV_TYPE_NIL) {
    kiv_pop(L, 1);
    kiv_createtable(L, 0, 3);
    kiv_pushliteral(L, UBOX_META);
    kiv_setfield(L, -2, "__name");
    kiv_pushcfunction(L, boxgc);
    kiv_setfield(L, -2, "__gc");
    kiv_pushcfunction(L, boxgc);
    kiv_setfield(L, -2, "__close");
    kiv_pushvalue(L, -1);
    kiv_setfield(L, KIV_REGISTRY_INDEX, UBOX_META);
  }
  kiv_setmetatable(L, -2);
}

static inline bool buffonstack(const kivL_StrBuf *B) { return B->data != B->init.inlineStore; }

/* Growth by 1.5 times, never less than what is asked for. */
static size_t newbuffsize(kivL_StrBuf *B, size_t sz) {
  if (sz > SIZE_MAX - B->length) return (size_t)kivL_error(B->thread, "buffer too large");
  size_t newsize = (B->capacity / 2) * 3;
  if (newsize < B->length + sz) newsize = B->length + sz;
  return newsize;
}

/* Room for sz more bytes; the buffer's slot is at boxidx (-1, or -2 when a
** value being added sits above it). */
static char *prepbuffsize(kivL_StrBuf *B, size_t sz, int boxidx) {
  if (B->capacity - B->length >= sz) return B->data + B->length;
  kiv_Thread *L = B->thread;
  size_t newsize = newbuffsize(B, sz);
  char *newbuff;
  if (buffonstack(B)) {
    newbuff = (char *)resizebox(L, boxidx, newsize);
  } else { /* leave the in-place area for a box */
    kiv_remove(L, boxidx); /* the placeholder */
    newbox(L);
    kiv_insert(L, boxidx);
    kiv_toclose(L, boxidx); /* an error frees the block at once */
    newbuff = (char *)resizebox(L, boxidx, newsize);
    memcpy(newbuff, B->data, B->length);
  }
  B->data = newbuff;
  B->capacity = newsize;
  return newbuff + B->length;
}

char *kivL_prepbuffsize(kivL_StrBuf *B, size_t sz) { return prepbuffsize(B, sz, -1); }

void kivL_addlstring(kivL_StrBuf *B, const char *s, size_t l) {
  if (l > 0) {
    char *b = prepbuffsize(B, l, -1);
    memcpy(b, s, l);
    kivL_commit(B, l);
  }
}

void kivL_addstring(kivL_StrBuf *B, const char *s) { kivL_addlstring(B, s, strlen(s)); }

void kivL_pushresult(kivL_StrBuf *B) {
  kiv_Thread *L = B->thread;
  kiv_pushlstring(L, B->data, B->length);
  if (buffonstack(B)) kiv_closeslot(L, -2); /* frees the block now */
  kiv_remove(L, -2); /* the result takes the buffer's slot */
}

void kivL_pushresultsize(kivL_StrBuf *B, size_t sz) {
  kivL_commit(B, sz);
  kivL_pushresult(B);
}

void kivL_addvalue(kivL_StrBuf *B) {
  kiv_Thread *L = B->thread;
  size_t len;
  const char *s = kiv_tolstring(L, -1, &len);
  if (s != nullptr && len > 0) {
    char *b = prepbuffsize(B, len, -2);
    memcpy(b, s, len); /* s stays valid: the string is still on the stack */
    kivL_commit(B, len);
  }
  kiv_pop(L, 1);
}

void kivL_buffinit(kiv_Thread *L, kivL_StrBuf *B) {
  B->thread = L;
  B->data = B->init.inlineStore;
  B->length = 0;
  B->capacity = KIVL_BUFFERSIZE;
  kiv_pushlightuserdata(L, (void *)B); /* the placeholder slot */
}

char *kivL_buffinitsize(kiv_Thread *L, kivL_StrBuf *B, size_t sz) {
  kivL_buffinit(L, B);
  return prepbuffsize(B, sz, -1);
}

void kivL_addgsub(kivL_StrBuf *b, const char *s, const char *p, const char *r) {
  const char *wild;
  size_t l = strlen(p);
  if (l == 0) { /* an empty pattern would match forever: copy the text */
    kivL_addstring(b, s);
    return;
  }
  while ((wild = strstr(s, p)) != nullptr) {
    kivL_addlstring(b, s, (size_t)(wild - s)); /* the text before */
    kivL_addstring(b, r);
    s = wild + l; /* continue after the occurrence */
  }
  kivL_addstring(b, s);
}

const char *kivL_gsub(kiv_Thread *L, const char *s, const char *p, const char *r) {
  kivL_StrBuf b;
  kivL_buffinit(L, &b);
  kivL_addgsub(&b, s, p, r);
  kivL_pushresult(&b);
  return kiv_tostring(L, -1);
}

/* ---------------------------------------------------------------------- */
/* References.                                                            */

/* Integer key of a reference table holding the head of its free list. */
constexpr int REF_FREELIST_SLOT = KIV_RIDX_LAST + 1;

int kivL_ref(kiv_Thread *L, int t) {
  if (kiv_isnil(L, -1)) {
    kiv_pop(L, 1);
    return KIV_REF_NIL;
  }
  t = kiv_absindex(L, t);
  int ref;
  if (kiv_rawgeti(L, t, REF_FREELIST_SLOT) == KIV_TYPE_NIL) { /* first use */
    ref = 0;
    kiv_pushinteger(L, 0);
    kiv_rawseti(L, t, REF_FREELIST_SLOT);
  } else {
    ref = (int)kiv_tointeger(L, -1);
  }
  kiv_pop(L, 1);
  if (ref != 0) { /* reuse the most recently freed reference */
    kiv_rawgeti(L, t, ref);
    kiv_rawseti(L, t, REF_FREELIST_SLOT);
  } else {
    ref = (int)kiv_rawlen(L, t) + 1; /* a border: the next key is free */
  }
  kiv_rawseti(L, t, ref);
  return ref;
}

void kivL_unref(kiv_Thread *L, int t, int ref) {
  if (ref < 0) return;
  t = kiv_absindex(L, t);
  kiv_rawgeti(L, t, REF_FREELIST_SLOT);
  kiv_rawseti(L, t, ref); /* t[ref] = head */
  kiv_pushinteger(L, ref);
  kiv_rawseti(L, t, REF_FREELIST_SLOT); /* head = ref */
}

/* ---------------------------------------------------------------------- */
/* Loading.                                                               */

namespace {
struct FileReadState {
  int n; /* pre-read bytes at the start of buff */
  FILE *f;
  char buff[8192];
};

struct StringReadState {
  const char *s;
  size_t size; /* bytes not yet delivered */
};
}  // namespace

static const char *getF(kiv_Thread *L, void *ud, size_t *size) {
  (void)L;
  FileReadState *lf = (FileReadState *)ud;
  if (lf->n > 0) { /* deliver the pre-read bytes first */
    *size = (size_t)lf->n;
    lf->n = 0;
  } else {
    if (feof(lf->f)) return nullptr;
    *size = fread(lf->buff, 1, sizeof(lf->buff), lf->f);
  }
  return lf->buff;
}

/* Replaces the chunk name at fnameindex by "cannot <what> <name>[: <why>]". */
static int errfile(kiv_Thread *L, const char *what, int fnameindex) {
  int err = errno;
  const char *filename = kiv_tostring(L, fnameindex) + 1;
  if (err != 0)
    kiv_pushfstring(L, "cannot %s %s: %s", what, filename, strerror(err));
  else
    kiv_pushfstring(L, "cannot %s %s", what, filename);
  kiv_remove(L, fnameindex);
  return KIV_STATUS_ERRFILE;
}

/* Reads the first byte, dropping a UTF-8 byte-order mark.  A broken mark
** loses the bytes read and yields its first byte. */
static int skipBOM(FILE *f) {
  int c = getc(f);
  if (c == 0xEF && getc(f) == 0xBB && getc(f) == 0xBF) return getc(f);
  return c;
}

/* Skips the mark and a first line starting with '#'; *cp receives the
** first byte to load.  Returns 1 when a comment line was skipped. */
static int skipcomment(FILE *f, int *cp) {
  int c = *cp = skipBOM(f);
  if (c == '#') {
    do {
      c = getc(f);
    } while (c != EOF && c != '\n');
    *cp = getc(f);
    return 1;
  }
  return 0;
}

int kivL_loadfilex(kiv_Thread *L, const char *filename, const char *mode) {
  FileReadState lf;
  int fnameindex = kiv_gettop(L) + 1;
  if (filename == nullptr) {
    kiv_pushliteral(L, "=stdin");
    lf.f = stdin;
  } else {
    kiv_pushfstring(L, "@%s", filename);
    errno = 0;
    lf.f = fopen(filename, "r");
    if (lf.f == nullptr) return errfile(L, "open", fnameindex);
  }
  int c;
  lf.n = 0;
  if (skipcomment(lf.f, &c)) lf.buff[lf.n++] = '\n'; /* keeps line numbers right */
  if (c == KIV_SIGNATURE[0]) { /* a binary chunk */
    lf.n = 0;
    if (filename) {
      errno = 0;
      lf.f = freopen(filename, "rb", lf.f);
      if (lf.f == nullptr) return errfile(L, "reopen", fnameindex);
      skipcomment(lf.f, &c);
    }
  }
  if (c != EOF) lf.buff[lf.n++] = (char)c;
  errno = 0;
  int status = kiv_load(L, getF, &lf, kiv_tostring(L, -1), mode);
  int readstatus = ferror(lf.f);
  if (filename) fclose(lf.f);
  if (readstatus) {
    kiv_settop(L, fnameindex); /* drop what kiv_load pushed */
    return errfile(L, "read", fnameindex);
  }
  kiv_remove(L, fnameindex);
  return status;
}

static const char *getS(kiv_Thread *L, void *ud, size_t *size) {
  (void)L;
  StringReadState *ls = (StringReadState *)ud;
  if (ls->size == 0) return nullptr;
  *size = ls->size;
  ls->size = 0;
  return ls->s;
}

int kivL_loadbufferx(kiv_Thread *L, const char *buff, size_t size, const char *name,
                     const char *mode) {
  StringReadState ls;
  ls.s = buff;
  ls.size = size;
  return kiv_load(L, getS, &ls, name, mode);
}

int kivL_loadstring(kiv_Thread *L, const char *s) {
  return kivL_loadbuffer(L, s, strlen(s), s);
}

/* ---------------------------------------------------------------------- */
/* Registration and modules.                                              */

/* The stores of kivL_setfuncs without upvalues into the table at the top
** when it has no metatable, made directly (opening the libraries is mostly
** this); returns 0, having done nothing, for any other target.  It must
** give what kiv_pushcclosure(L, f, 0) + kiv_setfield would: each name maps
** to its light C function (false for a placeholder), an existing key is
** overwritten, a new key is inserted with the table's metamethod cache
** cleared (the name may be an event name); no metamethod can run, as the
** table has no metatable.  The key is anchored on the stack while it is
** inserted (the insertion may allocate and so collect).  Raises only
** memory errors and "table overflow", with the table consistent. */
static int setfuncsdirect(kiv_Thread *L, const kivL_FuncEntry *l) {
  if (kiv_gettop(L) < 1) return 0; /* the public path reports the misuse */
  const TaggedValue *o = s2v(L->top.p - 1);
  if (!ttistable(o) || hvalue(o)->metatable != nullptr) return 0;
  TableObj *t = hvalue(o);
  for (; l->name != nullptr; l++) {
    TaggedValue v;
    if (l->func == nullptr)
      setbfvalue(&v);
    else
      setfvalue(&v, l->func);
    StringObj *key = kivS_new(L, l->name);
    TaggedValue *slot = kivH_strslot(t, key);
    if (slot != nullptr) {
      setobj2t(L, slot, &v); /* not collectable: no barrier */
    } else {
      setsvalue2s(L, L->top.p, key); /* one of the extra slots, as kiv_setfield */
      L->top.p++;
      kivH_newkey(L, t, s2v(L->top.p - 1), &v);
      L->top.p--;
    }
    invalidateTMcache(t);
  }
  return 1;
}

/* Each function gets copies of the nup values at the top as upvalues; the
** target table sits below them. */
void kivL_setfuncs(kiv_Thread *L, const kivL_FuncEntry *l, int nup) {
  if (nup == 0 && setfuncsdirect(L, l)) return;
  kivL_checkstack(L, nup, "too many upvalues");
  for (; l->name != nullptr; l++) {
    if (l->func == nullptr) { /* a placeholder */
      kiv_pushboolean(L, 0);
    } else {
      for (int i = 0; i < nup; i++) kiv_pushvalue(L, -nup);
      kiv_pushcclosure(L, l->func, nup);
    }
    kiv_setfield(L, -(nup + 2), l->name);
  }
  kiv_pop(L, nup);
}

int kivL_getsubtable(kiv_Thread *L, int idx, const char *fname) {
  if (kiv_getfield(L, idx, fname) == KIV_TYPE_TABLE) return 1;
  kiv_pop(L, 1);
  idx = kiv_absindex(L, idx);
  kiv_newtable(L);
  kiv_pushvalue(L, -1);
  kiv_setfield(L, idx, fname);
  return 0;
}

void kivL_requiref(kiv_Thread *L, const char *modname, kiv_CFunc openf, int glb) {
  kivL_getsubtable(L, KIV_REGISTRY_INDEX, KIV_LOADED_TABLE);
  kiv_getfield(L, -1, modname);
  if (!kiv_toboolean(L, -1)) { /* not loaded yet */
    kiv_pop(L, 1);
    kiv_pushcfunction(L, openf);
    kiv_pushstring(L, modname);
    kiv_call(L, 1, 1);
    kiv_pushvalue(L, -1);
    kiv_setfield(L, -3, modname); /* "_LOADED"[modname] = module */
  }
  kiv_remove(L, -2); /* the "_LOADED" table */
  if (glb) {
    kiv_pushvalue(L, -1);
    kiv_setglobal(L, modname);
  }
}

void kivL_checkversion_(kiv_Thread *L, kiv_Number ver, size_t sz) {
  kiv_Number v = kiv_version(L);
  if (sz != KIVL_NUM_SIZES)
    kivL_error(L, "core and library have incompatible numeric types");
  else if (v != ver)
    kivL_error(L, "version mismatch: app. needs %f, Kiv core provides %f", (kiv_Number)ver,
               (kiv_Number)v);
}

/* ---------------------------------------------------------------------- */
/* The default state.                                                     */

/* The only place of the library that uses the C heap directly. */
static void *l_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  (void)ud;
  (void)osize;
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return realloc(ptr, nsize);
}

static int panic(kiv_Thread *L) {
  const char *msg = (kiv_type(L, -1) == KIV_TYPE_STRING) ? kiv_tostring(L, -1)
                                                           : "error object is not a string";
  fprintf(stderr, "PANIC: unprotected error in call to Kiv API (%s)\n", msg);
  fflush(stderr);
  return 0; /* the core aborts */
}

/*
** Warnings: three functions form a small state machine.  warnfoff ignores
** everything but control messages, warnfon starts a warning line, warnfcont
** continues one.  Control messages ("@on", "@off") count only as a whole
** message, never in the middle of a warning.
*/
static void warnfoff(void *ud, const char *message, int tocont);
static void warnfon(void *ud, const char *message, int tocont);
static void warnfcont(void *ud, const char *message, int tocont);

static int checkcontrol(kiv_Thread *L, const char *message, int tocont) {
  if (tocont || *(message++) != '@') return 0;
  if (strcmp(message, "off") == 0)
    kiv_setwarnf(L, warnfoff, L);
  else if (strcmp(message, "on") == 0)
    kiv_setwarnf(L, warnfon, L);
  return 1; /* other control messages are ignored */
}

static void warnfoff(void *ud, const char *message, int tocont) {
  checkcontrol((kiv_Thread *)ud, message, tocont);
}

static void warnfcont(void *ud, const char *message, int tocont) {
  kiv_Thread *L = (kiv_Thread *)ud;
  fputs(message, stderr);
  fflush(stderr);
  if (tocont) {
    kiv_setwarnf(L, warnfcont, L);
  } else {
    fputs("\n", stderr);
    fflush(stderr);
    kiv_setwarnf(L, warnfon, L);
  }
}

static void warnfon(void *ud, const char *message, int tocont) {
  if (checkcontrol((kiv_Thread *)ud, message, tocont)) return;
  fputs("Kiv warning: ", stderr);
  fflush(stderr);
  warnfcont(ud, message, tocont);
}

void kivL_setdefaults(kiv_Thread *L) {
  kiv_atpanic(L, &panic);
  kiv_setwarnf(L, warnfoff, L); /* warnings start off */
}

kiv_Thread *kivL_newstate(void) {
  kiv_Thread *L = kiv_newstate(l_alloc, nullptr);
  if (L != nullptr) kivL_setdefaults(L);
  return L;
}
