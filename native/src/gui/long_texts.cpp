/*
 * Splits a large JSON text into a small remainder and the long strings taken out of it, in one
 * streaming pass that builds no tree of the payload. The parser calls the handler for each token;
 * the handler copies it to the output, while a stack of open objects and arrays supplies commas
 * and the path to the current value. A handler that returns false stops the parse, and the caller
 * then gets nothing instead of a partial result.
 */
#include "gui/long_texts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "json/writer.h"

namespace qox::gui {
namespace {

using nlohmann::json;

// Writes the value back as it reads it, long strings as null; numbers keep
// the text they were written with.
class Taker : public nlohmann::json_sax<json> {
 public:
  Taker(std::size_t long_at, std::size_t piece_bytes) : long_at_(long_at), piece_bytes_(piece_bytes) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override { return scalar(text); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    // The length is that of the decoded string in bytes, not of its escaped form in the JSON.
    if (v.size() < long_at_) {
      before_value();
      qox::json::append_valid_string(out_.rest, v);
      return after_value();
    }
    if (v.find('\0') != std::string::npos) return false;
    json path = json::array();
    // One step per open container: in {"a":[1,"long"]} the path is ["a",1], and the rest becomes
    // {"a":[1,null]}.
    for (const auto& f : frames_) {
      if (f.object) path.push_back(f.key);
      else path.push_back(f.index);
    }
    const std::size_t before = out_.pieces.size();
    cut(v);
    out_.where_list.push_back(json::array({std::move(path), out_.pieces.size() - before}));
    // Comes after the path is built, because it moves the enclosing array's index on.
    return scalar("null");
  }
  bool start_object(std::size_t) override { return open('{', true); }
  bool key(string_t& k) override {
    auto& f = frames_.back();
    if (!f.first) out_.rest += ',';
    f.first = false;
    qox::json::append_valid_string(out_.rest, k);
    out_.rest += ':';
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('[', false); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  struct Out {
    std::string rest;
    json where_list = json::array();
    std::vector<std::string> pieces;
  };
  Out out_;

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    std::string key;
    std::uint64_t index = 0;
  };

  void before_value() {
    if (frames_.empty() || frames_.back().object) return;  // a member's value follows its key
    if (!frames_.back().first) out_.rest += ',';
    frames_.back().first = false;
  }
  bool after_value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool scalar(std::string_view text) {
    before_value();
    out_.rest += text;
    return after_value();
  }
  bool open(char c, bool object) {
    before_value();
    out_.rest += c;
    frames_.push_back(Frame{object});
    return true;
  }
  bool close(char c) {
    // Popped first, so that after_value() counts the closed container as one element of its
    // parent.
    frames_.pop_back();
    out_.rest += c;
    return after_value();
  }
  // Pieces end on a character boundary: never inside a UTF-8 sequence.
  void cut(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      // A cut that lands on a continuation byte backs up to the character's start. With pieces of
      // 4 bytes, "abcéd" (6 bytes, é at 3 and 4) gives "abc" and "éd". Stopping at at + 1 keeps
      // the loop moving even on malformed text.
      std::size_t end = std::min(text.size(), at + piece_bytes_);
      while (end < text.size() && end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      out_.pieces.emplace_back(text, at, end - at);
      at = end;
    }
  }

  std::size_t long_at_;
  std::size_t piece_bytes_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<LongTexts> take_long_texts(std::string_view json_text, std::size_t long_at, std::size_t piece_bytes) {
  // A decoded string is never longer than its JSON text, so a shorter input cannot hold a long
  // one. Four bytes is the longest UTF-8 character, so a piece has room for at least one.
  if (json_text.size() < long_at || long_at == 0 || piece_bytes < 4) return std::nullopt;
  Taker taker(long_at, piece_bytes);
  bool ok = false;
  try {
    // The final true makes anything but whitespace after the value an error.
    ok = json::sax_parse(json_text, &taker, json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || taker.out_.pieces.empty()) return std::nullopt;
  LongTexts out;
  out.rest = std::move(taker.out_.rest);
  out.where = taker.out_.where_list.dump();
  out.pieces = std::move(taker.out_.pieces);
  return out;
}

}  // namespace qox::gui
