// Compiling source text for the compiler tests: loads a chunk through the
// public API on a test state and hands back the main prototype or the
// syntax error message.
#pragma once
#include <string>

#include "chunk.h"
#include "object.h"
#include "state.h"
#include "support.h"

namespace compile {

// Loads src as chunk "=name"; on success the closure stays on the stack and
// its prototype is returned; on failure *err receives the message (popped).
inline FunctionProto *load(kiv_Thread *L, const std::string &src, std::string *err,
                           const char *name = "=src") {
  chunk::StringReader r{src.data(), src.size(), false};
  int status = kiv_load(L, chunk::readString, &r, name, "t");
  if (status != KIV_STATUS_OK) {
    const char *m = kiv_tostring(L, -1);
    if (err) *err = m ? m : "(non-string error)";
    kiv_settop(L, -2);
    return nullptr;
  }
  return clLvalue(s2v(L->top.p - 1))->proto;
}

}  // namespace compile
