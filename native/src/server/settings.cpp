/*
 * Cleans and checks the panel's settings before they are stored, and checks the parts that reach a
 * command line again when they are used. A change passes through check_config, is written to disk,
 * and only then replaces panel.config under panel.mutex. Readers take a whole copy under the same
 * lock, so they work on it without holding anything. Ssh addresses and service names share one
 * allow-list function, because both end up as arguments or inside shell text.
 */
#include "server/settings.h"

#include <filesystem>

#include "platform/log.h"
#include "store/settings_files.h"

namespace qox::server {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unicode white space in UTF-8, as a trim and a "no blanks" check see it.
size_t space_at(std::string_view s, size_t i) {
  // Answers the length in bytes of the blank that starts at `i`, or 0 when none does, so callers
  // can step over it whole. `i` must be below s.size().
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Past the end this gives 0, which matches no continuation byte, so a sequence cut short is not
  // taken for a blank.
  auto next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;
  if (c == 0xE2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xA8 ||
                                       next(2) == 0xA9 || next(2) == 0xAF)) return 3;
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;
  return 0;
}

std::string trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  // The end is found by walking forward, since a blank of several bytes is recognised from its
  // first byte. `e` stays just after the last non-blank byte: for " a b " b is 1 and e ends at 4,
  // giving "a b".
  size_t e = b, i = b;
  while (i < s.size()) {
    const size_t n = space_at(s, i);
    if (n) {
      i += n;
    } else {
      ++i;
      e = i;
    }
  }
  return std::string(s.substr(b, e - b));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr const char* kBadAddress = "o endereço é como no terminal: usuario@servidor";

