#include "mcp/search.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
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

// Bytes of a log passed over before they are given back to the system, so
// that reading a log of any size keeps only a window of it in memory.
constexpr std::size_t kReleaseWindow = 32u << 20;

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
  cp = len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return len;
}

std::u32string to_chars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decode_cp(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
  if (i + 4 > s.size()) return false;
  v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  return true;
}

// A loose folded form of a raw JSON line, for ruling lines out before they
// are parsed: escapes decoded, ASCII lower-cased, every other character as
// its fold's ASCII letters, marks dropped, and anything else non-ASCII as a
// byte no ASCII word holds. Whatever folded ASCII word a string of the line
// holds, this form holds too (it may hold more).
class LooseFold {
 public:
  void view(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
      const char c = s[i];
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x80 && c != '\\') {
        out += ascii_lower(c);
        ++i;
        continue;
      }
      if (c == '\\') {
        if (i + 1 >= n) {
          out += c;
          ++i;
          continue;
        }
        const char e = s[i + 1];
        switch (e) {
          case '"': out += '"'; i += 2; continue;
          case '\\': out += '\\'; i += 2; continue;
          case '/': out += '/'; i += 2; continue;
          case 'b': out += '\b'; i += 2; continue;
          case 'f': out += '\f'; i += 2; continue;
          case 'n': out += '\n'; i += 2; continue;
          case 'r': out += '\r'; i += 2; continue;
          case 't': out += '\t'; i += 2; continue;
          case 'u': {
            char32_t v;
            if (!read_hex4(s, i + 2, v)) {
              out += c;
              ++i;
              continue;
            }
            i += 6;
            if (v >= 0xD800 && v <= 0xDBFF && i + 6 <= n && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t lo;
              if (read_hex4(s, i + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
              }
            }
            add(v, out);
            continue;
          }
          default:
            out += c;
            ++i;
            continue;
        }
      }
      char32_t cp;
      i += decode_cp(s, i, cp);
      add(cp, out);
    }
  }

 private:
  void add(char32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += ascii_lower(static_cast<char>(cp));
      return;
    }
    auto it = cache_.find(cp);
    if (it == cache_.end()) it = cache_.emplace(cp, loose(cp)).first;
    out += it->second;
  }

  static std::string loose(char32_t cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return "\x01";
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
        r += '\x01';
      }
    }
    return r;
  }

  std::unordered_map<char32_t, std::string> cache_;
};

