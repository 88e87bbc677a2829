#include "relay/host_frame.h"

#include <nlohmann/json.hpp>

namespace qox::relay {
namespace {

using Json = nlohmann::json;

/// The form the workbench writes every frame in, {"d":"…","to":N}, read
/// without building a JSON tree: every chat line to every device passes
/// here. Anything else (other escapes, other member order, white space)
/// gives nothing and is read as JSON.
std::optional<HostFrame> read_plain_frame(std::string_view t) {
  constexpr std::string_view head = R"({"d":")", tail = R"(","to":)";
  if (t.substr(0, head.size()) != head || t.size() < head.size() + tail.size() + 2 || t.back() != '}') {
    return std::nullopt;
  }
  std::string d;
  d.reserve(t.size());
  std::size_t i = head.size();
  for (;; ++i) {
    // The plain run up to the next quote, backslash or control byte is
    // copied at once (a sealed frame is mostly base64url).
    std::size_t run = i;
    while (run < t.size() && t[run] != '"' && t[run] != '\\' && static_cast<unsigned char>(t[run]) >= 0x20) ++run;
    d.append(t, i, run - i);
    i = run;
    if (i >= t.size()) return std::nullopt;
    const char c = t[i];
    if (c == '"') break;
    if (c != '\\') return std::nullopt;  // a raw control byte
    if (++i >= t.size()) return std::nullopt;
    switch (t[i]) {
      case '"': d += '"'; break;
      case '\\': d += '\\'; break;
      case '/': d += '/'; break;
      case 'b': d += '\b'; break;
      case 'f': d += '\f'; break;
      case 'n': d += '\n'; break;
      case 'r': d += '\r'; break;
      case 't': d += '\t'; break;
      default: return std::nullopt;  // \u…: the JSON reader decodes it
    }
  }
  std::string_view rest = t.substr(i);
  if (rest.substr(0, tail.size()) != tail) return std::nullopt;
  std::string_view digits = rest.substr(tail.size(), rest.size() - tail.size() - 1);
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  HostFrame f;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = f.to * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != f.to) return std::nullopt;
    f.to = next;
  }
  f.d = std::move(d);
  return f;
}

/// Any other message of a workbench, read as JSON.
std::optional<HostFrame> read_json_frame(std::string_view text) {
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto to = j.find("to");
  if (to == j.end() || !to->is_number_unsigned()) return std::nullopt;
  HostFrame f;
  f.to = to->get<std::uint64_t>();
  if (auto d = j.find("d"); d != j.end() && d->is_string()) {
    f.d = d->get<std::string>();
  } else if (auto drop = j.find("drop"); drop != j.end() && *drop == true) {
    f.drop = true;
  } else if (auto accept = j.find("accept"); accept != j.end() && *accept == true) {
    f.accept = true;
  } else {
    return std::nullopt;
  }
  return f;
}

}  // namespace

std::optional<HostFrame> read_host_frame(std::string_view text) {
  if (auto frame = read_plain_frame(text)) return frame;
  return read_json_frame(text);
}

std::vector<HostFrame> read_host_frames(std::string_view text) {
  std::vector<HostFrame> frames;
  for (;;) {
    const auto nl = text.find('\n');
    if (auto f = read_host_frame(text.substr(0, nl))) frames.push_back(std::move(*f));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return frames;
}

}  // namespace qox::relay
