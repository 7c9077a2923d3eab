/*
** The built-in types and their representation in memory.
**
** Every value is a TaggedValue: an 8-byte payload and a one-byte variant tag.
** Bits 0-3 of the tag are the type code, bits 4-5 the variant within the
** type, and bit 6 says the payload points to a collectable object.  Every
** collectable object starts with the same header fields (gcNext, tag,
** marked) so the collector can walk them through one list.
**
** Values are copied field by field (setobj and friends), never by struct
** assignment: the padding after a value's tag holds other data in stack slots
** (tbcDelta) and hash nodes (key tag and chain link).  Copy assignment of
** TaggedValue is deleted to keep that from happening by accident.
**
** Besides the values and the object records with their accessors, this
** header holds only the basic internal types every module uses and the
** object module's own functions (numeric conversion and formatting); what
** belongs to one module lives in that module's header.
*/
#ifndef KIV_OBJECT_H
#define KIV_OBJECT_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kiv.h"

/* ---------------------------------------------------------------------- */
/* Basic internal types and helpers shared by every module.               */

using kiv_byte = uint8_t;
using kiv_mem = ptrdiff_t;      /* signed byte counts (debt may be negative) */
using kiv_umem = size_t;        /* unsigned byte counts */
using Instruction = uint32_t;   /* one virtual-machine instruction word */

constexpr kiv_mem MAX_KIV_MEM = PTRDIFF_MAX;
constexpr size_t MAX_SIZE =
    (sizeof(size_t) < sizeof(kiv_Integer)) ? SIZE_MAX : (size_t)KIV_MAXINTEGER;
constexpr int MAX_INT = INT_MAX;

#if defined(KIV_INTERNAL_ASSERTS)
#define kiv_assert(c) assert(c)
#else
#define kiv_assert(c) ((void)0)
#endif

#if defined(__GNUC__)
#define kiv_likely(x) (__builtin_expect(((x) != 0), 1))
#define kiv_unlikely(x) (__builtin_expect(((x) != 0), 0))
#define KIV_NOINLINE __attribute__((noinline))
#define KIV_INLINE inline __attribute__((always_inline))
#else
#define kiv_likely(x) (x)
#define kiv_unlikely(x) (x)
#define KIV_NOINLINE
#define KIV_INLINE inline
#endif

/* Internal functions: hidden by the build's default visibility. */
#define KIVI_FUNC extern
#define KIVI_DDEC(dec) extern dec
#define KIVI_DDEF /* empty */

inline unsigned int point2uint(const void *p) {
  return (unsigned int)((size_t)p & UINT_MAX);
}
/* i modulo size, size a power of two */
KIV_INLINE int lmod(unsigned int s, int size) { return (int)(s & (unsigned int)(size - 1)); }

/* Conversion between integer and unsigned with wrap-around. */
inline kiv_Unsigned l_castS2U(kiv_Integer i) { return (kiv_Unsigned)i; }
inline kiv_Integer l_castU2S(kiv_Unsigned u) { return (kiv_Integer)u; }

/* ---------------------------------------------------------------------- */
/* Type codes and variant tags.                                           */

constexpr int TYPE_UPVAL = KIV_NUM_TYPES;       /* 9 */
constexpr int TYPE_PROTO = KIV_NUM_TYPES + 1;   /* 10 */
constexpr int TYPE_DEADKEY = KIV_NUM_TYPES + 2; /* 11 */
constexpr int KIV_TOTAL_TYPES = TYPE_PROTO + 2;

constexpr kiv_byte COLLECTABLE_BIT = 0x40;

constexpr kiv_byte makevariant(int t, int v) { return (kiv_byte)(t | (v << 4)); }
constexpr kiv_byte ctb(kiv_byte t) { return (kiv_byte)(t | COLLECTABLE_BIT); }

