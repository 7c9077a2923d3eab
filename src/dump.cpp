/*
** Binary chunk writer.  The fields of each prototype go out in the order
** the reader expects them (undump.h); small fields are gathered in a
** buffer of the writer's own, so the host's writer sees a few blocks of
** useful size rather than one call per byte.
*/
#include <cstring>

#include "dump.h"
#include "object.h"
#include "undump.h"

namespace {
/* Bytes gathered before they are handed to the host's writer. */
constexpr size_t DUMP_BUFFER = 512;

struct ChunkWriter {
  kiv_Thread *thread;
  kiv_WriterFn writer;
  void *writerData;
  int strip;       /* nonzero: no debug information */
  int writeStatus; /* 0 while every write succeeded */
  size_t used;     /* bytes waiting in buffer */
  char buffer[DUMP_BUFFER];
};
}  // namespace

static void flush(ChunkWriter *D) {
  if (D->used > 0 && D->writeStatus == 0)
    D->writeStatus = D->writer(D->thread, D->buffer, D->used, D->writerData);
  D->used = 0;
}

static void dumpBlock(ChunkWriter *D, const void *b, size_t size) {
  if (D->writeStatus != 0 || size == 0) return;
  if (size > DUMP_BUFFER - D->used) {
    flush(D);
    if (size > DUMP_BUFFER) { /* a large block goes out as it is */
      if (D->writeStatus == 0) D->writeStatus = D->writer(D->thread, b, size, D->writerData);
      return;
    }
  }
  memcpy(D->buffer + D->used, b, size);
  D->used += size;
}

template <typename T>
static void dumpVector(ChunkWriter *D, const T *v, size_t n) {
  dumpBlock(D, v, n * sizeof(T));
}

template <typename T>
static void dumpVar(ChunkWriter *D, T x) {
  dumpBlock(D, &x, sizeof(T));
}

static void dumpByte(ChunkWriter *D, int b) { dumpVar(D, (kiv_byte)b); }

/* Groups of 7 bits, most significant first; the last byte has bit 7 set. */
static void dumpSize(ChunkWriter *D, size_t x) {
  constexpr int MAXBYTES = (int)((sizeof(size_t) * 8 + 6) / 7);
  kiv_byte buff[MAXBYTES];
  int n = 0;
  do {
    buff[MAXBYTES - (++n)] = (kiv_byte)(x & 0x7F);
    x >>= 7;
  } while (x != 0);
  buff[MAXBYTES - 1] |= 0x80;
  dumpVector(D, buff + MAXBYTES - n, (size_t)n);
}

/* Counts, lines and pcs: never negative in a prototype. */
static void dumpInt(ChunkWriter *D, int x) {
  kiv_assert(x >= 0);
  dumpSize(D, (size_t)x);
}

/* None is 0; a string of n bytes is n + 1 and its bytes. */
static void dumpString(ChunkWriter *D, const StringObj *s) {
  if (s == nullptr) {
    dumpSize(D, 0);
    return;
  }
  size_t size = tsslen(s);
  dumpSize(D, size + 1);
  dumpVector(D, getstr(s), size);
}

static void dumpConstants(ChunkWriter *D, const FunctionProto *f) {
  int n = f->sizeConstants;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) {
    const TaggedValue *o = &f->constants[i];
    int tt = ttypetag(o);
    dumpByte(D, tt);
    switch (tt) {
      case TAG_FLOAT:
        dumpVar(D, fltvalue(o));
        break;
      case TAG_INT:
        dumpVar(D, ivalue(o));
        break;
      case TAG_SHORT_STR:
      case TAG_LONG_STR:
        dumpString(D, tsvalue(o));
        break;
      default:
        kiv_assert(tt == TAG_NIL || tt == TAG_FALSE || tt == TAG_TRUE);
        break;
    }
  }
}

static void dumpUpvalues(ChunkWriter *D, const FunctionProto *f) {
  int n = f->sizeUpvalues;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) {
    dumpByte(D, f->upvalues[i].inStack);
    dumpByte(D, f->upvalues[i].idx);
    dumpByte(D, f->upvalues[i].kind);
  }
}

static void dumpDebug(ChunkWriter *D, const FunctionProto *f) {
  int n = D->strip ? 0 : f->sizeLineInfo;
  dumpInt(D, n);
  dumpVector(D, f->lineInfo, (size_t)n);
  n = D->strip ? 0 : f->sizeAbsLineInfo;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) {
    dumpInt(D, f->absLineInfo[i].pc);
    dumpInt(D, f->absLineInfo[i].line);
  }
  n = D->strip ? 0 : f->sizeLocVars;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) {
    dumpString(D, f->locVars[i].varName);
    dumpInt(D, f->locVars[i].startPc);
    dumpInt(D, f->locVars[i].endPc);
  }
  n = D->strip ? 0 : f->sizeUpvalues;
  dumpInt(D, n);
  for (int i = 0; i < n; i++) dumpString(D, f->upvalues[i].name);
}

/* psource is the source of the enclosing function: a nested function from
** the same chunk writes none and gets it back when read. */
static void dumpFunction(ChunkWriter *D, const FunctionProto *f, const StringObj *psource) {
  dumpString(D, (D->strip || f->source == psource) ? nullptr : f->source);
  dumpInt(D, f->lineDefined);
  dumpInt(D, f->lastLineDefined);
  dumpByte(D, f->numParams);
  dumpByte(D, f->isVararg);
  dumpByte(D, f->maxStackSize);
  dumpInt(D, f->sizeCode);
  dumpVector(D, f->code, (size_t)f->sizeCode);
  dumpConstants(D, f);
  dumpUpvalues(D, f);
  dumpInt(D, f->sizeProtos);
  for (int i = 0; i < f->sizeProtos; i++) dumpFunction(D, f->protos[i], f->source);
  dumpDebug(D, f);
}

static void dumpHeader(ChunkWriter *D) {
  dumpBlock(D, KIV_SIGNATURE, sizeof(KIV_SIGNATURE) - 1);
  dumpByte(D, KIVC_VERSION);
  dumpByte(D, KIVC_FORMAT);
  dumpBlock(D, KIVC_DATA, sizeof(KIVC_DATA) - 1);
  dumpByte(D, sizeof(Instruction));
  dumpByte(D, sizeof(kiv_Integer));
  dumpByte(D, sizeof(kiv_Number));
  dumpVar(D, KIVC_INT);
  dumpVar(D, KIVC_NUM);
}

int kivU_dump(kiv_Thread *L, const FunctionProto *f, kiv_WriterFn writer, void *data, int strip) {
  ChunkWriter D;
  D.thread = L;
  D.writer = writer;
  D.writerData = data;
  D.strip = strip;
  D.writeStatus = 0;
  D.used = 0;
  dumpHeader(&D);
  dumpByte(&D, f->sizeUpvalues);
  dumpFunction(&D, f, nullptr);
  flush(&D);
  return D.writeStatus;
}
