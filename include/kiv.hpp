/*
** C++ interface to Kiv.  A header-only layer over the public C API (kiv.h,
** kivaux.h, kivlibs.h) for C++17 and later hosts: an owning state, values
** held through references, typed conversions with the library's
** own argument errors, C++ callables and classes bound as Kiv functions and
** userdata types, and protected calls whose errors are C++ exceptions.
**
** The rule everything here keeps: a Kiv error never unwinds a C++ frame
** that holds objects with destructors.  The library raises errors by
** _setjmp/_longjmp (its default) or by a C++ exception of its own (built
** with KIV_USE_CXX_EXCEPTIONS); a host cannot tell which, so the header is
** written for the jump:
**  - from C++ code, every API call that can raise (anything that allocates
**    can raise "not enough memory"; metamethods can raise anything) runs
**    inside a protected call, detail::protect, whose failure is thrown as
**    kiv::Error;
**  - a bound C++ callable runs inside a trampoline: a C function that first
**    checks the arguments with the auxiliary library's rules (raising there
**    is safe: no C++ object exists yet), then converts and calls inside a
**    try block, and raises the error it stashed only after the block, when
**    every C++ object of the call, the exception included, is destroyed;
**  - the small functions that run inside the library (bodies of protected
**    calls, the message handler, finalizers, the dispatchers of classes)
**    hold nothing with a destructor and let no C++ exception out.
** Calls that cannot raise (pushing numbers, raw reads, raw writes into
** existing slots, stack moves, type tests) are made directly.
**
** Values are references (in a table of the header's own in the registry)
** driven through their state's main thread, which lives as long as the
** state: a kiv::Value must be destroyed before its state is closed.  Bound callables cannot yield.  docs/cpp.md is the
** guide.
*/
#ifndef KIV_HPP
#define KIV_HPP

#if __cplusplus < 201703L
#error "kiv.hpp needs C++17 or later"
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

namespace kiv {

class Value;
class Table;
class Function;
class Field;
class View;
class State;
template <class T>
class Class;

/* ========================================================================
** Errors
*/

/* A Kiv error seen from C++: the status of the failed operation
** (KIV_STATUS_ERRRUN, _ERRSYNTAX, _ERRMEM, _ERRERR, _ERRFILE), the message
** (what()) and, for errors raised while Kiv code ran, the traceback
** ("message\nstack traceback:\n...").  Every operation of this header
** throws it on failure; thrown out of a bound callable it becomes a Kiv
** error again: the original error value when it came from the same state,
** else its message.  It holds nothing of the state, so it may outlive it. */
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string &message, int status = KIV_STATUS_ERRRUN)
      : std::runtime_error(message), status_(status) {}
  Error(int status, const std::string &message, std::string traceback, kiv_Integer serial)
      : std::runtime_error(message),
        status_(status),
        serial_(serial),
        traceback_(std::move(traceback)) {}

  int status() const noexcept { return status_; }
  /* Empty when the error did not come from running Kiv code. */
  const std::string &traceback() const noexcept { return traceback_; }
  /* Names the error value the message handler kept (0: none). */
  kiv_Integer serial() const noexcept { return serial_; }

 private:
  int status_;
  kiv_Integer serial_ = 0;
  std::string traceback_;
};

/* Which libraries a new State opens. */
enum class Libs { none, standard };

