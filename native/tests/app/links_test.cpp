/*
 * These tests cover text clipping, URL checks, opening links and folders, and the autostart entry.
 * The desktop tests run against a temporary directory: PATH points at a folder of fake scripts,
 * each script records its arguments in a file, and the test polls for that file. For the D-Bus
 * route, a private bus daemon and a service thread stand in for the file manager. Environment
 * changes go through a guard held by the fixture, so they last for the whole test and are undone
 * when the fixture is destroyed.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/autostart.h"
#include "app/desktop.h"
#include "app/text.h"
#include "app/env_guard.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary so that bytes compare exactly; a file that can't be opened gives an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits (bounded) for a detached fake program to leave its record.
std::string wait_for_file(const fs::path& p) {
  // 200 tries of 25 ms give a limit of about 5 seconds.
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return slurp(p);
    std::this_thread::sleep_for(25ms);
  }
  // On a timeout the caller gets an empty string, so its comparison fails instead of the test
  // hanging.
  return {};
}

TEST(ClipLine, CollapsesAndClips) {
  EXPECT_EQ(clip_line("  a\n\tb  "), "a b");
  EXPECT_EQ(clip_line(""), "");
  EXPECT_EQ(clip_line(" \n\t "), "");
  EXPECT_EQ(clip_line("x\xC2\xA0y\xE3\x80\x80z"), "x y z");  // no-break space, ideographic space
  const std::string a220(220, 'a');
  EXPECT_EQ(clip_line(a220), a220);
  // The 221st character is replaced by an ellipsis, so exactly 220 characters pass unchanged and
  // 221 are cut.
  EXPECT_EQ(clip_line(a220 + "b"), a220 + "\xE2\x80\xA6");
  // Characters, not bytes: 221 "ç" keep 220 of them.
  std::string c221;
  for (int i = 0; i < 221; ++i) c221 += "\xC3\xA7";
  const std::string clipped = clip_line(c221);
  // "ç" takes two bytes in UTF-8, so the 220 characters kept are 440 bytes; a cut at byte 220
  // would keep only 110.
  EXPECT_EQ(clipped, c221.substr(0, 440) + "\xE2\x80\xA6");
}

TEST(OpenUrl, ValidationTable) {
  const std::string long_ok = "https://x.io/" + std::string(2048 - 13, 'a');
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://localhost:3000", true},
      {"https://exemplo.com.br/caminho?q=1#x", true},
      {"https://exemplo.com/ç", true},
      {long_ok, true},
      {long_ok + "a", false},
      {"ftp://exemplo.com", false},
      {"HTTP://exemplo.com", false},
      {"Https://exemplo.com", false},
      {"https://exemplo.com/a b", false},
      {"https://exemplo.com/a\nb", false},
      {"https://exemplo.com/a\tb", false},
      {"https://exemplo.com/\"", false},
      {"https://exemplo.com/<script>", false},
      {"https://exemplo.com/\x7f", false},
      {"https://exemplo.com/\xC2\x85", false},   // U+0085
      {"https://exemplo.com/\xC2\xA0", false},   // no-break space
      {"https://exemplo.com/\xE2\x80\xA8", false},  // line separator
      {"https://exemplo.com/\xff", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_openable(c.url), c.ok) << c.url;
  auto r = open_url("ftp://x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "só links http:// ou https:// podem ser abertos");
}

class DesktopTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bin_ = dir() / "bin";
    fs::create_directories(bin_);
    // PATH holds nothing but bin_, so a program looked up by name is found only if the test put it
    // there. The fake scripts therefore call /bin/mv and /bin/sleep by absolute path.
    env_.set("PATH", bin_.string());
    // No session bus: the file manager is reached through xdg-open.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir() / "sem-barramento").string());
  }
  // A fake program that writes its arguments, one per line, to `record`.
  void fake(const std::string& name, const fs::path& record) {
    // The script writes to a ".tmp" name and then renames it, so a record that exists under its
    // final name is complete and wait_for_file can't read half of it.
    test::write_text(bin_ / name,
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + ".tmp'\n"
                     "/bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n",
                     true);
  }
  fs::path bin_;
  test::EnvGuard env_;
};

TEST_F(DesktopTest, OpenUrlUsesBraveWhenFoundElseXdgOpen) {
  // A browser at this absolute path is out of reach of the test's PATH, so it can't be hidden and
  // the fallback can't be tested.
  if (fs::exists("/opt/brave.com/brave/brave")) GTEST_SKIP() << "Brave instalado nesta máquina";
  const auto rec = dir() / "xdg.txt";
  fake("xdg-open", rec);
  auto r = open_url("https://exemplo.com/a?b=1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "navegador padrão");
  EXPECT_EQ(wait_for_file(rec), "https://exemplo.com/a?b=1\n");
  EXPECT_FALSE(find_brave().has_value());

  const auto brave_rec = dir() / "brave.txt";
  // The fake xdg-open is still in bin_, so the next call shows that Brave is preferred when both
  // are present.
  fake("brave-browser", brave_rec);
  auto b = open_url("http://localhost:5173");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, "Brave");
  EXPECT_EQ(wait_for_file(brave_rec), "http://localhost:5173\n");
}

TEST_F(DesktopTest, OpenUrlReportsAMissingOpener) {
  auto r = open_url("https://exemplo.com");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's reason free.
  EXPECT_EQ(r.error().rfind("não consegui abrir o navegador: ", 0), 0u) << r.error();
}

// xdg-open tells a failure only by its exit status (4: the action failed):
// that is reported, not taken for an opened page or folder. An opener still
// running after the watch (a browser run in the foreground) counts as opened.
TEST_F(DesktopTest, AFailingOpenerIsReported) {
  if (fs::exists("/opt/brave.com/brave/brave")) GTEST_SKIP() << "Brave instalado nesta máquina";
  test::write_text(bin_ / "xdg-open", "#!/bin/sh\nexit 4\n", true);
  auto r = open_url("https://exemplo.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "não consegui abrir o navegador: o xdg-open terminou com o código 4");
  auto v = reveal_path(dir().string());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "não consegui abrir o gerenciador de arquivos: o xdg-open terminou com o código 4");

  // exec makes the sleep replace the shell, so the process being watched is the one that keeps
  // running; its 5 seconds must be longer than the watch.
  test::write_text(bin_ / "xdg-open", "#!/bin/sh\nexec /bin/sleep 5\n", true);
  auto slow = open_url("https://exemplo.com");
  ASSERT_TRUE(slow.ok()) << slow.error();
  EXPECT_EQ(*slow, "navegador padrão");
}

TEST_F(DesktopTest, RevealPathFallsBackToXdgOpenOnTheFolder) {
  const auto rec = dir() / "xdg.txt";
  fake("xdg-open", rec);
  // A folder whose name begins with "-" is handed over as an absolute path.
  const auto folder = dir() / "-pasta";
  fs::create_directories(folder);
  test::write_text(folder / "arquivo.txt", "x");
  ASSERT_TRUE(reveal_path((folder / "arquivo.txt").string()).ok());
  EXPECT_EQ(wait_for_file(rec), folder.string() + "\n");
  // Both calls leave the same text, so without this removal wait_for_file would return the first
  // record at once and the second check would prove nothing.
  fs::remove(rec);
  ASSERT_TRUE(reveal_path(folder.string()).ok());
  EXPECT_EQ(wait_for_file(rec), folder.string() + "\n");
}

TEST_F(DesktopTest, RevealPathExpandsTheHomeForm) {
  const auto rec = dir() / "xdg.txt";
  fake("xdg-open", rec);
  const auto home = dir() / "casa";
  fs::create_directories(home / "projetos");
  test::write_text(home / "projetos" / "a.txt", "x");
  // "~" must resolve inside the temporary directory; the guard puts the real HOME back later.
  env_.set("HOME", home.string());
  ASSERT_TRUE(reveal_path("~/projetos/a.txt").ok());
  EXPECT_EQ(wait_for_file(rec), (home / "projetos").string() + "\n");
  // "~x" is a name like any other, looked up where it stands.
  EXPECT_EQ(reveal_path("~projetos/a.txt").error(), "esse caminho não existe mais");
}

TEST_F(DesktopTest, RevealPathRefusals) {
  fake("xdg-open", dir() / "xdg.txt");
  test::write_text(dir() / "a\"b", "x");
  // This file exists, so the refusal comes from the quote in its name, though the message is the
  // one for a missing path.
  EXPECT_EQ(reveal_path((dir() / "a\"b").string()).error(), "esse caminho não existe mais");
  EXPECT_EQ(reveal_path((dir() / "nada").string()).error(), "esse caminho não existe mais");
  EXPECT_EQ(reveal_path("").error(), "esse caminho não existe mais");
  // The folder exists and passes the path checks, so with the opener gone the failure comes from
  // launching it.
  fs::remove(bin_ / "xdg-open");
  auto r = reveal_path(dir().string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("não consegui abrir o gerenciador de arquivos: ", 0), 0u) << r.error();
}

TEST(FileUri, PercentEncodes) {
  // Slashes stay as separators, while "ç" is encoded byte by byte, as C3 and A7.
  EXPECT_EQ(file_uri("/home/a b/ç'\"x"), "file:///home/a%20b/%C3%A7%27%22x");
}

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// A private session bus with a fake file manager that records its calls.
class FakeFileManager {
 public:
  explicit FakeFileManager(const fs::path& dir) {
    const auto conf = dir / "bus.conf";
    test::write_text(conf,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=" + (dir / "bus").string() +
                     "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Made before the fork: a fork of this process (which may run GLib's
    // threads) only execs.
    const std::string config_arg = "--config-file=" + conf.string();
    // The daemon runs as a child with --nofork, so pid_ stays the process that the destructor must
    // stop.
    pid_ = fork();
    if (pid_ == 0) {
      execl(kDbusDaemon, "dbus-daemon", "--nofork", config_arg.c_str(), (char*)nullptr);
      // _exit leaves the child without running the parent's exit handlers or flushing its copied
      // buffers.
      _exit(127);
    }
    address_ = "unix:path=" + (dir / "bus").string();
    // The socket file shows that the daemon is up. After about 5 seconds the wait ends anyway, the
    // connection fails, conn_ stays null and ready() returns false.
    for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(25ms);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // GDBus delivers method calls in the context that is the thread default when the object is
    // registered. Pushing ctx_ here is what makes on_call run later on thread_, and not in the
    // test's own thread.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_) {
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds the object. Passing this is what on_call gets back as self_ptr.
      g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_clear_error(&err);
    g_main_context_pop_thread_default(ctx_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeFileManager() {
    // Quit from inside the loop, which may not be running yet.
    GSource* quit = g_idle_source_new();
    // g_main_loop_run marks the loop as running when it starts, so a direct quit made before that
    // would be lost and join would wait forever. An idle source stays in ctx_ until the loop
    // dispatches it.
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, ctx_);
    g_source_unref(quit);
    // The thread must end before the connection, loop and context it uses are released.
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    // If fork failed, pid_ is -1, and kill(-1) would signal every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the daemon so that it doesn't stay behind as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return conn_ != nullptr; }
  const std::string& address() const { return address_; }
  // Returns a copy made under the lock, because the loop thread may be appending to calls_.
  std::string calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    GVariant* uris = g_variant_get_child_value(params, 0);
    std::string line = method;
    gsize n = 0;
    const gchar** items = g_variant_get_strv(uris, &n);
    for (gsize i = 0; i < n; ++i) line += std::string(" ") + items[i];
    // g_variant_get_strv allocates only the array; the strings belong to uris, so they are copied
    // into line before uris is released.
    g_free(items);
    g_variant_unref(uris);
    {
      // The call is recorded before the reply is sent, so a caller that has the reply will find
      // its line in calls().
      std::lock_guard l(self->mu_);
      self->calls_ += line + "\n";
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  pid_t pid_ = -1;
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::string calls_;
};

TEST_F(DesktopTest, RevealPathAsksTheFileManagerOverDbus) {
  FakeFileManager fm(dir());
  ASSERT_TRUE(fm.ready()) << "dbus-daemon (pacote dbus) é necessário";
  // Replaces the dead bus address from SetUp with the private bus.
  env_.set("DBUS_SESSION_BUS_ADDRESS", fm.address());
  const auto rec = dir() / "xdg.txt";
  fake("xdg-open", rec);
  const auto folder = dir() / "pasta com espaço";
  fs::create_directories(folder);
  test::write_text(folder / "a.txt", "x");
  ASSERT_TRUE(reveal_path((folder / "a.txt").string()).ok());
  ASSERT_TRUE(reveal_path(folder.string()).ok());
  // A file is shown as an item and a folder is opened as itself, in call order, with spaces
  // percent-encoded in both URIs.
  EXPECT_EQ(fm.calls(), "ShowItems " + file_uri(folder / "a.txt") + "\nShowFolders " + file_uri(folder) + "\n");
  // No record means xdg-open wasn't used once the file manager had answered.
  EXPECT_FALSE(fs::exists(rec));
}

class AutostartTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Moves the autostart entry into the temporary directory, away from the user's real
    // configuration.
    env_.set("XDG_CONFIG_HOME", (dir() / "config").string());
  }
  test::EnvGuard env_;
};

TEST_F(AutostartTest, WritesReadsAndRemovesTheEntry) {
  EXPECT_FALSE(autostart_enabled());
  // Off while absent succeeds without writing anything.
  ASSERT_TRUE(set_autostart(false).ok());
  EXPECT_FALSE(fs::exists(dir() / "config"));
  ASSERT_TRUE(set_autostart(true).ok());
  EXPECT_TRUE(autostart_enabled());
  const auto file = dir() / "config" / "autostart" / "qox-util.desktop";
  const std::string text = slurp(file);
  const auto exe = fs::read_symlink("/proc/self/exe");
  // The line breaks at both ends make this match the whole Exec line, which must name the running
  // program, here the test binary.
  EXPECT_NE(text.find("\nExec=" + desktop_exec_quote(exe.string()) + " --tray\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  // Turning it on again over an existing entry must also succeed, and one removal is then enough.
  ASSERT_TRUE(set_autostart(true).ok());
  ASSERT_TRUE(set_autostart(false).ok());
  EXPECT_FALSE(autostart_enabled());
  EXPECT_FALSE(fs::exists(file));
}

TEST(DesktopExecQuote, EscapesReservedCharacters) {
  // The result is always quoted in these cases, so a space needs no escape of its own.
  EXPECT_EQ(desktop_exec_quote("/opt/qox util/qox-util"), "\"/opt/qox util/qox-util\"");
  // $ ` " \ get a backslash, which the file format then doubles; % is doubled.
  EXPECT_EQ(desktop_exec_quote("/a$b`c\"d\\e%f"), "\"/a\\\\$b\\\\`c\\\\\"d\\\\\\\\e%%f\"");
  // A line break becomes the two characters \n, with a single backslash, so the entry stays on one
  // line.
  EXPECT_EQ(desktop_exec_quote("/a\nb"), "\"/a\\nb\"");
}

}  // namespace
}  // namespace qox
