#include "services/units.h"

#include <gtest/gtest.h>

#include "services/fake_units.h"
#include "support/test_support.h"

namespace qox::services {
namespace {

using namespace std::chrono_literals;
using test::FakeUnits;

const std::string kDenied = "o sistema não deixou parar o serviço sem permissão de administrador";
const std::string kGone = "esse serviço não existe mais";

// Short limits so that time-outs cost a second, not thirty.
ServiceOptions quick() {
  ServiceOptions o;
  o.limit = 1000ms;
  o.poll = 50ms;
  o.elevation_extra = 500ms;
  return o;
}

class UnitsTest : public test::TempDirTest {};

TEST(UnitNames, RefusesOptionsAndForeignCharacters) {
  for (const char* good : {"nginx.service", "postgresql@15-main.service", "user-1000.slice", "a:b_c\\x2d.mount", "redis"})
    EXPECT_TRUE(valid_unit_name(good)) << good;
  for (const char* bad : {"", "-x", "--user", ".hidden", "a b", "a;b", "a/b", "x$(id)", "ü.service", "a*"})
    EXPECT_FALSE(valid_unit_name(bad)) << bad;
  EXPECT_FALSE(valid_unit_name(std::string(256, 'a')));
}

TEST(ServiceTexts, EveryCodeHasItsText) {
  EXPECT_EQ(service_stop_error(5), kDenied);
  EXPECT_EQ(service_stop_error(1051), "outros serviços dependem dele e estão rodando; pare-os antes");
  EXPECT_EQ(service_stop_error(1060), kGone);
  EXPECT_EQ(service_stop_error(1460), "o serviço não parou em 30 segundos");
  EXPECT_EQ(service_stop_error(1052), "o sistema recusou parar o serviço (erro 1052)");
}

TEST(DisplayPath, DropsExtendedLengthPrefixes) {
  EXPECT_EQ(display_path("\\\\?\\UNC\\server\\share\\qox"), "\\\\server\\share\\qox");
  EXPECT_EQ(display_path("\\\\?\\C:\\apps\\qox"), "C:\\apps\\qox");
  EXPECT_EQ(display_path("\\\\?"), "\\\\?");
  EXPECT_EQ(display_path("/usr/bin/qox-util"), "/usr/bin/qox-util");
}

TEST_F(UnitsTest, OutcomesOfSystemctlBecomeTheirTexts) {
  FakeUnits fake(dir());
  const auto out = stop_group_services({{"ok.service"},
                                        {"idle.service"},
                                        {"gone.service"},
                                        {"base.service"},
                                        {"base-idle.service"},
                                        {"broken.service"},
                                        {"orphan.service"}},
                                       quick());
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[6], std::nullopt) << "a unit whose file is gone while it runs is still stopped";
  EXPECT_NE(fake.calls().find("stop -- orphan.service"), std::string::npos);
  EXPECT_EQ(out[0], std::nullopt);
  EXPECT_EQ(out[1], std::nullopt) << "a unit that was not running counts as stopped";
  EXPECT_EQ(out[2], kGone);
  EXPECT_EQ(out[3], "outros serviços dependem dele e estão rodando; pare-os antes");
  EXPECT_EQ(out[4], std::nullopt) << "dependents that are not running do not refuse the stop";
  EXPECT_EQ(out[5], "o sistema recusou parar o serviço (erro 1)");
  const std::string calls = fake.calls();
  EXPECT_NE(calls.find("--no-ask-password stop -- ok.service"), std::string::npos);
  EXPECT_EQ(calls.find("stop -- base.service"), std::string::npos) << "nothing is stopped under running dependents";
  EXPECT_EQ(fake.pkexec_calls(), "") << "only refusals for lack of rights are elevated";
}

TEST_F(UnitsTest, UserUnitsGoToTheUserManager) {
  FakeUnits fake(dir());
  EXPECT_EQ(stop_service("ok.service", true, quick()), kStopped);
  EXPECT_NE(fake.calls().find("--user --no-ask-password stop -- ok.service"), std::string::npos);
  // The person's own manager is never reached through pkexec.
  const auto out = stop_group_services({{"locked.service", true}}, quick());
  EXPECT_EQ(out[0], kDenied);
  EXPECT_EQ(fake.pkexec_calls(), "");
}

TEST_F(UnitsTest, InvalidNamesStartNothing) {
  FakeUnits fake(dir());
  for (const char* bad : {"-h", "--user", "a b.service", "x;reboot"}) EXPECT_EQ(stop_service(bad, false, quick()), kNoSuchService);
  const auto out = stop_group_services({{"--force"}}, quick());
  EXPECT_EQ(out[0], kGone);
  EXPECT_EQ(fake.calls(), "");
  EXPECT_EQ(fake.pkexec_calls(), "");
}

TEST_F(UnitsTest, WithoutSystemdThereAreNoServices) {
  {
    FakeUnits fake(dir());
    fake.set("no-systemd");
    EXPECT_EQ(stop_service("ok.service", false, quick()), kNoSuchService);
  }
  // No systemctl at all.
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir() / "empty").c_str(), 1);
  EXPECT_EQ(stop_service("ok.service", false, quick()), kNoSuchService);
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(UnitsTest, StopsThatDoNotFinishTimeOut) {
  FakeUnits fake(dir());
  // One systemctl that never returns, one that returns while the unit stays up.
  const auto out = stop_group_services({{"slow.service"}, {"lingering.service"}}, quick());
  EXPECT_EQ(out[0], "o serviço não parou em 30 segundos");
  EXPECT_EQ(out[1], "o serviço não parou em 30 segundos");
}