namespace detail {

template <class T>
using remove_cvref_t = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
struct dependent_false : std::false_type {};

/* The types Value and Field convert to implicitly (not themselves, nor the
** reference classes, which have constructors of their own). */
template <class T>
constexpr bool convertsto =
    std::conjunction_v<std::negation<std::is_same<remove_cvref_t<T>, Field>>,
                       std::negation<std::is_base_of<Value, remove_cvref_t<T>>>>;

/* Registry keys are the addresses of these objects (light userdata). */
inline const char pendingKey = 0; /* the table of the last handled error */

template <class T>
struct TypeKey { /* a bound class: its metatable */
  static inline const char id = 0;
};
template <class T>
struct NameKey { /* a bound class: the name it was registered under */
  static inline const char id = 0;
};
template <class T>
struct FnKey { /* a bound callable type: the metatable of its boxes */
  static inline const char id = 0;
};
template <class T>
const void *typekey() noexcept {
  return &TypeKey<T>::id;
}
template <class T>
const void *namekey() noexcept {
  return &NameKey<T>::id;
}

/* Serial numbers of handled errors, unique in the process: an Error carried
** out of one state never matches the pending error of another. */
inline std::atomic<kiv_Integer> errorSerial{0};

/* Restores the stack height when a C++ scope ends.  kiv_settop raises only
** when it closes to-be-closed slots; the header never leaves one above. */
struct StackGuard {
  kiv_Thread *L;
  int top;
  StackGuard(kiv_Thread *th, int t) noexcept : L(th), top(t) {}
  StackGuard(const StackGuard &) = delete;
  StackGuard &operator=(const StackGuard &) = delete;
  ~StackGuard() { kiv_settop(L, top); }
};

inline void ensure(kiv_Thread *L, int n) {
  if (!kiv_checkstack(L, n)) throw Error("stack overflow");
}

/* The main thread of L's state.  Raw read. */
inline kiv_Thread *mainthread(kiv_Thread *L) noexcept {
  kiv_rawgeti(L, KIV_REGISTRY_INDEX, KIV_RIDX_MAIN_THREAD);
  kiv_Thread *m = kiv_tothread(L, -1);
  kiv_pop(L, 1);
  return m;
}

/* Pushes the name scripts see for the type of the value at idx, as
** kivL_typeerror words it: a string "__name" of its metatable, "light
** userdata", or the basic type name; returns it.  May raise. */
inline const char *pushtypename(kiv_Thread *L, int idx) {
  int t = kivL_getmetafield(L, idx, "__name");
  if (t == KIV_TYPE_STRING) return kiv_tostring(L, -1);
  if (t != KIV_TYPE_NIL) kiv_pop(L, 1);
  if (kiv_type(L, idx) == KIV_TYPE_LIGHTUSERDATA) return kiv_pushliteral(L, "light userdata");
  return kiv_pushstring(L, kivL_typename(L, idx));
}

/* Message handler of the header's protected calls.  It runs inside the
** library while the error is handled (it may raise: the call then fails
** with KIV_STATUS_ERRERR).  It keeps the message, a traceback, the error
** value and a fresh serial number in the registry's pending-error table
** and returns the light userdata &pendingKey, which tells throwerror that
** the record is there. */
inline int messagehandler(kiv_Thread *L) {
  int t = kiv_type(L, 1);
  const char *msg;
  if (t == KIV_TYPE_STRING || t == KIV_TYPE_NUMBER) {
    kiv_pushvalue(L, 1);
    msg = kiv_tostring(L, -1);
  } else if (kivL_callmeta(L, 1, "__tostring") && kiv_type(L, -1) == KIV_TYPE_STRING) {
    msg = kiv_tostring(L, -1);
  } else {
    msg = kiv_pushfstring(L, "(error object is a %s value)", kivL_typename(L, 1));
  }
  int m = kiv_gettop(L);
  kivL_traceback(L, L, msg, 1);
  if (kiv_rawgetp(L, KIV_REGISTRY_INDEX, &pendingKey) != KIV_TYPE_TABLE) {
    kiv_pop(L, 1);
    kiv_createtable(L, 4, 0);
    kiv_pushvalue(L, -1);
    kiv_rawsetp(L, KIV_REGISTRY_INDEX, &pendingKey);
  }
  kiv_pushvalue(L, m);
  kiv_rawseti(L, -2, 1);
  kiv_pushvalue(L, m + 1);
  kiv_rawseti(L, -2, 2);
  kiv_pushvalue(L, 1);
  kiv_rawseti(L, -2, 3);
  kiv_pushinteger(L, ++errorSerial);
  kiv_rawseti(L, -2, 4);
  kiv_pushlightuserdata(L, const_cast<char *>(&pendingKey));
  return 1;
}

/* Throws the Error of a failed operation (status st, its error object at
** the top) after dropping everything above base.  Raw reads only. */
[[noreturn]] inline void throwerror(kiv_Thread *L, int st, int base) {
  StackGuard guard(L, base);
  if (kiv_type(L, -1) == KIV_TYPE_LIGHTUSERDATA && kiv_touserdata(L, -1) == &pendingKey &&
      kiv_rawgetp(L, KIV_REGISTRY_INDEX, &pendingKey) == KIV_TYPE_TABLE) {
    kiv_rawgeti(L, -1, 1);
    kiv_rawgeti(L, -2, 2);
    kiv_rawgeti(L, -3, 4);
    size_t ml = 0, tl = 0;
    const char *m = kiv_tolstring(L, -3, &ml); /* strings already: no conversion */
    const char *tb = kiv_tolstring(L, -2, &tl);
    kiv_Integer serial = kiv_tointeger(L, -1);
    throw Error(st, std::string(m ? m : "", ml), std::string(tb ? tb : "", tl), serial);
  }
  /* Not through the handler: a memory error, an error in the handler, a
  ** failed load. */
  if (kiv_type(L, -1) == KIV_TYPE_STRING) {
    size_t ml = 0;
    const char *m = kiv_tolstring(L, -1, &ml);
    throw Error(st, std::string(m, ml), std::string(), 0);
  }
  throw Error(st, std::string("(error object is a ") + kivL_typename(L, -1) + " value)",
              std::string(), 0);
}

template <class F>
int protectedbody(kiv_Thread *L) {
  F *f = static_cast<F *>(kiv_touserdata(L, -1));
  kiv_pop(L, 1);
  return (*f)(L);
}

/* Runs f(L) in protected mode.  The nargs values at the top are f's
** arguments (indices 1..nargs inside f); f returns how many values it
** leaves as results, nres of which are kept (KIV_MULTI_RESULTS: all), in
** place of the arguments; returns their number.  On an error the arguments
** are gone and Error is thrown.  f runs inside the library: it holds no
** object with a destructor and throws nothing; it may raise. */
template <class F>
int protect(kiv_Thread *L, int nargs, int nres, F &&f) {
  ensure(L, 6); /* 3 to call; throwerror reads the error with 4 */
  int base = kiv_gettop(L) - nargs;
  kiv_pushcfunction(L, messagehandler);
  kiv_pushcfunction(L, &protectedbody<std::remove_reference_t<F>>);
  if (nargs > 0) kiv_rotate(L, base + 1, 2);
  kiv_pushlightuserdata(L, const_cast<void *>(static_cast<const void *>(std::addressof(f))));
  int st = kiv_pcallk(L, nargs + 1, nres, base + 1, 0, nullptr);
  if (st != KIV_STATUS_OK) throwerror(L, st, base);
  int n = kiv_gettop(L) - base - 1; /* drop the handler below the results */
  if (n == 1) kiv_copy(L, -1, base + 1);
  else if (n > 1) kiv_rotate(L, base + 1, -1);
  kiv_pop(L, 1);
  return n;
}

/* Pushes a string (protected: it allocates). */
inline void pushstring(kiv_Thread *L, const char *s, size_t n) {
  struct Body {
    const char *s;
    size_t n;
    int operator()(kiv_Thread *L) const {
      kiv_pushlstring(L, s, n);
      return 1;
    }
  } body{s, n};
  protect(L, 0, 1, body);
}

/* ------------------------------------------------------------------------
** References.  The values of kiv::Value live in a table of the header's
** own, R = registry[&refsKey], rather than behind kivL_ref: R's free list
** makes taking and giving back a reference raw writes into slots that
** exist already, which allocate nothing and so cannot raise.  Only growing
** R, by a batch of free slots at a time, takes a protected call.
**   R[0]  the first free slot (0: none)
**   R[i]  a held value or, while free, the next free slot
** No slot is ever nil, so R's keys never come and go.
*/
inline const char refsKey = 0;

/* Pushes R and returns true, or pushes nothing when the state has none. */
inline bool pushrefs(kiv_Thread *L) noexcept {
  if (kiv_rawgetp(L, KIV_REGISTRY_INDEX, &refsKey) == KIV_TYPE_TABLE) return true;
  kiv_pop(L, 1);
  return false;
}

/* Adds free slots to R, making R on first use (protected). */
inline void growrefs(kiv_Thread *L) {
  protect(L, 0, 0, [](kiv_Thread *th) {
    if (kiv_rawgetp(th, KIV_REGISTRY_INDEX, &refsKey) != KIV_TYPE_TABLE) {
      kiv_pop(th, 1);
      kiv_createtable(th, 16, 1);
      kiv_pushinteger(th, 0);
      kiv_rawseti(th, -2, 0);
      kiv_pushvalue(th, -1);
      kiv_rawsetp(th, KIV_REGISTRY_INDEX, &refsKey);
    }
    kiv_Integer n = static_cast<kiv_Integer>(kiv_rawlen(th, -1));
    kiv_Integer k = n < 16 ? 16 : n / 2; /* R grows by half: few growths */
    kiv_rawgeti(th, -1, 0);
    kiv_Integer head = kiv_tointeger(th, -1);
    kiv_pop(th, 1);
    for (kiv_Integer i = n + 1; i <= n + k; i++) { /* an error here leaves the free list as it was */
      kiv_pushinteger(th, i < n + k ? i + 1 : head);
      kiv_rawseti(th, -2, i);
    }
    kiv_pushinteger(th, n + 1);
    kiv_rawseti(th, -2, 0);
    return 0;
  });
}

/* Pops the top value into a reference; nil takes none (0).  Raises only
** when R must grow (then protected: Error). */
inline int reftop(kiv_Thread *L) {
  if (kiv_type(L, -1) <= KIV_TYPE_NIL || !kiv_checkstack(L, 3)) {
    bool nil = kiv_type(L, -1) <= KIV_TYPE_NIL;
    kiv_pop(L, 1);
    if (nil) return 0;
    throw Error("stack overflow");
  }
  for (;;) {
    if (pushrefs(L)) {
      kiv_rawgeti(L, -1, 0);
      kiv_Integer r = kiv_tointeger(L, -1);
      kiv_pop(L, 1);
      if (r > 0) {
        kiv_rawgeti(L, -1, r); /* the next free slot is the first now */
        kiv_rawseti(L, -2, 0);
        kiv_rotate(L, -2, 1); /* R, value */
        kiv_rawseti(L, -2, r);
        kiv_pop(L, 1);
        return static_cast<int>(r);
      }
      kiv_pop(L, 1);
    }
    try {
      growrefs(L);
    } catch (...) {
      kiv_pop(L, 1); /* the value is popped in every case */
      throw;
    }
  }
}

/* Pushes the value of reference r (> 0).  Raw reads. */
inline void pushref(kiv_Thread *L, int r) noexcept {
  kiv_rawgetp(L, KIV_REGISTRY_INDEX, &refsKey);
  kiv_rawgeti(L, -1, r);
  kiv_replace(L, -2);
}

/* Gives reference r (> 0) back.  Raw writes into existing slots. */
inline void unref(kiv_Thread *L, int r) noexcept {
  if (!kiv_checkstack(L, 2) || !pushrefs(L)) return;
  kiv_rawgeti(L, -1, 0);
  kiv_rawseti(L, -2, r);
  kiv_pushinteger(L, r);
  kiv_rawseti(L, -2, 0);
  kiv_pop(L, 1);
}

/* The type name of the value at idx as pushtypename gives it, from C++
** code (protected).  Only on the way to an error. */
inline std::string typenameof(kiv_Thread *L, int idx) {
  idx = kiv_absindex(L, idx);
  StackGuard guard(L, kiv_gettop(L));
  kiv_pushvalue(L, idx);
  protect(L, 1, 1, [](kiv_Thread *th) {
    pushtypename(th, 1);
    return 1;
  });
  size_t n = 0;
  const char *s = kiv_tolstring(L, -1, &n);
  return std::string(s, n);
}

/* ========================================================================
** Conversion problems.  Param<T>::test says why the value at an index is
** not a T, without raising; the caller turns the report into the library's
** argument error (in a trampoline, before any C++ object exists), into
** Error (in C++ code), or into the message of a property.
*/
struct Problem {
  enum Kind { none, type, arg, destroyed };
  Kind kind = none;
  const char *text = nullptr; /* expected type name / message / class name */
  explicit operator bool() const noexcept { return kind != none; }
};

inline Problem expected(const char *tname) noexcept { return Problem{Problem::type, tname}; }
inline Problem argproblem(const char *msg) noexcept { return Problem{Problem::arg, msg}; }

/* Raises a plain message with the position of call level `level`, as
** kivL_error does for level 1.  Boundary only. */
[[noreturn]] inline void raiseat(kiv_Thread *L, int level, const char *msg) {
  kivL_where(L, level);
  kiv_pushstring(L, msg);
  kiv_concat(L, 2);
  kiv_error(L);
  std::abort(); /* kiv_error does not return */
}

/* Raises the error of p for argument arg: the auxiliary library's own
** errors (kivL_typeerror, kivL_argerror).  Boundary only. */
[[noreturn]] inline void argfail(kiv_Thread *L, int arg, const Problem &p, int level) {
  if (p.kind == Problem::destroyed)
    raiseat(L, level, kiv_pushfstring(L, "attempt to use a destroyed %s", p.text));
  if (p.kind == Problem::type) kivL_typeerror(L, arg, p.text);
  kivL_argerror(L, arg, p.text);
  std::abort(); /* the calls above do not return */
}

/* The error of a property setter given a bad value (self at 1, value at 2,
** the property's name at 3).  Boundary only. */
[[noreturn]] inline void setterfail(kiv_Thread *L, const Problem &p) {
  if (p.kind == Problem::destroyed) argfail(L, 1, p, 2);
  const char *cls = pushtypename(L, 1);
  const char *why = p.text;
  if (p.kind == Problem::type) {
    const char *got = pushtypename(L, 2);
    why = kiv_pushfstring(L, "%s expected, got %s", p.text, got);
  }
  raiseat(L, 2,
          kiv_pushfstring(L, "bad value for property '%s' of %s (%s)", kiv_tostring(L, 3), cls, why));
}

/* The message of p as the library words it ("number expected, got
** string"), from C++ code. */
inline std::string problemtext(kiv_Thread *L, int idx, const Problem &p) {
  switch (p.kind) {
    case Problem::type:
      return std::string(p.text) + " expected, got " + typenameof(L, idx);
    case Problem::destroyed:
      return std::string("attempt to use a destroyed ") + p.text;
    default:
      return std::string(p.text ? p.text : "");
  }
}

/* ========================================================================
** Boxes: the userdata that hold C++ objects (instances of bound classes and
** the callables of bound functions).  The block starts with a Box; an
** object kept in place follows it, aligned.
*/
struct Box {
  void *obj; /* the object; null before it is built and once destroyed */
  unsigned char kind;
};
enum : unsigned char { boxBorrowed, boxInPlace, boxUnique, boxShared };

template <class S>
constexpr size_t boxsize() noexcept {
  return sizeof(Box) + sizeof(S) + (alignof(S) > alignof(Box) ? alignof(S) - 1 : 0);
}
template <class S>
S *boxstorage(Box *b) noexcept {
  auto p = reinterpret_cast<std::uintptr_t>(b + 1);
  p = (p + alignof(S) - 1) & ~static_cast<std::uintptr_t>(alignof(S) - 1);
  return reinterpret_cast<S *>(p);
}

/* "__gc" and "__close" of the boxes of T: destroys the object once (a
** borrowed one is only let go).  Runs inside the library: an exception from
** a destructor is dropped here. */
template <class T>
int boxgc(kiv_Thread *L) {
  Box *b = static_cast<Box *>(kiv_touserdata(L, 1));
  if (b == nullptr || b->obj == nullptr) return 0;
  void *obj = b->obj;
  b->obj = nullptr;
  try {
    switch (b->kind) {
      case boxInPlace:
        static_cast<T *>(obj)->~T();
        break;
      case boxUnique:
        delete static_cast<T *>(obj);
        break;
      case boxShared:
        boxstorage<std::shared_ptr<T>>(b)->~shared_ptr();
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return 0;
}

/* How newbox finds the metatable at registry[key]: a class must have been
** registered; a callable's is made on first use when it has a finalizer;
** a trivially destructible callable needs none. */
enum class BoxMeta { registered, make, none };

/* Pushes an empty box of `size` bytes (protected) and returns it. */
inline Box *newbox(kiv_Thread *L, size_t size, const void *key, BoxMeta meta,
                   kiv_CFunc gc, unsigned char kind) {
  struct Body {
    size_t size;
    const void *key;
    BoxMeta meta;
    kiv_CFunc gc;
    int operator()(kiv_Thread *L) const {
      Box *b = static_cast<Box *>(kiv_newuserdatauv(L, size, 0));
      b->obj = nullptr;
      b->kind = boxBorrowed;
      if (meta == BoxMeta::none) return 1;
      if (kiv_rawgetp(L, KIV_REGISTRY_INDEX, key) != KIV_TYPE_TABLE) {
        kiv_pop(L, 1);
        if (meta == BoxMeta::registered) {
          kiv_pushliteral(L, "C++ class not registered in this state");
          kiv_error(L);
        }
        kiv_createtable(L, 0, 2);
        kiv_pushcfunction(L, gc);
        kiv_setfield(L, -2, "__gc");
        kiv_pushliteral(L, "C++ function");
        kiv_setfield(L, -2, "__name");
        kiv_pushvalue(L, -1);
        kiv_rawsetp(L, KIV_REGISTRY_INDEX, key);
      }
      kiv_setmetatable(L, -2);
      return 1;
    }
  } body{size, key, meta, gc};
  protect(L, 0, 1, body);
  Box *b = static_cast<Box *>(kiv_touserdata(L, -1));
  b->kind = kind;
  return b;
}

/* The box at idx if it is an object of the class registered under key,
** else null.  Raw operations only. */
inline Box *testbox(kiv_Thread *L, int idx, const void *key) noexcept {
  if (kiv_type(L, idx) != KIV_TYPE_USERDATA || !kiv_getmetatable(L, idx)) return nullptr;
  kiv_rawgetp(L, KIV_REGISTRY_INDEX, key);
  bool same = kiv_rawequal(L, -1, -2);
  kiv_pop(L, 2);
  return same ? static_cast<Box *>(kiv_touserdata(L, idx)) : nullptr;
}

/* The name a class was registered under (the registry keeps the string),
** or a stand-in when it was not.  Raw read. */
inline const char *classname(kiv_Thread *L, const void *nkey) noexcept {
  const char *name = "registered C++ class";
  if (kiv_rawgetp(L, KIV_REGISTRY_INDEX, nkey) == KIV_TYPE_STRING) name = kiv_tostring(L, -1);
  kiv_pop(L, 1);
  return name;
}

}  // namespace detail

/* ========================================================================
** Values
*/

/* A Kiv value held from C++: an RAII reference.  Copyable (a copy
** takes a reference of its own) and cheaply movable; Value() is nil.
** Operations run on the main thread of the value's state and throw Error
** on failure.  docs/cpp.md gives the reasons for copyable. */
class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(const Value &o) : L_(o.L_) {
    if (o.ref_ > 0) {
      detail::ensure(L_, 4);
      detail::pushref(L_, o.ref_);
      ref_ = detail::reftop(L_);
    }
  }
  Value(Value &&o) noexcept : L_(o.L_), ref_(o.ref_) {
    o.L_ = nullptr;
    o.ref_ = 0;
  }
  Value &operator=(const Value &o) {
    if (this != &o) {
      Value tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Value &operator=(Value &&o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Value() { reset(); }
  Value(const Field &f);

  /* The value at stack index idx of L (any thread of the state). */
  static Value at(kiv_Thread *L, int idx) {
    detail::ensure(L, 1);
    kiv_pushvalue(L, idx);
    return pop(L);
  }
  /* Pops the top value of L into a Value. */
  static Value pop(kiv_Thread *L) {
    Value v;
    v.ref_ = detail::reftop(L);
    v.L_ = detail::mainthread(L);
    return v;
  }

  void swap(Value &o) noexcept {
    std::swap(L_, o.L_);
    std::swap(ref_, o.ref_);
  }
  /* Lets the value go: it becomes nil (of the same state). */
  void reset() noexcept {
    if (ref_ > 0) detail::unref(L_, ref_);
    ref_ = 0;
  }

  /* Pushes the value onto L, a thread of the value's state. */
  void push(kiv_Thread *L) const {
    detail::ensure(L, 2);
    if (ref_ == 0) {
      kiv_pushnil(L);
      return;
    }
    if (L != L_ && detail::mainthread(L) != L_) throw Error("value of another state");
    detail::pushref(L, ref_);
  }

  /* The main thread of the value's state (null for Value()). */
  kiv_Thread *thread() const noexcept { return L_; }
  /* The number of its reference: equal numbers are the same reference (0
  ** for nil). */
  int ref() const noexcept { return ref_; }

  int type() const noexcept {
    if (ref_ == 0 || !kiv_checkstack(L_, 2)) return KIV_TYPE_NIL;
    detail::pushref(L_, ref_);
    int t = kiv_type(L_, -1);
    kiv_pop(L_, 1);
    return t;
  }
  const char *type_name() const noexcept {
    return L_ != nullptr ? kiv_typename(L_, type()) : "nil";
  }
  bool is_nil() const noexcept { return ref_ == 0; }

  /* Whether as<T>() would succeed, and the checked conversion (Error with
  ** "number expected, got string" and the like).  as<T&>() and as<T*>() of
  ** a bound class refer into the object this Value keeps alive. */
  template <class T>
  bool is() const;
  template <class T>
  T as() const;
  template <class T, class = std::enable_if_t<detail::convertsto<T>>>
  operator T() const {
    return as<T>();
  }

  /* Indexing, with metamethods: v["k"], v[1].  (The const char* forms are
  ** exact matches, so that a literal key never looks like an integer
  ** subscript of a converted Value.) */
  Field operator[](std::string_view key) const &;
  Field operator[](std::string_view key) &&;
  Field operator[](const char *key) const &;
  Field operator[](const char *key) &&;
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  Field operator[](I key) const &;
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  Field operator[](I key) &&;

  /* Protected call with converted arguments.  R is void, a type to convert
  ** the first result to, std::tuple<...> (that many results) or
  ** std::vector<Value> (all of them). */
  template <class R = Value, class... A>
  R call(A &&...args) const;
  template <class... A>
  Value operator()(A &&...args) const;

  /* Raw length, no "__len": string length, table border, userdata size. */
  size_t length() const noexcept {
    if (ref_ == 0 || !kiv_checkstack(L_, 2)) return 0;
    detail::pushref(L_, ref_);
    size_t n = static_cast<size_t>(kiv_rawlen(L_, -1));
    kiv_pop(L_, 1);
    return n;
  }

  /* Calls f(key, value) for each pair of a table, in kiv_next order. */
  template <class F>
  void for_each(F &&f) const;

  /* Primitive equality, no "__eq". */
  friend bool operator==(const Value &a, const Value &b) noexcept {
    if (a.ref_ == 0 || b.ref_ == 0) return a.ref_ == b.ref_;
    if (a.L_ != b.L_ || !kiv_checkstack(a.L_, 3)) return false;
    detail::pushref(a.L_, a.ref_);
    detail::pushref(a.L_, b.ref_);
    bool eq = kiv_rawequal(a.L_, -1, -2);
    kiv_pop(a.L_, 2);
    return eq;
  }
  friend bool operator!=(const Value &a, const Value &b) noexcept { return !(a == b); }

 protected:
  /* Throws "table expected, got number" and the like for this value. */
  [[noreturn]] void wrongtype(const char *expected) const {
    std::string got = "nil";
    if (L_ != nullptr) {
      detail::ensure(L_, 1);
      detail::StackGuard guard(L_, kiv_gettop(L_));
      push(L_);
      got = detail::typenameof(L_, -1);
    }
    throw Error(std::string(expected) + " expected, got " + got);
  }

  kiv_Thread *L_ = nullptr;
  int ref_ = 0; /* in the header's reference table; 0 for nil */
};

/* A Value that is a table (Error at construction otherwise). */
class Table : public Value {
 public:
  Table() = default;
  Table(const Value &v) : Value(v) { check(); }
  Table(Value &&v) : Value(std::move(v)) { check(); }
  Table(const Field &f);

 private:
  void check() const {
    if (type() != KIV_TYPE_TABLE) wrongtype("table");
  }
};

/* A Value that is a function. */
class Function : public Value {
 public:
  Function() = default;
  Function(const Value &v) : Value(v) { check(); }
  Function(Value &&v) : Value(std::move(v)) { check(); }
  Function(const Field &f);

 private:
  void check() const {
    if (type() != KIV_TYPE_FUNCTION) wrongtype("function");
  }
};

/* ========================================================================
** Conversions.  Param<T> for each type that crosses between C++ and Kiv:
**   Raw                 trivially destructible form of a tested value
**   consumes            stack slots the parameter takes (0 for View)
**   test(L, idx, raw)   checks without raising or allocating: a Problem
**   settle(L, idx, raw) finishes in place what test left (a number read as
**                       a string); may raise; needsettle(raw) says if due
**   get(L, idx, raw)    the C++ value of a tested Raw (C++ code)
**   push(L, v)          pushes v from C++ code (throws, never raises)
*/
namespace detail {

template <class T, class = void>
struct Param;

struct NoSettle {
  template <class Raw>
  static void settle(kiv_Thread *, int, Raw &) noexcept {}
  template <class Raw>
  static bool needsettle(const Raw &) noexcept {
    return false;
  }
};

template <>
struct Param<bool> : NoSettle {
  using Raw = bool;
  static constexpr int consumes = 1;
  /* Any value: nil and false are false, everything else is true. */
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    raw = kiv_toboolean(L, idx) != 0;
    return {};
  }
  static bool get(kiv_Thread *, int, Raw raw) noexcept { return raw; }
  static void push(kiv_Thread *L, bool b) noexcept { kiv_pushboolean(L, b); }
};

/* Integers of every width, read as kivL_checkinteger reads them.  A value
** outside the C++ type is "value out of range"; 64-bit unsigned types keep
** all 64 bits both ways (as two's complement kiv_Integer), like the
** language's own unsigned operations. */
template <class T>
struct Param<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> : NoSettle {
  using Raw = T;
  static constexpr int consumes = 1;
  static constexpr bool wide = std::is_unsigned_v<T> && sizeof(T) >= sizeof(kiv_Integer);
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    int ok = 0;
    kiv_Integer v = kiv_tointegerx(L, idx, &ok);
    if (!ok) {
      if (kiv_isnumber(L, idx)) return argproblem("number has no integer representation");
      return expected("number");
    }
    if constexpr (!wide) {
      using Lim = std::numeric_limits<T>;
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<kiv_Integer>(Lim::min()) || v > static_cast<kiv_Integer>(Lim::max()))
          return argproblem("value out of range");
      } else {
        if (v < 0 || static_cast<kiv_Unsigned>(v) > static_cast<kiv_Unsigned>(Lim::max()))
          return argproblem("value out of range");
      }
    }
    raw = static_cast<T>(v);
    return {};
  }
  static T get(kiv_Thread *, int, Raw raw) noexcept { return raw; }
  static void push(kiv_Thread *L, T v) noexcept { kiv_pushinteger(L, static_cast<kiv_Integer>(v)); }
};

template <class T>
struct Param<T, std::enable_if_t<std::is_enum_v<T>>> : NoSettle {
  using U = std::underlying_type_t<T>;
  using Raw = T;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    U u{};
    Problem p = Param<U>::test(L, idx, u);
    raw = static_cast<T>(u);
    return p;
  }
  static T get(kiv_Thread *, int, Raw raw) noexcept { return raw; }
  static void push(kiv_Thread *L, T v) noexcept { Param<U>::push(L, static_cast<U>(v)); }
};

