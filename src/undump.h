/*
** Binary chunks: the header constants shared by the writer (dump.cpp) and
** the reader, and the reader itself, which verifies every function it
** loads before anything can run it.
**
** Layout: the 4-byte signature KIV_SIGNATURE, version, format, check data,
** the sizes of an instruction, an integer and a float, a check integer
** and a check float (wrong byte order or number formats show there), the
** number of upvalues of the main function, then the main function.  A
** function is its source, lines, parameters, stack size, code, constants,
** upvalue descriptions, nested functions and debug information, in that
** order.  Counts, sizes, lines and pcs are varints: 7 bits per byte, most
** significant group first, bit 7 set on the last byte.  Numbers and
** instructions are stored in the host's byte order.
*/
#ifndef KIV_UNDUMP_H
#define KIV_UNDUMP_H

#include "object.h"
#include "zio.h"

constexpr kiv_byte KIVC_VERSION = 0x54;
constexpr kiv_byte KIVC_FORMAT = 0;
/* A CR-LF pair, an end-of-file mark and a LF: text-mode copying of a
** chunk changes at least one of them. */
constexpr char KIVC_DATA[] = "\x19\x93\r\n\x1a\n";
constexpr kiv_Integer KIVC_INT = 0x5678;
constexpr kiv_Number KIVC_NUM = 370.5;

/* Loads a binary chunk whose first byte (the 0x1B of the signature) the
** caller has consumed; name is the chunk name for messages.  Leaves the
** new closure pushed and returns it; its upvalue cells are the caller's
** to create.  Every function is verified as it is loaded; scratch is
** working memory for that, which the caller frees (also after an error).
** Raises "%s: bad binary format (%s)" (status KIV_STATUS_ERRSYNTAX) and
** memory errors. */
KIVI_FUNC ScriptClosure *kivU_undump(kiv_Thread *L, InputStream *z, const char *name,
                                     CharBuffer *scratch);

/* The verifier alone: checks f, whose nested functions are verified
** already, as a function of parent (null for a main function).  Returns
** null when f may run, else the rule it breaks; raises only memory errors
** (scratch may grow).  The reader calls it for every function it reads. */
KIVI_FUNC const char *kivU_verify(kiv_Thread *L, const FunctionProto *f,
                                  const FunctionProto *parent, CharBuffer *scratch);

#endif