constexpr kiv_byte TAG_NIL = makevariant(KIV_TYPE_NIL, 0);
constexpr kiv_byte TAG_EMPTY = makevariant(KIV_TYPE_NIL, 1);
constexpr kiv_byte TAG_ABSENT_KEY = makevariant(KIV_TYPE_NIL, 2);
constexpr kiv_byte TAG_FALSE = makevariant(KIV_TYPE_BOOLEAN, 0);
constexpr kiv_byte TAG_TRUE = makevariant(KIV_TYPE_BOOLEAN, 1);
constexpr kiv_byte TAG_LIGHTUSERDATA = makevariant(KIV_TYPE_LIGHTUSERDATA, 0);
constexpr kiv_byte TAG_INT = makevariant(KIV_TYPE_NUMBER, 0);
constexpr kiv_byte TAG_FLOAT = makevariant(KIV_TYPE_NUMBER, 1);
/* Header tags (the variant, without the collectable bit). */
constexpr kiv_byte TAG_SHORT_STR = makevariant(KIV_TYPE_STRING, 0);
constexpr kiv_byte TAG_LONG_STR = makevariant(KIV_TYPE_STRING, 1);
constexpr kiv_byte TAG_TABLE = makevariant(KIV_TYPE_TABLE, 0);
constexpr kiv_byte TAG_SCRIPT_CLOSURE = makevariant(KIV_TYPE_FUNCTION, 0);
constexpr kiv_byte TAG_LIGHT_CFUNC = makevariant(KIV_TYPE_FUNCTION, 1);
constexpr kiv_byte TAG_NATIVE_CLOSURE = makevariant(KIV_TYPE_FUNCTION, 2);
constexpr kiv_byte TAG_USERDATA = makevariant(KIV_TYPE_USERDATA, 0);
constexpr kiv_byte TAG_THREAD = makevariant(KIV_TYPE_THREAD, 0);
constexpr kiv_byte TAG_UPVAL = makevariant(TYPE_UPVAL, 0);
constexpr kiv_byte TAG_PROTO = makevariant(TYPE_PROTO, 0);
constexpr kiv_byte TAG_DEAD_KEY = (kiv_byte)TYPE_DEADKEY;

constexpr int novariant(int t) { return t & 0x0F; }
constexpr int withvariant(int t) { return t & 0x3F; }

/* ---------------------------------------------------------------------- */
/* Values.                                                                */

struct GCHeader;
struct StringObj;
struct TableObj;
struct UserdataObj;
struct ScriptClosure;
struct NativeClosure;
struct UpvalueCell;
struct FunctionProto;
struct GlobalState;
struct CallFrame;
union HashNode;

union Payload {
  GCHeader *gc;   /* collectable objects */
  void *p;        /* light userdata */
  kiv_CFunc f;    /* light C functions */
  kiv_Integer i;  /* integer numbers */
  kiv_Number n;   /* float numbers */
};

struct TaggedValue {
  Payload payload;
  kiv_byte tag;
  TaggedValue() = default;
  TaggedValue(const TaggedValue &) = default;
  TaggedValue &operator=(const TaggedValue &) = delete; /* use setobj */
};
static_assert(offsetof(TaggedValue, payload) == 0, "payload first");
static_assert(offsetof(TaggedValue, tag) == 8, "tag after payload");
static_assert(std::is_trivially_copyable_v<TaggedValue>);

/* One slot of a thread's stack: a value plus the link of the chain of
** to-be-closed slots, which lives in the value's padding. */
union StackSlot {
  TaggedValue val;
  struct {
    Payload payload;
    kiv_byte tag;
    uint16_t tbcDelta;
  } tbc;
};
static_assert(sizeof(StackSlot) == sizeof(TaggedValue));
using StkId = StackSlot *;

/* Stack pointers that may be turned into offsets while a stack moves. */
union StkIdRel {
  StkId p;
  ptrdiff_t offset;
};

KIV_INLINE TaggedValue *s2v(StkId o) { return &o->val; }