template <class T>
struct Param<T, std::enable_if_t<std::is_floating_point_v<T>>> : NoSettle {
  using Raw = T;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    int ok = 0;
    kiv_Number n = kiv_tonumberx(L, idx, &ok);
    if (!ok) return expected("number");
    raw = static_cast<T>(n);
    return {};
  }
  static T get(kiv_Thread *, int, Raw raw) noexcept { return raw; }
  static void push(kiv_Thread *L, T v) noexcept { kiv_pushnumber(L, static_cast<kiv_Number>(v)); }
};

/* Strings: a string, or a number turned into one in place (as
** kivL_checklstring does).  The characters belong to the string on the
** stack: a string_view or const char* parameter is good during the call. */
struct StrRaw {
  const char *s;
  size_t n;
};
struct StringBase {
  using Raw = StrRaw;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    int t = kiv_type(L, idx);
    if (t == KIV_TYPE_STRING) {
      raw.s = kiv_tolstring(L, idx, &raw.n);
      return {};
    }
    raw.s = nullptr;
    raw.n = 0;
    return t == KIV_TYPE_NUMBER ? Problem{} : expected("string");
  }
  static void settle(kiv_Thread *L, int idx, Raw &raw) {
    if (raw.s == nullptr) raw.s = kiv_tolstring(L, idx, &raw.n);
  }
  static bool needsettle(const Raw &raw) noexcept { return raw.s == nullptr; }
};

