#include "session/stream.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "json/value.h"
#include "session/text.h"

namespace qox {

std::optional<nlohmann::json> parse_stream_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string stream_line_type(const nlohmann::json& line) {
  if (!line.is_object()) return {};
  const auto it = line.find("type");
  if (it == line.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string write_sorted(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map: ascending byte order.
  return json::write_value(value);
}

std::string qox_user_line(std::uint64_t at, const std::optional<std::vector<std::string>>& files, bool queued,
                          std::string_view text) {
  nlohmann::json line = {{"at", at}, {"text", repaired_utf8(text)}, {"type", "qox_user"}};
  if (files) {
    auto arr = nlohmann::json::array();
    for (const auto& f : *files) arr.push_back(repaired_utf8(f));
    line["files"] = std::move(arr);
  }
  if (queued) line["queued"] = true;
  return write_sorted(line);
}

std::string qox_turn_line(const std::optional<std::string>& error, bool signed_out, bool stopped) {
  nlohmann::json line = {{"error", nullptr}, {"signed_out", signed_out}, {"stopped", stopped}, {"type", "qox_turn"}};
  if (error) line["error"] = repaired_utf8(*error);
  return write_sorted(line);
}

std::string qox_perm_line(bool allow, std::string_view by, const nlohmann::json& input, std::string_view request_id,
                          const nlohmann::json& tool_name, const nlohmann::json& tool_use_id) {
  nlohmann::json line = {{"allow", allow},
                         {"by", std::string(by)},
                         {"input", input},
                         {"request_id", repaired_utf8(request_id)},
                         {"tool_name", tool_name},
                         {"tool_use_id", tool_use_id},
                         {"type", "qox_perm"}};
  return write_sorted(line);
}

std::string qox_queue_line(std::uint64_t dropped, bool sending, const std::vector<std::string>& texts) {
  auto arr = nlohmann::json::array();
  for (const auto& t : texts) arr.push_back(repaired_utf8(t));
  nlohmann::json line = {{"dropped", dropped}, {"sending", sending}, {"texts", std::move(arr)}, {"type", "qox_queue"}};
  return write_sorted(line);
}

std::string qox_note_line(std::string_view text) {
  return write_sorted({{"text", repaired_utf8(text)}, {"type", "qox_note"}});
}

std::string qox_memory_line(std::uint64_t news, AgentKind provider, std::string_view text) {
  return write_sorted({{"news", news},
                       {"provider", std::string(agent_kind_name(provider))},
                       {"text", repaired_utf8(text)},
                       {"type", "qox_memory"}});
}

nlohmann::json interrupt_request(std::uint64_t now_ms) {
  return {{"request", {{"subtype", "interrupt"}}},
          {"request_id", "qox-" + std::to_string(now_ms)},
          {"type", "control_request"}};
}

std::uint64_t now_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

std::optional<std::string> LineReader::next() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == len_ && !fill()) break;
    any = true;
    const char* start = buf_ + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    if (line.size() < max_line_) line.append(start, std::min(take, max_line_ - line.size()));
    pos_ += take;
    if (nl) {
      ++pos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      repair_utf8(line);
      return line;
    }
  }
  if (!any || line.empty()) return std::nullopt;
  if (line.back() == '\r') line.pop_back();
  repair_utf8(line);
  return line;
}

}  // namespace qox
