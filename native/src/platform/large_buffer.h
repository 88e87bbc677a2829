#pragma once
// A text that may run to megabytes (an agent's long answer line) in a
// mapping of its own on huge pages: on a machine whose memory is mapped a
// 4 KiB page at a time, the first touch of a fresh 16 MB block costs tens of
// milliseconds in page faults, and a 2 MiB page's far fewer. Only such known
// large buffers are marked; every other allocation is the allocator's own.
// Builds with the address sanitizer keep the bytes in a plain string, so the
// sanitizer sees every access.
#include <cstddef>
#include <string>
#include <string_view>

namespace qox {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

/// Marks the whole 2 MiB pages inside [p, p + n) for huge pages (nothing
/// when there is none, or when the system does not have them).
void advise_huge_pages(void* p, std::size_t n);

/// Bytes of a long text. Growing it asks the kernel to extend or move the
/// mapping (mremap): what is already written is neither copied nor touched
/// again. Running out of memory throws std::bad_alloc, as a string's growth
/// would.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  ~LargeBuffer();

  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  /// Room for `n` bytes in all, at least doubling what there is.
  void reserve(std::size_t n);
  void append(std::string_view bytes);
  /// Sets the size to `n`, at most the capacity: for bytes written straight
  /// into data().
  void resize(std::size_t n) { size_ = n; }

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
#if defined(__SANITIZE_ADDRESS__)
  std::string plain_;  ///< the bytes, capacity_ of them
#endif
};

}  // namespace qox
