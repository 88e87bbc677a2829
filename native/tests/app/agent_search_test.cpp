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
#include "platform/program_search.h"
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
  // Where installers put them: npm's prefix set in ~/.npmrc (as "npm config
  // set prefix" writes it), nvm's default Node.js ("20" names the newest
  // v20 installed; other versions' folders are not searched), volta.
  test::write_text(home / ".npmrc", "; npm's settings\nfund=false\nprefix = ~/.npm-packages\n");
  test::write_text(home / ".nvm" / "alias" / "default", "20\n");
  for (const char* v : {"v18.20.4", "v20.9.0", "v20.11.1", "v21.0.0"})
    fs::create_directories(home / ".nvm" / "versions" / "node" / v / "bin");
  const fs::path folders[] = {home / ".local" / "bin",
                              home / ".npm-global" / "bin",
                              home / ".npm-packages" / "bin",
                              data / "npm" / "bin",
                              home / ".nvm" / "versions" / "node" / "v20.11.1" / "bin",
                              home / ".volta" / "bin"};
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
    // Another nvm version than the default is not where it is looked for.
    test::write_text(home / ".nvm" / "versions" / "node" / "v21.0.0" / "bin" / kind.name, "#!/bin/sh\n", true);
    EXPECT_FALSE(kind.find()) << kind.name;
    fs::remove(home / ".nvm" / "versions" / "node" / "v21.0.0" / "bin" / kind.name);
  }
}

// The settings the folders come from, read as npm and nvm read them.
TEST_F(AgentSearch, NpmPrefixAndNvmDefaultAreReadAsTheirToolsDo) {
  test::EnvGuard env;
  const fs::path home = dir() / "home";
  env.set("QOX_TEST_PREFIX", "/opt/pacotes");
  struct Case {
    std::string npmrc;
    std::optional<fs::path> prefix;
  };
  const std::vector<Case> cases = {
      {"prefix=/srv/npm\n", fs::path("/srv/npm")},
      {"prefix=\"~/.npm packages\"\r\n", home / ".npm packages"},
      {"prefix=${QOX_TEST_PREFIX}\n", fs::path("/opt/pacotes")},
      {"prefix=/a\nprefix=/b\n", fs::path("/b")},
      {"# prefix=/comentario\n;prefix=/outro\n", std::nullopt},
      {"prefix=relativo/pasta\n", std::nullopt},
      {"prefixo=/x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_text(home / ".npmrc", c.npmrc);
    EXPECT_EQ(npm_config_prefix(home), c.prefix) << c.npmrc;
  }
  fs::remove(home / ".npmrc");
  EXPECT_EQ(npm_config_prefix(home), std::nullopt);

  for (const char* v : {"v18.20.4", "v20.9.0", "v20.11.1", "v22.1.0"})
    fs::create_directories(home / ".nvm" / "versions" / "node" / v / "bin");
  const fs::path node = home / ".nvm" / "versions" / "node";
  test::write_text(home / ".nvm" / "alias" / "lts" / "iron", "v20.9.0\n");
  test::write_text(home / ".nvm" / "alias" / "lts" / "*", "lts/iron\n");
  const std::vector<std::pair<std::string, std::optional<fs::path>>> aliases = {
      {"20", node / "v20.11.1" / "bin"},     {"v20.9", node / "v20.9.0" / "bin"},
      {"v18.20.4", node / "v18.20.4" / "bin"}, {"node", node / "v22.1.0" / "bin"},
      {"lts/*", node / "v20.9.0" / "bin"},   {"19", std::nullopt},
      {"system", std::nullopt},              {"../../etc", std::nullopt},
  };
  for (const auto& [alias, bin] : aliases) {
    test::write_text(home / ".nvm" / "alias" / "default", alias + "\n");
    EXPECT_EQ(nvm_default_bin(home), bin) << alias;
  }
  // Without a default alias nvm uses its newest installed release
  // (version order, not name order: v22 after v20.11, v100 after v22).
  fs::remove(home / ".nvm" / "alias" / "default");
  EXPECT_EQ(nvm_default_bin(home), node / "v22.1.0" / "bin");
  fs::create_directories(node / "v100.0.0" / "bin");
  EXPECT_EQ(nvm_default_bin(home), node / "v100.0.0" / "bin");
}

}  // namespace
}  // namespace qox
