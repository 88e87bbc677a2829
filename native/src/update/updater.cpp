/*
 * Finds, checks and installs a newer release of the program. The configuration from
 * compiled_config goes to check, which fetches the manifest and has read_manifest pick this
 * platform's entry if its version is newer. download_and_verify returns the body only once its
 * signature matches; replace_executable verifies nothing itself, so its bytes must come from
 * there. reexec then starts the new file in the same process. sweep_stale_update removes temporary
 * copies whose writer is gone, recognising them by the names replace_executable gives.
 */
#include "update/updater.h"

#include "platform/http_request.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/version.h"
#include "platform/writer_mark.h"
#include "proc/spawn.h"
#include "update/minisign.h"

#ifndef QOX_UPDATE_URL
#define QOX_UPDATE_URL ""
#endif
#ifndef QOX_UPDATE_PUBKEY
#define QOX_UPDATE_PUBKEY ""
#endif

namespace qox::update {
namespace fs = std::filesystem;
using nlohmann::json;

std::string platform_key() {
  utsname u{};
  // The result, such as "linux-x86_64", must equal a key under the manifest's "platforms". A
  // failed uname falls back to x86_64.
  std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

Result<UpdaterConfig> compiled_config() {
  UpdaterConfig c;
  c.manifest_url = QOX_UPDATE_URL;
  c.current_version = kVersion;
  c.platform = platform_key();
  // Decoding here yields the key text; verify_minisign splits that into lines and decodes the key
  // line again.
  auto key = base64_decode(QOX_UPDATE_PUBKEY);
  if (!key) return fail("a chave pública de atualização não está configurada nesta compilação");
  c.public_key = *key;
  return c;
}

namespace {

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  // The dot-separated pre-release identifiers in order; empty for a plain release.
  std::vector<std::string> pre;
};

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<Version> parse_version(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  // Build metadata plays no part in ordering. It goes before the search for "-", since it may
  // contain one itself, as in "1.0.0+a-b".
  if (auto plus = s.find('+'); plus != std::string::npos) s.erase(plus);
  std::string core = s, pre;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  unsigned long long* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.', start);
    if ((i < 2) != (dot != std::string::npos)) return std::nullopt;
    const std::string num = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Eighteen digits fit an unsigned long long, so stoull cannot throw. "0" passes but "01" does
    // not.
    if (!all_digits(num) || num.size() > 18 || (num.size() > 1 && num[0] == '0')) return std::nullopt;
    *parts[i] = std::stoull(num);
    start = dot + 1;
  }
  if (!pre.empty()) {
    size_t p = 0;
    for (;;) {
      const size_t dot = pre.find('.', p);
      std::string id = pre.substr(p, dot == std::string::npos ? std::string::npos : dot - p);
      // Refuses empty identifiers, as in "1.0.0-a..b" or a trailing dot.
      if (id.empty()) return std::nullopt;
      v.pre.push_back(id);
      if (dot == std::string::npos) break;
      p = dot + 1;
    }
  }
  return v;
}

int cmp(unsigned long long a, unsigned long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// Gives -1, 0 or 1, or nothing when either text is no valid version; callers must test for nothing
// before reading the order.
std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A version without a pre-release label ranks higher than one with it.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i) {
    const auto &x = va->pre[i], &y = vb->pre[i];
    const bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Comparing lengths before digits ranks "rc.2" below "rc.10" and needs no conversion, so
      // long identifiers cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list ranks higher: "1.0.0-alpha" comes before
  // "1.0.0-alpha.1".
  return cmp(va->pre.size(), vb->pre.size());
}

static std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

Result<std::optional<Release>> read_manifest(const std::string& text, const UpdaterConfig& config) {
  json m;
  try {
    m = json::parse(text);
  } catch (const json::exception&) {
    return fail("a resposta do servidor não é JSON");
  }
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return fail("a resposta do servidor não traz a versão");
  Release r;
  r.version = m["version"].get<std::string>();
  if (!r.version.empty() && (r.version[0] == 'v' || r.version[0] == 'V')) r.version.erase(0, 1);
  auto order = compare_versions(r.version, config.current_version);
  if (!order) return fail("versão inválida na resposta do servidor: " + r.version);
  // An equal or older version is a success without a release. Returning before the platform check
  // means a manifest lacking this platform is an error only when it announces something newer.
  if (*order <= 0) return std::optional<Release>();
  if (m.contains("notes") && m["notes"].is_string()) r.notes = trim(m["notes"].get<std::string>());
  const json* entry = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(config.platform))
    entry = &m["platforms"][config.platform];
  if (!entry || !entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    return fail("a versão nova não tem arquivo para esta plataforma (" + config.platform + ")");
  r.url = (*entry)["url"].get<std::string>();
  std::string sig = (*entry)["signature"].get<std::string>();
  // The signature travels as the .minisig text itself or as its base64 form.
  if (sig.find("untrusted comment:") == std::string::npos) {
    auto decoded = base64_decode(sig);
    if (!decoded) return fail("assinatura em formato inválido");
    sig = *decoded;
  }
  r.signature = sig;
  return std::optional<Release>(std::move(r));
}

namespace {

// A manifest is a few lines; a release is the program itself.
constexpr std::size_t kMaxManifest = std::size_t{1} << 20;
// 512 << 20 is 536,870,912 bytes; the body is held in memory, so this also bounds what a download
// may take.
constexpr std::size_t kMaxRelease = std::size_t{512} << 20;

// Only a request that failed as a whole is an error here; the HTTP status is left to the callers,
// which accept 200 to 299.
Result<http::Response> fetch(const std::string& url, const std::string& accept, long timeout_secs,
                             std::size_t max_body) {
  http::Request request;
  request.url = url;
  request.headers = {"Accept: " + accept};
  request.user_agent = std::string("qox-util/") + kVersion;
  request.timeout = std::chrono::seconds(timeout_secs);
  request.connect_timeout = std::chrono::seconds(30);
  request.max_redirects = 5;
  request.max_body = max_body;
  http::Response answer = http::perform(request);
  if (!answer.ok()) return fail(answer.error);
  return answer;
}

}  // namespace

Result<std::optional<Release>> check(const UpdaterConfig& config) {
  auto r = fetch(config.manifest_url, "application/json", config.manifest_timeout_secs, kMaxManifest);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299)
    return fail("o servidor respondeu com o status " + std::to_string(r->status));
  return read_manifest(r->body, config);
}

