/*
 * Exercises the updater from version comparison to the restart of a replaced executable. The
 * fixture signs a small script with a real minisign key, then serves it and a manifest over
 * loopback HTTP; tests change the manifest, the served bytes, the status or the key and see what
 * check and download_and_verify make of it. The restart needs a process of its own, so a hidden
 * test plays the updating program and reports back through its exit status and a marker file.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "proc/spawn.h"
#include "support/http_server.h"
#include "support/test_support.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace qox::update {
namespace fs = std::filesystem;
using nlohmann::json;

TEST(Versions, SemanticOrder) {
  // The order is compared exactly, so compare_versions has to give -1, 0 or 1 and not just a value
  // of the right sign. Numeric prerelease parts compare as numbers: beta.2 comes before beta.11.
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"0.2.31", "0.2.31", 0},   {"0.2.32", "0.2.31", 1},      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},   {"0.2.31-beta", "0.2.31", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},        {"v0.3.0", "0.2.31", 1},
      {"0.3.0+build5", "0.3.0", 0},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.order) << c.a << " vs " << c.b;
  }
  // In turn: empty, a part missing, a part too many, a leading zero, a part that is no number, and
  // a dash with no prerelease after it.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-"}) EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
}

// What the updating program run below is given: the executable and its new bytes.
constexpr const char* kUpdateRun = "QOX_TESTE_ATUALIZA";

// The program of ReplacesAndRestartsExecutable (run only through
// start_hidden_test): it replaces its executable and starts it in its own
// place. Exit status 3 when the replacement failed, 4 when the start did.
// It started under a descriptor limit of 256 and raised it, as the window
// does: the new image starts under 256 again.
TEST(UpdatingProgram, DISABLED_ReplacesAndRestarts) {
  const char* given = std::getenv(kUpdateRun);
  // Without its input the test skips, so running the disabled tests by hand replaces no
  // executable.
  if (!given) GTEST_SKIP() << "started by ReplacesAndRestartsExecutable only";
  const json run = json::parse(given);
  const fs::path app = run["app"].get<std::string>();
  // _exit ends the process at once, without Google Test's summary or the static destructors, so
  // the parent reads exactly this status.
  if (!replace_executable(app, run["fresh"].get<std::string>())) _exit(3);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The soft limit is set to 256, or to the hard limit if that is lower, before
  // raise_descriptor_limit, so the value to be restored is known whatever limit the test run
  // itself has.
  lim.rlim_cur = std::min<rlim_t>(256, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  proc::raise_descriptor_limit();
  // A successful reexec does not come back, because the new image takes over the process; reaching
  // the next line means that it failed.
  reexec(app, {app.string(), "--tray"});
  _exit(4);
}

// A signed release served from loopback, signed at test time with minisign.
class UpdaterTest : public test::TempDirTest {
 protected:
  // The order matters: the keys must exist before the asset is signed, and the server must be up
  // before the manifest is built, because the asset's URL contains the server's port.
  void SetUp() override {
    TempDirTest::SetUp();
    keygen("a");
    keygen("b");
    asset_ = "#!/bin/sh\necho nova versao\n";
    test::write_text(dir() / "asset", asset_);
    auto r = test::run_process({"minisign", "-S", "-s", (dir() / "a.sec").string(), "-m", (dir() / "asset").string(),
                                "-t", "qox-util 0.3.0"});
    ASSERT_EQ(r.status, 0) << r.err;
    signature_ = read_file(dir() / "asset.minisig").value();
    // The handler reads the fixture's members at each request, so a test can change manifest_,
    // served_asset_ or asset_status_ after SetUp and the next request sees it. An empty
    // served_asset_ stands for the asset as signed.
    server_ = std::make_unique<test::HttpServer>([this](const test::HttpRequest& req) {
      last_accept_ = req.headers.count("accept") ? req.headers.at("accept") : "";
      if (req.target == "/updates/latest.json") return test::HttpReply{200, manifest_.dump()};
      if (req.target == "/asset") return test::HttpReply{asset_status_, served_asset_.empty() ? asset_ : served_asset_};
      return test::HttpReply{404, "nada"};
    });
    manifest_ = json{{"version", "0.3.0"},
                     {"notes", "  Novidades\n"},
                     {"platforms", {{platform_key(), {{"url", server_->url("/asset")}, {"signature", signature_}}}}}};
    config_.manifest_url = server_->url("/updates/latest.json");
    config_.public_key = read_file(dir() / "a.pub").value();
    config_.current_version = "0.2.31";
    config_.platform = platform_key();
  }
  void keygen(const std::string& name) {
    // -W makes a key without a password, so neither this run nor the later signing stops to ask
    // for one.
    auto r = test::run_process({"minisign", "-G", "-W", "-p", (dir() / (name + ".pub")).string(), "-s",
                                (dir() / (name + ".sec")).string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string asset_, served_asset_, signature_, last_accept_;
  int asset_status_ = 200;
  json manifest_;
  UpdaterConfig config_;
  // Declared last and therefore destroyed first, while the members its handler reads still exist.
  std::unique_ptr<test::HttpServer> server_;
};

TEST_F(UpdaterTest, FindsDownloadsAndVerifiesNewerRelease) {
  auto found = check(config_);
  // Two layers: the outer result says whether the check worked, the inner optional whether it
  // found a newer release.
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.3.0");
  EXPECT_EQ((*found)->notes, "Novidades");
  auto bytes = download_and_verify(config_, **found);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, asset_);
  // last_accept_ is overwritten by each request, so after the download it holds the header sent
  // for the asset, not the one for the manifest.
  EXPECT_EQ(last_accept_, "application/octet-stream");

}

TEST_F(UpdaterTest, NothingNewerOrBadManifest) {
  // The same version, an older one and a prerelease of the current one all count as a successful
  // check that found nothing.
  for (const char* v : {"0.2.31", "0.2.30", "0.2.31-rc.1"}) {
    manifest_["version"] = v;
    auto r = check(config_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value()) << v;
  }
  // A newer version without an entry for this platform is an error, unlike the "nothing newer"
  // answers above.
  manifest_["version"] = "0.4.0";
  manifest_["platforms"] = json::object({{"windows-x86_64", {{"url", "x"}, {"signature", "y"}}}});
  EXPECT_FALSE(check(config_));
  EXPECT_FALSE(read_manifest("<html>", config_));
  EXPECT_FALSE(read_manifest(R"({"notes":"x"})", config_));
  config_.manifest_url = server_->url("/outra");
  auto r = check(config_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("404"), std::string::npos);
}

TEST_F(UpdaterTest, RefusesEveryTamperedRelease) {
  // The release is fetched once while all is genuine; each case below then spoils one thing, so a
  // refusal has a single cause.
  auto release = check(config_).value().value();

  served_asset_ = asset_ + "rm -rf ~\n";  // altered in transit
  auto r = download_and_verify(config_, release);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "assinatura inválida");
  served_asset_.clear();

  UpdaterConfig other = config_;
  other.public_key = read_file(dir() / "b.pub").value();  // signed by another key
  EXPECT_FALSE(download_and_verify(other, release));

  Release forged = release;
  // The leading newline keeps the search from matching inside "untrusted comment: ". Adding 1
  // steps over it, and the 17 characters of "trusted comment: " lead to the first character of the
  // comment's text.
  auto pos = forged.signature.find("\ntrusted comment: ") + 1;
  forged.signature.insert(pos + 17, "x");  // trusted comment changed
  // The asset and its own signature still match here, so the error has to be the one about the
  // comment.
  auto fr = download_and_verify(config_, forged);
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error(), "comentário confiável com assinatura inválida");

  forged.signature = "lixo";
  EXPECT_FALSE(download_and_verify(config_, forged));

  asset_status_ = 500;
  auto dr = download_and_verify(config_, release);
  ASSERT_FALSE(dr);
  EXPECT_EQ(dr.error(), "Download request failed with status: 500");
}

TEST_F(UpdaterTest, UnreachableServer) {
  // The port is read before the server goes, as it cannot be asked for afterwards.
  const auto port = server_->port();
  server_.reset();  // closed port
  config_.manifest_url = "http://127.0.0.1:" + std::to_string(port) + "/updates/latest.json";
  EXPECT_FALSE(check(config_));
}

TEST_F(UpdaterTest, ReplacesAndRestartsExecutable) {
  const fs::path app = dir() / "bin" / "qox-util";
  test::write_text(app, "#!/bin/sh\necho velha\n", true);
  const fs::path marker = dir() / "marker";
  // The new executable is a script that records its arguments and its soft descriptor limit, which
  // lets the test see both from outside: "--tray 256".
  const std::string fresh = "#!/bin/sh\necho \"$@\" $(ulimit -n) > '" + marker.string() + "'\n";

  // The program that updates itself: this test program started anew (see
  // UpdatingProgram below), as this one runs the release server's thread.
  const pid_t pid = test::start_hidden_test("UpdatingProgram.DISABLED_ReplacesAndRestarts",
                                            {{kUpdateRun, json{{"app", app.string()}, {"fresh", fresh}}.dump()}});
  ASSERT_GT(pid, 0);
  const test::EndsAtExit ends{pid};
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  // The pid stays the same across the restart, so this 0 is the new script's status; 3 or 4 would
  // come from the hidden test.
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(marker).value_or(""), "--tray 256\n");
  EXPECT_EQ(read_file(app).value(), fresh);
  EXPECT_TRUE((fs::status(app).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // A folder the program cannot write keeps the old executable.
  EXPECT_FALSE(replace_executable(dir() / "nao-existe" / "qox-util", fresh));
}

}  // namespace qox::update