/* Tag tests. */
KIV_INLINE int rawtt(const TaggedValue *o) { return o->tag; }
KIV_INLINE int ttypetag(const TaggedValue *o) { return withvariant(o->tag); }
KIV_INLINE int ttype(const TaggedValue *o) { return novariant(o->tag); }
KIV_INLINE bool checktype(const TaggedValue *o, int t) { return novariant(o->tag) == t; }
KIV_INLINE bool iscollectable(const TaggedValue *o) { return (o->tag & COLLECTABLE_BIT) != 0; }

KIV_INLINE bool ttisnil(const TaggedValue *o) { return checktype(o, KIV_TYPE_NIL); }
KIV_INLINE bool isabstkey(const TaggedValue *o) { return o->tag == TAG_ABSENT_KEY; }
KIV_INLINE bool isempty(const TaggedValue *o) { return ttisnil(o); }
KIV_INLINE bool ttisboolean(const TaggedValue *o) { return checktype(o, KIV_TYPE_BOOLEAN); }
KIV_INLINE bool ttisfalse(const TaggedValue *o) { return o->tag == TAG_FALSE; }
KIV_INLINE bool ttistrue(const TaggedValue *o) { return o->tag == TAG_TRUE; }
/* False in a condition: nil variants and false. */
KIV_INLINE bool l_isfalse(const TaggedValue *o) { return ttisfalse(o) || ttisnil(o); }
KIV_INLINE bool ttisnumber(const TaggedValue *o) { return checktype(o, KIV_TYPE_NUMBER); }
KIV_INLINE bool ttisfloat(const TaggedValue *o) { return o->tag == TAG_FLOAT; }
KIV_INLINE bool ttisinteger(const TaggedValue *o) { return o->tag == TAG_INT; }
KIV_INLINE bool ttisstring(const TaggedValue *o) { return checktype(o, KIV_TYPE_STRING); }
KIV_INLINE bool ttisshrstring(const TaggedValue *o) { return o->tag == ctb(TAG_SHORT_STR); }
KIV_INLINE bool ttislngstring(const TaggedValue *o) { return o->tag == ctb(TAG_LONG_STR); }
KIV_INLINE bool ttistable(const TaggedValue *o) { return o->tag == ctb(TAG_TABLE); }
KIV_INLINE bool ttisfunction(const TaggedValue *o) { return checktype(o, KIV_TYPE_FUNCTION); }
KIV_INLINE bool ttisLclosure(const TaggedValue *o) { return o->tag == ctb(TAG_SCRIPT_CLOSURE); }
KIV_INLINE bool ttislcf(const TaggedValue *o) { return o->tag == TAG_LIGHT_CFUNC; }
KIV_INLINE bool ttisCclosure(const TaggedValue *o) { return o->tag == ctb(TAG_NATIVE_CLOSURE); }
KIV_INLINE bool ttisclosure(const TaggedValue *o) { return ttisLclosure(o) || ttisCclosure(o); }
KIV_INLINE bool ttislightuserdata(const TaggedValue *o) { return o->tag == TAG_LIGHTUSERDATA; }
KIV_INLINE bool ttisfulluserdata(const TaggedValue *o) { return o->tag == ctb(TAG_USERDATA); }
KIV_INLINE bool ttisthread(const TaggedValue *o) { return o->tag == ctb(TAG_THREAD); }

