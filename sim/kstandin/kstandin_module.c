/* Kernel stand-in: the module loader and module parameters. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/kstandin/kstandin_internal.h"

#include "sim/kstandin/include/linux/module.h"

/* Loads a driver built as a shared object into the host process, sets its parameters, runs its
   init function and later its exit function. While dlopen runs, g_loading names the module being
   built, and registrations made in that time fill its parameter table. The "name=value" words are
   then matched against that table and written straight into the module's variables before init is
   called. A module joins the g_modules list once init has returned 0, and load, symbol lookup and
   unload each hold the processor for their whole length. */
struct param {
  char name[32];
  enum kstandin_param_type type;
  void* value;
};

struct kstandin_module {
  void* handle;
  char path[256];
  exitcall_t exit;
  struct param params[16];
  int nparams;
  /* Copies made by set_param. The module's own variables point at them, so they have to outlive
     its exit function. */
  char* strings[16]; /* charp values: live until unload */
  int nstrings;
  struct kstandin_module* next;
};

static struct kstandin_module* g_modules;
static struct kstandin_module* g_loading;

int ks_modules_loaded(void) { return g_modules != NULL; }

/* Takes effect only while g_loading is set, that is from code run by dlopen. A parameter beyond
   the sixteenth is dropped without notice, and setting it later gives -ENOENT. */
void kstandin_param_register(const char* name, enum kstandin_param_type type, void* value) {
  struct kstandin_module* m = g_loading;
  if (!m || m->nparams == 16) return;
  struct param* p = &m->params[m->nparams++];
  snprintf(p->name, sizeof p->name, "%s", name);
  p->type = type;
  p->value = value;
}

static int set_param(struct kstandin_module* m, const char* word) {
  const char* eq = strchr(word, '=');
  size_t len = eq ? (size_t)(eq - word) : strlen(word);
  /* A bare word counts as "=1", so "debug" switches a boolean on. */
  const char* text = eq ? eq + 1 : "1";
  for (int i = 0; i < m->nparams; i++) {
    struct param* p = &m->params[i];
    /* Length and text must both match, so "rate" does not set "rate2". */
    if (strlen(p->name) != len || strncmp(p->name, word, len) != 0) continue;
    char* end;
    /* Base 0 takes C notation: "0x10" is 16 and "010" is 8. */
    long long v = strtoll(text, &end, 0);
    /* Numeric types need the whole text to be a number; "12k" and an empty value give -EINVAL. */
    if (p->type != KSTANDIN_PARAM_CHARP && p->type != KSTANDIN_PARAM_BOOL && (*end || end == text)) return -EINVAL;
    switch (p->type) {
      case KSTANDIN_PARAM_INT: *(int*)p->value = (int)v; break;
      case KSTANDIN_PARAM_UINT: *(unsigned*)p->value = (unsigned)v; break;
      case KSTANDIN_PARAM_LONG: *(long*)p->value = (long)v; break;
      case KSTANDIN_PARAM_ULONG: *(unsigned long*)p->value = (unsigned long)v; break;
      case KSTANDIN_PARAM_SHORT: *(short*)p->value = (short)v; break;
      case KSTANDIN_PARAM_USHORT: *(unsigned short*)p->value = (unsigned short)v; break;
      case KSTANDIN_PARAM_BOOL: *(_Bool*)p->value = !(text[0] == '0' || text[0] == 'n' || text[0] == 'N'); break;
      case KSTANDIN_PARAM_CHARP: {
        if (m->nstrings == 16) return -ENOMEM;
        /* The text lies in the loader's stack buffer, so the module gets a copy. Setting a
           parameter twice uses two of the 16 places, and the first copy stays until unload. */
        char* s = strdup(text);
        if (!s) return -ENOMEM;
        m->strings[m->nstrings++] = s;
        *(char**)p->value = s;
        break;
      }
    }
    return 0;
  }
  return -ENOENT;
}

static void module_free(struct kstandin_module* m) {
  for (int i = 0; i < m->nstrings; i++) free(m->strings[i]);
  free(m);
}

/* Returns 0, a negative error of its own, or whatever nonzero value init returned. *out is written
   on success only. */
int kstandin_module_load(const char* path, const char* params, kstandin_module** out) {
  ks_cpu_enter();
  for (struct kstandin_module* m = g_modules; m; m = m->next)
    if (strcmp(m->path, path) == 0) {
      ks_cpu_leave();
      return -EEXIST;
    }
  struct kstandin_module* m = calloc(1, sizeof *m);
  if (!m) abort();
  snprintf(m->path, sizeof m->path, "%s", path);
  /* Set just for the dlopen call, whose constructors register the parameters. */
  g_loading = m;
  m->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  g_loading = NULL;
  int r = 0;
  initcall_t* init = NULL;
  exitcall_t* exitp = NULL;
  if (!m->handle) {
    fprintf(stderr, "kstandin: %s\n", dlerror());
    r = -ENOENT;
  } else {
    /* The symbols are variables that hold function pointers, hence the extra dereference. Init is
       required, exit may be absent. */
    init = (initcall_t*)dlsym(m->handle, "kstandin_module_init_fn");
    exitp = (exitcall_t*)dlsym(m->handle, "kstandin_module_exit_fn");
    if (!init || !*init) r = -ENOEXEC;
  }
  if (r == 0 && params) {
    char words[512];
    /* strtok_r writes into its input, so it works on a copy. */
    snprintf(words, sizeof words, "%s", params);
    for (char* save = NULL, *w = strtok_r(words, " ", &save); w && r == 0; w = strtok_r(NULL, " ", &save))
      r = set_param(m, w);
  }
  if (r == 0) r = (*init)();
  if (r != 0) {
    /* Exit is not called for a module whose init failed; init must have undone its own work. The
       handle is closed before the record that holds it is freed. */
    if (m->handle) dlclose(m->handle);
    module_free(m);
    ks_cpu_leave();
    return r;
  }
  m->exit = exitp ? *exitp : NULL;
  m->next = g_modules;
  g_modules = m;
  if (out) *out = m;
  ks_cpu_leave();
  return 0;
}

/* The exported symbol is again a pointer variable: for "foo" the value of kstandin_ksym_foo is
   returned, or NULL when there is none. */
void (*kstandin_module_symbol(kstandin_module* module, const char* name))(void) {
  char sym[96];
  snprintf(sym, sizeof sym, "kstandin_ksym_%s", name);
  ks_cpu_enter();
  void (*const* p)(void) = (void (*const*)(void))dlsym(module->handle, sym);
  void (*fn)(void) = p ? *p : NULL;
  ks_cpu_leave();
  return fn;
}

/* A pointer that is not on the list is compared but not followed, and the call does nothing. */
void kstandin_module_unload(kstandin_module* module) {
  ks_cpu_enter();
  struct kstandin_module** p = &g_modules;
  while (*p && *p != module) p = &(*p)->next;
  if (*p) {
    *p = module->next;
    /* Exit runs while its code is still mapped and its string parameters still exist; dlclose and
       module_free have to follow in that order. */
    if (module->exit) module->exit();
    dlclose(module->handle);
    module_free(module);
  }
  ks_cpu_leave();
}
