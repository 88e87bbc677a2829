#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server/ssh.h"
#include "test_machine.h"
#include "support/test_support.h"

namespace qox::server {
namespace {

using test::TestMachine;

// Starting a machine makes two keys and launches sshd, so it is done once for the suite. A test
// that needs a clean log or known_hosts file has to remove it itself, and one that sets a flag has
// to clear it again.
class SshMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { machine_ = new TestMachine(); }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so without sshd each test reports its
  // log instead of a misleading ssh error.
  void SetUp() override { ASSERT_TRUE(machine_->started()) << machine_->failure(); }

  static SshOptions opts() {
    SshOptions o;
    o.program = machine_->ssh().string();
    return o;
  }
  static Config config(std::vector<std::string> services = {}) {
    Config c;
    c.ssh = machine_->target();
    c.services = std::move(services);
    return c;
  }
  static TestMachine* machine_;
};
TestMachine* SshMachine::machine_ = nullptr;

TEST_F(SshMachine, ProbeReadsTheMachineAndItsServices) {
  // The timestamp counts microseconds since boot: 1000000 is 1 s, so caddy has been active for the
  // uptime minus 1 s, as checked below.
  machine_->set_unit("caddy",
                     "LoadState=loaded\nActiveState=active\nSubState=running\nMemoryCurrent=52428800\n"
                     "ActiveEnterTimestampMonotonic=1000000\n");
  machine_->set_unit("worker@1",
                     "LoadState=loaded\nActiveState=failed\nSubState=failed\nMemoryCurrent=1024\n"
                     "ActiveEnterTimestampMonotonic=5000000\n");
  auto st = server_status(config({"caddy", "worker@1", "sumido"}), opts());
  ASSERT_TRUE(st) << st.error();
  // The zeroed buffer and the size less one keep the name terminated even if it is cut. sshd runs
  // on this same computer, so its host name is the expected one.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(st->host, host);
  EXPECT_GT(st->uptime, 0u);
  EXPECT_GT(st->cpus, 0u);
  EXPECT_GT(st->mem_total_kb, 0u);
  EXPECT_GT(st->mem_avail_kb, 0u);
  EXPECT_LE(st->mem_avail_kb, st->mem_total_kb);
  EXPECT_GT(st->disk_total_kb, 0u);
  EXPECT_GT(st->at, 0u);
  ASSERT_EQ(st->services.size(), 3u);
  EXPECT_EQ(st->services[0].name, "caddy");
  EXPECT_TRUE(st->services[0].found);
  EXPECT_EQ(st->services[0].active, "active");
  EXPECT_EQ(st->services[0].sub, "running");
  EXPECT_EQ(st->services[0].mem_bytes, 52428800u);
  EXPECT_EQ(st->services[0].since, st->uptime - 1);
  EXPECT_EQ(st->services[1].active, "failed");
  EXPECT_EQ(st->services[1].mem_bytes, std::nullopt) << "only an active service reports memory";
  EXPECT_EQ(st->services[1].since, std::nullopt);
  EXPECT_FALSE(st->services[2].found);
  // The target follows "--" and the script goes through standard input.
  EXPECT_NE(machine_->calls().find("StrictHostKeyChecking=accept-new -- " + machine_->target() + " sh -s"),
            std::string::npos)
      << machine_->calls();
}

TEST_F(SshMachine, RestartLogAndRebootReachTheRemoteStandIns) {
  // The final check compares the whole log, so lines left by earlier tests must go. Removing a
  // file that does not exist is no error.
  std::filesystem::remove(machine_->dir() / "state" / "log");
  machine_->set_unit("meu-site", "LoadState=loaded\nActiveState=active\nSubState=running\n");
  // fantasma is listed but has no unit file: it passes the check of the list, and the refusal
  // comes from the remote systemctl.
  const Config c = config({"meu-site", "fantasma"});
  ASSERT_TRUE(server_restart(c, "meu-site", opts()));
  auto log = server_log(c, "meu-site", opts());
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(*log, "mar 10 12:00:01 vm meu-site[41]: subiu na porta 8080\nmar 10 12:00:02 vm meu-site[41]: pedido GET /\n");
  // A unit the machine does not have: systemctl's own complaint is the error.
  auto missing = server_restart(c, "fantasma", opts());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "o servidor não tem esse serviço (Failed to restart fantasma.service: Unit fantasma.service not found.)");

  ASSERT_TRUE(server_reboot(c, opts()));
  // The reboot is started in the background one second after ssh returns.
  std::string remote;
  // Polls for up to 100 times 100 ms, 10 s in all, and stops at the first sight of the reboot
  // line.
  for (int i = 0; i < 100 && remote.find("reboot") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    remote = machine_->remote_log();
  }
  EXPECT_EQ(remote, "restart meu-site\njournal -u meu-site -n 120 --no-pager -o short\nreboot\n");
}

