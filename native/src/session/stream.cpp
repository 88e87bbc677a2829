/*
 * Turns the raw output of an agent process into text lines, takes from each line the facts a chat
 * session needs, and writes the application's own "qox_" lines as JSON. LineReader pulls bytes
 * from the descriptor and cuts them at newlines, either one owned string at a time or as batches
 * of views. scan_stream_line walks a line's JSON once without building a tree, refilling a result
 * the caller passes in, while parse_stream_line builds the whole value. The line builders at the
 * end share write_sorted, so the same members come out in the same order. Batch views can point
 * into the reader's buffer, so they must be used before the next read.
 */
#include "session/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "session/text.h"

namespace qox {

// Gives nullopt for text that does not parse, so a caller can tell a bad line from a JSON null,
// which comes back as a value.
std::optional<nlohmann::json> parse_stream_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

namespace {

using json::TextReader;

// A key or text against a name: with the name's length known, the compare
// is a few instructions rather than a call.
template <std::size_t N>
bool is(std::string_view text, const char (&name)[N]) {
  // N counts the literal's closing zero byte, so "text" has N = 5 and is compared over 4 bytes.
  // The length test comes first and keeps memcmp from reading past a shorter view.
  return text.size() == N - 1 && std::memcmp(text.data(), name, N - 1) == 0;
}

// Reads one value of any kind as json::parse would, building nothing; the
// reader's own nesting bound applies.
void skip_any(TextReader& r) {
  // ws() passes white space and gives the next byte without consuming it, negative at the end of
  // the text; that is why the branches call eat() before reading on.
  const int c = r.ws();
  switch (c) {
    case 'n': r.eat(); r.ident("ull"); return;
    case 't': r.eat(); r.ident("rue"); return;
    case 'f': r.eat(); r.ident("alse"); return;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (c == '-') r.eat();
      (void)r.number(c != '-');
      return;
    case '"': r.eat(); (void)r.str(); return;
    case '[':
      // enter() and leave() bracket the recursion, so deeply nested input meets the reader's
      // nesting bound and not the end of the stack.
      r.enter();
      r.eat();
      json::in_container(r, false, [&] {
        bool first = true;
        while (r.next_element(first)) skip_any(r);
      });
      r.leave();
      return;
    case '{':
      r.enter();
      r.eat();
      json::in_container(r, true, [&] {
        bool first = true;
        while (r.next_key(first)) {
          (void)r.key();
          r.colon();
          skip_any(r);
        }
      });
      r.leave();
      return;
    default: r.fail_peek(c < 0 ? json::Syntax::eof_value : json::Syntax::expected_value);
  }
}

// Each member of an object whose "{" is ahead, in order, with its key (a
// view valid until the next text is read); a key given twice is seen twice,
// so the last one wins as in a parsed object.
template <class F>
void each_member(TextReader& r, F&& on_member) {
  // The callback must call the colon function it is given and then consume exactly one value, with
  // skip_any if it has no use for it. Otherwise next_key would start in the middle of that value.
  r.enter();
  r.eat();
  json::in_container(r, true, [&] {
    bool first = true;
    while (r.next_key(first)) {
      const std::string_view key = r.key();
      // Keys are compared at once, before the value's texts are read.
      on_member(key, [&] { r.colon(); });
    }
  });
  r.leave();
}

template <class F>
void each_element(TextReader& r, F&& on_element) {
  // As with each_member, the callback has to consume one whole element before it returns.
  r.enter();
  r.eat();
  json::in_container(r, false, [&] {
    bool first = true;
    while (r.next_element(first)) on_element();
  });
  r.leave();
}

bool is_edit_tool(std::string_view name) {
  return is(name, "Edit") || is(name, "Write") || is(name, "MultiEdit") || is(name, "NotebookEdit");
}

// "file_path" wins over "notebook_path", which is used only when the first is absent or not a
// string. Paths in a "files" array are added as well, and a path named twice is listed twice.
void add_input_files(const nlohmann::json& input, std::vector<std::string>& out) {
  if (!input.is_object()) return;
  const auto fp = input.find("file_path");
  const auto np = input.find("notebook_path");
  if (fp != input.end() && fp->is_string()) out.push_back(fp->get<std::string>());
  else if (np != input.end() && np->is_string()) out.push_back(np->get<std::string>());
  if (const auto files = input.find("files"); files != input.end() && files->is_array())
    for (const auto& f : *files)
      if (f.is_string()) out.push_back(f.get<std::string>());
}

// Reads an assistant line's content blocks into `a` (texts and edited files
// of this content only), reusing the strings already there.
class ContentReader {
 public:
  ContentReader(TextReader& r, std::string_view line, AssistantContent& a) : r_(r), line_(line), a_(a) {}

