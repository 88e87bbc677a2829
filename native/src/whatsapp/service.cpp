#include "whatsapp/service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "antigravity/antigravity.h"
#include "antigravity/program_run.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "launch/child.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/program_search.h"
#include "platform/threads.h"
#include "platform/utf8.h"
#include "text/text.h"
#include "whatsapp/events.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Longer lines than this are dropped whole (a runaway service cannot make us
// hold its output in memory).
constexpr std::size_t kLineMax = 16u << 20;

// Reads `fd` line by line ("\n", a "\r" before it dropped) until its end or
// a read error, or until `on_line` answers false.
void read_service_lines(int fd, const std::function<bool(const std::string&)>& on_line) {
  std::string buf;
  char chunk[8192];
  bool skipping = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      std::string line = buf.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!on_line(line)) return;
    }
    buf.erase(0, start);
    if (buf.size() > kLineMax) {
      buf.clear();
      skipping = true;
    }
  }
  if (!buf.empty() && !skipping) {
    if (buf.back() == '\r') buf.pop_back();
    on_line(buf);
  }
}

// Set when a service's standard error has been read to its end, so the
// reason of an end is taken from every line the service wrote.
struct StderrEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

void stderr_thread(std::shared_ptr<WhatsappBridge> b, std::shared_ptr<Fd> err, std::shared_ptr<StderrEnd> end) {
  read_service_lines(err->get(), [&](const std::string& line) {
    if (!valid_utf8(line)) return false;
    std::lock_guard lock(b->mutex);
    b->stderr_lines.push_back(line);
    while (b->stderr_lines.size() > kStderrLinesKept) b->stderr_lines.pop_front();
    return true;
  });
  err->reset();
  {
    std::lock_guard lock(end->mutex);
    end->done = true;
  }
  end->cv.notify_all();
}

void restart_thread(std::shared_ptr<WhatsappBridge> b, std::uint64_t stops_then) {
  std::this_thread::sleep_for(b->restart_delay);
  {
    std::lock_guard lock(b->mutex);
    // Switched off, or stopped meanwhile (the program leaving): no restart.
    if (!b->enabled || b->stops != stops_then) return;
  }
  // An error stays as the "failed" state already shown.
  (void)start_whatsapp_service(b);
}

void carry_out(const std::shared_ptr<WhatsappBridge>& b, EventEffects& fx) {
  if (fx.command) (void)send_service_command(*b, *fx.command);
  if (fx.register_antigravity) spawn_agy_whatsapp_mcp(b, true);
  if (fx.log_line) write_log(*fx.log_line);
  if (!b->host) return;
  if (fx.emit) b->host->emit_whatsapp();
  if (fx.attention) b->host->run_on_main();
  if (fx.worker) b->host->spawn_worker(fx.worker->first, fx.worker->second);
  if (fx.incoming) b->host->run_whatsapp_triggered_agents(*fx.incoming);
}

void reader_thread(std::shared_ptr<WhatsappBridge> b, std::shared_ptr<Fd> out, std::uint64_t generation,
                   std::shared_ptr<StderrEnd> err_end) {
  read_service_lines(out->get(), [&](const std::string& line) {
    // Output that is not UTF-8 is no longer the service speaking.
    if (!valid_utf8(line)) return false;
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded()) return true;
    EventEffects fx;
    {
      std::lock_guard lock(b->mutex);
      if (!b->child || b->child_generation != generation) return true;
      fx = apply_service_event(*b, event);
    }
    carry_out(b, fx);
    return true;
  });
  out->reset();
  {
    // The last standard-error lines may still be on their way; a child of
    // the service holding the stream open is not waited for long.
    std::unique_lock lock(err_end->mutex);
    err_end->cv.wait_for(lock, std::chrono::seconds(1), [&] { return err_end->done; });
  }

  EndEffects end;
  std::uint64_t stops_then = 0;
  {
    std::lock_guard lock(b->mutex);
    // Stopped by us, or already replaced: nothing of ours to change.
    if (!b->child || b->child_generation != generation) return;
    end = end_of_service(*b);
    stops_then = b->stops;
  }
  // A service that closed its output but lingers is ended here.
  end.input.reset();
  end.child.reset();
  // The service ended by itself (a logout from the phone switches the link
  // off): nobody is answered here; a refused write is logged by the writer
  // and the next start retries the link as the file says.
  if (auto st = write_whatsapp_config(*b, end.enabled); !st) {
  }
  if (end.forget) forget_whatsapp_data(*b);
  if (b->host) b->host->emit_whatsapp();
  if (end.restart) spawn_thread_or_log([b, stops_then] { restart_thread(b, stops_then); }, "whatsapp: reinício");
}

