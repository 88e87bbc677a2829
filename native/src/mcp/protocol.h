#pragma once
// The tool server that agent programs start as "qox-util --mcp DATA_DIR":
// JSON-RPC 2.0, one message per line over standard input and output.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qox::mcp {

using nlohmann::json;

/// The longest request line read (a longer one is answered with a
/// JSON-RPC error and the loop goes on).
inline constexpr std::size_t kLineMax = 16u << 20;
inline constexpr const char* kLineTooLong = "linha longa demais: cada mensagem pode ter até 16 MiB";

/// A tool's outcome: its text and whether it is an error.
struct ToolOutcome {
  std::string text;
  bool is_error = false;
};

/// The message of the invalid-request error (code -32600, id null) given to
/// a request whose id is not a text, a number or null.
inline constexpr const char* kInvalidIdText = "pedido inválido: o id deve ser texto, número ou null";

/// The reply to one request, or nothing (a request without "id").
std::optional<json> handle_mcp_request(const json& request, const std::filesystem::path& data_dir);

/// Nothing when `id` is absent, else {"jsonrpc":"2.0","id":id,"result":result}.
std::optional<json> jsonrpc_result(const std::optional<json>& id, json result);

/// The tool-outcome result {"content":[{"type":"text","text":…}]} (+ isError).
json outcome_result(const ToolOutcome& outcome);

/// Reads request lines from `in_fd` until end of input, a read failure or a
/// line that is not valid UTF-8, answering each on `out`; a line longer than
/// 16 MiB is refused and the next one read. Returns 0.
int run_mcp_loop(int in_fd, std::FILE* out, const std::filesystem::path& data_dir);

/// True when `s` is well-formed UTF-8.
bool valid_utf8(const std::string& s);

}  // namespace qox::mcp