bool is_uint(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// One stored line as the transcript reader reads it: the message it gives,
// if any; a person's line moves the time of the messages after it.
bool line_message(const nlohmann::json& line, std::uint64_t& person_at, LogMessage& out) {
  const std::string type = stream_line_type(line);
  if (type == "assistant") {
    const auto parent = line.find("parent_tool_use_id");
    if (parent != line.end() && !parent->is_null()) return false;
    const auto msg = line.find("message");
    if (msg == line.end() || !msg->is_object()) return false;
    const auto content = msg->find("content");
    if (content == msg->end() || !content->is_array()) return false;
    const auto texts = line_type_text(*content);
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
    if (const auto at = line.find("at"); at != line.end() && is_uint(*at)) person_at = at->get<std::uint64_t>();
    std::string text;
    if (const auto t = line.find("text"); t != line.end() && t->is_string()) text = t->get<std::string>();
    out = LogMessage{person_at, true, std::move(text)};
    return true;
  }
  return false;
}

// A read-only view of a whole file that gives the pages it passed back.
class MappedLog {
 public:
  explicit MappedLog(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
        ::madvise(p, size_, MADV_SEQUENTIAL);
      }
    }
    ::close(fd);
  }
  ~MappedLog() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedLog(const MappedLog&) = delete;
  MappedLog& operator=(const MappedLog&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Everything before `pos` will not be read again.
  void passed(std::size_t pos) {
    if (pos < released_ + kReleaseWindow) return;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upto = pos / page * page;
    if (upto <= released_) return;
    ::madvise(const_cast<char*>(data_) + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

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

std::size_t clamp_count(std::uint64_t n, std::size_t max) {
  if (n == 0) return 1;
  return n > max ? max : static_cast<std::size_t>(n);
}

// A found message and where it was found, for the newest-first order in
// which equal times keep the order of finding.
struct Found {
  std::uint64_t at = 0;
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

  bool wanted(std::uint64_t at, std::size_t row, std::uint64_t seq) const {
    if (heap_.size() < limit_) return true;
    const Found probe{at, row, seq, false, {}};
    return comes_first(probe, heap_.front());
  }
  void add(Found f) {
    if (heap_.size() >= limit_) {
      std::pop_heap(heap_.begin(), heap_.end(), comes_first);
      heap_.pop_back();
    }
    heap_.push_back(std::move(f));
    std::push_heap(heap_.begin(), heap_.end(), comes_first);
  }
  std::vector<Found> take() { return std::move(heap_); }

 private:
  std::size_t limit_;
  std::vector<Found> heap_;
};

}  // namespace

std::vector<ChatRow> load_chat_folders(const fs::path& data_dir) {
  const ChatIndexFile index = peek_chats_index(data_dir / "chats" / "index.json");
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

void scan_log_messages(const fs::path& file, const std::vector<std::string>* ascii_words,
                       const std::function<bool(LogMessage&&)>& each) {
  MappedLog log(file);
  if (!log.data()) return;
  static constexpr std::string_view kUser = "\"qox_user\"";
  static constexpr std::string_view kAssistant = "\"assistant\"";
  const bool filtered = ascii_words && !ascii_words->empty();
  LooseFold loose;
  std::string view;
  std::uint64_t person_at = 0;
  const char* base = log.data();
  const std::size_t size = log.size();
  std::size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(base + pos, '\n', size - pos);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : size;
    const std::string_view line(base + pos, end - pos);
    pos = end + 1;
    // Only a person's line or an assistant's line gives a message, and its
    // type is written as one of these two tokens.
    const bool person = contains(line, kUser);
    if (person || contains(line, kAssistant)) {
      bool wanted = true;
      if (!person && filtered) {
        loose.view(line, view);
        for (const auto& w : *ascii_words) {
          if (!contains(view, w)) {
            wanted = false;
            break;
          }
        }
      }
      if (wanted) {
        auto parsed = parse_stream_line(line);
        if (!parsed && !valid_utf8(line)) parsed = parse_stream_line(valid_text(line));
        LogMessage m;
        if (parsed && line_message(*parsed, person_at, m) && !each(std::move(m))) return;
      }
    }
    log.passed(pos);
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

bool folded_contains_all(std::string_view text, const std::vector<std::string>& words) {
  std::string folded;
  if (all_ascii(text)) {
    folded.resize(text.size());
    std::transform(text.begin(), text.end(), folded.begin(), ascii_lower);
  } else {
    folded = fold_text(text);
  }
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
  if (folded.size() == n) {
    std::optional<std::size_t> first;
    for (const auto& w : words) {
      const auto p = find_chars(folded, to_chars(w));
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

  std::atomic<std::size_t> next{0};
  auto work = [&](Best& best) {
    for (;;) {
      const std::size_t j = next.fetch_add(1);
      if (j >= jobs.size()) return;
      const std::size_t row = jobs[j];
      std::uint64_t seq = 0;
      scan_log_messages(chat_log_path(chats, rows[row].key), &ascii_words, [&](LogMessage&& m) {
        const std::uint64_t s = seq++;
        if (best.wanted(m.at, row, s) && folded_contains_all(m.text, words))
          best.add(Found{m.at, row, s, m.by_person, std::move(m.text)});
        return true;
      });
    }
  };

  unsigned n = threads ? threads : usable_processors();
  n = static_cast<unsigned>(std::min<std::size_t>(n, jobs.size()));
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
    std::erase_if(kept, [&](const ChatRow* r) { return fold_text(r->title) != wanted; });
  }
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
    if (!assistant || r->kind == *assistant) {
      chosen = r;
      break;
    }
  }
  if (!chosen) {
    if (!kept.empty()) return fail("não há conversa com esse assistente nesse projeto");
    return fail("não achei conversa de um projeto chamado \u201c" + asked + "\u201d");
  }
  const std::size_t keep = clamp_count(count, kReadMax);
  std::deque<LogMessage> last;
  scan_log_messages(chat_log_path(data_dir / "chats", chosen->key), nullptr, [&](LogMessage&& m) {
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
