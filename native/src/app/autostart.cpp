/*
 * Turns starting with the system on and off through one desktop entry file, whose presence alone
 * is the setting: the check never looks at its content. Turning it on builds the entry around the
 * path of the running executable, quoted so that it survives the two rounds of unescaping a
 * desktop entry goes through.
 */
#include "app/autostart.h"

#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace qox {
namespace fs = std::filesystem;

fs::path autostart_file() {
  auto cfg = xdg_config_home();
  if (!cfg) return {};
  return *cfg / "autostart" / "qox-util.desktop";
}

bool autostart_enabled() {
  const auto file = autostart_file();
  if (file.empty()) return false;
  // With an error code a failed lookup answers false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

std::string desktop_exec_quote(const std::string& arg) {
  // Exec quoting: inside double quotes, " ` $ and \ take a backslash; a
  // literal % is %%. The string-value escapes of the file then double every
  // backslash and spell out line breaks and tabs.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // A reader undoes the string escapes first and the Exec quoting second, so writing applies them
  // in the opposite order. For /a$b the first pass gives "/a\$b" and this one "/a\\$b".
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Qox Util\n"
         "Comment=Lista e encerra servidores locais, bancos e processos de dev\n"
         "Exec=" + desktop_exec_quote(exe.string()) + " --tray\n"
         "Icon=qox-util\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status set_autostart(bool on) {
  const auto file = autostart_file();
  if (on) {
    std::error_code ec;
    // The path is fixed at this moment; a program moved later needs the entry written again.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    if (file.empty()) return fail("não consegui gravar a inicialização com o sistema");
    // The desktop reads this folder at login: never group- or world-writable.
    if (auto st = make_dirs(file.parent_path(), 0755); !st) return fail("não consegui gravar a inicialização com o sistema");
    if (auto st = write_file_atomic(file, autostart_entry(exe), {}, 0644); !st)
      return fail("não consegui gravar a inicialização com o sistema");
    return {};
  }
  // Turning off what is already off succeeds. This also covers an empty path, for which
  // autostart_enabled answers false.
  if (!autostart_enabled()) return {};
  std::error_code ec;
  if (!fs::remove(file, ec) || ec) return fail("não consegui remover a inicialização com o sistema");
  return {};
}

}  // namespace qox
