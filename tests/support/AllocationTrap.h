// An allocation trap for tests that prove a render path allocates nothing
// once warm. It replaces the global operator new and delete of the whole
// program (a dlopen'ed component included), so include it in exactly one
// source file of a test program, and keep that program apart from suites that
// need the ordinary allocator. Sanitizer builds keep their own allocator:
// skip such tests there (ALLOCATION_TRAP_AVAILABLE is 0).
//
//   allocation_trap::Scope trap;   // arms the trap for this thread
//   render();
//   EXPECT_EQ(trap.count(), 0u);
//
// CATHEDRIX_TRAP_TRACE=1 prints a backtrace of every trapped allocation.
#pragma once

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATION_TRAP_AVAILABLE 0
#else
#define ALLOCATION_TRAP_AVAILABLE 1
#endif

namespace allocation_trap {

inline thread_local bool armed = false;
inline thread_local unsigned trapped = 0;
// Frees of blocks of at least this many bytes (0: not counted) while armed,
// counted in bigFrees: releasing large storage on a render thread.
inline thread_local std::size_t bigFreeBytes = 0;
inline thread_local unsigned bigFrees = 0;

inline void release(void* p) noexcept {
  if (armed && bigFreeBytes && p && malloc_usable_size(p) >= bigFreeBytes) ++bigFrees;
  std::free(p);
}

inline void note() {
  if (!armed) return;
  ++trapped;
  static const bool trace = std::getenv("CATHEDRIX_TRAP_TRACE") != nullptr;
  if (trace) {
    armed = false;  // backtrace itself may allocate
    void* frames[32];
    const int n = backtrace(frames, 32);
    backtrace_symbols_fd(frames, n, 2);
    (void)!write(2, "----\n", 5);
    armed = true;
  }
}

inline void* allocate(std::size_t size) {
  note();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  note();
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(alignment)), size ? size : 1) != 0)
    throw std::bad_alloc();
  return p;
}

// Counts the allocations of the calling thread while it lives.
class Scope {
 public:
  Scope() {
    trapped = 0;
    armed = true;
  }
  ~Scope() { armed = false; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  unsigned count() const { return trapped; }
  // Lets the thread allocate for a moment (test bookkeeping, pacing).
  void pause() { armed = false; }
  void resume() { armed = true; }
};

}  // namespace allocation_trap

void* operator new(std::size_t size) { return allocation_trap::allocate(size); }
void* operator new[](std::size_t size) { return allocation_trap::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocation_trap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocation_trap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) { return allocation_trap::allocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocation_trap::allocateAligned(size, a); }
void operator delete(void* p) noexcept { allocation_trap::release(p); }
void operator delete[](void* p) noexcept { allocation_trap::release(p); }
void operator delete(void* p, std::size_t) noexcept { allocation_trap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { allocation_trap::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { allocation_trap::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { allocation_trap::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { allocation_trap::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { allocation_trap::release(p); }
