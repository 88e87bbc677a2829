#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/huge_blocks.h"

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

TEST(HugeBlocks, LargeBlocksOfEveryFormOfNewAreMarkedBeforeUse) {
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail()) GTEST_SKIP() << "sem páginas grandes";
  constexpr std::size_t n = 8u << 20;
  std::string text(n, 'x');
  EXPECT_TRUE(advised(text.data() + n / 2)) << vm_flags_at(text.data() + n / 2);
  auto array = std::make_unique<char[]>(n);
  EXPECT_TRUE(advised(array.get() + n / 2));
  std::unique_ptr<char[]> quiet(new (std::nothrow) char[n]);
  ASSERT_NE(quiet, nullptr);
  EXPECT_TRUE(advised(quiet.get() + n / 2));
  // A string growing by appends past the bound lands in a marked block.
  std::string grown;
  for (int i = 0; i < 4096; ++i) grown.append(4096, 'y');
  EXPECT_TRUE(advised(grown.data() + grown.size() / 2));
  EXPECT_EQ(grown.size(), std::size_t{16} << 20);
}

TEST(HugeBlocks, OnlyWholeHugePagesInsideTheBlockAreMarked) {
  // A block that holds no whole 2 MiB page asks nothing of the kernel, and
  // one that does is marked only there: the edges stay as they were.
  if (std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").fail()) GTEST_SKIP() << "sem páginas grandes";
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