/* Payload access. */
KIV_INLINE kiv_Integer ivalue(const TaggedValue *o) { return o->payload.i; }
KIV_INLINE kiv_Number fltvalue(const TaggedValue *o) { return o->payload.n; }
KIV_INLINE kiv_Number nvalue(const TaggedValue *o) {
  return ttisinteger(o) ? (kiv_Number)o->payload.i : o->payload.n;
}
KIV_INLINE void *pvalue(const TaggedValue *o) { return o->payload.p; }
KIV_INLINE kiv_CFunc fvalue(const TaggedValue *o) { return o->payload.f; }
KIV_INLINE GCHeader *gcvalue(const TaggedValue *o) { return o->payload.gc; }
inline StringObj *tsvalue(const TaggedValue *o) { return (StringObj *)o->payload.gc; }
inline TableObj *hvalue(const TaggedValue *o) { return (TableObj *)o->payload.gc; }
inline ScriptClosure *clLvalue(const TaggedValue *o) { return (ScriptClosure *)o->payload.gc; }
inline NativeClosure *clCvalue(const TaggedValue *o) { return (NativeClosure *)o->payload.gc; }
inline UserdataObj *uvalue(const TaggedValue *o) { return (UserdataObj *)o->payload.gc; }
inline kiv_Thread *thvalue(const TaggedValue *o) { return (kiv_Thread *)o->payload.gc; }

/* Setters.  L is the running thread (unused except for checks). */
KIV_INLINE void setnilvalue(TaggedValue *o) { o->tag = TAG_NIL; }
KIV_INLINE void setempty(TaggedValue *o) { o->tag = TAG_EMPTY; }
KIV_INLINE void setfltvalue(TaggedValue *o, kiv_Number x) { o->payload.n = x; o->tag = TAG_FLOAT; }
KIV_INLINE void chgfltvalue(TaggedValue *o, kiv_Number x) { o->payload.n = x; }
KIV_INLINE void setivalue(TaggedValue *o, kiv_Integer x) { o->payload.i = x; o->tag = TAG_INT; }
KIV_INLINE void chgivalue(TaggedValue *o, kiv_Integer x) { o->payload.i = x; }
KIV_INLINE void setbfvalue(TaggedValue *o) { o->tag = TAG_FALSE; }
KIV_INLINE void setbtvalue(TaggedValue *o) { o->tag = TAG_TRUE; }
KIV_INLINE void setbvalue(TaggedValue *o, bool b) { o->tag = b ? TAG_TRUE : TAG_FALSE; }
KIV_INLINE void setpvalue(TaggedValue *o, void *p) { o->payload.p = p; o->tag = TAG_LIGHTUSERDATA; }
KIV_INLINE void setfvalue(TaggedValue *o, kiv_CFunc f) { o->payload.f = f; o->tag = TAG_LIGHT_CFUNC; }
/* setsvalue, sethvalue, setuvalue, setthvalue, setclLvalue, setclCvalue and
** setgcovalue follow the object records below. */

/* Copy a value: payload and tag only, never the padding. */
KIV_INLINE void setobj(kiv_Thread *, TaggedValue *dst, const TaggedValue *src) {
  dst->payload = src->payload;
  dst->tag = src->tag;
}
/* Named forms kept for readability at the call sites: stack to stack, to
** stack, to table, to a new object. */
KIV_INLINE void setobjs2s(kiv_Thread *L, StkId d, StkId s) { setobj(L, s2v(d), s2v(s)); }
KIV_INLINE void setobj2s(kiv_Thread *L, StkId d, const TaggedValue *s) { setobj(L, s2v(d), s); }
KIV_INLINE void setobj2t(kiv_Thread *L, TaggedValue *d, const TaggedValue *s) { setobj(L, d, s); }
KIV_INLINE void setobj2n(kiv_Thread *L, TaggedValue *d, const TaggedValue *s) { setobj(L, d, s); }

/* ---------------------------------------------------------------------- */
/* Collectable objects.                                                   */

/* The common header.  Object records repeat these three fields at their
** start (GC_HEADER_FIELDS) so that the record's own first field follows the
** marked byte directly instead of the header's padding. */
struct GCHeader {
  GCHeader *gcNext;
  kiv_byte tag;
  kiv_byte marked;
};
#define GC_HEADER_FIELDS \
  GCHeader *gcNext;      \
  kiv_byte tag;          \
  kiv_byte marked

