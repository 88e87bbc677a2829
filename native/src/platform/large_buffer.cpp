/*
 * Keeps a growing run of bytes in its own anonymous mapping, so that growth remaps pages instead
 * of copying them. append() goes through reserve(), which makes or enlarges the mapping, and
 * release() gives it back. capacity_ is also the length passed to mremap and munmap, so it must
 * match the mapping exactly.
 */
#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace qox {

void advise_huge_pages(void* p, std::size_t n) {
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Start rounds up and end rounds down: a block spanning 1 MiB to 7 MiB has 2 MiB to 6 MiB
  // marked.
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + n) & ~(kHugePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept { *this = std::move(other); }

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
#if defined(__SANITIZE_ADDRESS__)
    plain_ = std::exchange(other.plain_, {});
    data_ = capacity_ ? plain_.data() : nullptr;
#endif
  }
  return *this;
}

LargeBuffer::~LargeBuffer() { release(); }

void LargeBuffer::release() {
#if defined(__SANITIZE_ADDRESS__)
  std::string().swap(plain_);
#else
  if (data_) ::munmap(data_, capacity_);
#endif
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void LargeBuffer::reserve(std::size_t n) {
  // Past this point capacity at least doubles: holding 2 MiB and asked for 3, it becomes 4.
  if (n <= capacity_) return;
  // Whole huge pages: a mapping of such a size starts on one.
  const std::size_t want = (std::max(n, 2 * capacity_) + kHugePage - 1) & ~(kHugePage - 1);
#if defined(__SANITIZE_ADDRESS__)
  plain_.resize(want);
  data_ = plain_.data();
#else
  void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Thrown before any member changes; a failed mremap leaves the old mapping in place, so the
  // contents survive.
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  advise_huge_pages(data_, want);
#endif
  capacity_ = want;
}

void LargeBuffer::append(std::string_view bytes) {
  // This may move the buffer, so `bytes` must not point into it.
  reserve(size_ + bytes.size());
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace qox
