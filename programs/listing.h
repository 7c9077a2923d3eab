// Human-readable listing of compiled prototypes, shared by the compiler
// program and the tests.
#pragma once
#include <string>

struct FunctionProto;

struct ListingOptions {
  bool header = true;    // function header line and counts
  bool lines = true;     // source line of each instruction
  bool tables = true;    // constants, locals and upvalues after the code
  bool nested = true;    // nested functions after their parent, in order
};

// One instruction, decoded: "OPNAME operands[ ; comment]".
std::string kivlist_instruction(const FunctionProto *f, int pc);

// The listing of f (and, by option, of its nested functions).
std::string kivlist_proto(const FunctionProto *f, const ListingOptions &opt = ListingOptions());
