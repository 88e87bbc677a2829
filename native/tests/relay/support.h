#pragma once
// Real parts for the relay tests: the real qox-relay as a child process,
// the independent device (device.py live) as a child driven line by line,
// a scripted misbehaving relay speaking raw WebSocket on 127.0.0.1, and a
// remote-access state whose relay link runs with short timings.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch/child.h"
#include "remote/relay_link.h"
#include "remote/remote_access.h"
#include "remote/settings.h"
#include "support/test_support.h"

namespace qox::relay_test {

using Json = nlohmann::json;

/// Polls `done` every few milliseconds for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

/// A certificate and key for localhost made in `dir` for a test, good for a
/// day; false (with openssl's words in `why`) when openssl refused.
bool make_localhost_certificate(const std::filesystem::path& dir, std::string& why);

/// A child process spoken to in lines.
class LineChild {
 public:
  explicit LineChild(const std::vector<std::string>& argv);
  ~LineChild();
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void write_line(const std::string& line);
  pid_t pid() const { return child_.child ? child_.child->pid() : -1; }

 private:
  StartedChild child_;
  std::string buffer_;
};

/// The real relay server on a free port of 127.0.0.1.
/// An ordinary build of the relay, for the tests that weigh it or time it
/// against a flood: this build's own unless it runs under the address
/// sanitizer, where the test command names one (QOX_PLAIN_RELAY_EXE); empty
/// when it names none.
std::string plain_relay();

class RelayProcess {
 public:
  /// `wrapper` runs the relay (for example prlimit and its options).
  /// Starts `exe` (this build's relay unless given).
  explicit RelayProcess(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {},
                        std::string exe = QOX_RELAY_EXE);
  unsigned short port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  /// "ws://127.0.0.1:PORT" (or the address given by the relay).
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<LineChild> child_;
  unsigned short port_ = 0;
  std::string address_;
};

/// The independent device: device.py live.
class LiveDevice {
 public:
  LiveDevice();
  /// One command and its answer; an exception on the device's side fails the test.
  Json call(const Json& command);
  /// One command and its answer, exceptions included.
  Json call_any(const Json& command);
  pid_t pid() const { return child_.pid(); }

 private:
  LineChild child_;
};

/// One WebSocket frame as the client sent it.
struct RawFrame {
  int opcode = 0;
  std::string payload;
};

/// One accepted connection of the scripted relay.
class RawWs {
 public:
  explicit RawWs(int fd) : fd_(fd) {}
  /// Reads the HTTP request and answers 101; the target, or nothing.
  std::optional<std::string> handshake();
  /// The next frame, or nothing at the end of the stream (or after 20 s).
  std::optional<RawFrame> read_frame();
  void send_text(const std::string& text);
  /// Sends the bytes of an HTTP answer and nothing else.
  void send_raw(const std::string& bytes);
  /// Drops the connection in order: no more is sent, and what the other
  /// side still sends is read until it closes (closing with unread data
  /// would reset the connection, and a reset can overtake what was sent).
  void drop_in_order();

 private:
  bool read_exact(char* out, std::size_t n);
  int fd_;
  std::string pending_;
};

/// A relay on 127.0.0.1 whose every connection runs `script`, one at a
/// time, on its own thread.
class ScriptedRelay {
 public:
  using Script = std::function<void(RawWs&)>;
  explicit ScriptedRelay(Script script);
  ~ScriptedRelay();
  std::string address() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> current_{-1};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

/// A host that answers a few operations and records every call.
class LinkHost : public RemoteHost {
 public:
  void emit(const std::string&, const Json&) override {}
  Result<Json> remote_host_call(const std::string& cmd, const Json& args) override;
  void emit_remote() override { ++remote_events; }
  std::vector<std::pair<std::string, Json>> calls();
  std::atomic<int> remote_events{0};
  /// While set, "chat_leave" waits until it is cleared.
  std::atomic<bool> hold_leave{false};
  std::atomic<int> leaves_waiting{0};

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> calls_;
};

/// The pauses the supervisor took, as it reports them.
struct Pauses {
  std::mutex mutex;
  std::vector<long> millis;
  std::vector<int> events;  ///< "remote" events emitted before each pause
  std::vector<int> events_taken() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<long> taken() {
    std::lock_guard lock(mutex);
    return millis;
  }
};

/// A remote-access state in a fresh folder whose relay link is the real one
/// with short timings.
class LinkTest : public test::TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// Switches remote access on at `relay` (the identity made on first use).
  void switch_on(const std::string& relay);
  /// The host id of the stored secret.
  std::string host_id();
  std::vector<long> wait_for_pauses(std::size_t n);

  RelayLinkOptions options;
  std::shared_ptr<Pauses> pauses = std::make_shared<Pauses>();
  std::shared_ptr<LinkHost> host = std::make_shared<LinkHost>();
  std::shared_ptr<RemoteAccess> access;
};

}  // namespace qox::relay_test
