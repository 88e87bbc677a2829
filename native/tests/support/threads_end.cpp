// Linked into every test program: the program ends only after the threads its
// tests started have ended (or a bound has passed). One still running while
// the program's statics are destroyed could find what it uses gone and crash
// after every test passed; one still running at the bound is named.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/threads.h"

namespace {

class TaskThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto left = qox::wait_for_task_threads(std::chrono::seconds(10));
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    if (!left.empty()) std::fprintf(stderr, "threads still running when the tests ended: %s\n", names.c_str());
  }
};

[[maybe_unused]] ::testing::Environment* const kTaskThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new TaskThreadsEnd);

}  // namespace