template <>
struct Param<std::string> : StringBase {
  static std::string get(kiv_Thread *, int, const Raw &raw) { return std::string(raw.s, raw.n); }
  static void push(kiv_Thread *L, const std::string &s) { pushstring(L, s.data(), s.size()); }
};
template <>
struct Param<std::string_view> : StringBase {
  static std::string_view get(kiv_Thread *, int, const Raw &raw) noexcept {
    return std::string_view(raw.s, raw.n);
  }
  static void push(kiv_Thread *L, std::string_view s) { pushstring(L, s.data(), s.size()); }
};
template <>
struct Param<const char *> : StringBase {
  static const char *get(kiv_Thread *, int, const Raw &raw) noexcept { return raw.s; }
  /* A null pointer pushes nil. */
  static void push(kiv_Thread *L, const char *s) {
    if (s == nullptr)
      kiv_pushnil(L);
    else
      pushstring(L, s, std::strlen(s));
  }
};

/* nil: std::nullptr_t and std::nullopt_t (absent counts as nil). */
struct NilBase : NoSettle {
  using Raw = bool;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &) noexcept {
    return kiv_type(L, idx) <= KIV_TYPE_NIL ? Problem{} : expected("nil");
  }
  static void push(kiv_Thread *L, ...) noexcept { kiv_pushnil(L); }
};
template <>
struct Param<std::nullptr_t> : NilBase {
  static std::nullptr_t get(kiv_Thread *, int, Raw) noexcept { return nullptr; }
};
template <>
struct Param<std::nullopt_t> : NilBase {
  static std::nullopt_t get(kiv_Thread *, int, Raw) noexcept { return std::nullopt; }
};

/* Optional: absent or nil is std::nullopt; anything else must be a T. */
template <class T>
struct Param<std::optional<T>> {
  using P = Param<T>;
  struct Raw {
    bool has;
    typename P::Raw value;
  };
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &raw) {
    raw.has = kiv_type(L, idx) > KIV_TYPE_NIL;
    if (!raw.has) return {};
    return P::test(L, idx, raw.value);
  }
  static void settle(kiv_Thread *L, int idx, Raw &raw) {
    if (raw.has) P::settle(L, idx, raw.value);
  }
  static bool needsettle(const Raw &raw) noexcept { return raw.has && P::needsettle(raw.value); }
  static std::optional<T> get(kiv_Thread *L, int idx, const Raw &raw) {
    if (!raw.has) return std::nullopt;
    return std::optional<T>(P::get(L, idx, raw.value));
  }
  static void push(kiv_Thread *L, const std::optional<T> &v) {
    if (v)
      P::push(L, *v);
    else
      kiv_pushnil(L);
  }
};

/* References: Value takes anything (absent is nil); Table and Function
** check the type. */
template <int Tp>
struct RefParam : NoSettle {
  using Raw = bool;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &) noexcept {
    if (Tp == KIV_TYPE_NONE || kiv_type(L, idx) == Tp) return {};
    return expected(Tp == KIV_TYPE_TABLE ? "table" : "function");
  }
  static void push(kiv_Thread *L, const Value &v) { v.push(L); }
};
template <>
struct Param<Value> : RefParam<KIV_TYPE_NONE> {
  static Value get(kiv_Thread *L, int idx, Raw) { return Value::at(L, idx); }
};
template <>
struct Param<Table> : RefParam<KIV_TYPE_TABLE> {
  static Table get(kiv_Thread *L, int idx, Raw) { return Table(Value::at(L, idx)); }
};
template <>
struct Param<Function> : RefParam<KIV_TYPE_FUNCTION> {
  static Function get(kiv_Thread *L, int idx, Raw) { return Function(Value::at(L, idx)); }
};

/* Objects of bound classes.  T& and const T& refer to the object in the
** box; T* also takes nil (nullptr); T by value is a copy.  The check is
** kivL_checkudata's, against the class's metatable, with its message. */
template <class T>
struct ObjectParam : NoSettle {
  static_assert(!std::is_const_v<T>);
  using Raw = T *;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    Box *b = testbox(L, idx, typekey<T>());
    if (b == nullptr) return expected(classname(L, namekey<T>()));
    if (b->obj == nullptr) return Problem{Problem::destroyed, classname(L, namekey<T>())};
    raw = static_cast<T *>(b->obj);
    return {};
  }
};

template <class T>
struct ObjectRef : ObjectParam<T> {
  static T &get(kiv_Thread *, int, T *raw) noexcept { return *raw; }
};

template <class T>
struct ObjectPtr : NoSettle {
  using Raw = T *;
  static constexpr int consumes = 1;
  static Problem test(kiv_Thread *L, int idx, Raw &raw) noexcept {
    raw = nullptr;
    if (kiv_type(L, idx) <= KIV_TYPE_NIL) return {};
    return ObjectParam<T>::test(L, idx, raw);
  }
  static T *get(kiv_Thread *, int, T *raw) noexcept { return raw; }
  /* Pushes a borrowed object: the host keeps it alive while scripts can
  ** reach it.  Null is nil. */
  static void push(kiv_Thread *L, const T *p) {
    if (p == nullptr) {
      kiv_pushnil(L);
      return;
    }
    Box *b = newbox(L, sizeof(Box), typekey<T>(), BoxMeta::registered, nullptr, boxBorrowed);
    b->obj = const_cast<T *>(p);
  }
};

/* Builds a T in a new box from args.  If the constructor throws, the box is
** dropped empty and the exception goes on. */
template <class T, class... A>
void pushnew(kiv_Thread *L, A &&...args) {
  Box *b = newbox(L, boxsize<T>(), typekey<T>(), BoxMeta::registered, nullptr, boxInPlace);
  T *p = boxstorage<T>(b);
  try {
    ::new (static_cast<void *>(p)) T(std::forward<A>(args)...);
  } catch (...) {
    kiv_pop(L, 1);
    throw;
  }
  b->obj = p;
}

/* A T to build in place from the arguments of a bound constructor. */
template <class T, class... A>
struct Construct {
  std::tuple<A...> args;
};

/* Types with conversions of their own; every other class is a bound
** class. */
template <class T>
struct builtin : std::false_type {};
template <>
struct builtin<std::string> : std::true_type {};
template <>
struct builtin<std::string_view> : std::true_type {};
template <>
struct builtin<std::nullopt_t> : std::true_type {};
template <class T>
struct builtin<std::optional<T>> : std::true_type {};
template <>
struct builtin<Value> : std::true_type {};
template <>
struct builtin<Table> : std::true_type {};
template <>
struct builtin<Function> : std::true_type {};
template <>
struct builtin<Field> : std::true_type {};
template <>
struct builtin<View> : std::true_type {};
template <>
struct builtin<State> : std::true_type {};
template <class... T>
struct builtin<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct builtin<std::pair<A, B>> : std::true_type {};
template <class T>
struct builtin<std::reference_wrapper<T>> : std::true_type {};
template <class T, class D>
struct builtin<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct builtin<std::shared_ptr<T>> : std::true_type {};
template <class T, class A>
struct builtin<std::vector<T, A>> : std::true_type {};
template <class T, class... A>
struct builtin<Construct<T, A...>> : std::true_type {};

template <class T>
constexpr bool isobject = std::is_class_v<T> && !builtin<T>::value;