// Clears the bridge's "starting" mark on every way out of a start.
struct StartingMark {
  WhatsappBridge& b;
  bool armed = true;
  ~StartingMark() {
    if (!armed) return;
    std::lock_guard lock(b.mutex);
    b.starting = false;
  }
};

std::string data_key(WhatsappBridge& b, Status& status) {
  if (b.credentials) {
    const TokenLookup looked = b.credentials->lookup_token(kWhatsappKeyName);
    if (looked.secret && looked.secret->size() == 64) return *looked.secret;
    // A locked, unreachable or silent keyring may still hold the key of the
    // data already kept: a new one would put that data out of reach.
    if (looked.state != TokenState::missing && looked.state != TokenState::found) {
      status = fail(token_state_text(looked.state));
      return "";
    }
  }
  std::string key = crypto::hex_encode(crypto::random_bytes(32));
  if (!b.credentials) {
    status = fail("o sistema não deixou guardar o token");
    return "";
  }
  status = b.credentials->write_token(kWhatsappKeyName, key);
  return status ? key : std::string();
}

}  // namespace

std::optional<std::pair<unsigned, unsigned>> node_version_parts(const std::string& version) {
  std::string_view v = version;
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  unsigned parts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto dot = v.find('.');
    if (i == 0 && dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = v.substr(0, dot);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value > 100000 ? value : value * 10 + static_cast<unsigned>(c - '0');
    }
    parts[i] = value;
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return std::make_pair(parts[0], parts[1]);
}

bool node_version_ok(const std::string& version) {
  const auto p = node_version_parts(version);
  return p && (p->first > 22 || (p->first == 22 && p->second >= 13));
}

std::vector<fs::path> node_candidates_from(const std::string& path_var, const std::optional<fs::path>& home,
                                           const char* nvm_bin) {
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= path_var.size()) {
    const auto colon = path_var.find(':', start);
    const std::string dir = path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) out.push_back(fs::path(dir) / "node");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  out.push_back("/usr/local/bin/node");
  out.push_back("/usr/bin/node");
  if (home) out.push_back(*home / ".volta" / "bin" / "node");
  if (nvm_bin && *nvm_bin) out.push_back(fs::path(nvm_bin) / "node");
  return out;
}

std::vector<fs::path> system_node_candidates() {
  const char* path = std::getenv("PATH");
  const auto home = profile_dir();
  auto out = node_candidates_from(path ? path : "", home, std::getenv("NVM_BIN"));
  // Started from the desktop menu, no nvm was sourced: its default version.
  if (home)
    if (auto nvm = nvm_default_bin(*home)) out.push_back(*nvm / "node");
  return out;
}

NodeInfo find_node(WhatsappBridge& b) {
  {
    std::lock_guard lock(b.mutex);
    if (b.node) return *b.node;
  }
  const auto candidates = b.node_candidates ? b.node_candidates() : system_node_candidates();
  NodeInfo info;
  for (const auto& c : candidates) {
    if (!is_executable_file(c)) continue;
    info.found = true;
    info.path = c.string();
    break;
  }
  if (info.found) {
    const auto out = run_capturing({info.path, "--version"}, std::chrono::seconds(20));
    info.version = out ? trim_text(valid_text(*out)) : "";
    info.ok = node_version_ok(info.version);
  }
  std::lock_guard lock(b.mutex);
  b.node = info;
  return info;
}

void forget_node(WhatsappBridge& b) {
  std::lock_guard lock(b.mutex);
  b.node.reset();
}