// A watched address: http(s), a plain host (letters, digits, ".", "-", ":"),
// no blanks, control characters or double quotes, at most 200 bytes.
bool watch_address_ok(const std::string& url) {
  std::string_view rest;
  if (starts_with(url, "https://")) rest = std::string_view(url).substr(8);
  else if (starts_with(url, "http://")) rest = std::string_view(url).substr(7);
  else return false;
  if (url.size() > 200) return false;
  const size_t host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  if (host.empty()) return false;
  for (char c : host) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != ':') return false;
  }
  // Control characters, U+0080 to U+009F included (C2 80 .. C2 9F in UTF-8).
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7F || c == '"') return false;
    if (c == 0xC2 && i + 1 < url.size()) {
      const auto n = static_cast<unsigned char>(url[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  // The loop above works on single bytes and C2 pairs; this one also refuses the wider blanks,
  // such as U+3000.
  for (size_t i = 0; i < url.size(); ++i) {
    if (space_at(url, i)) return false;
  }
  return true;
}

// Trimmed, empty entries dropped, later repeats dropped.
std::vector<std::string> cleaned_list(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string v = trim(raw);
    if (v.empty()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// The first occurrence keeps its place. check_config counts the list after this step, so repeats
// do not use up the limit.
void push_unique(std::vector<std::string>& list, std::string v) {
  for (const auto& x : list) {
    if (x == v) return;
  }
  list.push_back(std::move(v));
}

}  // namespace

bool ssh_address_ok(std::string_view text, std::string_view extra) {
  // A leading "-" could be read as an option by the command that receives the text.
  if (text.empty() || text.front() == '-') return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Status check_ssh_address(std::string_view ssh) {
  if (ssh.empty()) return {};
  // Splits at the first "@". In "a@b@c" the host part is "b@c", refused because "@" is not among
  // its extra characters; an empty user or host is refused as well.
  const size_t at = ssh.find('@');
  if (at == std::string_view::npos) return fail(kBadAddress);
  if (!ssh_address_ok(ssh.substr(0, at), "._-") || !ssh_address_ok(ssh.substr(at + 1), ".-")) {
    return fail(kBadAddress);
  }
  return {};
}

bool service_name_ok(std::string_view name) { return ssh_address_ok(name, "@._-"); }

Result<Config> check_config(const Config& in) {
  Config out;
  out.ssh = trim(in.ssh);
  if (auto ok = check_ssh_address(out.ssh); !ok) return fail(ok.error());

  // Entries are checked after trimming, and one bad entry refuses the whole change instead of
  // being dropped.
  for (auto& name : cleaned_list(in.services)) {
    if (!service_name_ok(name)) return fail("\"" + name + "\" não é um nome de serviço");
    push_unique(out.services, std::move(name));
  }
  if (out.services.size() > 12) return fail("no máximo 12 serviços");

  std::string dir = trim(in.deploy_dir);
  // A path pasted with its quotes.
  while (!dir.empty() && dir.front() == '"') dir.erase(0, 1);
  while (!dir.empty() && dir.back() == '"') dir.pop_back();
  if (!dir.empty()) {
    // With the error code, a folder that cannot be examined counts as missing instead of throwing.
    // An empty folder is accepted here; server_deploy refuses to run without one.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return fail("a pasta não existe: " + dir);
  }
  out.deploy_dir = std::move(dir);

  out.deploy_cmd = trim(in.deploy_cmd);
  // Line breaks at either end went with the trim, so this refuses only a command with a break
  // inside it.
  if (out.deploy_cmd.find_first_of("\r\n") != std::string::npos) return fail("o comando de publicação é uma linha só");

  for (auto& url : cleaned_list(in.watch)) {
    if (!watch_address_ok(url)) return fail("\"" + url + "\" não é um endereço: comece por https://");
    push_unique(out.watch, std::move(url));
  }
  if (out.watch.size() > 8) return fail("no máximo 8 endereços");
  return out;
}

// Unlike check_config, this drops what is refused and keeps the rest, so one bad entry does not
// cost the other settings. The deploy folder, the command and the watch list pass through as read.
Config checked_loaded_config(Config config) {
  if (!check_ssh_address(config.ssh)) {
    write_log("server.json: endereço ssh recusado, ignorado");
    config.ssh.clear();
  }
  std::vector<std::string> services;
  for (auto& name : config.services) {
    if (service_name_ok(name)) {
      services.push_back(std::move(name));
    } else {
      write_log("server.json: nome de serviço recusado, ignorado");
    }
  }
  config.services = std::move(services);
  return config;
}

Result<Config> server_set(ServerPanel& panel, const Config& config) {
  auto checked = check_config(config);
  if (!checked) return checked;
  // Written before the lock is taken; a failed write leaves memory as it was.
  if (auto saved = save_server_config(panel.path, *checked); !saved) {
    return fail("não consegui salvar: " + saved.error());
  }
  std::lock_guard lock(panel.mutex);
  panel.config = *checked;
  return checked;
}

Config server_config_snapshot(ServerPanel& panel) {
  std::lock_guard lock(panel.mutex);
  return panel.config;
}

ServerSnapshot server_snapshot(ServerPanel& panel) {
  ServerSnapshot s;
  s.config = server_config_snapshot(panel);
  // The settings lock was released when the copy above returned, so the two locks are never held
  // together. The settings and the deploy may therefore come from slightly different moments.
  std::lock_guard lock(panel.deploy_mutex);
  s.deploy = panel.deploy;
  return s;
}

Result<std::string> ssh_target(const Config& config) {
  if (config.ssh.empty()) return fail("falta dizer qual é o servidor");
  // Checked again before every run: the address becomes ssh's argument.
  if (auto ok = check_ssh_address(config.ssh); !ok) return fail(ok.error());
  return config.ssh;
}

Status known_service(const Config& config, std::string_view name) {
  for (const auto& s : config.services) {
    // The name is checked again even when it is on the list, because the callers put it between
    // quotes in a remote script.
    if (s == name && service_name_ok(name)) return {};
  }
  return fail("esse serviço não está na lista");
}

}  // namespace qox::server