/* A bound class by value: a parameter copies the object; a pushed value
** becomes a new object owning a copy (or the moved value). */
template <class T>
struct Param<T, std::enable_if_t<isobject<T>>> : ObjectParam<T> {
  static T get(kiv_Thread *, int, T *raw) { return *raw; }
  template <class U>
  static void push(kiv_Thread *L, U &&v) {
    pushnew<T>(L, std::forward<U>(v));
  }
};

template <class T>
struct Param<T *, std::enable_if_t<isobject<std::remove_cv_t<T>>>>
    : ObjectPtr<std::remove_cv_t<T>> {};

template <class T>
struct Param<std::reference_wrapper<T>, std::enable_if_t<isobject<std::remove_cv_t<T>>>> {
  static void push(kiv_Thread *L, std::reference_wrapper<T> r) {
    ObjectPtr<std::remove_cv_t<T>>::push(L, &r.get());
  }
};

/* Ownership handed to the state: "__gc" deletes the object (unique_ptr)
** or drops the state's share (shared_ptr). */
template <class T>
struct Param<std::unique_ptr<T>, std::enable_if_t<isobject<T>>> {
  static void push(kiv_Thread *L, std::unique_ptr<T> p) {
    if (!p) {
      kiv_pushnil(L);
      return;
    }
    Box *b = newbox(L, sizeof(Box), typekey<T>(), BoxMeta::registered, nullptr, boxUnique);
    b->obj = p.release();
  }
};
template <class T>
struct Param<std::shared_ptr<T>, std::enable_if_t<isobject<T>>> {
  static void push(kiv_Thread *L, std::shared_ptr<T> p) {
    if (!p) {
      kiv_pushnil(L);
      return;
    }
    using S = std::shared_ptr<T>;
    Box *b = newbox(L, boxsize<S>(), typekey<T>(), BoxMeta::registered, nullptr, boxShared);
    T *obj = p.get();
    ::new (static_cast<void *>(boxstorage<S>(b))) S(std::move(p)); /* noexcept */
    b->obj = obj;
  }
};

template <class T, class... A>
struct Param<Construct<T, A...>> {
  static void push(kiv_Thread *L, Construct<T, A...> &&c) {
    std::apply([L](auto &&...a) { pushnew<T>(L, std::forward<decltype(a)>(a)...); },
               std::move(c.args));
  }
};

/* The running thread, for callables that want it: takes no argument. */
template <>
struct Param<View>;

/* Parameters as declared (T&, const T&, T*, by value) to their Param. */
template <class P, class = void>
struct ParamOf {
  using type = Param<remove_cvref_t<P>>;
};
template <class T>
struct ParamOf<T &, std::enable_if_t<isobject<std::remove_cv_t<T>>>> {
  using type = ObjectRef<std::remove_cv_t<T>>;
};
template <class P>
using param_t = typename ParamOf<P>::type;

/* The type a pushed expression converts as (arrays and functions decay). */
template <class T>
using pushed_t =
    std::conditional_t<std::is_array_v<std::remove_reference_t<T>> ||
                           std::is_function_v<std::remove_reference_t<T>>,
                       std::decay_t<T>, remove_cvref_t<T>>;

/* Classes with one non-template operator() (closures, std::function) are
** pushed as functions. */
template <class T, class = void>
struct hascall : std::false_type {};
template <class T>
struct hascall<T, std::void_t<decltype(&T::operator())>> : std::true_type {};

template <class T>
constexpr bool isfunctionptr = (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) ||
                               std::is_member_function_pointer_v<T>;

/* Binds a callable and pushes the function (Prop: 0 a plain function, 1 a
** property getter, 2 a property setter). */
template <int Prop = 0, class F>
void pushfunction(kiv_Thread *L, F &&f);

/* Pushes a C++ value from C++ code. */
template <class T>
void push(kiv_Thread *L, T &&v) {
  using U = pushed_t<T>;
  if constexpr (isfunctionptr<U>)
    pushfunction(L, static_cast<U>(v));
  else if constexpr (isobject<U> && hascall<U>::value)
    pushfunction(L, std::forward<T>(v));
  else if constexpr (std::is_same_v<U, Field>)
    Value(v).push(L);
  else if constexpr (std::is_base_of_v<Value, U>)
    v.push(L);
  else if constexpr (std::is_same_v<U, char *>)
    Param<const char *>::push(L, v);
  else
    Param<U>::push(L, std::forward<T>(v));
}

/* Reads the value at idx as T from C++ code (Error on a mismatch). */
template <class T>
decltype(auto) get(kiv_Thread *L, int idx) {
  using P = param_t<T>;
  idx = kiv_absindex(L, idx);
  ensure(L, 3); /* the tests push up to two values */
  typename P::Raw raw{};
  Problem p = P::test(L, idx, raw);
  if (p) throw Error(problemtext(L, idx, p));
  if (P::needsettle(raw)) {
    /* a number read as a string: converted on a copy that then replaces
    ** the slot, so the slot keeps the characters as in place */
    kiv_pushvalue(L, idx);
    protect(L, 1, 1, [](kiv_Thread *th) {
      kiv_tolstring(th, 1, nullptr);
      return 1;
    });
    kiv_replace(L, idx);
    P::test(L, idx, raw);
  }
  return P::get(L, idx, raw);
}

/* Results of a bound callable, pushed from C++ code; their number.  A T&
** of a bound class is pushed borrowed (as a T* is). */
template <class R, class = void>
struct Results {
  template <class U>
  static int push(kiv_Thread *L, U &&v) {
    detail::push(L, std::forward<U>(v));
    return 1;
  }
};
template <class T>
struct Results<T &, std::enable_if_t<isobject<std::remove_cv_t<T>>>> {
  static int push(kiv_Thread *L, T &v) {
    ObjectPtr<std::remove_cv_t<T>>::push(L, &v);
    return 1;
  }
};
template <class... T>
struct Results<std::tuple<T...>> {
  template <class Tup>
  static int push(kiv_Thread *L, Tup &&t) {
    ensure(L, static_cast<int>(sizeof...(T)) + 4);
    std::apply([L](auto &&...v) { (Results<decltype(v)>::push(L, std::forward<decltype(v)>(v)), ...); },
               std::forward<Tup>(t));
    return static_cast<int>(sizeof...(T));
  }
};
template <class A, class B>
struct Results<std::pair<A, B>> {
  template <class P>
  static int push(kiv_Thread *L, P &&p) {
    ensure(L, 6);
    detail::push(L, std::forward<P>(p).first);
    detail::push(L, std::forward<P>(p).second);
    return 2;
  }
};

/* Results of a call made from C++: how many to ask for, and their
** conversion.  The results are popped afterwards, so views into them
** (string_view, const char*, references and pointers to objects) are
** refused: read a Value and convert it while the Value lives. */
template <class R>
struct Fetch {
  static_assert(!std::is_same_v<R, std::string_view> && !std::is_same_v<R, const char *> &&
                    !std::is_reference_v<R> && !std::is_pointer_v<R>,
                "results are popped: read std::string, objects by value, or a Value");
  static constexpr int count = 1;
  static R get(kiv_Thread *L, int first) { return detail::get<R>(L, first); }
};
template <>
struct Fetch<void> {
  static constexpr int count = 0;
  static void get(kiv_Thread *, int) noexcept {}
};
template <class... T>
struct Fetch<std::tuple<T...>> {
  static constexpr int count = static_cast<int>(sizeof...(T));
  template <size_t... I>
  static std::tuple<T...> read(kiv_Thread *L, int first, std::index_sequence<I...>) {
    return std::tuple<T...>{Fetch<T>::get(L, first + static_cast<int>(I))...};
  }
  static std::tuple<T...> get(kiv_Thread *L, int first) {
    return read(L, first, std::index_sequence_for<T...>{});
  }
};
template <>
struct Fetch<std::vector<Value>> {
  static constexpr int count = KIV_MULTI_RESULTS;
  static std::vector<Value> get(kiv_Thread *L, int first) {
    std::vector<Value> out;
    int top = kiv_gettop(L);
    out.reserve(static_cast<size_t>(top - first + 1));
    for (int i = first; i <= top; i++) out.push_back(Value::at(L, i));
    return out;
  }
};

/* Calls the function at base + 2 (the message handler at base + 1) with
** the nargs values above it, in protected mode; converts the results. */
template <class R>
R finishcall(kiv_Thread *L, int base, int nargs) {
  StackGuard guard(L, base);
  int st = kiv_pcallk(L, nargs, Fetch<R>::count, base + 1, 0, nullptr);
  if (st != KIV_STATUS_OK) throwerror(L, st, base);
  return Fetch<R>::get(L, base + 2);
}

/* Calls fn with the arguments on thread L. */
template <class R, class... A>
R callvalue(kiv_Thread *L, const Value &fn, A &&...args) {
  if (L == nullptr) throw Error("attempt to call a nil value");
  ensure(L, static_cast<int>(sizeof...(A)) + 6);
  int base = kiv_gettop(L);
  {
    StackGuard guard(L, base); /* pops what was pushed if a push throws */
    kiv_pushcfunction(L, messagehandler);
    fn.push(L);
    (detail::push(L, std::forward<A>(args)), ...);
    guard.top = kiv_gettop(L);
  }
  return finishcall<R>(L, base, static_cast<int>(sizeof...(A)));
}

/* What a default Value (nil, of no state) converts to. */
template <class T>
T fromnil() {
  using U = remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return false;
  else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_pointer_v<U>)
    return nullptr;
  else if constexpr (std::is_same_v<U, std::nullopt_t>)
    return std::nullopt;
  else if constexpr (builtin<U>::value && !std::is_same_v<U, std::string> &&
                     !std::is_same_v<U, std::string_view> && std::is_default_constructible_v<U> &&
                     !std::is_same_v<U, Table> && !std::is_same_v<U, Function>)
    return U(); /* std::optional, Value */
  else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>)
    throw Error("number expected, got nil");
  else if constexpr (std::is_same_v<U, std::string>)
    throw Error("string expected, got nil");
  else if constexpr (std::is_same_v<U, Table>)
    throw Error("table expected, got nil");
  else if constexpr (std::is_same_v<U, Function>)
    throw Error("function expected, got nil");
  else
    throw Error("object expected, got nil");
}

}  // namespace detail

