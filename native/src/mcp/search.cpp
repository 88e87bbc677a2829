/*
 * Searches the stored chat logs for messages that hold all words of a query, and reads the last
 * messages of one project's chat. Both paths list the chats from the index, then stream a log
 * through `scan_log_messages`, which rules lines out on their raw bytes before it parses the few
 * that remain. The search shares the logs among threads: each keeps its own bounded heap of the
 * newest matches, and the heaps are merged, sorted and cut to the limit after the join. An
 * assistant's message has no time of its own here and takes that of the last person's line before
 * it, so a log has to be read from its start and in order.
 */
#include "mcp/search.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/utf8.h"
#include "session/chat_key.h"
#include "session/chat_log.h"
#include "session/stream.h"
#include "store/chat_index_file.h"
#include "text/text.h"

namespace qox::mcp {
namespace fs = std::filesystem;

namespace {

// Gives the number of bytes used and puts the character in `cp`; `i` must lie inside `s`. Bytes
// that form no valid sequence give U+FFFD and the skip that `utf8_sequence_length` reports, which
// the loops built on this need to be at least 1 to move on.
std::size_t decode_cp(std::string_view s, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  std::size_t skip = 0;
  const std::size_t len = utf8_sequence_length(p, s.size() - i, skip);
  if (len == 0) {
    cp = 0xFFFD;
    return skip;
  }
  // The lead byte gives its low bits and each following byte six more: C3 A9 is 0x03 then 0x29, so
  // (0x03 << 6) | 0x29 = 0xE9.
  cp = len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return len;
}

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound for the characters, so the string does not grow again.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_cp(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

void put_utf8(std::string& out, char32_t cp) { append_code_point_utf8(out, cp); }

bool all_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view s, std::size_t i, char32_t& v) {
  // Checks the room for all four digits first; on false, `v` may hold a partial value and must not
  // be used.
  if (i + 4 > s.size()) return false;
  v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// A loose folded form of raw JSON text, for ruling lines out before they
// are parsed: escapes decoded, ASCII lower-cased, every other character as
// its fold's ASCII letters, marks dropped, and anything else non-ASCII as a
// byte no ASCII word holds. Whatever folded ASCII word a string holds, its
// loose form holds too (it may hold more).
class LooseFold {
 public:
  LooseFold() {
    for (int c = 0; c < 128; ++c) lower_[c] = ascii_lower(static_cast<char>(c));
  }

  /// The loose form of every string that follows a "text" key in the line,
  /// each followed by a blank: the message of a line is made of such strings
  /// only (the person's "text", the assistant's text blocks).
  std::string_view texts_view(std::string_view line) {
    // The quotes are part of the key, so an escaped \"text\" inside a string does not match: a
    // backslash stands before its closing quote. The returned view points into `buf_` and lasts
    // until the next call.
    static constexpr std::string_view kKey = "\"text\"";
    // A character or an escape never gives more than three bytes per byte.
    if (cap_ < line.size() * 3 + 16) {
      // The old bytes are not carried over, since every call writes the buffer from its start.
      cap_ = line.size() * 3 + 16;
      buf_ = std::make_unique<char[]>(cap_);
    }
    char* o = buf_.get();
    std::size_t pos = 0;
    for (;;) {
      const void* hit = ::memmem(line.data() + pos, line.size() - pos, kKey.data(), kKey.size());
      if (!hit) break;
      std::size_t j = static_cast<std::size_t>(static_cast<const char*>(hit) - line.data()) + kKey.size();
      // The search goes on from here when the hit proves to be no key. In
      // {"type":"text","text":"Oi"} the first hit is a value followed by a comma and is passed
      // over; the second has its colon and gives "oi ".
      pos = j;
      while (j < line.size() && is_json_space(line[j])) ++j;
      if (j >= line.size() || line[j] != ':') continue;
      ++j;
      while (j < line.size() && is_json_space(line[j])) ++j;
      if (j >= line.size() || line[j] != '"') continue;
      const std::size_t begin = j + 1;
      const std::size_t end = string_end(line, begin);
      o = convert(line.substr(begin, end - begin), o);
      *o++ = ' ';
      pos = end;
    }
    return std::string_view(buf_.get(), static_cast<std::size_t>(o - buf_.get()));
  }

 private:
  static bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Where the JSON string that starts at `begin` ends (its closing quote, or
  // the end of the line).
  static std::size_t string_end(std::string_view line, std::size_t begin) {
    // A quote closes the string only after an even number of backslashes: in a\"b the one
    // backslash escapes the quote, while in a\\" the two are an escaped backslash and the quote
    // closes. The count stops at `begin`, so nothing before the string is taken in.
    std::size_t k = begin;
    for (;;) {
      const void* q = std::memchr(line.data() + k, '"', line.size() - k);
      if (!q) return line.size();
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - line.data());
      std::size_t slashes = 0;
      while (at > begin + slashes && line[at - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return at;
      k = at + 1;
    }
  }

  char* convert(std::string_view s, char* o) {
    // Writes the loose form of the raw string contents at `o` and returns the new end; it checks
    // no room, so the caller must have sized the buffer.
    const std::size_t n = s.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < n) {
      const unsigned char c = p[i];
      if (c < 0x80 && c != '\\') {
        *o++ = lower_[c];
        ++i;
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= n) {
          *o++ = '\\';
          ++i;
          continue;
        }
        const char e = static_cast<char>(p[i + 1]);
        // Zero stands for "not a simple escape", which works because none of the cases below gives
        // a zero byte.
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          default: break;
        }
        if (plain) {
          *o++ = plain;
          i += 2;
          continue;
        }
        char32_t v;
        // A broken escape is kept as a plain backslash, and the characters after it are read as
        // ordinary text.
        if (e != 'u' || !read_hex4(s, i + 2, v)) {
          *o++ = '\\';
          ++i;
          continue;
        }
        i += 6;
        if (v >= 0xD800 && v <= 0xDBFF && i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
          char32_t lo;
          if (read_hex4(s, i + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        o = add(v, o);
        continue;
      }
      char32_t cp;
      i += decode_cp(s, i, cp);
      o = add(cp, o);
    }
    return o;
  }

  char* add(char32_t cp, char* o) {
    if (cp < 0x80) {
      *o++ = lower_[cp];
      return o;
    }
    if (cp < kSmall) {
      Small& e = small_[cp];
      if (!e.known) {
        const std::string l = loose(cp);
        // The length is cut to the size of `bytes`, so the copy below stays inside the entry.
        e.len = static_cast<unsigned char>(std::min<std::size_t>(l.size(), sizeof e.bytes));
        std::memcpy(e.bytes, l.data(), e.len);
        e.known = true;
      }
      for (unsigned k = 0; k < e.len; ++k) *o++ = e.bytes[k];
      return o;
    }
    auto it = cache_.find(cp);
    // The fold runs once for each distinct character; later ones come from the cache.
    if (it == cache_.end()) it = cache_.emplace(cp, loose(cp)).first;
    for (const char c : it->second) *o++ = c;
    return o;
  }

  // The two-byte characters (Latin letters with accents among them) are
  // looked up in a table; the loose form of one never passes three bytes.
  static constexpr char32_t kSmall = 0x800;
  // `known` tells an entry not yet worked out from one whose loose form is empty, as that of a
  // combining mark is.
  struct Small {
    bool known = false;
    unsigned char len = 0;
    char bytes[3] = {};
  };
  // Indexed by code point and filled on first use. Every scan makes its own `LooseFold`, so
  // threads share neither this table nor the cache.
  std::vector<Small> small_ = std::vector<Small>(kSmall);

  // A character's loose form: its fold's ASCII, marks left out.
  static std::string loose(char32_t cp) {
    // A lone surrogate is no character and cannot be encoded, so it is answered before the Unicode
    // calls below.
    if (cp >= 0xD800 && cp <= 0xDFFF) return "\x01";
    // Dropping marks makes "e" followed by U+0301 give "e", the same as the single character "é".
    if (u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK) return "";
    if (is_white_space(cp)) return " ";
    std::string one;
    put_utf8(one, cp);
    const std::string folded = fold_text(one);
    if (folded.empty()) return " ";
    std::string r;
    for (std::size_t i = 0; i < folded.size();) {
      char32_t f;
      i += decode_cp(folded, i, f);
      if (f < 0x80) {
        r += static_cast<char>(f);
      } else if (u_charType(static_cast<UChar32>(f)) != U_NON_SPACING_MARK) {
        // The filler byte keeps its place between the letters around it, so they do not join into
        // a word the text does not hold.
        r += '\x01';
      }
    }
    return r;
  }

  char lower_[128];
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::unordered_map<char32_t, std::string> cache_;
};

// Lets a non-negative integer through whether the JSON value is stored signed or unsigned; a
// negative one would wrap to a huge time when read as `std::uint64_t`.
bool is_uint(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// One stored line as the transcript reader reads it: the message it gives,
// if any; a person's line moves the time of the messages after it.
bool line_message(const nlohmann::json& line, std::uint64_t& person_at, LogMessage& out) {
  const std::string type = stream_line_type(line);
  if (type == "assistant") {
    const auto parent = line.find("parent_tool_use_id");
    // Assistant lines with a non-null parent_tool_use_id give no message.
    if (parent != line.end() && !parent->is_null()) return false;
    const auto msg = line.find("message");
    if (msg == line.end() || !msg->is_object()) return false;
    const auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return false;
    const auto texts = line_type_text(*content);
    // An assistant line without text gives no message, while a person's line without text below
    // gives an empty one.
    if (texts.empty()) return false;
    std::string joined;
    for (const auto& t : texts) {
      if (!joined.empty()) joined += "\n\n";
      joined += t;
    }
    out = LogMessage{person_at, false, std::move(joined)};
    return true;
  }
  if (type == "qox_user") {
    // Without a usable "at" the earlier time stays in force, for this message and for those after
    // it.
    if (const auto at = line.find("at"); at != line.end() && is_uint(*at)) person_at = at->get<std::uint64_t>();
    std::string text;
    if (const auto t = line.find("text"); t != line.end() && t->is_string()) text = t->get<std::string>();
    out = LogMessage{person_at, true, std::move(text)};
    return true;
  }
  return false;
}

// Reads a log line by line through one buffer: a line the caller passes
// over by its opening is dropped as it streams by, so memory holds the
// buffer and the longest line the caller reads, whatever the log's size.
class LogReader {
 public:
  explicit LogReader(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return;
    struct stat st {};
    // The check is made on the open descriptor, so it holds for the very file that is read. With
    // `fd_` back at -1, `ok` is false and the destructor does not close it again.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    buf_.resize(kChunk);
  }
  ~LogReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The next line (without "\n"), or nothing at the end. `skip` is asked,
  // with the line's first bytes, whether the line may be dropped unread
  // (then an empty line is given in its place).
  template <class Skip>
  std::optional<std::string_view> next(const Skip& skip) {
    for (;;) {
      // The rest of a dropped line is thrown away buffer by buffer until its "\n" turns up.
      if (dropping_) {
        const void* nl = std::memchr(buf_.data() + head_, '\n', tail_ - head_);
        if (nl) {
          head_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
          dropping_ = false;
          // The empty line stands for the dropped one, so the caller's line count stays in step
          // with the file.
          return std::string_view();
        }
        head_ = tail_ = 0;
        if (!fill()) return eof_line();
        continue;
      }
      const void* nl = std::memchr(buf_.data() + head_, '\n', tail_ - head_);
      if (nl) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        const std::string_view line(buf_.data() + head_, end - head_);
        head_ = end + 1;
        // The view points into `buf_`, and the next call may move or overwrite those bytes: the
        // caller must be done with it by then.
        return line;
      }
      // A line longer than what the buffer holds now: drop it when its
      // opening allows, else keep all of it.
      if (tail_ - head_ >= kOpening && skip(std::string_view(buf_.data() + head_, tail_ - head_))) {
        dropping_ = true;
        head_ = tail_ = 0;
        // If the file ends right here the dropped line is still given once, as an empty one; the
        // call after that finds `dropping_` set and reports the end.
        if (!fill()) return std::string_view();
        continue;
      }
      // Moves the unfinished line to the front, so that the room behind it can be filled.
      if (head_ > 0) {
        std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
      }
      // The line alone fills the buffer, so it grows from 1 MiB to 2, then 4, and so on. Without
      // this, `fill` would ask for zero bytes and take the 0 it gets for the end of the file.
      if (tail_ == buf_.size()) buf_.resize(buf_.size() * 2);
      if (!fill()) return eof_line();
    }
  }

 private:
  static constexpr std::size_t kChunk = 1u << 20;
  // Fewest bytes shown to `skip`. The test in `scan_log_messages` needs 19, {"type":" and
  // assistant" together; on less, a type name cut short would look like another type.
  static constexpr std::size_t kOpening = 64;

  // Reads more after tail_; false at the end of the file or on an error.
  bool fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + tail_, buf_.size() - tail_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      tail_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // The last line, which has no "\n".
  std::optional<std::string_view> eof_line() {
    // Nothing is left when the log ends in "\n", so no extra empty line is given.
    if (dropping_ || head_ == tail_) {
      dropping_ = false;
      head_ = tail_ = 0;
      return std::nullopt;
    }
    const std::string_view line(buf_.data() + head_, tail_ - head_);
    head_ = tail_;
    return line;
  }

  int fd_ = -1;
  std::vector<char> buf_;
  // The unread bytes are those from `head_` up to, but not including, `tail_`.
  std::size_t head_ = 0, tail_ = 0;
  bool dropping_ = false;
};

// Counts the processors this process may run on, which can be fewer than the machine has.
// `hardware_concurrency` may answer 0, hence the last step.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

// Gives a value from 1 to `max`. Zero must not get through: `Best::wanted` would read the front of
// an empty heap, and `read_conversation_end` would pop from an empty deque.
std::size_t clamp_count(std::uint64_t n, std::size_t max) {
  if (n == 0) return 1;
  return n > max ? max : static_cast<std::size_t>(n);
}

// A found message and where it was found, for the newest-first order in
// which equal times keep the order of finding.
struct Found {
  std::uint64_t at = 0;
  // The chat's index in the list from `load_chat_folders`; `seq` is the line number in its log.
  // The pair is unique to a message, so no two finds tie.
  std::size_t row = 0;
  std::uint64_t seq = 0;
  bool by_person = false;
  std::string text;
};

// True when `a` comes before `b` in the answer.
bool comes_first(const Found& a, const Found& b) {
  if (a.at != b.at) return a.at > b.at;
  if (a.row != b.row) return a.row < b.row;
  return a.seq < b.seq;
}

// The best `limit` found messages; the last of them sits at the heap's top.
class Best {
 public:
  explicit Best(std::size_t limit) : limit_(limit) {}

  // Tells whether a message could still enter. With a limit of 2 and times 50 and 30 held, 40 is
  // wanted and 20 is not.
  bool wanted(std::uint64_t at, std::size_t row, std::uint64_t seq) const {
    if (heap_.size() < limit_) return true;
    const Found probe{at, row, seq, false, {}};
    return comes_first(probe, heap_.front());
  }
  void add(Found f) {
    // When full, the last in order gives way without any comparison, so ask `wanted` before
    // adding.
    if (heap_.size() >= limit_) {
      std::pop_heap(heap_.begin(), heap_.end(), comes_first);
      heap_.pop_back();
    }
    heap_.push_back(std::move(f));
    std::push_heap(heap_.begin(), heap_.end(), comes_first);
  }
  // Hands the messages over in heap order, not sorted, and ends the use of this object.
  std::vector<Found> take() { return std::move(heap_); }

 private:
  std::size_t limit_;
  std::vector<Found> heap_;
};

}  // namespace

std::vector<ChatRow> load_chat_folders(const fs::path& data_dir) {
  const ChatIndexFile index = peek_chats_index(data_dir / "chats" / "index.json");
  // Holds the chat's time beside its row just for the sort.
  struct Sorted {
    ChatRow row;
    std::uint64_t at;
  };
  std::vector<Sorted> rows;
  for (const auto& [key, stat] : index.chats) {
    if (stat.messages == 0) continue;
    const auto parts = parse_chat_key(key);
    if (!parts) continue;
    ChatRow row;
    row.key = key;
    row.kind = parts->kind;
    // The title falls back to the last part of the folder: "/srv/loja" gives "loja".
    std::string fallback = parts->folder;
    if (const auto slash = fallback.rfind('/'); slash != std::string::npos) fallback = fallback.substr(slash + 1);
    if (const auto f = index.folders.find(parts->folder); f != index.folders.end()) {
      row.cwd = f->second.cwd;
      row.title = f->second.title.empty() ? fallback : f->second.title;
    } else {
      row.cwd = parts->folder;
      row.title = fallback;
    }
    rows.push_back({std::move(row), stat.at});
  }
  // Newest chat first, with the key settling ties. Callers rely on this: the search breaks equal
  // times by row, and `read_conversation_end` takes the first row that fits.
  std::sort(rows.begin(), rows.end(), [](const Sorted& a, const Sorted& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.row.key < b.row.key;
  });
  std::vector<ChatRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.row));
  return out;
}

std::vector<std::string> read_chat_lines(const fs::path& data_dir, std::string_view key) {
  return chat_log_lines(data_dir / "chats", key);
}

namespace {

// The time of one of the program's own person's lines as its writer lays
// them out ({"at":N,…,"type":"qox_user"}), read without parsing; nothing
// for a line of any other shape.
std::optional<std::uint64_t> own_person_time(std::string_view line) {
  static constexpr std::string_view kHead = "{\"at\":";
  static constexpr std::string_view kTail = ",\"type\":\"qox_user\"}";
  std::string_view l = line;
  // A line may end in "\r\n", and the reader takes away just the "\n".
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (!l.starts_with(kHead) || !l.ends_with(kTail)) return std::nullopt;
  std::uint64_t v = 0;
  std::size_t i = kHead.size(), digits = 0;
  // Nineteen digits always fit in 64 bits. A longer number stops on a digit instead of the comma
  // and gives nothing, so the line is parsed in full.
  for (; i < l.size() && l[i] >= '0' && l[i] <= '9' && digits < 19; ++i, ++digits) v = v * 10 + (l[i] - '0');
  if (digits == 0 || i >= l.size() || l[i] != ',') return std::nullopt;
  return v;
}

}  // namespace

void scan_log_messages(const fs::path& file, const std::vector<std::string>* ascii_words,
                       const std::function<bool(LogMessage&&)>& each,
                       const std::function<bool(std::uint64_t at, std::uint64_t line)>& wanted) {
  // Messages go to `each` in file order until it returns false; a log that cannot be opened gives
  // none. With `ascii_words`, a person's line that cannot match may still arrive, marked by
  // `may_match`, so the callback has to look at that mark.
  LogReader log(file);
  if (!log.ok()) return;
  static constexpr std::string_view kUser = "\"qox_user\"";
  static constexpr std::string_view kAssistant = "\"assistant\"";
  static constexpr std::string_view kTypeFirst = "{\"type\":\"";
  static constexpr std::string_view kUserType = "qox_user\"";
  static constexpr std::string_view kAssistantType = "assistant\"";
  // Only a person's line or an assistant's line gives a message, and its
  // type is written as one of these two tokens. Agents put "type" first: a
  // line that opens with another type is passed over unread (the bulk of a
  // log, tool results and stream events, costs only the search for its end).
  auto other_type = [](std::string_view opening) {
    if (!opening.starts_with(kTypeFirst)) return false;
    const std::string_view rest = opening.substr(kTypeFirst.size());
    return !rest.starts_with(kUserType) && !rest.starts_with(kAssistantType);
  };
  const bool filtered = ascii_words && !ascii_words->empty();
  LooseFold loose;
  std::uint64_t person_at = 0;
  std::uint64_t number = 0;
  // The number goes up in the loop's own step, so lines passed over by `continue` count too.
  for (auto next = log.next(other_type); next; next = log.next(other_type), ++number) {
    const std::string_view line = *next;
    bool person = false, helper = false;
    if (line.starts_with(kTypeFirst)) {
      const std::string_view rest = line.substr(kTypeFirst.size());
      person = rest.starts_with(kUserType);
      helper = rest.starts_with(kAssistantType);
    } else {
      // With the keys in another order the token may be anywhere in the line, even inside a text.
      // This only selects candidates; `line_message` decides by the parsed type.
      person = contains(line, kUser);
      helper = !person && contains(line, kAssistant);
    }
    if (!person && !helper) continue;
    bool may_match = true;
    if (filtered) {
      const std::string_view view = loose.texts_view(line);
      may_match = std::all_of(ascii_words->begin(), ascii_words->end(),
                              [&](const std::string& w) { return contains(view, w); });
      // An assistant's line can go at once, but a person's line still sets the time of the replies
      // after it.
      if (!may_match && !person) continue;
      if (!may_match) {
        // Only its time matters.
        if (const auto at = own_person_time(line)) {
          person_at = *at;
          continue;
        }
      }
    }
    // `person_at` is already the time this reply would get, so one that cannot enter the results
    // is dropped before the costly parse. Person's lines are not asked about, since their time
    // must be read anyway.
    if (helper && wanted && !wanted(person_at, number)) continue;
    auto parsed = parse_stream_line(line);
    // A line with broken UTF-8 gets a second try on the text `valid_text` makes of it.
    if (!parsed && !valid_utf8(line)) parsed = parse_stream_line(valid_text(line));
    LogMessage m;
    if (parsed && line_message(*parsed, person_at, m)) {
      m.may_match = may_match;
      m.line = number;
      if (!each(std::move(m))) return;
    }
  }
}

std::vector<std::string> query_words(std::string_view query) {
  const std::string folded = fold_text(query);
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < folded.size();) {
    char32_t cp;
    const std::size_t len = decode_cp(folded, i, cp);
    if (is_white_space(cp)) {
      // The moved-from string has no defined contents, so the `clear` after it is needed before
      // the next word.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(folded, i, len);
    }
    i += len;
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

namespace {

// The fold of a text whose characters all lie below U+0100 (ASCII and
// Latin-1, which composition and lower-casing leave one for one), without
// the general Unicode path; false for any other text.
bool fold_latin1(std::string_view text, std::string& out) {
  // Must give what `fold_text` gives, since the query's words are folded by that one. On false,
  // `out` holds a partial result to be overwritten.
  out.clear();
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    // C2 and C3 are the only lead bytes for U+0080 to U+00FF.
    if ((c != 0xC2 && c != 0xC3) || i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return false;
    char32_t cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    i += 2;
    // Capitals lie 0x20 below their small letters, save 0xD7, the multiplication sign. "É" is
    // 0xC9, becomes 0xE9 and is written as "e".
    if ((cp >= 0xC0 && cp <= 0xDE) && cp != 0xD7) cp += 0x20;
    switch (cp) {
      case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: out += 'a'; continue;
      case 0xE7: out += 'c'; continue;
      case 0xE8: case 0xE9: case 0xEA: case 0xEB: out += 'e'; continue;
      case 0xEC: case 0xED: case 0xEE: case 0xEF: out += 'i'; continue;
      case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: out += 'o'; continue;
      case 0xF9: case 0xFA: case 0xFB: case 0xFC: out += 'u'; continue;
      default: put_utf8(out, cp);
    }
  }
  return true;
}

}  // namespace

bool folded_contains_all(std::string_view text, const std::vector<std::string>& words) {
  // The words may stand in any order and inside longer words; an empty list is always met.
  std::string folded;
  if (!fold_latin1(text, folded)) folded = fold_text(text);
  for (const auto& w : words)
    if (!contains(folded, w)) return false;
  return true;
}

std::optional<std::size_t> find_chars(const std::u32string& chars, const std::u32string& word) {
  if (word.size() > chars.size()) return std::nullopt;
  const auto pos = chars.find(word);
  if (pos == std::u32string::npos) return std::nullopt;
  return pos;
}

std::string conversation_excerpt(std::string_view text, const std::vector<std::string>& words) {
  const std::string collapsed = collapse_white(text);
  const std::u32string chars = to_chars(collapsed);
  const std::size_t n = chars.size();
  if (n <= kExcerptChars) return collapsed;
  std::size_t start = 0;
  std::size_t stop = kExcerptChars;
  const std::u32string folded = to_chars(fold_text(collapsed));
  // A position in the folded text points at the same character of the original only while both
  // have the same length. Otherwise the excerpt stays at the beginning.
  if (folded.size() == n) {
    std::optional<std::size_t> first;
    for (const auto& w : words) {
      const auto p = find_chars(folded, to_chars(w));
      // The earliest place where any of the words occurs wins, whatever their order in the query.
      if (p && (!first || *p < *first)) first = p;
    }
    if (first) {
      start = *first > kExcerptBefore ? *first - kExcerptBefore : 0;
      stop = std::min(n, start + kExcerptChars);
    }
  }
  std::string out;
  if (start > 0) out += "\u2026";
  for (std::size_t i = start; i < stop; ++i) put_utf8(out, chars[i]);
  if (stop < n) out += "\u2026";
  return out;
}

std::vector<Hit> search_conversations(const fs::path& data_dir, std::string_view query, std::string_view project,
                                      std::uint64_t limit, unsigned threads) {
  const auto words = query_words(query);
  if (words.empty()) return {};
  // Only these words can rule lines out early: the loose form holds no non-ASCII letter, so a word
  // with one would reject every line. `folded_contains_all` checks the full list later.
  std::vector<std::string> ascii_words;
  for (const auto& w : words)
    if (all_ascii(w)) ascii_words.push_back(w);
  const std::string filter = fold_text(project);
  const auto rows = load_chat_folders(data_dir);
  std::vector<std::size_t> jobs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (filter.empty() || contains(fold_text(rows[i].title), filter) || contains(fold_text(rows[i].cwd), filter))
      jobs.push_back(i);
  }
  const std::size_t keep = clamp_count(limit, kSearchMax);
  const fs::path chats = data_dir / "chats";

  // Each thread claims the next log through this counter, so no log is read twice and a long one
  // does not hold up the others. The lists they share are only read.
  std::atomic<std::size_t> next{0};
  auto work = [&](Best& best) {
    for (;;) {
      const std::size_t j = next.fetch_add(1);
      if (j >= jobs.size()) return;
      const std::size_t row = jobs[j];
      scan_log_messages(
          chat_log_path(chats, rows[row].key), &ascii_words,
          [&](LogMessage&& m) {
            // The cheap tests come first; the text is folded only if the message could still enter
            // the heap.
            if (m.may_match && best.wanted(m.at, row, m.line) && folded_contains_all(m.text, words))
              best.add(Found{m.at, row, m.line, m.by_person, std::move(m.text)});
            return true;
          },
          [&](std::uint64_t at, std::uint64_t line) { return best.wanted(at, row, line); });
    }
  };

  unsigned n = threads ? threads : usable_processors();
  // With no chat to search this gives 0; one heap is still made below, and `work` returns at once.
  n = static_cast<unsigned>(std::min<std::size_t>(n, jobs.size()));
  // One heap per thread needs no lock. Each holds the full `keep`, because all the newest matches
  // may lie in logs read by the same thread. The vector keeps its size from here on, since the
  // threads hold references into it.
  std::vector<Best> bests(std::max(1u, n), Best(keep));
  if (n <= 1) {
    work(bests[0]);
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work, std::ref(bests[t]));
    work(bests[0]);
    for (auto& t : pool) t.join();
  }
  std::vector<Found> all;
  for (auto& b : bests) {
    auto part = b.take();
    std::move(part.begin(), part.end(), std::back_inserter(all));
  }
  // The order has no ties, so the answer does not depend on which thread read which log.
  std::sort(all.begin(), all.end(), comes_first);
  if (all.size() > keep) all.resize(keep);
  std::vector<Hit> hits;
  hits.reserve(all.size());
  for (auto& f : all) {
    hits.push_back(Hit{rows[f.row].title, conversation_excerpt(f.text, words), f.at, f.by_person, rows[f.row].kind});
  }
  return hits;
}

Result<ConversationEnd> read_conversation_end(const fs::path& data_dir, std::string_view project,
                                              std::optional<AgentKind> assistant, std::uint64_t count) {
  const std::string wanted = fold_text(project);
  if (wanted.empty()) return fail("diga de qual projeto");
  const auto rows = load_chat_folders(data_dir);
  std::vector<const ChatRow*> kept;
  bool exact = false;
  for (const auto& r : rows) {
    const std::string title = fold_text(r.title);
    if (title == wanted || contains(title, wanted) || contains(fold_text(r.cwd), wanted)) {
      kept.push_back(&r);
      if (title == wanted) exact = true;
    }
  }
  if (exact) {
    // An exact title beats partial matches: "loja" picks "loja" even when "loja nova" exists as
    // well.
    std::erase_if(kept, [&](const ChatRow* r) { return fold_text(r->title) != wanted; });
  }
  // Counts distinct titles, not chats, so a project with a chat for each of two assistants is not
  // ambiguous.
  std::set<std::string> titles;
  for (const auto* r : kept) titles.insert(r->title);
  const std::string asked = trim_text(project);
  if (titles.size() >= 2) {
    std::string list;
    for (const auto& t : titles) {
      if (!list.empty()) list += ", ";
      list += t;
    }
    return fail("mais de um projeto combina com \u201c" + asked + "\u201d: " + list + ". Diga qual.");
  }
  const ChatRow* chosen = nullptr;
  for (const auto* r : kept) {
    // Rows come newest first, so this is the latest chat that fits; without an `assistant` any
    // kind does.
    if (!assistant || r->kind == *assistant) {
      chosen = r;
      break;
    }
  }
  if (!chosen) {
    // The project was found but has no chat with the assistant asked for, which deserves its own
    // message.
    if (!kept.empty()) return fail("não há conversa com esse assistente nesse projeto");
    return fail("não achei conversa de um projeto chamado \u201c" + asked + "\u201d");
  }
  const std::size_t keep = clamp_count(count, kReadMax);
  std::deque<LogMessage> last;
  scan_log_messages(chat_log_path(data_dir / "chats", chosen->key), nullptr, [&](LogMessage&& m) {
    // The deque never holds more than `keep` messages, so the end of a long log costs little
    // memory; they stay oldest first.
    if (last.size() == keep) last.pop_front();
    last.push_back(std::move(m));
    return true;
  });
  ConversationEnd end;
  end.title = chosen->title;
  end.kind = chosen->kind;
  for (auto& m : last)
    end.hits.push_back(Hit{chosen->title, first_chars(m.text, kReadTextChars), m.at, m.by_person, chosen->kind});
  return end;
}

}  // namespace qox::mcp