/* Strings. */
constexpr int KIV_MAX_SHORT_LEN = 40; /* longest interned string */

struct StringObj {
  GC_HEADER_FIELDS;
  kiv_byte extra;    /* reserved-word number (short); "has hash" (long) */
  kiv_byte shortLen; /* length of a short string; 0xFF for long strings */
  uint32_t hash;
  union {
    size_t longLen;      /* length of a long string */
    StringObj *hashNext; /* next short string in its string-table bucket */
  } u;
  char contents[1]; /* the bytes, then a terminating zero */
};

KIV_INLINE char *getstr(StringObj *ts) { return ts->contents; }
KIV_INLINE const char *getstr(const StringObj *ts) { return ts->contents; }
KIV_INLINE bool strisshr(const StringObj *ts) { return ts->shortLen != 0xFF; }
KIV_INLINE size_t tsslen(const StringObj *ts) {
  return strisshr(ts) ? (size_t)ts->shortLen : ts->u.longLen;
}
inline char *svalue(const TaggedValue *o) { return getstr(tsvalue(o)); }
inline size_t vslen(const TaggedValue *o) { return tsslen(tsvalue(o)); }
/* Size of a string record holding l bytes. */
constexpr size_t sizelstring(size_t l) { return offsetof(StringObj, contents) + (l + 1) * sizeof(char); }

/* Userdata.  The raw memory block follows the user values (or the
** metatable field when there are none), aligned for any scalar. */
union UValue {
  TaggedValue uv;
  max_align_t n;
  UValue() {}
};

struct UserdataObj {
  GC_HEADER_FIELDS;
  uint16_t nUserValues;
  size_t len;
  TableObj *metatable;
  GCHeader *gcList;
  UValue userValues[1];
};

/* Layout of a userdata without user values. */
struct UserdataObj0 {
  GC_HEADER_FIELDS;
  uint16_t nUserValues;
  size_t len;
  TableObj *metatable;
  union {
    max_align_t align;
  } bindata;
};

constexpr size_t udatamemoffset(int nuv) {
  return nuv == 0 ? offsetof(UserdataObj0, bindata)
                  : offsetof(UserdataObj, userValues) + sizeof(UValue) * (size_t)nuv;
}
KIV_INLINE char *getudatamem(UserdataObj *u) { return (char *)u + udatamemoffset(u->nUserValues); }
/* Bytes allocated for a userdata: rounded up to a multiple of the record's
** alignment, so that the block size alone tells an allocator the alignment
** it must give (an allocator may align each block by its size, as the kiv
** program's size classes do; a 17-byte block needs only 1-byte alignment). */
constexpr size_t KIV_UDATA_ALIGN = alignof(UserdataObj);
constexpr size_t sizeudata(int nuv, size_t nb) {
  return (udatamemoffset(nuv) + nb + (KIV_UDATA_ALIGN - 1)) & ~(KIV_UDATA_ALIGN - 1);
}

/* Prototypes. */
struct UpvalueDesc {
  StringObj *name;  /* for debug information */
  kiv_byte inStack; /* captured from a register of the enclosing function */
  kiv_byte idx;     /* that register, or the enclosing function's upvalue */
  kiv_byte kind;    /* kind of the captured variable */
};

struct LocalVarInfo {
  StringObj *varName;
  int32_t startPc; /* first instruction where the variable is active */
  int32_t endPc;   /* first instruction where it is dead */
};

/* An absolute line for the instruction at pc (line information). */
struct LineAnchor {
  int32_t pc;
  int32_t line;
};

