/*
** The opcode mode table and names.
*/
#include "opcodes.h"

KIVI_DDEF const kiv_byte kivP_opmodes[NUM_OPCODES] = {
#define KIV_OP_MODE(name, fmt, mode) (kiv_byte)((mode) | (fmt)),
    KIV_OPCODES(KIV_OP_MODE)
#undef KIV_OP_MODE
};

KIVI_DDEF const char *const kivP_opnames[NUM_OPCODES + 1] = {
#define KIV_OP_NAME(name, fmt, mode) &(#name)[3], /* without "OP_" */
    KIV_OPCODES(KIV_OP_NAME)
#undef KIV_OP_NAME
    nullptr};