TEST_F(UnitsTest, RefusedUnitsAreElevatedOnceTogether) {
  FakeUnits fake(dir());
  const auto out = stop_group_services({{"locked.service"}, {"ok.service"}, {"locked-b.service"}}, quick());
  EXPECT_EQ(out, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(fake.pkexec_calls(), "systemctl stop -- locked.service locked-b.service\n");
}

TEST_F(UnitsTest, ElevationOutcomes) {
  struct Case {
    const char* mode;  // fake pkexec behaviour; "" = no pkexec on PATH
    std::string text;
  };
  const Case cases[] = {
      {"declined", "você não autorizou a permissão de administrador"},
      {"unavailable", "não consegui pedir permissão de administrador"},
      {"", "não consegui pedir permissão de administrador"},
      {"slow", "o serviço não parou"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto sub = dir() / (std::string("case-") + c.mode);
    FakeUnits fake(sub, *c.mode != 0);
    if (*c.mode) fake.set("pkexec-mode", c.mode);
    const auto out = stop_group_services({{"locked.service"}, {"gone.service"}, {"locked-b.service"}}, quick());
    EXPECT_EQ(out[0], c.text);
    EXPECT_EQ(out[1], kGone) << "other outcomes stay as they were";
    EXPECT_EQ(out[2], c.text);
  }
}

TEST_F(UnitsTest, ElevatedStopThatFailsPartlyIsCheckedAgain) {
  FakeUnits fake(dir());
  const auto out = stop_group_services({{"locked.service"}, {"locked-stubborn.service"}}, quick());
  EXPECT_EQ(out[0], std::nullopt) << "the re-check finds the first one stopped";
  EXPECT_EQ(out[1], "o serviço não parou");
}

TEST_F(UnitsTest, StopServiceModeExitStatus) {
  FakeUnits fake(dir());
  const std::map<std::string, std::string> env{{"PATH", fake.path()}, {"FAKE_DIR", dir().string()}};
  EXPECT_EQ(test::run_process({test::exe_path(), "--stop-service"}, {}, env).status, 0);
  EXPECT_EQ(test::run_process({test::exe_path(), "--stop-service", "ok.service"}, {}, env).status, 0);
  const auto both = test::run_process({test::exe_path(), "--stop-service", "gone.service", "idle2.service"}, {}, env);
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_NE(fake.calls().find("stop -- idle2.service"), std::string::npos) << "later names are still stopped";
  EXPECT_EQ(test::run_process({test::exe_path(), "--stop-service", "locked.service"}, {}, env).status, 1)
      << "the mode itself never elevates";
  EXPECT_EQ(test::run_process({test::exe_path(), "--stop-service", "-x"}, {}, env).status, 1);
}

}  // namespace
}  // namespace qox::services