struct FunctionProto {
  GC_HEADER_FIELDS;
  kiv_byte numParams;
  kiv_byte isVararg;
  kiv_byte maxStackSize;
  int32_t sizeUpvalues;
  int32_t sizeConstants;
  int32_t sizeCode;
  int32_t sizeLineInfo;
  int32_t sizeProtos;
  int32_t sizeLocVars;
  int32_t sizeAbsLineInfo;
  int32_t lineDefined;
  int32_t lastLineDefined;
  TaggedValue *constants;
  Instruction *code;
  FunctionProto **protos;
  UpvalueDesc *upvalues;
  int8_t *lineInfo;
  LineAnchor *absLineInfo;
  LocalVarInfo *locVars;
  StringObj *source;
  GCHeader *gcList;
};

/* Upvalue cells. */
struct UpvalueCell {
  GC_HEADER_FIELDS;
  union {
    TaggedValue *p;   /* the value: a stack slot while open, closedValue after */
    ptrdiff_t offset; /* used while the stack is being reallocated */
  } valuePtr;
  union {
    struct {
      UpvalueCell *openNext;  /* linked list of open cells, highest slot first */
      UpvalueCell **openPrev; /* the link that points at this cell */
    } open;
    TaggedValue closedValue;
  } u;
};

/* Closures. */
struct NativeClosure {
  GC_HEADER_FIELDS;
  kiv_byte nUpvalues;
  GCHeader *gcList;
  kiv_CFunc cfn;
  TaggedValue upvalue[1];
};

struct ScriptClosure {
  GC_HEADER_FIELDS;
  kiv_byte nUpvalues;
  GCHeader *gcList;
  FunctionProto *proto;
  UpvalueCell *upvals[1];
};

constexpr size_t sizeCclosure(int n) { return offsetof(NativeClosure, upvalue) + sizeof(TaggedValue) * (size_t)n; }
constexpr size_t sizeLclosure(int n) { return offsetof(ScriptClosure, upvals) + sizeof(UpvalueCell *) * (size_t)n; }

/* Tables. */
union HashNode {
  struct {
    Payload valPayload; /* the value, laid out exactly as a TaggedValue */
    kiv_byte valTag;
    kiv_byte keyTag;    /* variant tag of the key; TAG_DEAD_KEY; 0 if free */
    int32_t chainNext;  /* offset in nodes to the next node of the chain */
    Payload keyPayload;
  } u;
  TaggedValue value; /* the node's value, also a view of the whole start */
  HashNode() {}
};
static_assert(offsetof(HashNode, u.valTag) == offsetof(TaggedValue, tag));
static_assert(sizeof(HashNode) == 24);

KIV_INLINE TaggedValue *gval(HashNode *n) { return &n->value; }
KIV_INLINE const TaggedValue *gval(const HashNode *n) { return &n->value; }
KIV_INLINE int32_t &gnext(HashNode *n) { return n->u.chainNext; }
KIV_INLINE int keytt(const HashNode *n) { return n->u.keyTag; }
KIV_INLINE bool keyisnil(const HashNode *n) { return n->u.keyTag == TAG_NIL; }
KIV_INLINE bool keyisinteger(const HashNode *n) { return n->u.keyTag == TAG_INT; }
KIV_INLINE kiv_Integer keyival(const HashNode *n) { return n->u.keyPayload.i; }
KIV_INLINE bool keyisshrstr(const HashNode *n) { return n->u.keyTag == ctb(TAG_SHORT_STR); }
KIV_INLINE StringObj *keystrval(const HashNode *n) { return (StringObj *)n->u.keyPayload.gc; }
KIV_INLINE bool keyiscollectable(const HashNode *n) { return (n->u.keyTag & COLLECTABLE_BIT) != 0; }
KIV_INLINE GCHeader *gckey(const HashNode *n) { return n->u.keyPayload.gc; }
KIV_INLINE GCHeader *gckeyN(const HashNode *n) { return keyiscollectable(n) ? gckey(n) : nullptr; }
KIV_INLINE bool keyisdead(const HashNode *n) { return n->u.keyTag == TAG_DEAD_KEY; }
KIV_INLINE void setdeadkey(HashNode *n) { n->u.keyTag = TAG_DEAD_KEY; }
/* Copy a value into a node's key / a node's key out into a value. */
KIV_INLINE void setnodekey(kiv_Thread *, HashNode *n, const TaggedValue *o) {
  n->u.keyPayload = o->payload;
  n->u.keyTag = o->tag;
}
KIV_INLINE void getnodekey(kiv_Thread *, TaggedValue *o, const HashNode *n) {
  o->payload = n->u.keyPayload;
  o->tag = n->u.keyTag;
}