/* ========================================================================
** Fields: t["k"], state["name"].  A Field names a slot (a table, or the
** global table, and a key); reading and writing it go through the
** metamethods, in protected mode.  A Field made from a Value lvalue refers
** to that Value: keep it no longer than the Value.
*/
class Field {
 public:
  Field(const Field &o)
      : L_(o.L_), own_(o.own_), table_(o.table_ == &o.own_ ? &own_ : o.table_), key_(o.key_),
        ikey_(o.ikey_), kind_(o.kind_) {}
  Field &operator=(const Field &f) { return assign(f.get()); }
  Field &operator=(Field &&f) { return assign(f.get()); }

  /* Reads the slot: as a Value, or converted (straight from the stack).
  ** References and pointers into objects are read from a Value, which
  ** keeps the object alive. */
  Value get() const;
  template <class T>
  T as() const {
    static_assert(!std::is_same_v<T, std::string_view> && !std::is_same_v<T, const char *> &&
                      !std::is_reference_v<T> && !std::is_pointer_v<T>,
                  "read views of a field from a Value: get().as<T>()");
    if constexpr (std::is_base_of_v<Value, T>) {
      return T(get());
    } else {
      detail::StackGuard guard(thread(), kiv_gettop(L_));
      push();
      return detail::get<T>(L_, -1);
    }
  }
  template <class T>
  bool is() const {
    detail::StackGuard guard(thread(), kiv_gettop(L_));
    push();
    typename detail::param_t<T>::Raw raw{};
    return !detail::param_t<T>::test(L_, -1, raw);
  }
  template <class T, class = std::enable_if_t<detail::convertsto<T>>>
  operator T() const {
    return as<T>();
  }
  int type() const {
    detail::StackGuard guard(thread(), kiv_gettop(L_));
    push();
    return kiv_type(L_, -1);
  }
  bool is_nil() const { return type() == KIV_TYPE_NIL; }

  /* Writes the slot. */
  template <class T>
  Field &operator=(T &&v) {
    return assign(std::forward<T>(v));
  }

  Field operator[](std::string_view key) const { return get()[key]; }
  Field operator[](const char *key) const { return get()[std::string_view(key)]; }
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  Field operator[](I key) const {
    return get()[key];
  }
  template <class R = Value, class... A>
  R call(A &&...args) const {
    return get().template call<R>(std::forward<A>(args)...);
  }
  template <class... A>
  Value operator()(A &&...args) const {
    return get().call(std::forward<A>(args)...);
  }

 private:
  friend class Value;
  friend class View;
  enum Kind { strkey, intkey, globalkey };

  /* On a Value lvalue t (kept by the caller), or on the table `own` (kept
  ** here); L is the thread of global fields. */
  Field(kiv_Thread *L, const Value *t, Value &&own, Kind k, std::string key, kiv_Integer ikey)
      : L_(t != nullptr ? t->thread() : own.thread()), own_(std::move(own)),
        table_(t != nullptr ? t : &own_), key_(std::move(key)), ikey_(ikey), kind_(k) {
    if (k == globalkey) L_ = L;
  }

  /* The thread the field is read on (Error for a field of Value()). */
  kiv_Thread *thread() const {
    if (L_ == nullptr) throw Error("attempt to index a nil value");
    return L_;
  }
  /* Pushes the slot's value (protected). */
  void push() const;
  /* Pushes the table onto L, a thread of its state (raw reads). */
  void pushtable(kiv_Thread *L) const noexcept {
    if (kind_ == globalkey)
      kiv_pushglobaltable(L);
    else if (table_->ref() == 0)
      kiv_pushnil(L);
    else
      detail::pushref(L, table_->ref());
  }
  /* Pushes the key: inside protected bodies only (it may allocate). */
  void pushkey(kiv_Thread *L) const {
    if (kind_ == intkey)
      kiv_pushinteger(L, ikey_);
    else
      kiv_pushlstring(L, key_.data(), key_.size());
  }
  template <class T>
  Field &assign(T &&v);

  kiv_Thread *L_;
  Value own_;           /* the table, when the Field holds it */
  const Value *table_;  /* the table: &own_ or a Value of the caller */
  std::string key_;
  kiv_Integer ikey_;
  Kind kind_;
};

inline void Field::push() const {
  detail::ensure(thread(), 3);
  detail::protect(L_, 0, 1, [this](kiv_Thread *L) {
    pushtable(L);
    pushkey(L);
    kiv_gettable(L, -2);
    return 1;
  });
}

inline Value Field::get() const {
  push();
  return Value::pop(L_);
}

template <class T>
Field &Field::assign(T &&v) {
  detail::ensure(thread(), 3);
  detail::StackGuard guard(L_, kiv_gettop(L_));
  detail::push(L_, std::forward<T>(v));
  detail::protect(L_, 1, 0, [this](kiv_Thread *L) {
    pushtable(L); /* value, table, key, value */
    pushkey(L);
    kiv_pushvalue(L, 1);
    kiv_settable(L, 2);
    return 0;
  });
  return *this;
}

inline Value::Value(const Field &f) : Value(f.get()) {}
inline Table::Table(const Field &f) : Value(f.get()) { check(); }
inline Function::Function(const Field &f) : Value(f.get()) { check(); }

inline Field Value::operator[](std::string_view key) const & {
  return Field(L_, this, Value(), Field::strkey, std::string(key), 0);
}
inline Field Value::operator[](std::string_view key) && {
  return Field(L_, nullptr, std::move(*this), Field::strkey, std::string(key), 0);
}
inline Field Value::operator[](const char *key) const & { return (*this)[std::string_view(key)]; }
inline Field Value::operator[](const char *key) && {
  return std::move(*this)[std::string_view(key)];
}
template <class I, class>
Field Value::operator[](I key) const & {
  return Field(L_, this, Value(), Field::intkey, std::string(), static_cast<kiv_Integer>(key));
}
template <class I, class>
Field Value::operator[](I key) && {
  return Field(L_, nullptr, std::move(*this), Field::intkey, std::string(),
               static_cast<kiv_Integer>(key));
}

template <class T>
bool Value::is() const {
  using U = detail::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return true;
  } else {
    if (L_ == nullptr) {
      try {
        (void)detail::fromnil<T>();
        return true;
      } catch (const Error &) {
        return false;
      }
    }
    detail::ensure(L_, 1);
    detail::StackGuard guard(L_, kiv_gettop(L_));
    push(L_);
    typename detail::param_t<T>::Raw raw{};
    return !detail::param_t<T>::test(L_, kiv_gettop(L_), raw);
  }
}

template <class T>
T Value::as() const {
  static_assert(!std::is_same_v<T, std::string_view> && !std::is_same_v<T, const char *>,
                "a Value's characters are not kept for C++: read std::string");
  if constexpr (std::is_base_of_v<Value, T>) {
    return T(*this);
  } else {
    if (L_ == nullptr) return detail::fromnil<T>();
    detail::ensure(L_, 2);
    detail::StackGuard guard(L_, kiv_gettop(L_));
    push(L_);
    return detail::get<T>(L_, -1);
  }
}

template <class R, class... A>
R Value::call(A &&...args) const {
  return detail::callvalue<R>(L_, *this, std::forward<A>(args)...);
}
template <class... A>
Value Value::operator()(A &&...args) const {
  return call<Value>(std::forward<A>(args)...);
}

template <class F>
void Value::for_each(F &&f) const {
  if (ref_ == 0) return;
  kiv_Thread *L = L_;
  detail::ensure(L, 6);
  detail::StackGuard guard(L, kiv_gettop(L));
  push(L);
  int t = kiv_gettop(L);
  kiv_pushnil(L);
  for (;;) {
    kiv_pushvalue(L, t);
    kiv_insert(L, -2); /* table, key */
    int n = detail::protect(L, 2, KIV_MULTI_RESULTS, [](kiv_Thread *th) {
      return kiv_next(th, 1) ? 2 : 0;
    });
    if (n == 0) break;
    Value k = Value::at(L, -2);
    Value v = Value::pop(L);
    f(std::move(k), std::move(v)); /* the key stays at the top for kiv_next */
  }
}

