// Loaded with LD_PRELOAD by the memory-failure tests: fails one chosen allocation of the thread
// that asks for it, so every allocation a call makes can be made to fail in turn. Both C's
// allocation functions and C++'s operator new are counted; new takes its memory from the same
// real malloc, so one allocation counts once, also where a sanitizer's allocator sits below.
//
//   failing_malloc_arm(n): the n-th allocation from now on this thread fails (0: none fails);
//   failing_malloc_seen(): allocations this thread made since it armed;
//   failing_malloc_fired(): whether the chosen allocation has failed.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static int (*real_posix_memalign)(void**, size_t, size_t);
static void* (*real_aligned_alloc)(size_t, size_t);
static void* (*real_memalign)(size_t, size_t);

// dlsym itself may allocate before the real functions are known: served from here, never
// freed.
static char bootstrap[16384] __attribute__((aligned(64)));
static size_t bootstrap_used;
static int resolving;

#define LOCAL __attribute__((tls_model("initial-exec")))
static __thread long countdown LOCAL;
static __thread long seen LOCAL;
static __thread int fired LOCAL;

static void resolve(void) {
  if (real_malloc != NULL || resolving) return;
  resolving = 1;
  real_calloc = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(RTLD_NEXT, "calloc"));
  real_realloc = reinterpret_cast<void* (*)(void*, size_t)>(dlsym(RTLD_NEXT, "realloc"));
  real_free = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
  real_posix_memalign =
      reinterpret_cast<int (*)(void**, size_t, size_t)>(dlsym(RTLD_NEXT, "posix_memalign"));
  real_aligned_alloc =
      reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(RTLD_NEXT, "aligned_alloc"));
  real_memalign = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(RTLD_NEXT, "memalign"));
  real_malloc = reinterpret_cast<void* (*)(size_t)>(dlsym(RTLD_NEXT, "malloc"));
  resolving = 0;
}

static void* from_bootstrap(size_t size) {
  size = (size + 63) & ~static_cast<size_t>(63);
  if (bootstrap_used + size > sizeof bootstrap) return NULL;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += size;
  return p;
}

static int in_bootstrap(const void* p) {
  return static_cast<const char*>(p) >= bootstrap &&
         static_cast<const char*>(p) < bootstrap + sizeof bootstrap;
}

// True when this allocation is the one that fails.
static int fails(void) {
  if (countdown <= 0) return 0;
  ++seen;
  if (--countdown > 0) return 0;
  fired = 1;
  errno = ENOMEM;
  return 1;
}

extern "C" {

void failing_malloc_arm(long n) {
  countdown = n;
  seen = 0;
  fired = 0;
}

long failing_malloc_seen(void) { return seen; }

int failing_malloc_fired(void) { return fired; }

void* malloc(size_t size) {
  resolve();
  if (real_malloc == NULL) return from_bootstrap(size);
  if (fails()) return NULL;
  return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
  resolve();
  if (real_calloc == NULL) {
    if (size != 0 && count > SIZE_MAX / size) return NULL;
    return from_bootstrap(count * size);  // static memory starts zeroed
  }
  if (fails()) return NULL;
  return real_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  resolve();
  if (p != NULL && in_bootstrap(p)) {
    void* moved = malloc(size);
    size_t held = static_cast<size_t>(bootstrap + sizeof bootstrap - static_cast<char*>(p));
    if (moved != NULL) memcpy(moved, p, size < held ? size : held);
    return moved;
  }
  if (real_realloc == NULL) return from_bootstrap(size);
  if (size != 0 && fails()) return NULL;
  return real_realloc(p, size);
}

void free(void* p) {
  if (p == NULL || in_bootstrap(p)) return;
  resolve();
  real_free(p);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  resolve();
  if (fails()) return ENOMEM;
  return real_posix_memalign(out, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  resolve();
  if (fails()) return NULL;
  return real_aligned_alloc(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  resolve();
  if (fails()) return NULL;
  return real_memalign(alignment, size);
}

}  // extern "C"

namespace {

void* new_block(std::size_t size) {
  resolve();
  if (real_malloc == nullptr) return from_bootstrap(size);
  if (fails()) return nullptr;
  return real_malloc(size == 0 ? 1 : size);
}

void* new_aligned(std::size_t size, std::align_val_t alignment) {
  resolve();
  if (fails()) return nullptr;
  void* p = nullptr;
  const auto a = static_cast<std::size_t>(alignment);
  if (real_posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) != 0)
    return nullptr;
  return p;
}

void* or_throw(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return or_throw(new_block(size)); }
void* operator new[](std::size_t size) { return or_throw(new_block(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_block(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_block(size); }
void* operator new(std::size_t size, std::align_val_t a) { return or_throw(new_aligned(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return or_throw(new_aligned(size, a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return new_aligned(size, a);
}

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