struct TableObj {
  GC_HEADER_FIELDS;
  kiv_byte flags;        /* bits 0-5: absent metamethods; bit 7: BITRAS */
  kiv_byte log2NodeSize; /* log2 of the number of hash nodes */
  uint32_t arrayLimit;   /* the array-part limit (see table module) */
  TaggedValue *array;
  HashNode *node;
  HashNode *lastFree;    /* free-node search position; null when dummy */
  TableObj *metatable;
  GCHeader *gcList;
};


/* ---------------------------------------------------------------------- */
/* Layout checks of the header prefix.                                    */

#define KIV_CHECK_HEADER(T)                                             \
  static_assert(offsetof(T, gcNext) == offsetof(GCHeader, gcNext));   \
  static_assert(offsetof(T, tag) == offsetof(GCHeader, tag));         \
  static_assert(offsetof(T, marked) == offsetof(GCHeader, marked));   \
  static_assert(std::is_trivially_destructible_v<T>)
KIV_CHECK_HEADER(StringObj);
KIV_CHECK_HEADER(TableObj);
KIV_CHECK_HEADER(UserdataObj);
KIV_CHECK_HEADER(UserdataObj0);
KIV_CHECK_HEADER(ScriptClosure);
KIV_CHECK_HEADER(NativeClosure);
KIV_CHECK_HEADER(UpvalueCell);
KIV_CHECK_HEADER(FunctionProto);

/* Conversions between the header and the object records. */
KIV_INLINE GCHeader *obj2gco(const void *o) { return (GCHeader *)o; }
inline StringObj *gco2ts(GCHeader *o) { kiv_assert(novariant(o->tag) == KIV_TYPE_STRING); return (StringObj *)o; }
inline TableObj *gco2t(GCHeader *o) { kiv_assert(o->tag == TAG_TABLE); return (TableObj *)o; }
inline UserdataObj *gco2u(GCHeader *o) { kiv_assert(o->tag == TAG_USERDATA); return (UserdataObj *)o; }
inline ScriptClosure *gco2lcl(GCHeader *o) { kiv_assert(o->tag == TAG_SCRIPT_CLOSURE); return (ScriptClosure *)o; }
inline NativeClosure *gco2ccl(GCHeader *o) { kiv_assert(o->tag == TAG_NATIVE_CLOSURE); return (NativeClosure *)o; }
inline UpvalueCell *gco2upv(GCHeader *o) { kiv_assert(o->tag == TAG_UPVAL); return (UpvalueCell *)o; }
inline FunctionProto *gco2p(GCHeader *o) { kiv_assert(o->tag == TAG_PROTO); return (FunctionProto *)o; }
inline kiv_Thread *gco2th(GCHeader *o) { kiv_assert(o->tag == TAG_THREAD); return (kiv_Thread *)o; }

