// Every agent program is found where the chat's "not installed" screen says
// it is looked for: on PATH and in the per-user program folders, also when
// the program was started from the desktop menu without those on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "antigravity/antigravity.h"
#include "app/env_guard.h"
#include "claude/claude.h"
#include "codex/codex.h"
#include "kilo/kilo.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

class AgentSearch : public test::TempDirTest {};

TEST_F(AgentSearch, EveryKindInEveryUserFolder) {
  test::EnvGuard env;
  const fs::path home = dir() / "home", data = dir() / "data", empty = dir() / "empty";
  fs::create_directories(empty);
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", data.string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  env.set("PATH", empty.string());

  const struct {
    const char* name;
    std::function<std::optional<fs::path>()> find;
  } kinds[] = {
      {"claude", [] { return find_claude(); }},
      {"codex", [] { return find_codex(); }},
      {"agy", [] { return find_agy(); }},
      {"kilo", [] { return find_kilo(); }},
  };
  const fs::path folders[] = {home / ".local" / "bin", home / ".npm-global" / "bin", data / "npm" / "bin"};
  for (const auto& kind : kinds) {
    EXPECT_FALSE(kind.find()) << kind.name;
    for (const auto& folder : folders) {
      test::write_text(folder / kind.name, "#!/bin/sh\n", true);
      EXPECT_EQ(kind.find(), folder / kind.name) << kind.name << " in " << folder;
      // PATH comes first.
      test::write_text(empty / kind.name, "#!/bin/sh\n", true);
      EXPECT_EQ(kind.find(), empty / kind.name) << kind.name;
      fs::remove(empty / kind.name);
      fs::remove(folder / kind.name);
    }
  }
}

}  // namespace
}  // namespace qox