Result<std::string> download_and_verify(const UpdaterConfig& config, const Release& release) {
  auto r = fetch(release.url, "application/octet-stream", config.download_timeout_secs, kMaxRelease);
  if (!r) return fail(r.error());
  if (r->status < 200 || r->status > 299)
    return fail("Download request failed with status: " + std::to_string(r->status));
  if (auto ok = verify_minisign(r->body, release.signature, config.public_key); !ok) return fail(ok.error());
  // Moved rather than copied, as the body can be hundreds of megabytes.
  return std::move(r->body);
}

Status replace_executable(const fs::path& exe, const std::string& bytes) {
  if (exe.empty()) return fail("não sei onde está o programa em execução");
  const fs::path dir = exe.parent_path();
  // Write access is asked of the folder, not the program file, because the new copy is created
  // beside it and renamed over it.
  if (::access(dir.c_str(), W_OK) != 0) return fail("sem permissão para escrever em " + dir.string());
  // sweep_stale_update searches for this same ".update-" and reads the mark after it, so both must
  // change together.
  return write_file_atomic(exe, bytes, ".update-" + writer_mark(), 0755);
}

void sweep_stale_update(const fs::path& exe) {
  if (exe.empty()) return;
  const std::string prefix = exe.filename().string() + ".update-";
  std::error_code ec;
  // A folder that cannot be opened or read further sets `ec` and quietly ends the sweep.
  for (fs::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // The writer by its mark (its pid may belong to another process by
    // now), or by its pid alone for a copy written before marks.
    const std::string writer = name.substr(prefix.size());
    if (const auto mark = mark_in(writer)) {
      // A running writer may still be about to rename its copy, so that file stays.
      if (writer_runs_now(*mark)) continue;
    } else {
      // Nine digits at most keep the number within both long and pid_t.
      if (writer.size() > 9 || writer.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(writer));
      // Signal 0 only tests whether the process exists; EPERM means it does, under another user.
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link or folder with a matching name is left
    // alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) write_log("sobra de uma atualização interrompida apagada: " + name);
  }
}

Error reexec(const fs::path& exe, const std::vector<std::string>& args) {
  // execv takes writable pointers. They point into `copy`, which must not change once argv is
  // filled.
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Resource limits survive execv, so this has to come before it; the raise below runs only when
  // execv has failed and returned.
  proc::give_back_descriptor_limit();
  ::execv(exe.c_str(), argv.data());
  // Saved at once, because the next call may overwrite errno.
  const int failed = errno;
  proc::raise_descriptor_limit();
  return Error{std::strerror(failed)};
}

}  // namespace qox::update
