#include "mcp/protocol.h"

#include "mcp/request_folder.h"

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

// The value of the "\uXXXX" escape at `at`, or -1 when none stands there.
static long escape_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The line with every "\u" escape of a lone surrogate (one not paired with
// its other half) turned into "\ufffd": text from an agent then reads with
// U+FFFD in its place instead of failing whole.
static std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const long v = escape_at(text, i);
    if (v < 0xD800 || v > 0xDFFF) {
      // Any other escape is kept as it is, its second character included.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const long low = v <= 0xDBFF ? escape_at(text, i + 6) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

static void handle_line(std::string line, std::FILE* out, const std::filesystem::path& data_dir) {
  // The records' reader: its depth limit keeps a deeply nested line from
  // exhausting the stack, here and in the reply's writer.
  // A lone surrogate escape from the agent becomes U+FFFD: the call is
  // answered instead of failing to read as a whole.
  if (line.find("\\u") != std::string::npos) line = replace_lone_surrogates(line);
  auto value = qox::json::parse(line);
  if (!value) return;  // not JSON: skipped without an answer
  auto reply = handle_mcp_request(*value, data_dir);
  if (!reply) return;
  const std::string text = reply->dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

int run_mcp_loop(int in_fd, std::FILE* out, const std::filesystem::path& data_dir) {
  // Who started this tool server is read now, while its agent is there.
  (void)starting_program_of_this_server();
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
