// The kivc program: compiles source files to one binary chunk, and lists
// the bytecode of what it compiled.
//
//   kivc [options] [filenames]
//
// Several files make one chunk that runs them in order; "-" is standard
// input.  The chunk loads anywhere load accepts binary chunks ("b" mode),
// on a build with the same format, integer and float sizes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include "kiv.h"
#include "kivaux.h"
}

#include "gc.h"
#include "listing.h"
#include "object.h"
#include "state.h"

namespace {

constexpr const char *PROGNAME = "kivc";
constexpr const char *OUTPUT = "kivc.out"; /* default output file */

const char *progname = PROGNAME;

struct Options {
  int listing = 0;               /* -l given that many times */
  bool dumping = true;           /* -p turns it off */
  bool stripping = false;        /* -s */
  const char *output = OUTPUT;   /* -o; null for standard output */
  int first = 0;                 /* index of the first file in argv */
};

void message(const char *text) {
  fprintf(stderr, "%s: %s\n", progname, text);
  fflush(stderr);
}

[[noreturn]] void usage(const char *message) {
  if (*message == '-')
    fprintf(stderr, "%s: unrecognized option '%s'\n", progname, message);
  else
    fprintf(stderr, "%s: %s\n", progname, message);
  fprintf(stderr,
          "usage: %s [options] [filenames]\n"
          "Available options are:\n"
          "  -l       list the bytecode (-l -l: with constants, locals and upvalues)\n"
          "  -o name  write the chunk to file 'name' (default \"%s\"; '-' for stdout)\n"
          "  -p       check syntax only, write nothing\n"
          "  -s       strip debug information\n"
          "  -v       show version information\n"
          "  --       stop handling options\n"
          "  -        stop handling options and compile standard input\n",
          PROGNAME, OUTPUT);
  exit(EXIT_FAILURE);
}

void print_version() { printf("%s\n", kiv_ident); }

/* Options before the file names; returns them with the index of the
** first file. */
Options collectargs(int argc, char **argv) {
  Options o;
  bool version = false;
  int i;
  for (i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (*a != '-') break;                 /* the first file */
    if (strcmp(a, "--") == 0) {           /* end of options */
      i++;
      break;
    }
    if (strcmp(a, "-") == 0) break;       /* standard input */
    if (strcmp(a, "-l") == 0) {
      o.listing++;
    } else if (strcmp(a, "-o") == 0) {
      const char *name = (i + 1 < argc) ? argv[++i] : nullptr;
      if (name == nullptr || *name == '\0' || (*name == '-' && name[1] != '\0'))
        usage("'-o' needs argument");
      o.output = (strcmp(name, "-") == 0) ? nullptr : name;
    } else if (strcmp(a, "-p") == 0) {
      o.dumping = false;
    } else if (strcmp(a, "-s") == 0) {
      o.stripping = true;
    } else if (strcmp(a, "-v") == 0) {
      version = true;
    } else {
      usage(a);
    }
  }
  if (version) {
    print_version();
    if (i == argc) exit(EXIT_SUCCESS); /* nothing else to do */
  }
  if (i == argc) usage("no input files given");
  o.first = i;
  return o;
}

/* The prototype of the script function at stack index idx (negative). */
FunctionProto *toproto(kiv_Thread *L, int idx) { return clLvalue(s2v(L->top.p + idx))->proto; }

/* The chunk that runs the n compiled files below it on the stack, in
** order.  It is compiled from "(function() end)();" written n times, and
** its n nested functions are then replaced by the files' main functions.
** A main function captures the environment as register 0 of an enclosing
** function it does not have; here it takes it from the combined chunk,
** whose own environment is its upvalue 0. */
const FunctionProto *combine(kiv_Thread *L, int n) {
  if (n == 1) return toproto(L, -1);
  std::string src;
  for (int i = 0; i < n; i++) src += "(function() end)();\n";
  if (kivL_loadbufferx(L, src.data(), src.size(), "=(kivc)", "t") != KIV_STATUS_OK)
    kiv_error(L);
  FunctionProto *f = toproto(L, -1);
  for (int i = 0; i < n; i++) {
    FunctionProto *p = toproto(L, i - n - 1);
    f->protos[i] = p;
    kivC_objbarrier(L, f, p);
    if (p->sizeUpvalues > 0) {
      p->upvalues[0].inStack = 0;
      p->upvalues[0].idx = 0;
    }
  }
  return f;
}

int writer(kiv_Thread *, const void *p, size_t size, void *ud) {
  return fwrite(p, size, 1, static_cast<FILE *>(ud)) != 1;
}

/* Compiles the files, lists and writes, under a protected call: every
** failure is an error whose message main reports. */
int pmain(kiv_Thread *L) {
  int argc = (int)kiv_tointegerx(L, 1, nullptr);
  char **argv = static_cast<char **>(kiv_touserdata(L, 2));
  const Options *o = static_cast<const Options *>(kiv_touserdata(L, 3));
  int n = argc - o->first;
  kivL_checkstack(L, n + 3, "too many input files");
  for (int i = o->first; i < argc; i++) {
    const char *name = (strcmp(argv[i], "-") == 0) ? nullptr : argv[i];
    if (kivL_loadfilex(L, name, nullptr) != KIV_STATUS_OK) kiv_error(L);
  }
  const FunctionProto *f = combine(L, n);
  if (o->listing > 0) {
    ListingOptions lo;
    lo.tables = (o->listing > 1);
    std::string text = kivlist_proto(f, lo);
    fwrite(text.data(), 1, text.size(), stdout);
  }
  if (o->dumping) {
    const char *name = o->output ? o->output : "stdout";
    FILE *out = o->output ? fopen(o->output, "wb") : stdout;
    if (out == nullptr) kivL_error(L, "cannot open %s: %s", name, strerror(errno));
    bool failed = kiv_dump(L, writer, out, o->stripping) != 0 || ferror(out);
    int err = errno;
    if (out != stdout ? fclose(out) != 0 : fflush(out) != 0) failed = true;
    if (failed) kivL_error(L, "cannot write %s: %s", name, strerror(err ? err : errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0][0] != '\0') progname = argv[0];
  Options o = collectargs(argc, argv);
  kiv_Thread *L = kivL_newstate();
  if (L == nullptr) {
    message("cannot create state: not enough memory");
    return EXIT_FAILURE;
  }
  kiv_pushcfunction(L, &pmain);
  kiv_pushinteger(L, argc);
  kiv_pushlightuserdata(L, argv);
  kiv_pushlightuserdata(L, &o);
  int status = kiv_pcall(L, 3, 0, 0);
  if (status != KIV_STATUS_OK) {
    const char *msg = kiv_tostring(L, -1);
    message(msg ? msg : "(error object is not a string)");
  }
  kiv_close(L);
  return (status == KIV_STATUS_OK) ? EXIT_SUCCESS : EXIT_FAILURE;
}