inline void setsvalue(kiv_Thread *, TaggedValue *o, StringObj *s) { o->payload.gc = obj2gco(s); o->tag = ctb(s->tag); }
inline void sethvalue(kiv_Thread *, TaggedValue *o, TableObj *t) { o->payload.gc = obj2gco(t); o->tag = ctb(TAG_TABLE); }
inline void setuvalue(kiv_Thread *, TaggedValue *o, UserdataObj *u) { o->payload.gc = obj2gco(u); o->tag = ctb(TAG_USERDATA); }
inline void setthvalue(kiv_Thread *, TaggedValue *o, kiv_Thread *th) { o->payload.gc = obj2gco(th); o->tag = ctb(TAG_THREAD); }
inline void setclLvalue(kiv_Thread *, TaggedValue *o, ScriptClosure *cl) { o->payload.gc = obj2gco(cl); o->tag = ctb(TAG_SCRIPT_CLOSURE); }
inline void setclCvalue(kiv_Thread *, TaggedValue *o, NativeClosure *cl) { o->payload.gc = obj2gco(cl); o->tag = ctb(TAG_NATIVE_CLOSURE); }
inline void setgcovalue(kiv_Thread *, TaggedValue *o, GCHeader *x) { o->payload.gc = x; o->tag = ctb(x->tag); }
inline void setsvalue2s(kiv_Thread *L, StkId o, StringObj *s) { setsvalue(L, s2v(o), s); }
inline void sethvalue2s(kiv_Thread *L, StkId o, TableObj *t) { sethvalue(L, s2v(o), t); }
inline void setthvalue2s(kiv_Thread *L, StkId o, kiv_Thread *th) { setthvalue(L, s2v(o), th); }
inline void setclLvalue2s(kiv_Thread *L, StkId o, ScriptClosure *cl) { setclLvalue(L, s2v(o), cl); }

/* ---------------------------------------------------------------------- */
/* Object utilities of the object module (numeric conversion, formatting). */

/* Size of the buffer used by number-to-text conversion. */
constexpr int MAXNUMBER2STR = 44;
/* Size of a buffer for the UTF-8 encoder. */
constexpr int UTF8BUFFSZ = 8;

KIVI_FUNC int kivO_utf8esc(char *buff, unsigned long x);
KIVI_FUNC int kivO_ceillog2(unsigned int x);
KIVI_FUNC int kivO_rawarith(kiv_Thread *L, int op, const TaggedValue *p1,
                            const TaggedValue *p2, TaggedValue *res);
KIVI_FUNC void kivO_arith(kiv_Thread *L, int op, const TaggedValue *p1,
                          const TaggedValue *p2, StkId res);
KIVI_FUNC size_t kivO_str2num(const char *s, TaggedValue *o);
KIVI_FUNC int kivO_hexavalue(int c);
KIVI_FUNC void kivO_tostring(kiv_Thread *L, TaggedValue *obj);
/* Writes the text of a number into buff (at least MAXNUMBER2STR bytes);
** returns its length. */
KIVI_FUNC int kivO_tostringbuff(const TaggedValue *obj, char *buff);
KIVI_FUNC const char *kivO_pushvfstring(kiv_Thread *L, const char *fmt, va_list argp);
KIVI_FUNC const char *kivO_pushfstring(kiv_Thread *L, const char *fmt, ...);
KIVI_FUNC void kivO_chunkid(char *out, const char *source, size_t srclen);

/* Raw arithmetic helpers used by the interpreter and constant folding. */
inline kiv_Integer intop_add(kiv_Integer a, kiv_Integer b) { return l_castU2S(l_castS2U(a) + l_castS2U(b)); }
inline kiv_Integer intop_sub(kiv_Integer a, kiv_Integer b) { return l_castU2S(l_castS2U(a) - l_castS2U(b)); }
inline kiv_Integer intop_mul(kiv_Integer a, kiv_Integer b) { return l_castU2S(l_castS2U(a) * l_castS2U(b)); }
inline kiv_Integer intop_band(kiv_Integer a, kiv_Integer b) { return l_castU2S(l_castS2U(a) & l_castS2U(b)); }
inline kiv_Integer intop_bor(kiv_Integer a, kiv_Integer b) { return l_castU2S(l_castS2U(a) | l_castS2U(b)); }
inline kiv_Integer intop_bxor(kiv_Integer a, kiv_Integer b) { return l_castU2S(l_castS2U(a) ^ l_castS2U(b)); }

#endif
