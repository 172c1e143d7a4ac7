// Preload library that counts the heap allocations a program makes itself:
// calls of malloc, calloc, realloc and operator new whose caller lies in the
// program's own executable code, not in a shared library (the C library's
// stdio buffers, the emulator's preload library).  At exit it writes the count
// to the file named by BENCH_ALLOC_OUT (or to standard error).
//
//   LD_PRELOAD=.../librc522sim-x86_64.so:.../libbench_alloc_count.so program
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t n, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);
}

namespace {

std::uintptr_t text_lo = 0, text_hi = 0;
unsigned long count = 0;

int find_main_text(dl_phdr_info *info, std::size_t, void *) {
  // The first object reported is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      text_lo = info->dlpi_addr + ph.p_vaddr;
      text_hi = text_lo + ph.p_memsz;
    }
  }
  return 1;
}

inline void note(const void *caller) {
  const auto a = reinterpret_cast<std::uintptr_t>(caller);
  if (a >= text_lo && a < text_hi) ++count;
}

__attribute__((constructor)) void start() { dl_iterate_phdr(find_main_text, nullptr); }

__attribute__((destructor)) void stop() {
  const char *path = std::getenv("BENCH_ALLOC_OUT");
  std::FILE *f = path ? std::fopen(path, "w") : nullptr;
  std::fprintf(f ? f : stderr, "%lu\n", count);
  if (f) std::fclose(f);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void *malloc(std::size_t size) {
  note(__builtin_return_address(0));
  return __libc_malloc(size);
}
__attribute__((visibility("default"))) void *calloc(std::size_t n, std::size_t size) {
  note(__builtin_return_address(0));
  return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void *realloc(void *p, std::size_t size) {
  note(__builtin_return_address(0));
  return __libc_realloc(p, size);
}
__attribute__((visibility("default"))) void free(void *p) { __libc_free(p); }
}

void *operator new(std::size_t size) {
  note(__builtin_return_address(0));
  if (void *p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
  note(__builtin_return_address(0));
  if (void *p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, std::size_t) noexcept { __libc_free(p); }