  // Leaves a_.texts as it is and only restarts the count, so old strings can lend their buffers to
  // the new texts. Until finish() runs, entries from texts_ on are leftovers of an earlier line.
  void reset() {
    texts_ = 0;
    a_.blocks = 0;
    a_.edited.clear();
  }
  void read() {
    reset();
    each_element(r_, [&] {
      ++a_.blocks;
      // Elements that are not objects still count as blocks; they just yield no text and no file.
      if (r_.ws() != '{') return skip_any(r_);
      read_block();
    });
  }
  // Cuts the leftovers: if the last line had 3 texts and this one has 1, slot 0 was overwritten
  // and the size drops from 3 to 1.
  void finish() { a_.texts.resize(texts_); }

 private:
  enum class Type : std::uint8_t { none, other, text, tool_use };

  // Members may come in any order, "text" before "type" for instance, so they are only noted
  // during the walk and judged together after it.
  void read_block() {
    Type type = Type::none;
    bool edit_tool = false;
    bool has_text = false;
    // Where the last "input" lies in the line: only an edit tool's is built.
    std::optional<std::pair<std::size_t, std::size_t>> input;
    each_member(r_, [&](std::string_view key, auto colon) {
      const int which = is(key, "type") ? 1 : is(key, "text") ? 2 : is(key, "name") ? 3 : is(key, "input") ? 4 : 0;
      colon();
      switch (which) {
        case 1:
          if (r_.ws() != '"') {
            type = Type::other;
            return skip_any(r_);
          }
          r_.eat();
          {
            const std::string_view v = r_.str();
            type = is(v, "text") ? Type::text : is(v, "tool_use") ? Type::tool_use : Type::other;
          }
          return;
        case 2:
          // Set anew for a repeated "text", so a later value that is not a string cancels an
          // earlier one. The flag is also what keeps an old text in the shared scratch buffer from
          // being taken for this block's.
          has_text = r_.ws() == '"';
          if (!has_text) return skip_any(r_);
          r_.eat();
          // Decoded once, straight into the text that is kept.
          r_.str_into(text_);
          return;
        case 3:
          if (r_.ws() != '"') {
            edit_tool = false;
            return skip_any(r_);
          }
          r_.eat();
          edit_tool = is_edit_tool(r_.str());
          return;
        case 4: {
          // White space is passed before the offset is taken, so the recorded range starts at the
          // value's first byte.
          r_.ws();
          const std::size_t start = r_.offset();
          skip_any(r_);
          input.emplace(start, r_.offset() - start);
          return;
        }
        default: skip_any(r_);
      }
    });
    if (type == Type::text && has_text && !is_blank(text_)) {
      // Swapping hands the slot's old buffer back to the scratch string, so both allocations stay
      // in use. Only when there are more texts than slots does the list grow.
      if (texts_ < a_.texts.size()) a_.texts[texts_].swap(text_);
      else a_.texts.emplace_back(std::move(text_));
      ++texts_;
    }
    // Decided after the walk because "input" may precede "name". Parsing the recorded range here
    // means that inputs of other tools, however large, are skipped without being built.
    if (type == Type::tool_use && edit_tool && input) {
      if (const auto value = json::parse(line_.substr(input->first, input->second))) add_input_files(*value, a_.edited);
    }
  }

