/*
** Binary chunk writer: a compiled function and its nested functions as the
** byte sequence that kivU_undump reads back (format in undump.h).
*/
#ifndef KIV_DUMP_H
#define KIV_DUMP_H

#include "object.h"

/* Writes f through writer (never with a size of 0), without debug
** information when strip is nonzero.  Returns 0, or the first nonzero
** result of the writer, after which it is not called again.  Raises only
** what the writer raises. */
KIVI_FUNC int kivU_dump(kiv_Thread *L, const FunctionProto *f, kiv_WriterFn writer, void *data,
                        int strip);

#endif
