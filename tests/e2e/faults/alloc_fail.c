/* A preload shim for the fault points only, never built into the tool: counts
   the allocations the tool makes from the first instruction of main on, and
   makes the Nth of them fail as an exhausted memory does (NULL, ENOMEM).

     QM_FAIL_ALLOCATION=N    fail the Nth allocation (1-based); 0 or unset: none
     QM_COUNT_ALLOCATIONS=F  write the number of allocations made to file F at exit

   Only the tool's process is counted: the shim drops its variables and
   LD_PRELOAD from the environment at start, so the commands never see it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static long fail_at;
static long counted;
static int armed;
static char count_file[4096];

typedef int (*main_fn)(int, char**, char**);
static main_fn real_main;

static int counting_main(int argc, char** argv, char** envp) {
  armed = 1;
  const int status = real_main(argc, argv, envp);
  armed = 0;
  return status;
}

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void),
                          void*);
  const start_fn real_start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
  const char* n = getenv("QM_FAIL_ALLOCATION");
  fail_at = n ? atol(n) : 0;
  const char* f = getenv("QM_COUNT_ALLOCATIONS");
  if (f) snprintf(count_file, sizeof count_file, "%s", f);
  unsetenv("QM_FAIL_ALLOCATION");
  unsetenv("QM_COUNT_ALLOCATIONS");
  unsetenv("LD_PRELOAD");
  real_main = main;
  return real_start(counting_main, argc, argv, init, fini, rtld_fini, stack_end);
}

__attribute__((destructor)) static void report(void) {
  armed = 0;
  if (count_file[0] == '\0') return;
  FILE* out = fopen(count_file, "w");
  if (out) {
    fprintf(out, "%ld\n", counted);
    fclose(out);
  }
}

static int should_fail(void) {
  if (!armed) return 0;
  ++counted;
  return counted == fail_at;
}

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);

/* dlsym may allocate: serve it from a small static arena meanwhile. */
static char arena[4096];
static size_t arena_used;
static int resolving;

static void resolve(void) {
  if (real_malloc || resolving) return;
  resolving = 1;
  real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  real_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  resolving = 0;
}

static void* from_arena(size_t size) {
  size = (size + 15) & ~(size_t)15;
  if (arena_used + size > sizeof arena) return NULL;
  void* p = arena + arena_used;
  arena_used += size;
  return p;
}

void* malloc(size_t size) {
  resolve();
  if (!real_malloc) return from_arena(size);
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
  resolve();
  if (!real_calloc) {
    void* p = from_arena(count * size);
    if (p) memset(p, 0, count * size);
    return p;
  }
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return real_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  resolve();
  if (should_fail()) {
    errno = ENOMEM;
    return NULL;
  }
  return real_realloc(old, size);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= arena && (char*)p < arena + sizeof arena) return;
  if (!real_free) real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  real_free(p);
}
