/*
** A C program that embeds Kiv: it creates a state, opens the standard
** libraries, adds a C function and a userdata type of its own, and runs a
** script that uses them.
**
**   host script.kiv
**
** Build it against an installed Kiv with the CMakeLists.txt beside it:
**   cmake -S examples/host -B build-host -DCMAKE_PREFIX_PATH=/usr/local
**   cmake --build build-host
**   build-host/host examples/host/script.kiv
*/
#include <math.h>
#include <stdio.h>

#include "kiv.h"
#include "kivaux.h"
#include "kivlibs.h"

/* ---- a C function: host.sum(...) ------------------------------------- */

/* Returns the sum of its arguments, which must be numbers; the argument
** checks of the auxiliary library raise the usual error for anything else
** ("bad argument #2 to 'sum' (number expected, got string)"). */
static int host_sum(kiv_Thread *L) {
  int n = kiv_gettop(L); /* the number of arguments */
  kiv_Number total = 0;
  for (int i = 1; i <= n; i++) total += kivL_checknumber(L, i);
  kiv_pushnumber(L, total);
  return 1; /* one result, on top of the stack */
}

/* ---- a userdata type: Vector ------------------------------------------ */

/* The memory of a full userdata belongs to the collector; the metatable
** registered under the name "Vector" tells a Vector apart from any other
** userdata (kivL_checkudata). */
typedef struct Vector {
  double x, y;
} Vector;

#define VECTOR "Vector"

static Vector *push_vector(kiv_Thread *L, double x, double y) {
  Vector *v = (Vector *)kiv_newuserdatauv(L, sizeof(Vector), 0);
  v->x = x;
  v->y = y;
  kivL_setmetatable(L, VECTOR);
  return v;
}

/* Vector.new(x, y) */
static int vector_new(kiv_Thread *L) {
  double x = kivL_checknumber(L, 1);
  double y = kivL_checknumber(L, 2);
  push_vector(L, x, y);
  return 1;
}

/* v:length() */
static int vector_length(kiv_Thread *L) {
  Vector *v = (Vector *)kivL_checkudata(L, 1, VECTOR);
  kiv_pushnumber(L, sqrt(v->x * v->x + v->y * v->y));
  return 1;
}

/* v:scale(k) changes v in place and returns it, so calls can be chained. */
static int vector_scale(kiv_Thread *L) {
  Vector *v = (Vector *)kivL_checkudata(L, 1, VECTOR);
  double k = kivL_checknumber(L, 2);
  v->x *= k;
  v->y *= k;
  kiv_settop(L, 1);
  return 1;
}

/* v.x and v.y read the fields; any other key is looked up among the
** methods, the upvalue of this function. */
static int vector_index(kiv_Thread *L) {
  Vector *v = (Vector *)kivL_checkudata(L, 1, VECTOR);
  const char *key = kiv_tostring(L, 2);
  if (key != NULL && key[0] != '\0' && key[1] == '\0' && (key[0] == 'x' || key[0] == 'y')) {
    kiv_pushnumber(L, key[0] == 'x' ? v->x : v->y);
    return 1;
  }
  kiv_pushvalue(L, 2);
  kiv_gettable(L, kiv_upvalueindex(1));
  return 1;
}

/* a + b */
static int vector_add(kiv_Thread *L) {
  Vector *a = (Vector *)kivL_checkudata(L, 1, VECTOR);
  Vector *b = (Vector *)kivL_checkudata(L, 2, VECTOR);
  push_vector(L, a->x + b->x, a->y + b->y);
  return 1;
}

/* a == b */
static int vector_eq(kiv_Thread *L) {
  Vector *a = (Vector *)kivL_checkudata(L, 1, VECTOR);
  Vector *b = (Vector *)kivL_checkudata(L, 2, VECTOR);
  kiv_pushboolean(L, a->x == b->x && a->y == b->y);
  return 1;
}

/* tostring(v) and print(v) */
static int vector_tostring(kiv_Thread *L) {
  Vector *v = (Vector *)kivL_checkudata(L, 1, VECTOR);
  kiv_pushfstring(L, "Vector(%f, %f)", v->x, v->y);
  return 1;
}

static const kivL_FuncEntry vector_methods[] = {
    {"length", vector_length},
    {"scale", vector_scale},
    {NULL, NULL},
};

static const kivL_FuncEntry vector_metamethods[] = {
    {"__add", vector_add},
    {"__eq", vector_eq},
    {"__tostring", vector_tostring},
    {NULL, NULL},
};

/* The opener of the module Vector: registers the metatable "Vector" and
** returns the module table (holding new). */
static int open_vector(kiv_Thread *L) {
  kivL_newmetatable(L, VECTOR);             /* the metatable */
  kivL_setfuncs(L, vector_metamethods, 0);
  kiv_createtable(L, 0, 2);                 /* the methods */
  kivL_setfuncs(L, vector_methods, 0);
  kiv_pushcclosure(L, vector_index, 1);     /* __index, with the methods as upvalue */
  kiv_setfield(L, -2, "__index");
  kiv_pop(L, 1);                            /* the metatable stays in the registry */

  kiv_createtable(L, 0, 1);
  kiv_pushcfunction(L, vector_new);
  kiv_setfield(L, -2, "new");
  return 1;
}

/* The opener of the module host. */
static int open_host(kiv_Thread *L) {
  kiv_createtable(L, 0, 1);
  kiv_pushcfunction(L, host_sum);
  kiv_setfield(L, -2, "sum");
  return 1;
}

/* ---- running the script ------------------------------------------------ */

/* A message handler: adds a traceback to the error message. */
static int traceback(kiv_Thread *L) {
  const char *msg = kiv_tostring(L, 1);
  if (msg == NULL) msg = kiv_pushfstring(L, "(error object is a %s value)", kivL_typename(L, 1));
  kivL_traceback(L, L, msg, 1);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s script.kiv\n", argv[0]);
    return 2;
  }
  kiv_Thread *L = kivL_newstate();
  if (L == NULL) {
    fprintf(stderr, "cannot create a state: not enough memory\n");
    return 1;
  }
  kivL_openlibs(L);

  /* The host's two modules, as the globals host and Vector; like the
  ** standard libraries they are in package.loaded, so require("host")
  ** finds them and error messages name their functions (host.sum). */
  kivL_requiref(L, "host", open_host, 1);
  kivL_requiref(L, "Vector", open_vector, 1);
  kiv_pop(L, 2);

  /* Load the script, then call it under the message handler. */
  int status = kivL_loadfile(L, argv[1]);
  if (status == KIV_STATUS_OK) {
    kiv_pushcfunction(L, traceback);
    kiv_insert(L, -2); /* the handler below the chunk */
    status = kiv_pcall(L, 0, 1, -2);
  }
  if (status != KIV_STATUS_OK) {
    fprintf(stderr, "%s\n", kiv_tostring(L, -1));
    kiv_close(L);
    return 1;
  }
  /* The script's result, if it returned a number, is the exit status. */
  int code = kiv_isinteger(L, -1) ? (int)kiv_tointeger(L, -1) : 0;
  kiv_close(L);
  return code;
}