TEST_F(SshMachine, RefusalsBecomeTheirTexts) {
  machine_->set_unit("caddy", "LoadState=loaded\nActiveState=active\n");
  // sudo that wants a password.
  machine_->sudo_needs_password(true);
  auto r = server_restart(config({"caddy"}), "caddy", opts());
  auto boot = server_reboot(config(), opts());
  // Cleared before the assertions: a failing ASSERT leaves the test at once, and the flag would
  // then break later tests on the shared machine.
  machine_->sudo_needs_password(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "esse usuário precisa de senha para o sudo no servidor");
  ASSERT_FALSE(boot);
  EXPECT_EQ(boot.error(), "esse usuário precisa de senha para o sudo no servidor");

  // A user whose key the machine does not take.
  Config other = config();
  // sshd's AllowUsers names only the current user, so this login is turned down.
  other.ssh = "ninguem@127.0.0.1";
  auto denied = server_status(other, opts());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "o servidor recusou a chave deste PC");

  // A failing script: its last line, not ssh's notice of a new host key.
  auto failing = run_ssh_script(machine_->target(), "echo primeira >&2\necho 'deu ruim aqui' >&2\nexit 3\n", opts());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "deu ruim aqui");
  // With nothing on standard error to quote, the message falls back to the exit code.
  auto silent = run_ssh_script(machine_->target(), "exit 3\n", opts());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "o ssh saiu com exit code: 3");
}

// ssh's own connection failures are said in words first. A stand-in ssh
// prints the real client's lines.
TEST_F(SshMachine, ConnectionFailuresAreSaidInWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh: connect to host 10.0.0.9 port 22: Connection refused",
       "o servidor recusou a conexão: o SSH não está aberto nessa porta (ssh: connect to host 10.0.0.9 port 22: Connection refused)"},
      {"ssh: Could not resolve hostname servidor.invalido: Name or service not known",
       "não achei o servidor por esse nome: confira o endereço (ssh: Could not resolve hostname servidor.invalido: Name or service not known)"},
      {"ssh: connect to host 10.0.0.9 port 22: Connection timed out",
       "o servidor não respondeu a tempo (ssh: connect to host 10.0.0.9 port 22: Connection timed out)"},
  };
  for (const auto& [line, said] : cases) {
    const auto fake = machine_->dir() / "ssh-falho";
    {
      // The inner block closes the file before it is run: the text must be flushed, and Linux
      // refuses to execute a file that is still open for writing. Exit code 255 is what ssh itself
      // uses for its own failures.
      std::ofstream out(fake);
      out << "#!/bin/sh\necho '" << line << "' >&2\nexit 255\n";
    }
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    SshOptions o = opts();
    o.program = fake.string();
    auto r = run_ssh_script("ana@10.0.0.9", "exit 0\n", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), said);
  }
}

TEST_F(SshMachine, FirstConnectionNoticeIsNotTheError) {
  // Without known_hosts the client meets the host key as new and prints a notice on standard
  // error. The script prints nothing, so that notice is the only line there, and the exit code
  // must still be what is reported.
  std::filesystem::remove(machine_->dir() / "known_hosts");
  auto failing = run_ssh_script(machine_->target(), "exit 4\n", opts());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "o ssh saiu com exit code: 4");
  EXPECT_TRUE(std::filesystem::exists(machine_->dir() / "known_hosts")) << "the new host key was accepted";
}

TEST_F(SshMachine, AHangingCallIsGivenUp) {
  machine_->set_unit("lento", "LoadState=loaded\n");
  machine_->hang_on_show(true);
  SshOptions o = opts();
  o.limit = std::chrono::seconds(2);
  auto st = server_status(config({"lento"}), o);
  machine_->hang_on_show(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "o ssh não terminou: passou de 2 s sem terminar");
}

// Settings that must never reach ssh: refused before it runs.
TEST_F(SshMachine, UnsafeSettingsAreRefusedBeforeSshRuns) {
  // Earlier tests may have recorded calls already, so the record is compared with this copy and
  // not with an empty text.
  const std::string before = machine_->calls();
  struct Case {
    std::string ssh;
    std::vector<std::string> services;
    std::string service;
    std::string error;
  };
  // An empty service field selects status and reboot, any other value restart and log. Two rows
  // list the very name they ask for and are still refused: being in the list is not enough when
  // the name itself is malformed.
  const std::vector<Case> cases = {
      {"-oProxyCommand=touch /tmp/x", {}, "", "o endereço é como no terminal: usuario@servidor"},
      {"root@-oProxyCommand=x", {}, "", "o endereço é como no terminal: usuario@servidor"},
      {"", {}, "", "falta dizer qual é o servidor"},
      {machine_->target(), {"caddy'; reboot; '"}, "caddy'; reboot; '", "esse serviço não está na lista"},
      {machine_->target(), {"caddy"}, "nginx", "esse serviço não está na lista"},
      {machine_->target(), {"-caddy"}, "-caddy", "esse serviço não está na lista"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ssh = c.ssh;
    cfg.services = c.services;
    if (c.service.empty()) {
      auto st = server_status(cfg, opts());
      ASSERT_FALSE(st) << c.ssh;
      EXPECT_EQ(st.error(), c.error) << c.ssh;
      auto boot = server_reboot(cfg, opts());
      ASSERT_FALSE(boot);
      EXPECT_EQ(boot.error(), c.error);
    } else {
      auto restart = server_restart(cfg, c.service, opts());
      ASSERT_FALSE(restart) << c.service;
      EXPECT_EQ(restart.error(), c.error) << c.service;
      auto log = server_log(cfg, c.service, opts());
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error(), c.error);
    }
  }
  EXPECT_EQ(machine_->calls(), before) << "no ssh ran";
}

// Needs no machine, hence no fixture: the program cannot be started at all, and the system's own
// reason follows the colon.
TEST(SshRunner, MissingProgramIsReported) {
  SshOptions o;
  o.program = "/nonexistent/ssh";
  auto r = run_ssh_script("eu@servidor", "true\n", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "não consegui rodar o ssh: No such file or directory");
}

}  // namespace
}  // namespace qox::server
