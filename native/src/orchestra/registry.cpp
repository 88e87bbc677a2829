// Starting, stopping and reading the running orchestras.
#include <sys/stat.h>

#include <exception>
#include <thread>

#include "orchestra/orchestra.h"
#include "platform/log.h"

namespace qox {

std::optional<std::string> request_folder_error(const Request& req) {
  struct stat folder {};
  // The empty test comes first because front() needs a character. A relative path is refused, as
  // it would resolve against the program's own working directory; stat follows links, so a link to
  // a folder passes.
  if (req.cwd.empty() || req.cwd.front() != '/' || ::stat(req.cwd.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return "a pasta não existe: " + req.cwd;
  return std::nullopt;
}

// Gives the refusal text, or nothing once the thread runs. The entry and the count go in under one
// lock before the thread exists, so a second start for the same key is turned away.
std::optional<std::string> start_orchestra(const std::shared_ptr<OrchestraRegistry>& registry, const std::string& key,
                                           Request req) {
  auto orq = std::make_shared<Orchestra>(key);
  {
    std::lock_guard lock(registry->mutex);
    if (registry->map.contains(key)) return std::string("já há uma orquestra tocando nesta conversa");
    registry->map.emplace(key, orq);
    ++registry->threads;
  }
  try {
    // The closure shares ownership of the registry and the orchestra, which keeps both alive for
    // as long as the detached thread uses them.
    std::thread([registry, orq, req = std::move(req)] { orchestra_thread(registry, orq, req); }).detach();
  } catch (const std::exception&) {
    // Without its thread nothing would ever end it: it must not stay registered.
    {
      std::lock_guard lock(registry->mutex);
      registry->map.erase(key);
      --registry->threads;
    }
    registry->changed.notify_all();
    return std::string("não consegui começar a orquestra agora");
  }
  return std::nullopt;
}

void orchestra_thread(const std::shared_ptr<OrchestraRegistry>& registry, const std::shared_ptr<Orchestra>& orq,
                      const Request& req) {
  AssistantsHost& host = *registry->host;
  // Told in the chat at the next start if the program dies while it plays.
  host.keep_cut_note(orq->key, orchestra_note_line(kOrchestraCutNote));
  try {
    conduct_orchestra(*orq, host, req);
  } catch (const std::exception& e) {
    write_log(std::string("orquestra interrompida por um erro: ") + e.what());
    halt_participants(*orq, host);
  }
  host.keep_cut_note(orq->key, std::nullopt);
  {
    std::lock_guard lock(registry->mutex);
    // Only this thread's own entry is taken out, never another orchestra under the same key. It
    // goes before the host calls below, so a new start for the key is no longer refused by then.
    if (const auto it = registry->map.find(orq->key); it != registry->map.end() && it->second == orq)
      registry->map.erase(it);
  }
  host.forward_chat_line(orq->key, orchestra_line(orq_kind::end).dump());
  host.run_next_turn(orq->key);
  {
    std::lock_guard lock(registry->mutex);
    // Counted down last: the map may already be empty while threads is still 1, which makes an
    // idle wait cover the host calls above too.
    --registry->threads;
  }
  registry->changed.notify_all();
}

void stop_orchestra(OrchestraRegistry& registry, const std::string& key) {
  std::shared_ptr<Orchestra> orq;
  {
    std::lock_guard lock(registry.mutex);
    if (const auto it = registry.map.find(key); it != registry.map.end()) orq = it->second;
  }
  if (!orq) return;
  // exchange lets only the first stop write the note; a repeated stop still interrupts the live
  // turns again.
  if (!orq->stopped.exchange(true)) orchestra_note_now(*orq, *registry.host, "Parando a orquestra…");
  std::vector<std::string> live;
  {
    std::lock_guard lock(orq->mutex);
    // Copied so that the host is called without holding the orchestra's lock.
    live = orq->live_keys;
  }
  for (const auto& k : live) registry.host->interrupt_turn(k);
}

void close_orchestras_at_exit(OrchestraRegistry& registry) {
  std::vector<std::shared_ptr<Orchestra>> playing;
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, orq] : registry.map) playing.push_back(orq);
  }
  for (const auto& orq : playing) {
    // Set before stopped, so a thread that sees the stop can already tell it is a close. A later
    // stop_orchestra then adds no note.
    orq->closing.store(true);
    orq->stopped.store(true);
    // Its note comes after the steps the close cuts; should the program end
    // before they do, the next start tells it.
    registry.host->keep_cut_note(orq->key, orchestra_note_line(kOrchestraClosedNote));
  }
}

bool wait_orchestras_idle(OrchestraRegistry& registry, std::chrono::milliseconds limit) {
  std::unique_lock lock(registry.mutex);
  // The wait releases the mutex, which ending threads need to count down. False means the limit
  // passed with threads still running.
  return registry.changed.wait_for(lock, limit, [&] { return registry.threads == 0; });
}

std::optional<OrchestraView> orchestra_view(OrchestraRegistry& registry, const std::string& key) {
  std::shared_ptr<Orchestra> orq;
  {
    std::lock_guard lock(registry.mutex);
    if (const auto it = registry.map.find(key); it != registry.map.end()) orq = it->second;
  }
  if (!orq) return std::nullopt;
  OrchestraView view;
  std::lock_guard lock(orq->mutex);
  view.lines.reserve(orq->lines.size());
  for (const auto& l : orq->lines) view.lines.push_back(l.text);
  view.logged_lines = orq->logged_lines;
  return view;
}

void apply_orchestra_view(const OrchestraView& view, std::vector<std::string>& log_lines,
                          std::vector<std::string>& live) {
  // With 10 log lines and logged_lines 3, the first 7 stay. The min keeps the subtraction from
  // wrapping when the log is shorter than the count.
  const std::size_t drop = std::min<std::size_t>(view.logged_lines, log_lines.size());
  log_lines.resize(log_lines.size() - drop);
  live = view.lines;
}

}  // namespace qox
