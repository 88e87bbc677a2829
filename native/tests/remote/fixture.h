#pragma once
// A remote-access state in a fresh temporary folder with a host that records
// what it was asked, and the independent device (device.py) to talk to it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "remote/remote_access.h"
#include "remote/settings.h"
#include "support/test_support.h"

namespace qox::remote_test {

class RecordingHost : public RemoteHost {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
  Result<nlohmann::json> remote_host_call(const std::string& cmd, const nlohmann::json&) override {
    return fail("sem operação " + cmd);
  }
  void emit_remote() override { ++remote_events; }
  std::atomic<int> remote_events{0};
};

class RemoteTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    host = std::make_shared<RecordingHost>();
    access = std::make_shared<RemoteAccess>();
    access->settings_path = dir() / "remote.json";
    access->host = host;
  }

  /// Remote access switched on with a fresh identity at `relay`.
  void switch_on(const std::string& relay = "wss://relay.exemplo.com.br") {
    auto st = remote_set(access, true, relay);
    ASSERT_TRUE(st.ok()) << st.error();
  }

  RemoteSettings settings() {
    std::lock_guard lock(access->settings_mutex);
    return access->settings;
  }

  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<RemoteAccess> access;
};

/// One run of the independent device with `request` (its "op" names the
/// step); its JSON answer.
inline nlohmann::json device(const nlohmann::json& request) {
  auto r = test::run_process({"/usr/bin/python3", QOX_DEVICE_PY}, request.dump());
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return nlohmann::json::object();
  return nlohmann::json::parse(r.out);
}

}  // namespace qox::remote_test