Status start_whatsapp_service(const std::shared_ptr<WhatsappBridge>& bridge) {
  WhatsappBridge& b = *bridge;
  std::uint64_t stops_at = 0;
  {
    std::lock_guard lock(b.mutex);
    if (b.child || b.starting) return {};
    b.starting = true;
    stops_at = b.stops;
  }
  StartingMark mark{b};

  const NodeInfo node = find_node(b);
  if (!node.found) return fail("o WhatsApp precisa do Node.js (22.13 ou mais novo) instalado nesta máquina");
  if (!node.ok) return fail("o WhatsApp precisa do Node.js 22.13 ou mais novo; esta máquina tem o " + node.version);

  const fs::path script = b.service_dir / "service.mjs";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) return fail("não encontrei o serviço do WhatsApp em " + path_text(script));

  // The service reports a folder it cannot use itself.
  (void)ensure_private_dir(b.data_dir);

  Status key_status;
  const std::string key = data_key(b, key_status);
  if (!key_status) return fail(key_status.error());

  SpawnSpec spec;
  spec.program = node.path;
  spec.args = {script.string()};
  // The key goes in the environment the service reads it from: unlike the
  // command line, no other user's process can see it there.
  spec.env = {
      {"QOX_WA_DIR", b.data_dir.string()},
      {"QOX_WA_KEY", key},
      {"NODE_NO_WARNINGS", "1"},
      {"QOX_WA_MEDIA", whatsapp_media_dir(b).string()},
      {"QOX_WA_KEEP", b.host ? b.host->relay_web_address() : std::string()},
  };
  auto started = AgentChild::start(spec);
  if (!started) return fail("não consegui iniciar o serviço do WhatsApp: " + started.error());
  if (!started->in) return fail("sem stdin");
  if (!started->out) return fail("sem stdout");
  if (!started->err) return fail("sem stderr");

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(b.mutex);
    mark.armed = false;
    b.starting = false;
    if (b.stops != stops_at) {
      // Stopped while we were starting: what we spawned must not stay.
      // (Dropping the handle below, outside the lock, kills and reaps it.)
    } else {
      generation = ++b.generation;
      b.stderr_lines.clear();
      const SpeechStatus speech = b.status.speech;
      reset_whatsapp_state(b);
      b.status.state = "starting";
      b.status.speech = speech;
      b.child = started->child;
      b.input = std::make_shared<AgentInput>(std::move(started->in));
      b.child_generation = generation;
    }
  }
  if (generation == 0) return {};

  auto err = std::make_shared<Fd>(std::move(started->err));
  auto out = std::make_shared<Fd>(std::move(started->out));
  auto err_end = std::make_shared<StderrEnd>();
  const bool read = spawn_thread([bridge, err, err_end] { stderr_thread(bridge, err, err_end); }, "whatsapp: stderr") &&
                    spawn_thread([bridge, out, generation, err_end] { reader_thread(bridge, out, generation, err_end); },
                                 "whatsapp: leitor");
  if (!read) {
    // Nobody would read the service: it ends, and so does a reader that began.
    std::shared_ptr<AgentChild> child;
    {
      std::lock_guard lock(b.mutex);
      if (b.child_generation == generation) {
        child = std::move(b.child);
        b.child.reset();
        b.input.reset();
      }
    }
    if (child) {
      child->kill();
      child->wait();
    }
    return fail("não consegui acompanhar o serviço do WhatsApp: o sistema não deixou iniciar a leitura");
  }
  if (b.host) b.host->emit_whatsapp();
  return {};
}

void stop_whatsapp_service(WhatsappBridge& b, const std::string& command) {
  (void)send_service_command(b, {{"cmd", command}});
  std::shared_ptr<AgentChild> child;
  std::shared_ptr<AgentInput> input;
  {
    std::lock_guard lock(b.mutex);
    child = std::move(b.child);
    input = std::move(b.input);
    b.child.reset();
    b.input.reset();
    ++b.stops;
  }
  if (!child) return;
  const auto checks = std::max<long long>(1, b.stop_grace.count() / 100);
  bool exited = false;
  for (long long i = 0; i < checks && !(exited = child->exited()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exited) child->kill();
  child->wait();
}

void spawn_agy_whatsapp_mcp(const std::shared_ptr<WhatsappBridge>& bridge, bool add) {
  if (bridge->antigravity_sync) {
    auto sync = bridge->antigravity_sync;
    spawn_thread_or_log([sync, add] { sync(add); }, "whatsapp: antigravity");
    return;
  }
  const auto agy = find_agy();
  if (!agy) return;
  spawn_thread_or_log(
      [bridge, agy = *agy, add] {
        const NodeInfo node = find_node(*bridge);
        sync_whatsapp_mcp_with_antigravity(agy, WhatsappMcpCommand{node.path, bridge->service_dir, bridge->data_dir},
                                           add);
      },
      "whatsapp: antigravity");
}

void whatsapp_autostart_thread(std::shared_ptr<WhatsappBridge> bridge) {
  spawn_thread_or_log(
      [bridge] {
        {
          std::lock_guard lock(bridge->mutex);
          if (!bridge->enabled) return;
        }
        if (auto st = start_whatsapp_service(bridge); !st) {
          {
            std::lock_guard lock(bridge->mutex);
            reset_whatsapp_state(*bridge);
            bridge->status.state = "failed";
            bridge->status.error = st.error();
          }
          if (bridge->host) bridge->host->emit_whatsapp();
        }
      },
      "whatsapp: início");
}

}  // namespace qox
