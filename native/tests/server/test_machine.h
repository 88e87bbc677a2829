#pragma once
// A real machine for the ssh operations: Debian's sshd on 127.0.0.1 with a
// port, host key and user key made for the test, run as the current user
// with its own configuration, and a client wrapper that hands ssh the test's
// configuration and key. On the remote side stand-ins for systemctl, sudo
// and journalctl come first on PATH and keep their state in files.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qox::test {

class TestMachine {
 public:
  /// Starts sshd; `started()` says whether it listens.
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  bool started() const { return started_; }
  /// Why it did not start (sshd's log).
  std::string failure() const;
  /// "user@127.0.0.1" for the current user.
  std::string target() const;
  /// The client wrapper: the `ssh` to run (it records each call in calls()).
  std::filesystem::path ssh() const { return dir_ / "client" / "ssh"; }
  /// The folder of the wrapper, to put first on PATH.
  std::filesystem::path client_dir() const { return dir_ / "client"; }
  /// The argument lines of every ssh call so far, one per line.
  std::string calls() const;

  /// Describes a unit for the stand-in systemctl ("show" prints `props`).
  void set_unit(const std::string& name, const std::string& props);
  /// What the stand-ins did (restart, reboot, journal reads), one per line.
  std::string remote_log() const;
  /// Makes the stand-in sudo ask for a password (fail) from now on.
  void sudo_needs_password(bool on);
  /// Makes the stand-in systemctl hang on "show" (for time limits).
  void hang_on_show(bool on);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  pid_t sshd_ = -1;
  int port_ = 0;
  bool started_ = false;
};

}  // namespace qox::test
