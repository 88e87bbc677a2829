#pragma once
// Large blocks on huge pages: every block of at least kHugeBlockMin bytes
// that operator new hands out is marked for transparent huge pages before
// it is first written. On a virtual machine whose hypervisor maps guest
// memory a 4 KiB page at a time, the first touch of a fresh 16 MB block (an
// agent's long answer line, its decoded text, the window's joined typing)
// costs ~45 ms in 4 KiB faults and ~2 ms in 2 MiB ones.
#include <cstddef>
#include <string_view>

namespace qox {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kHugeBlockMin = kHugePage;

/// Marks the whole 2 MiB pages inside [p, p + n) for huge pages (nothing
/// when there is none, or when the system does not have them).
void advise_huge_pages(void* p, std::size_t n);

/// Bytes of a text that may run to megabytes, in a mapping of their own on
/// huge pages. Growing it asks the kernel to extend or move the mapping
/// (mremap): what is already written is neither copied nor touched again.
/// Running out of memory throws std::bad_alloc, as a string's growth would.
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
};

}  // namespace qox
