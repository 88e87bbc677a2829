#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/large_buffer.h"

namespace qox {
namespace {

// The flags of the mapping that holds `p`, from /proc/self/smaps.
std::string vm_flags_at(const void* p) {
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= addr && addr < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

bool advised(const void* p) { return vm_flags_at(p).find(" hg") != std::string::npos; }

bool have_huge_pages() { return !std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail(); }

// Appends, bytes written straight in, growth past several huge pages and a
// move keep every byte in order.
TEST(LargeBuffer, KeepsItsBytesThroughGrowthAndMoves) {
  LargeBuffer buffer;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece(1000 + i % 7, static_cast<char>('a' + i % 26));
    buffer.append(piece);
    expected += piece;
  }
  ASSERT_GE(buffer.capacity(), 2 * kHugePage);
  buffer.reserve(buffer.size() + 5000);
  std::memset(buffer.data() + buffer.size(), 'z', 5000);
  buffer.resize(buffer.size() + 5000);
  expected.append(5000, 'z');
  EXPECT_TRUE(buffer.view() == expected);

  LargeBuffer moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(buffer.view().empty());
  EXPECT_TRUE(moved.view() == expected);
  buffer = std::move(moved);
  EXPECT_TRUE(buffer.view() == expected);
  buffer.append("fim");
  EXPECT_TRUE(buffer.view().ends_with("zzzfim"));
}

// The buffer's own mapping is marked for huge pages; an ordinary large block
// from operator new is left to the allocator.
TEST(LargeBuffer, OnlyTheBufferIsMarkedForHugePages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the address sanitizer the buffer is a plain string, never marked";
#endif
  if (!have_huge_pages()) GTEST_SKIP() << "sem páginas grandes";
  LargeBuffer buffer;
  buffer.append(std::string(3 * kHugePage, 'x'));
  EXPECT_TRUE(advised(buffer.data() + buffer.size() / 2)) << vm_flags_at(buffer.data() + buffer.size() / 2);
  const std::string plain(8 * kHugePage, 'y');
  EXPECT_FALSE(advised(plain.data() + plain.size() / 2)) << vm_flags_at(plain.data() + plain.size() / 2);
}

TEST(LargeBuffer, OnlyWholeHugePagesInsideTheBlockAreMarked) {
  // A block that holds no whole 2 MiB page asks nothing of the kernel, and
  // one that does is marked only there: the edges stay as they were.
  if (!have_huge_pages()) GTEST_SKIP() << "sem páginas grandes";
  constexpr std::size_t n = 4 * kHugePage;
  void* raw = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  const auto base = (reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
  char* p = reinterpret_cast<char*>(base) + 4096;  // just past a 2 MiB bound
  advise_huge_pages(p, kHugePage - 8192);          // no whole 2 MiB page
  EXPECT_FALSE(advised(p));
  advise_huge_pages(p, 2 * kHugePage);  // one whole page, between two partial ones
  EXPECT_FALSE(advised(p)) << "the partial page before";
  EXPECT_TRUE(advised(p + kHugePage));
  EXPECT_FALSE(advised(p + 2 * kHugePage)) << "the partial page after";
  ::munmap(raw, n);
}

}  // namespace
}  // namespace qox