/* ========================================================================
** Binding C++ callables
*/
namespace detail {

template <class... T>
struct List {};

/* Result and parameters of a callable.  A member function's object is its
** first parameter; a closure's operator() loses the closure. */
template <class M>
struct MemberSig;
#define KIV_HPP_MEMBER(QUAL, SELF)        \
  template <class R, class C, class... A> \
  struct MemberSig<R (C::*)(A...) QUAL> { \
    using result = R;                     \
    using params = List<SELF, A...>;      \
    using closureparams = List<A...>;     \
  };
KIV_HPP_MEMBER(, C &)
KIV_HPP_MEMBER(const, const C &)
KIV_HPP_MEMBER(noexcept, C &)
KIV_HPP_MEMBER(const noexcept, const C &)
KIV_HPP_MEMBER(&, C &)
KIV_HPP_MEMBER(const &, const C &)
#undef KIV_HPP_MEMBER

template <class F, class = void>
struct Signature {
  using M = MemberSig<decltype(&F::operator())>; /* one, non-template operator() */
  using result = typename M::result;
  using params = typename M::closureparams;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using result = R;
  using params = List<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class F>
struct Signature<F, std::enable_if_t<std::is_member_function_pointer_v<F>>> : MemberSig<F> {};

/* Stack index of each parameter (View takes none). */
template <class... A>
constexpr std::array<int, sizeof...(A) + 1> argindices() {
  std::array<int, sizeof...(A) + 1> r{};
  int i = 1;
  size_t k = 0;
  ((r[k++] = i, i += param_t<A>::consumes), ...);
  r[k] = i;
  return r;
}

/* The boundary check of one parameter: test, the library's error (or the
** setter's), then settle. */
template <class P>
typename P::Raw checkarg(kiv_Thread *L, int idx, bool setter, int level) {
  typename P::Raw raw{};
  Problem p = P::test(L, idx, raw);
  if (p) {
    if (setter) setterfail(L, p);
    argfail(L, idx, p, level);
  }
  P::settle(L, idx, raw);
  return raw;
}

/* How the trampoline raises what it caught. */
enum class Stash { none, value, message, rethrow };

/* Whether the library raises errors as C++ exceptions: found once, by
** raising one under protection and watching it pass a catch.  A jump
** skips the catch; the frame it crosses has nothing to destroy. */
inline int probebody(kiv_Thread *L) {
  bool *seen = static_cast<bool *>(kiv_touserdata(L, 1));
  try {
    kiv_pushboolean(L, 1);
    kiv_error(L);
  } catch (...) {
    *seen = true;
    throw;
  }
  return 0;
}
inline bool librarythrows(kiv_Thread *L) {
  static std::atomic<int> known{0}; /* 0: not yet; 1: exceptions; 2: jumps */
  if (known == 0 && kiv_checkstack(L, 2)) {
    bool seen = false;
    kiv_pushcfunction(L, probebody);
    kiv_pushlightuserdata(L, &seen);
    int st = kiv_pcallk(L, 1, 0, 0, 0, nullptr);
    kiv_pop(L, 1);
    if (st == KIV_STATUS_ERRRUN) known = seen ? 1 : 2; /* a memory error proves nothing */
  }
  return known == 1;
}

/* Pushes the error value the message handler kept, if it is the one of
** that serial number (the error happened in this state); raw reads. */
inline bool pushpending(kiv_Thread *L, kiv_Integer serial) noexcept {
  if (kiv_rawgetp(L, KIV_REGISTRY_INDEX, &pendingKey) != KIV_TYPE_TABLE) {
    kiv_pop(L, 1);
    return false;
  }
  kiv_rawgeti(L, -1, 4);
  bool same = kiv_tointeger(L, -1) == serial;
  kiv_pop(L, 1);
  if (same) kiv_rawgeti(L, -1, 3);
  kiv_remove(L, same ? -2 : -1);
  return same;
}

/* Called from the trampoline's catch (...): leaves the Kiv form of the
** exception being handled at the top of L and says how to raise it.  A
** push that fails leaves the memory error's fixed message, which always
** exists (pushing it allocates nothing). */
inline Stash stashexception(kiv_Thread *L) {
  try {
    try {
      throw;
    } catch (const Error &e) {
      if (e.serial() != 0 && pushpending(L, e.serial())) return Stash::value;
      if (e.status() == KIV_STATUS_ERRMEM) {
        kiv_pushliteral(L, "not enough memory");
        return Stash::value;
      }
      pushstring(L, e.what(), std::strlen(e.what()));
      /* an error of Kiv code is worded where it happened; one made in C++
      ** gets the caller's position, as a std::exception does */
      return e.serial() != 0 ? Stash::value : Stash::message;
    } catch (const std::bad_alloc &) {
      kiv_pushliteral(L, "not enough memory");
      return Stash::value;
    } catch (const std::exception &e) {
      pushstring(L, e.what(), std::strlen(e.what()));
      return Stash::message;
    } catch (...) {
      if (librarythrows(L)) return Stash::rethrow; /* perhaps the library's own */
      pushstring(L, "C++ exception", 13);
      return Stash::value;
    }
  } catch (...) {
    kiv_pushliteral(L, "not enough memory");
    return Stash::value;
  }
}

/* Raises the stashed error.  Boundary: no C++ object is alive. */
[[noreturn]] inline void raisestash(kiv_Thread *L, Stash s, int level) {
  if (s == Stash::message) { /* the caller's position, as kivL_error gives it */
    kivL_where(L, level);
    kiv_insert(L, -2);
    kiv_concat(L, 2);
  }
  kiv_error(L);
  std::abort();
}

/* The trampoline of a callable F with result R and parameters A...; its
** box is upvalue 1.  Prop: 0 function, 1 getter, 2 setter (called by the
** class's dispatchers, one call level further from the script). */
template <class F, int Prop, class R, class... A, size_t... I>
int invoke(kiv_Thread *L, List<A...>, std::index_sequence<I...>) {
  constexpr auto idx = argindices<A...>();
  constexpr int level = Prop == 0 ? 1 : 2;
  Box *box = static_cast<Box *>(kiv_touserdata(L, kiv_upvalueindex(1)));
  /* the boundary: every argument is checked (may raise: nothing to destroy) */
  std::tuple<typename param_t<A>::Raw...> raw{
      checkarg<param_t<A>>(L, idx[I], Prop == 2 && I == 1, level)...};
  static_assert(std::is_trivially_destructible_v<decltype(raw)>);
  (void)raw;
  (void)idx;
  int nres = 0;
  Stash stash = Stash::none;
  try {
    F &f = *static_cast<F *>(box->obj);
    if constexpr (std::is_void_v<R>) {
      std::invoke(f, param_t<A>::get(L, idx[I], std::get<I>(raw))...);
    } else {
      nres = Results<R>::push(L, std::invoke(f, param_t<A>::get(L, idx[I], std::get<I>(raw))...));
    }
  } catch (...) {
    stash = stashexception(L);
    if (stash == Stash::rethrow) throw;
  }
  /* every C++ object of the call is gone: raising is safe again */
  if (stash != Stash::none) raisestash(L, stash, level);
  return nres;
}

template <class F, int Prop, class R, class... A>
int invokelist(kiv_Thread *L, List<A...> l) {
  return invoke<F, Prop, R>(L, l, std::index_sequence_for<A...>{});
}

template <class F, int Prop>
int trampoline(kiv_Thread *L) {
  using S = Signature<F>;
  return invokelist<F, Prop, typename S::result>(L, typename S::params{});
}

template <int Prop, class F>
void pushfunction(kiv_Thread *L, F &&f) {
  using Fn = std::decay_t<F>;
  constexpr bool trivial = std::is_trivially_destructible_v<Fn>;
  ensure(L, 4);
  Box *b = newbox(L, boxsize<Fn>(), &FnKey<Fn>::id, trivial ? BoxMeta::none : BoxMeta::make,
                  trivial ? nullptr : &boxgc<Fn>, boxInPlace);
  Fn *p = boxstorage<Fn>(b);
  try {
    ::new (static_cast<void *>(p)) Fn(std::forward<F>(f));
  } catch (...) {
    kiv_pop(L, 1);
    throw;
  }
  b->obj = p;
  protect(L, 1, 1, [](kiv_Thread *th) {
    kiv_pushcclosure(th, &trampoline<Fn, Prop>, 1);
    return 1;
  });
}

/* __index of a class with properties (upvalues: methods, getters). */
inline int indexdispatch(kiv_Thread *L) {
  kiv_pushvalue(L, 2);
  if (kiv_rawget(L, kiv_upvalueindex(1)) != KIV_TYPE_NIL) return 1;
  kiv_pushvalue(L, 2);
  if (kiv_rawget(L, kiv_upvalueindex(2)) == KIV_TYPE_NIL) return 1;
  kiv_pushvalue(L, 1);
  kiv_callk(L, 1, 1, 0, nullptr);
  return 1;
}

/* __newindex of every class (upvalues: setters, getters).  A setter is
** called with (object, value, name). */
inline int newindexdispatch(kiv_Thread *L) {
  kiv_settop(L, 3);
  kiv_pushvalue(L, 2);
  if (kiv_rawget(L, kiv_upvalueindex(1)) != KIV_TYPE_NIL) {
    kiv_pushvalue(L, 1);
    kiv_pushvalue(L, 3);
    kiv_pushvalue(L, 2);
    kiv_callk(L, 3, 0, 0, nullptr);
    return 0;
  }
  kiv_pushvalue(L, 2);
  bool readonly = kiv_rawget(L, kiv_upvalueindex(2)) != KIV_TYPE_NIL;
  const char *cls = pushtypename(L, 1);
  const char *key = kivL_tolstring(L, 2, nullptr);
  if (readonly) kivL_error(L, "property '%s' of %s is read-only", key, cls);
  kivL_error(L, "%s has no property '%s'", cls, key);
  return 0;
}

}  // namespace detail

/* ========================================================================
** Views and states
*/

/* A thread seen from C++: the one handed to a C function, or a state's main
** thread.  Does not own it. */
class View {
 public:
  View(kiv_Thread *L) noexcept : L_(L) {}
  kiv_Thread *get() const noexcept { return L_; }

  /* Global variables: v["name"] reads and writes through the metamethods of
  ** the global table. */
  Field operator[](std::string_view name) const {
    return Field(L_, nullptr, Value(), Field::globalkey, std::string(name), 0);
  }
  Table globals() const {
    detail::ensure(L_, 1);
    kiv_pushglobaltable(L_);
    return Table(Value::pop(L_));
  }

  /* Compiles a chunk (Error with KIV_STATUS_ERRSYNTAX, or KIV_STATUS_ERRFILE
  ** for a file that cannot be read).  The chunk name of a text is the text
  ** itself by default, as kivL_loadstring gives. */
  Function load(std::string_view code, const char *chunkname = nullptr,
                const char *mode = nullptr) const {
    std::string name = chunkname != nullptr ? std::string(chunkname) : std::string(code);
    struct Body {
      std::string_view code;
      const char *name;
      const char *mode;
      int *status;
      int operator()(kiv_Thread *L) const {
        *status = kivL_loadbufferx(L, code.data(), code.size(), name, mode);
        return 1;
      }
    };
    return loaded(Body{code, name.c_str(), mode, nullptr});
  }
  Function load_file(const char *path, const char *mode = nullptr) const {
    struct Body {
      const char *path;
      const char *mode;
      int *status;
      int operator()(kiv_Thread *L) const {
        *status = kivL_loadfilex(L, path, mode);
        return 1;
      }
    };
    return loaded(Body{path, mode, nullptr});
  }
  /* Compiles and runs, converting the results as Value::call does. */
  template <class R = Value>
  R run(std::string_view code, const char *chunkname = nullptr) const {
    return load(code, chunkname).template call<R>();
  }
  template <class R = Value>
  R run_file(const char *path) const {
    return load_file(path).template call<R>();
  }

