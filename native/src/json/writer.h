#pragma once
// The compact and pretty writer. Compact puts no whitespace anywhere; pretty
// indents by two spaces, one member or element per line, "{}" / "[]" when
// empty, and no line feed at the end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qox::json {

enum class Style : std::uint8_t { compact, pretty };

/// Appends `text` as a JSON string: quotation mark, reverse solidus and
/// control characters escaped (\b \t \n \f \r, else \u00xx in lower case),
/// everything else as plain UTF-8; invalid UTF-8 becomes U+FFFD.
void append_string(std::string& out, std::string_view text);
/// The same for a text already known to be valid UTF-8 (its bytes are
/// copied unchecked), such as a chat line the reader has looked at.
void append_valid_string(std::string& out, std::string_view text);

/// The float layout: shortest text that reads back to the same value, ".0" on
/// whole values, plain decimals while the exponent allows (up to 16 integer
/// digits, down to 0.0000x), else d.ddde<exp> without "+". Finite values only.
std::string format_f64(double value);
void append_f64(std::string& out, double value);  // null for non-finite

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : pretty_(style == Style::pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  /// Writes a member's key (and separator) inside an object.
  void key(std::string_view k) {
    separate();
    append_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
  }

  void null() { before_value(); out_ += "null"; }
  void boolean(bool v) { before_value(); out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v) { before_value(); append_f64(out_, v); }
  void string(std::string_view v) { before_value(); append_string(out_, v); }
  /// Inserts already written JSON as one value (same style expected).
  void raw(std::string_view json) { before_value(); out_ += json; }

  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void open(char c) {
    before_value();
    out_ += c;
    first_.push_back(true);
  }
  void close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) newline();
    out_ += c;
  }
  // A value inside an array takes its separator itself; after a key it
  // follows directly.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) separate();
  }
  void separate() {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (pretty_) newline();
  }
  void newline() {
    out_ += '\n';
    out_.append(first_.size() * 2, ' ');
  }

  std::string out_;
  std::vector<bool> first_;
  bool pretty_ = false;
  bool after_key_ = false;
};

}  // namespace qox::json
