// Linked into the test programs and fuzzers of a sanitized build only.
//
// Under AddressSanitizer a failed operator new stops the process, whatever allocator_may_return_null
// says, so the library's answer to running out of memory (std::bad_alloc becomes code -999) could not
// be tested there. These replacements take memory from malloc, which the sanitizer still checks and
// which returns null with allocator_may_return_null=1, and throw std::bad_alloc as the standard
// operator new does.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

void *take(std::size_t n) {
  void *p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void *take_aligned(std::size_t n, std::align_val_t alignment) {
  void *p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(alignment), n != 0 ? n : 1) != 0)
    throw std::bad_alloc();
  return p;
}

} // namespace

void *operator new(std::size_t n) {
  return take(n);
}
void *operator new[](std::size_t n) {
  return take(n);
}
void *operator new(std::size_t n, std::align_val_t a) {
  return take_aligned(n, a);
}
void *operator new[](std::size_t n, std::align_val_t a) {
  return take_aligned(n, a);
}
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  return std::malloc(n != 0 ? n : 1);
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  return std::malloc(n != 0 ? n : 1);
}
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  void *p = nullptr;
  return posix_memalign(&p, static_cast<std::size_t>(a), n != 0 ? n : 1) == 0 ? p : nullptr;
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &t) noexcept {
  return operator new(n, a, t);
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept {
  std::free(p);
}
