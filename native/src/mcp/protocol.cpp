#include "mcp/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "json/value.h"
#include "mcp/tools.h"
#include "platform/utf8.h"
#include "platform/version.h"

namespace qox::mcp {

std::optional<json> jsonrpc_result(const std::optional<json>& id, json result) {
  if (!id) return std::nullopt;
  return json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(result)}};
}

json outcome_result(const ToolOutcome& outcome) {
  json r{{"content", json::array({json{{"type", "text"}, {"text", outcome.text}}})}};
  if (outcome.is_error) r["isError"] = true;
  return r;
}

static const json& field(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::optional<json> handle_mcp_request(const json& request, const std::filesystem::path& data_dir) {
  std::optional<json> id;
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = *it;
  }
  // JSON-RPC ids are texts, numbers or null; anything else is not echoed.
  if (id && !id->is_string() && !id->is_number() && !id->is_null()) {
    return json{{"jsonrpc", "2.0"},
                {"id", nullptr},
                {"error", json{{"code", -32600}, {"message", kInvalidIdText}}}};
  }
  const json& m = field(request, "method");
  const std::string method = m.is_string() ? m.get<std::string>() : std::string();
  const json& params = field(request, "params");

  if (method == "ping") return jsonrpc_result(id, json::object());
  if (method == "initialize") {
    const json& pv = field(params, "protocolVersion");
    return jsonrpc_result(
        id, json{{"protocolVersion", pv.is_string() ? pv : json("2024-11-05")},
                 {"capabilities", json{{"tools", json::object()}}},
                 {"serverInfo", json{{"name", "qox-util"}, {"version", kVersion}}},
                 {"instructions",
                  "Ferramentas do Qox Util: o que já foi conversado em qualquer projeto, a memória sobre a pessoa, as "
                  "habilidades guardadas, e os agentes e lembretes (o que roda ou avisa sozinho, numa hora ou quando "
                  "algo acontece)."}});
  }
  if (method == "tools/list") return jsonrpc_result(id, json{{"tools", tool_catalogue()}});
  if (method == "tools/call") {
    const json& n = field(params, "name");
    const std::string name = n.is_string() ? n.get<std::string>() : std::string();
    const json& args = field(params, "arguments");
    ToolOutcome out;
    if (auto r = call_tool(name, args, data_dir)) {
      out = std::move(*r);
    } else {
      out = ToolOutcome{"não existe a ferramenta “" + name + "”", true};
    }
    return jsonrpc_result(id, outcome_result(out));
  }
  if (!id) return std::nullopt;
  return json{{"jsonrpc", "2.0"},
              {"id", *id},
              {"error", json{{"code", -32601}, {"message", "método desconhecido: " + method}}}};
}

bool valid_utf8(const std::string& s) { return qox::valid_utf8(s); }

static void handle_line(std::string line, std::FILE* out, const std::filesystem::path& data_dir) {
  // The records' reader: its depth limit keeps a deeply nested line from
  // exhausting the stack, here and in the reply's writer.
  auto value = qox::json::parse(line);
  if (!value) return;  // not JSON: skipped without an answer
  auto reply = handle_mcp_request(*value, data_dir);
  if (!reply) return;
  const std::string text = reply->dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

int run_mcp_loop(int in_fd, std::FILE* out, const std::filesystem::path& data_dir) {
  std::string pending;
  bool refusing = false;  // inside a line past the cap: its bytes are dropped
  auto refuse = [&] {
    const json reply{{"jsonrpc", "2.0"},
                     {"id", nullptr},
                     {"error", json{{"code", -32600}, {"message", kLineTooLong}}}};
    const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of input or a read failure
    const char* p = buf.data();
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (!refusing) {
        pending.append(p, static_cast<std::size_t>(stop - p));
        // One byte more for a "\r" that the line loses.
        if (pending.size() > kLineMax + 1) {
          refusing = true;
          std::string().swap(pending);
        }
      }
      p = nl ? nl + 1 : end;
      if (!nl) break;
      if (refusing) {
        refusing = false;
        refuse();
        continue;
      }
      std::string line = std::move(pending);
      pending.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kLineMax) {
        refuse();
        continue;
      }
      if (!valid_utf8(line)) return 0;
      handle_line(std::move(line), out, data_dir);
    }
  }
  if (refusing) {
    refuse();
    return 0;
  }
  // A last line without "\n" is still handled.
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  if (pending.size() > kLineMax) {
    refuse();
    return 0;
  }
  if (!pending.empty() && valid_utf8(pending)) handle_line(std::move(pending), out, data_dir);
  return 0;
}

}  // namespace qox::mcp
