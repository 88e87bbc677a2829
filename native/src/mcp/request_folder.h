#pragma once
// The hand-off between a tool server and the running program: agents and
// reminders live in the program, so the tool server drops a request file in
// the folder "pedidos" of the data folder and waits for the answer file the
// program's request thread writes beside it.
//
// Files of one request, in the order they appear ({id} is
// "<pid>-<nanoseconds>"): {id}.tmp, {id}.pedido.json (ready), {id}.servindo
// (taken by the program), {id}.resposta.tmp, {id}.resposta.json (ready).
// The tool server holds an exclusive flock on its request file while it
// waits: the program serves only a request whose writer still holds it.
// The folder is private (0700); only regular files with these names are
// read or removed, and no symbolic link is followed.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/protocol.h"

namespace qox {
struct AgentsStore;
}

namespace qox::mcp {

/// How long the tool side waits and how often it looks.
struct HandOffTiming {
  /// Before a request nobody took is withdrawn.
  std::chrono::milliseconds wait{15000};
  /// Between two looks for the answer.
  std::chrono::milliseconds poll{80};
  /// Once the program took the request: how much longer its answer may take.
  std::chrono::milliseconds taken_wait{30000};
};

inline constexpr const char* kNotAnswered =
    "o Qox Util não respondeu: ele precisa estar aberto neste PC para mexer nos agentes e lembretes";
inline constexpr const char* kAnswerLost =
    "o Qox Util recebeu o pedido, mas a resposta não chegou: veja na aba Agentes do Qox Util se ele foi feito";

/// The folder "pedidos" of the data folder.
std::filesystem::path request_folder(const std::filesystem::path& data_dir);

/// The run of the program whose agent started this tool server
/// (proc::starting_program), read at the first call: a tool server calls it
/// as it starts. Its requests name that run, and the program refuses those
/// of a run other than its own (an agent a run that died left running).
const std::optional<std::string>& starting_program_of_this_server();

/// Tool side: writes the request, waits for the program's answer and gives
/// its text (an error unless the answer's "ok" is true). A request the
/// program took is waited for; one nobody took is withdrawn after `wait`.
ToolOutcome forward_to_app(const std::filesystem::path& data_dir, const nlohmann::json& request,
                           const HandOffTiming& timing = {});

/// The program's answer to one request (nothing: the request could not be
/// read): {"ok", "text"}, acting on the agents store.
nlohmann::json answer_agents_request(AgentsStore& store, const std::optional<nlohmann::json>& request);

/// One round of the program's side: serves every waiting request and removes
/// files of the folder older than `stale`.
void serve_request_folder(const std::filesystem::path& data_dir, AgentsStore& store,
                          std::chrono::seconds stale = std::chrono::seconds(120));

/// The program's thread body: a round every `period` until `stop`.
void request_folder_loop(const std::filesystem::path& data_dir, const std::shared_ptr<AgentsStore>& store,
                         std::chrono::milliseconds period, std::stop_token stop);

/// Starts the program's request thread for the life of the program (a
/// round every 200 ms). False when it could not start.
bool request_folder_thread(const std::filesystem::path& data_dir, std::shared_ptr<AgentsStore> store);

}  // namespace qox::mcp