  Table new_table(int narr = 0, int nrec = 0) const {
    detail::ensure(L_, 1);
    detail::protect(L_, 0, 1, [narr, nrec](kiv_Thread *L) {
      kiv_createtable(L, narr, nrec);
      return 1;
    });
    return Table(Value::pop(L_));
  }
  /* A C++ value as a Kiv value of this state. */
  template <class T>
  Value make(T &&v) const {
    detail::ensure(L_, 1);
    detail::push(L_, std::forward<T>(v));
    return Value::pop(L_);
  }
  /* A C++ callable as a Kiv function: a function pointer, a member
  ** function pointer (the object is argument 1), a closure or other
  ** function object with one non-template operator().  The callable is
  ** moved (or copied) into the function and destroyed by "__gc". */
  template <class F>
  Function function(F &&f) const {
    detail::ensure(L_, 1);
    detail::pushfunction(L_, std::forward<F>(f));
    return Function(Value::pop(L_));
  }
  template <class F>
  void set_function(std::string_view name, F &&f) const {
    (*this)[name] = function(std::forward<F>(f));
  }

  /* Registers T as a userdata type named `name` (Error if T or the name is
  ** registered already); the returned Class adds its members. */
  template <class T>
  Class<T> new_class(const char *name) const;

  /* A full collection (finalizers run). */
  void collect() const {
    detail::protect(L_, 0, 0, [](kiv_Thread *th) {
      kiv_gc(th, KIV_GC_COLLECT);
      return 0;
    });
  }

 protected:
  template <class Body>
  Function loaded(Body body) const {
    int status = KIV_STATUS_OK;
    body.status = &status;
    detail::ensure(L_, 2);
    int base = kiv_gettop(L_);
    detail::protect(L_, 0, 1, body);
    if (status != KIV_STATUS_OK) detail::throwerror(L_, status, base);
    return Function(Value::pop(L_));
  }

  kiv_Thread *L_;
};

namespace detail {
template <>
struct Param<View> : NoSettle {
  using Raw = kiv_Thread *;
  static constexpr int consumes = 0;
  static Problem test(kiv_Thread *L, int, Raw &raw) noexcept {
    raw = L;
    return {};
  }
  static View get(kiv_Thread *, int, Raw raw) noexcept { return View(raw); }
};
}  // namespace detail

/* An owning state: created with the standard libraries (or none), closed
** by the destructor; move-only.  Every Value of the state must be gone
** before it closes. */
class State : public View {
 public:
  explicit State(Libs libs = Libs::standard) : View(kivL_newstate()) { init(libs); }
  /* With the host's allocator (and the default panic and warning
  ** functions). */
  State(kiv_AllocFn alloc, void *ud, Libs libs = Libs::standard) : View(kiv_newstate(alloc, ud)) {
    if (L_ != nullptr) kivL_setdefaults(L_);
    init(libs);
  }
  State(State &&o) noexcept : View(o.L_) { o.L_ = nullptr; }
  State &operator=(State &&o) noexcept {
    if (this != &o) {
      close();
      L_ = o.L_;
      o.L_ = nullptr;
    }
    return *this;
  }
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  ~State() { close(); }

  /* Closes the state now (finalizers run); the State is then empty. */
  void close() noexcept {
    if (L_ != nullptr) kiv_close(L_);
    L_ = nullptr;
  }
  /* Gives the state up to the caller, who closes it. */
  kiv_Thread *release() noexcept {
    kiv_Thread *L = L_;
    L_ = nullptr;
    return L;
  }

 private:
  void init(Libs libs) {
    if (L_ == nullptr) throw std::bad_alloc();
    if (libs == Libs::none) return;
    try {
      detail::protect(L_, 0, 0, [](kiv_Thread *th) {
        kivL_openlibs(th);
        return 0;
      });
    } catch (...) {
      close();
      throw;
    }
  }
};

/* ========================================================================
** Classes: a C++ type T as a userdata type.  Its metatable is registered
** under the name (so C code can kivL_checkudata it) and carries "__name",
** "__gc" and "__close" (both destroy the object), "__index" (methods, then
** properties) and "__newindex" (property setters).  The class table holds
** "new" and the class's functions; place it where scripts find it, e.g.
** state["Point"] = cls.table().
*/
template <class T>
class Class {
  static_assert(detail::isobject<T>, "a bound class is a class type without a conversion of its own");

 public:
  Class(View v, const char *name) : v_(v) {
    kiv_Thread *L = v.get();
    detail::ensure(L, 8);
    detail::StackGuard guard(L, kiv_gettop(L));
    struct Body {
      const char *name;
      int operator()(kiv_Thread *L) const {
        if (kiv_rawgetp(L, KIV_REGISTRY_INDEX, detail::typekey<T>()) != KIV_TYPE_NIL) {
          kiv_pushfstring(L, "C++ class already registered as '%s'",
                          detail::classname(L, detail::namekey<T>()));
          kiv_error(L);
        }
        kiv_pop(L, 1);
        if (!kivL_newmetatable(L, name)) {
          kiv_pushfstring(L, "type name '%s' already in use", name);
          kiv_error(L);
        }
        kiv_pushcfunction(L, &detail::boxgc<T>);
        kiv_setfield(L, 1, "__gc");
        kiv_pushcfunction(L, &detail::boxgc<T>);
        kiv_setfield(L, 1, "__close");
        kiv_newtable(L); /* 2: methods */
        kiv_newtable(L); /* 3: getters */
        kiv_newtable(L); /* 4: setters */
        kiv_newtable(L); /* 5: the class table */
        kiv_pushvalue(L, 2);
        kiv_setfield(L, 1, "__index");
        kiv_pushvalue(L, 4);
        kiv_pushvalue(L, 3);
        kiv_pushcclosure(L, detail::newindexdispatch, 2);
        kiv_setfield(L, 1, "__newindex");
        kiv_pushstring(L, name);
        kiv_rawsetp(L, KIV_REGISTRY_INDEX, detail::namekey<T>());
        kiv_pushvalue(L, 1);
        kiv_rawsetp(L, KIV_REGISTRY_INDEX, detail::typekey<T>());
        return 5;
      }
    } body{name};
    detail::protect(L, 0, 5, body);
    table_ = Table(Value::pop(L));
    setters_ = Table(Value::pop(L));
    getters_ = Table(Value::pop(L));
    methods_ = Table(Value::pop(L));
    meta_ = Table(Value::pop(L));
  }

  /* T.new(args...) builds a T from A... in place. */
  template <class... A>
  Class &constructor() {
    table_["new"] = v_.function([](A... a) {
      return detail::Construct<T, detail::remove_cvref_t<A>...>{
          std::tuple<detail::remove_cvref_t<A>...>(std::forward<A>(a)...)};
    });
    return *this;
  }
  /* T.new(...) is the factory, which returns a T, a std::unique_ptr<T> or a
  ** std::shared_ptr<T>. */
  template <class F>
  Class &constructor(F &&factory) {
    table_["new"] = v_.function(std::forward<F>(factory));
    return *this;
  }
  /* obj:name(...): a member function, or a callable whose first parameter
  ** is the object (T&, const T& or T*). */
  template <class F>
  Class &method(std::string_view name, F &&f) {
    methods_[name] = v_.function(std::forward<F>(f));
    return *this;
  }
  /* A function of the class table: T.name(...). */
  template <class F>
  Class &function(std::string_view name, F &&f) {
    table_[name] = v_.function(std::forward<F>(f));
    return *this;
  }
  /* obj.name: a data member (read-write, read-only when const), or a getter
  ** (member function or callable taking the object); with a setter
  ** (member function taking the value, or callable taking the object and
  ** the value) it is writable. */
  template <class G>
  Class &property(std::string_view name, G getter) {
    if constexpr (std::is_member_object_pointer_v<G>) {
      using M = detail::remove_cvref_t<decltype(std::declval<T &>().*getter)>;
      addgetter(name, [getter](const T &o) -> M { return o.*getter; });
      if constexpr (!std::is_const_v<std::remove_reference_t<decltype(std::declval<T &>().*getter)>>)
        addsetter(name, [getter](T &o, M v) { o.*getter = std::move(v); });
    } else {
      addgetter(name, std::move(getter));
    }
    return *this;
  }
  template <class G, class S>
  Class &property(std::string_view name, G getter, S setter) {
    addgetter(name, std::move(getter));
    addsetter(name, std::move(setter));
    return *this;
  }
  /* A metamethod: "__tostring", "__eq", "__lt", "__le", "__add", "__len",
  ** "__call", "__concat"...  The ones the class manages are refused. */
  template <class F>
  Class &meta(std::string_view event, F &&f) {
    for (const char *own : {"__index", "__newindex", "__gc", "__close", "__name"})
      if (event == own) throw Error("metamethod '" + std::string(event) + "' belongs to the class");
    meta_[event] = v_.function(std::forward<F>(f));
    return *this;
  }

  const Table &table() const noexcept { return table_; }
  const Table &metatable() const noexcept { return meta_; }

 private:
  template <class F>
  void addgetter(std::string_view name, F &&f) {
    detail::ensure(v_.get(), 1);
    detail::pushfunction<1>(v_.get(), std::forward<F>(f));
    getters_[name] = Value::pop(v_.get());
    if (!dispatch_) { /* from now on __index looks at the properties too */
      kiv_Thread *L = v_.get();
      detail::ensure(L, 3);
      methods_.push(L);
      getters_.push(L);
      detail::protect(L, 2, 1, [](kiv_Thread *th) {
        kiv_pushcclosure(th, detail::indexdispatch, 2);
        return 1;
      });
      meta_["__index"] = Value::pop(L);
      dispatch_ = true;
    }
  }
  template <class F>
  void addsetter(std::string_view name, F &&f) {
    detail::ensure(v_.get(), 1);
    detail::pushfunction<2>(v_.get(), std::forward<F>(f));
    setters_[name] = Value::pop(v_.get());
  }

  View v_;
  Table meta_, methods_, getters_, setters_, table_;
  bool dispatch_ = false;
};

template <class T>
Class<T> View::new_class(const char *name) const {
  return Class<T>(*this, name);
}

/* The object of a bound class at stack index idx of L, for C functions
** written by hand: kivL_checkudata's check and error.  Raises: call it
** where no C++ object with a destructor is alive. */
template <class T>
T &checkobject(kiv_Thread *L, int idx) {
  return *detail::checkarg<detail::ObjectParam<T>>(L, idx, false, 1);
}

}  // namespace kiv

#endif
