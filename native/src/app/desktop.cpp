#include "app/desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "app/text.h"
#include "platform/paths.h"
#include "platform/program_search.h"
#include "platform/trash.h"
#include "proc/spawn.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// A program on $PATH, by name.
std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  return find_on_path(name, path);
}

}  // namespace

std::optional<fs::path> find_brave() {
  if (auto p = find_program("brave-browser")) return p;
  if (auto p = find_program("brave")) return p;
  const fs::path opt = "/opt/brave.com/brave/brave";
  struct stat st {};
  if (::stat(opt.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return opt;
  return std::nullopt;
}

bool url_openable(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  if (url.size() > 2048) return false;
  bool valid = true;
  const auto cps = utf8_code_points(url, &valid);
  if (!valid) return false;
  for (char32_t cp : cps) {
    if (cp <= 31 || (cp >= 127 && cp <= 159)) return false;
    if (is_unicode_space(cp)) return false;
    if (cp == U'"' || cp == U'<' || cp == U'>') return false;
  }
  return true;
}

// How long an opener is watched for a failing exit. xdg-open hands the job
// over and ends at once on most desktops; where it runs the browser itself it
// keeps running, which counts as opened.
constexpr std::chrono::milliseconds kOpenerWatch{3000};

Result<std::string> open_url(const std::string& url) {
  if (!url_openable(url)) return fail("só links http:// ou https:// podem ser abertos");
  std::vector<std::string> argv;
  std::string used;
  if (auto brave = find_brave()) {
    argv = {brave->string(), url};
    used = "Brave";
  } else {
    argv = {"xdg-open", url};
    used = "navegador padrão";
  }
  if (auto st = proc::spawn_detached(argv, kOpenerWatch); !st) return fail("não consegui abrir o navegador: " + st.error());
  return used;
}

std::string file_uri(const fs::path& absolute) { return "file://" + percent_encode_path(absolute.string()); }

namespace {

// Asks the desktop's file manager (org.freedesktop.FileManager1) on the
// session bus. A fresh connection each time: the bus may come and go, and no
// display is needed.
bool reveal_over_dbus(const fs::path& target, bool folder) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return false;
  }
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!conn) {
    g_clear_error(&err);
    return false;
  }
  const std::string uri = file_uri(target);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      folder ? "ShowFolders" : "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  const bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&err);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return ok;
}

}  // namespace

Status reveal_path(const std::string& given) {
  if (given.empty() || given.find('"') != std::string::npos) return fail("esse caminho não existe mais");
  // Answers name files in the person's home as "~/…"; only that form is expanded.
  std::string path = given;
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const auto home = profile_dir();
    if (!home) return fail("esse caminho não existe mais");
    path = home->string() + path.substr(1);
  }
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail("esse caminho não existe mais");
  // Absolute, so that neither the bus nor xdg-open can read it as an option.
  fs::path target = fs::absolute(path, ec);
  if (ec) return fail("esse caminho não existe mais");
  target = target.lexically_normal();
  const bool folder = fs::is_directory(st);
  if (reveal_over_dbus(target, folder)) return {};
  fs::path open_dir = folder ? target : target.parent_path();
  if (open_dir.empty()) open_dir = "/";
  if (auto st2 = proc::spawn_detached({"xdg-open", open_dir.string()}, kOpenerWatch); !st2)
    return fail("não consegui abrir o gerenciador de arquivos: " + st2.error());
  return {};
}

}  // namespace qox