  TextReader& r_;
  std::string_view line_;
  AssistantContent& a_;
  std::size_t texts_ = 0;
  // The block's text being read; its buffer is reused line after line.
  static std::string& scratch() {
    // One buffer per thread, shared by the ContentReaders on it, so two of them must not be
    // reading on the same thread at once.
    thread_local std::string text;
    return text;
  }
  std::string& text_ = scratch();
};


// A text member, compared with `want`; a value of another kind is skipped.
bool text_is(TextReader& r, std::string_view want) {
  if (r.ws() != '"') {
    skip_any(r);
    return false;
  }
  r.eat();
  return r.str() == want;
}

// A stream event's object, ahead: whether it is a text delta, with its
// block index and text read into `out`.
bool read_text_delta(TextReader& r, StreamLineScan& out) {
  // All four must hold at the end. Each is recomputed when its key is repeated, so the last value
  // decides, as it would in a parsed object.
  bool block_delta = false, text_delta = false, has_text = false, has_index = false;
  each_member(r, [&](std::string_view key, auto colon) {
    const int which = is(key, "type") ? 1 : is(key, "index") ? 2 : is(key, "delta") ? 3 : 0;
    colon();
    if (which == 1) {
      block_delta = text_is(r, "content_block_delta");
    } else if (which == 2) {
      const int c = r.ws();
      has_index = false;
      if (c != '-' && (c < '0' || c > '9')) return skip_any(r);
      if (c == '-') r.eat();
      const json::Number n = r.number(c != '-');
      // The index is kept as a signed 64-bit number. 9223372036854775807 is accepted, while
      // 9223372036854775808 and fractions leave has_index false, and the event is then not a typed
      // delta.
      if (n.kind == json::Number::Kind::u64 && n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.typed_index = static_cast<std::int64_t>(n.u);
        has_index = true;
      } else if (n.kind == json::Number::Kind::i64) {
        out.typed_index = n.i;
        has_index = true;
      }
    } else if (which == 3) {
      // A second "delta" replaces the first whole, so a type from one and a text from the other
      // never combine.
      text_delta = has_text = false;
      if (r.ws() != '{') return skip_any(r);
      each_member(r, [&](std::string_view dkey, auto dcolon) {
        const int d = is(dkey, "type") ? 1 : is(dkey, "text") ? 2 : 0;
        dcolon();
        if (d == 1) {
          text_delta = text_is(r, "text_delta");
        } else if (d == 2) {
          has_text = r.ws() == '"';
          if (!has_text) return skip_any(r);
          r.eat();
          r.str_into(out.typed_text);
        } else {
          skip_any(r);
        }
      });
    } else {
      skip_any(r);
    }
  });
  return block_delta && text_delta && has_text && has_index;
}

}  // namespace

// Returns false when the line is not valid JSON. A valid line that is not an object gives true
// with an empty type. Passing the same `out` for line after line lets its strings be reused;
// `utf8_valid` is for a caller that already knows the answer.
bool scan_stream_line(std::string_view line, StreamLineScan& out, std::optional<bool> utf8_valid) {
  out.type.clear();
  // typed_text and typed_index are not cleared here and may hold values of an earlier or rejected
  // line; they mean something only when `typed` ends up true.
  out.typed = false;
  AssistantContent& a = out.assistant;
  a.main_agent = true;
  a.has_content = false;
  bool delta = false;
  try {
    TextReader r = utf8_valid ? TextReader(line, *utf8_valid) : TextReader(line);
    ContentReader content(r, line, a);
    // Done before the walk so that a line without a "message" does not keep the blocks and edited
    // files of the line before.
    content.reset();
    if (r.ws() == '{') {
      each_member(r, [&](std::string_view key, auto colon) {
        const int which = is(key, "type")                 ? 1
                          : is(key, "parent_tool_use_id") ? 2
                          : is(key, "message")            ? 3
                          : is(key, "event")              ? 4
                                                          : 0;
        colon();
        if (which == 4) {
          delta = false;
          if (r.ws() != '{') return skip_any(r);
          delta = read_text_delta(r, out);
          return;
        }
        if (which == 1) {
          out.type.clear();
          if (r.ws() != '"') return skip_any(r);
          r.eat();
          out.type.assign(r.str());
        } else if (which == 2) {
          // A null or absent "parent_tool_use_id" marks the main agent's line. One byte is enough
          // to tell null, since skip_any then reads the rest of the word and fails on anything
          // else.
          a.main_agent = r.ws() == 'n';
          skip_any(r);
        } else if (which == 3) {
          a.has_content = false;
          // A repeated "message" starts over: with a content array in the first and the number 1
          // in the second, the result is no content and no blocks.
          content.reset();
          if (r.ws() != '{') return skip_any(r);
          each_member(r, [&](std::string_view mkey, auto mcolon) {
            const bool is_content = is(mkey, "content");
            mcolon();
            if (!is_content) return skip_any(r);
            a.has_content = r.ws() == '[';
            content.reset();
            if (a.has_content) content.read();
            else skip_any(r);
          });
        } else {
          skip_any(r);
        }
      });
    } else {
      skip_any(r);
    }
    r.end_document();
    content.finish();
  } catch (json::Fail&) {
    // `out` may be half filled here and its texts are not trimmed, so after false its contents
    // must not be used.
    return false;
  }
  // Combined only after the whole object is read, because "type" and "parent_tool_use_id" may
  // follow "event". Deltas of a subagent are thereby left out.
  out.typed = delta && a.main_agent && out.type == "stream_event";
  return true;
}

// An empty result stands for a value that is no object, or a "type" that is absent or not a
// string, which matches the empty type scan_stream_line leaves.
std::string stream_line_type(const nlohmann::json& line) {
  if (!line.is_object()) return {};
  const auto it = line.find("type");
  if (it == line.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool chat_log_keeps(std::string_view type) { return type == "assistant" || type == "user" || type == "result"; }

std::string write_sorted(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map: ascending byte order.
  return json::write_value(value);
}

// `files` given but empty writes an empty array, while nullopt writes no member. `typing` and
// `leaving` have no effect unless `queued` is true.
std::string qox_user_line(std::uint64_t at, const std::optional<std::vector<std::string>>& files, bool queued,
                          std::string_view text, bool typing, std::string_view sent, bool leaving) {
  nlohmann::json line = {{"at", at}, {"text", repaired_utf8(text)}, {"type", "qox_user"}};
  if (!sent.empty()) line["sent"] = repaired_utf8(sent);
  if (files) {
    auto arr = nlohmann::json::array();
    for (const auto& f : *files) arr.push_back(repaired_utf8(f));
    line["files"] = std::move(arr);
  }
  if (queued) line["queued"] = true;
  if (queued && typing) line["typing"] = true;
  if (queued && leaving) line["leaving"] = true;
  return write_sorted(line);
}

std::string qox_turn_line(const std::optional<std::string>& error, bool signed_out, bool stopped) {
  // "error" starts as null so the member is present in a turn that ended well too.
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

// The wording is singular for exactly 1 and plural for other counts. With a failure its text goes
// after the colon and a full stop is added, so `failure` should come without one.
std::string qox_dropped_note_line(std::uint64_t dropped, const std::optional<std::string>& failure) {
  std::string text;
  if (failure)
    text = std::string(dropped == 1 ? "Não consegui enviar a mensagem que esperava: "
                                    : "Não consegui enviar as mensagens que esperavam: ") +
           *failure + ".";
  else
    text = dropped == 1 ? "A mensagem que esperava foi cancelada." : "As mensagens que esperavam foram canceladas.";
  return write_sorted({{"dropped", dropped}, {"text", repaired_utf8(text)}, {"type", "qox_note"}});
}

std::string qox_memory_line(std::uint64_t news, AgentKind provider, std::string_view text) {
  return write_sorted({{"news", news},
                       {"provider", std::string(agent_kind_name(provider))},
                       {"text", repaired_utf8(text)},
                       {"type", "qox_memory"}});
}

// The id is built from the time passed in: 1700000000000 gives "qox-1700000000000".
nlohmann::json interrupt_request(std::uint64_t now_ms) {
  return {{"request", {{"subtype", "interrupt"}}},
          {"request_id", "qox-" + std::to_string(now_ms)},
          {"type", "control_request"}};
}

std::uint64_t now_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would become a huge number when made
  // unsigned; it is reported as 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The end is remembered: after a read that gives 0 or an error other than EINTR, later calls
// return false without touching the descriptor. before_read_ runs once per call, not again when an
// interrupted read is retried.
bool LineReader::read_some(char* to, std::size_t n, std::size_t& got) {
  if (eof_) return false;
  if (before_read_) before_read_();
  for (;;) {
    const ssize_t r = read_agent_output(fd_, end_watch_, ended_, to, n);
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

bool LineReader::fill() {
  if (!read_some(buf_.get(), kBuffer, len_)) return false;
  pos_ = 0;
  return true;
}

// Gives an empty string for an empty line and nullopt at the end. It looks only at the buffer, not
// at a line start carried by next_batch, so the two should not be mixed on one reader.
std::optional<std::string> LineReader::next() {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ == len_ && !fill()) break;
    any = true;
    const char* start = buf_.get() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    // Bytes past the bound are dropped but still consumed up to the newline: with a bound of 10, a
    // line of 15 bytes gives its first 10 and the next line starts where it should.
    if (line.size() < max_line_) line.append(start, std::min(take, max_line_ - line.size()));
    pos_ += take;
    if (nl) {
      ++pos_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      repair_utf8(line);
      return line;
    }
  }
  // A last line without a newline is still returned, provided it has at least one byte.
  if (!any || line.empty()) return std::nullopt;
  if (line.back() == '\r') line.pop_back();
  repair_utf8(line);
  return line;
}

}  // namespace qox

namespace qox {

void LineReader::add_line(LineBatch& batch, std::string_view line) {
  LineFacts facts = line_facts(line);
  if (!facts.valid_utf8) {
    // The view stored in the batch points into this string, so `owned` has to keep its elements in
    // place as it grows. The facts are taken again because they described the unrepaired bytes.
    const std::string& fixed = batch.owned.emplace_back(repaired_utf8(line));
    line = fixed;
    facts = line_facts(line);
  }
  batch.lines.push_back({line, facts});
}

// The carried start of a line grows by `n` more bytes (up to the bound). A
// line of a megabyte or more moves to a buffer of its own, where later reads
// land directly.
void LineReader::carry(const char* bytes, std::size_t n) {
  // Callers check that carried() is below max_line_ first; beyond it this unsigned subtraction
  // would wrap.
  n = std::min(n, max_line_ - carried());
  // A non-empty long_ is the sign that the line has moved there; from then on carry_ is empty and
  // stays out of use until the line ends.
  if (long_.size()) {
    long_.append({bytes, n});
  } else if (carry_.size() + n < kLongLine) {
    carry_.append(bytes, n);
  } else {
    long_.reserve(2 * kLongLine);
    long_.append(carry_);
    long_.append({bytes, n});
    // Assigning a new string, where clear() would keep the capacity, lets go of the large
    // allocation.
    carry_ = std::string();
  }
}

// Reads the next bytes of a long line straight onto its end. `end` is then
// where the line ends in them, if it does; the bytes after it are left in
// the buffer as any read leaves them. False at the end of the stream.
bool LineReader::fill_long(const char*& end) {
  // Capped at kBuffer so that whatever follows a newline in this read fits into buf_. The caller
  // makes sure that long_ is still below the bound and that buf_ has no unread bytes.
  const std::size_t room = std::min(kBuffer, max_line_ - long_.size());
  long_.reserve(long_.size() + room);
  char* to = long_.data() + long_.size();
  std::size_t got = 0;
  if (!read_some(to, room, got)) return false;
  const auto* nl = static_cast<const char*>(std::memchr(to, '\n', got));
  const std::size_t take = nl ? static_cast<std::size_t>(nl - to) : got;
  // Only the bytes before the newline join the line. With 100 bytes read and the newline at offset
  // 30, 30 are added, and the other 69 go to buf_ below; they still lie in the reserved room past
  // the new size.
  long_.resize(long_.size() + take);
  pos_ = len_ = 0;
  end = nl;
  if (nl) {
    len_ = got - take - 1;
    std::memcpy(buf_.get(), nl + 1, len_);
  }
  return true;
}

// The carried line, now whole, goes to the batch.
void LineReader::end_carried(LineBatch& batch) {
  partial_ = false;
  std::string_view line;
  // The size of long_ tells which buffer holds the line. Moving it into the batch avoids copying a
  // large line, and the batch then owns the bytes its view points to.
  if (long_.size()) {
    line = batch.large.emplace_back(std::move(long_)).view();
  } else {
    line = batch.owned.emplace_back(std::move(carry_));
    // A moved-from string has unspecified contents, so it is emptied before the next line is
    // carried in it.
    carry_.clear();
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  add_line(batch, line);
}

// Returns true with at least one line, or false at the end. Reads of "ab\ncd" and then "e\n" give
// "ab" from the first call, with "cd" carried over, and "cde" from the second.
bool LineReader::next_batch(LineBatch& batch) {
  batch.clear();
  for (;;) {
    // Views already in the batch point into buf_, which a refill would overwrite, so the batch
    // must be returned before reading again.
    if (pos_ == len_) {
      // Every byte read so far is handed out: the lines go before waiting.
      if (!batch.lines.empty()) return true;
      const char* end = nullptr;
      // Direct reading stops once the long line has reached its bound; fill() then takes over, and
      // the rest of the line is discarded through buf_.
      const bool more = partial_ && long_.size() && long_.size() < max_line_ ? fill_long(end) : fill();
      if (!more) {
        // The stream may end without a final newline; what was carried is then handed out as the
        // last line, and the next call returns false.
        if (!partial_ || carried() == 0) return false;
        end_carried(batch);
        return true;
      }
      if (end) end_carried(batch);
      continue;
    }
    const char* start = buf_.get() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    pos_ += take;
    if (!partial_ && nl) {
      // The usual case: the whole line is in the buffer and stays there.
      ++pos_;
      std::string_view line(start, std::min(take, max_line_));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      add_line(batch, line);
      continue;
    }
    // At the bound the bytes are skipped but partial_ stays set, so the rest of an overlong line
    // is not mistaken for a new one.
    if (carried() < max_line_) carry(start, take);
    partial_ = true;
    if (!nl) continue;
    ++pos_;
    end_carried(batch);
  }
}

}  // namespace qox
