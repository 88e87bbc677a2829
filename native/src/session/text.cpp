/*
 * Implements the UTF-8 and white-space helpers that the turn code uses on agent output. Repair
 * comes first: text from outside goes through repair_utf8, after which next_code_point can decode
 * it without checking, and the blank, trim, split and lower-case functions are loops over that
 * decoder. line_facts and contains_text work on raw bytes instead, sixteen at a time where SSE2
 * exists, with a byte loop for the rest. The view-returning functions point into the caller's
 * text, so that text must outlive the result. The only shared state is one locale object, made on
 * first use.
 */
#include "session/text.h"

#include <locale.h>
#include <string.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <wctype.h>

#include "platform/utf8.h"

namespace qox {
namespace {

// A locale for the Unicode character classes; glibc's C.UTF-8 classifies the
// whole of Unicode. Made once, never freed.
locale_t utf8_locale() {
  static const locale_t loc = [] {
    // Passing this object to the _l functions leaves the process's global locale alone. If C.UTF-8
    // is not available, the "C" locale stands in.
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

void append_code_point(std::string& out, char32_t cp) { append_code_point_utf8(out, cp); }

}  // namespace

void repair_utf8(std::string& text) {
  // The common case leaves here without allocating, and views into the text stay good; after a
  // repair the string has a new buffer and old views dangle.
  if (valid_utf8(text)) return;
  std::string out;
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out += static_cast<char>(s[i++]);
      continue;
    }
    std::size_t skip = 0;
    // A length of zero means ill-formed, and skip then says how many bytes one U+FFFD stands for.
    const std::size_t len = utf8_sequence_length(s + i, n - i, skip);
    if (len) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  text = std::move(out);
}

std::string repaired_utf8(std::string_view text) {
  std::string s(text);
  repair_utf8(s);
  return s;
}

// Needs i < text.size(). The lead byte alone decides the length and continuation bytes are not
// verified, hence the need for valid input. For C3 A9: 0xC3 & 0x1F is 3, then (3 << 6) | 0x29
// gives U+00E9, and i moves by 2.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  // A sequence cut off by the end of the text must not leave i beyond it, since callers use i as
  // an offset and loop bound.
  if (i > text.size()) i = text.size();
  return cp;
}

bool is_word_char(char32_t cp) {
  if (cp == '_') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61, while '[' (0x5B)
  // becomes 0x7B, just past 'z'.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A visible ASCII character is never white space: the usual first byte.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c > 0x20 && c < 0x7F) return false;
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::string_view trim_view(std::string_view text) {
  std::size_t i = 0, start = text.size();
  while (i < text.size()) {
    const std::size_t at = i;
    if (!is_white_space(next_code_point(text, i))) {
      start = at;
      break;
    }
  }
  if (start == text.size()) return {};
  // From the end only the trailing white space is read, not the whole text
  // (an answer can be megabytes long): a character is stepped back over
  // when it decodes, from its first byte, exactly up to the end and is white.
  std::size_t end = text.size();
  // Ends at the latest at the character at `start`, which is known not to be white, so `end` never
  // falls to `start`.
  for (;;) {
    std::size_t at = end - 1;
    while (at > start && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    std::size_t next = at;
    const char32_t cp = next_code_point(text, next);
    // For text ending in U+2003 (E2 80 83), `at` steps back two bytes to E2 and decoding lands
    // exactly on `end`, so all three bytes go together.
    if (next != end || !is_white_space(cp)) break;
    end = at;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(next_code_point(text, i));
    // `start` is npos while no word is open, so a run of spaces yields no empty words.
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const char32_t cp = next_code_point(text, i);
    // The lower-case form may take a different number of bytes, so offsets into the result do not
    // carry over to the input.
    append_code_point(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale())));
  }
  return out;
}

LineFacts line_facts(std::string_view text) {
  LineFacts f;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t valid = 0;  // bytes before this are checked UTF-8
  // A multi-byte sequence starting at s[j] (past `valid`).
  auto multibyte = [&](std::size_t j) {
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence_length(s + j, n - j, skip);
    // `valid` moves past the whole sequence, so its continuation bytes are not taken for new
    // starts, even when they fall in the next block of sixteen.
    if (len) valid = j + len;
    else f.valid_utf8 = false;
  };
  // A quotation mark at s[j] that may open one of the names.
  auto quote = [&](std::size_t j) {
    const std::size_t left = n - j - 1;
    // The length tests keep memcmp inside the text. 13 is the twelve letters of can_use_tool plus
    // its closing quotation mark; "qox_" is matched as a prefix only.
    if (left >= 4 && std::memcmp(s + j + 1, "qox_", 4) == 0) f.names_qox = true;
    else if (left >= 13 && std::memcmp(s + j + 1, "can_use_tool\"", 13) == 0) f.names_can_use_tool = true;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a quotation mark counts only when a "q" or a
  // "c" follows it, so the many quotation marks of JSON cost nothing.
  const __m128i mark = _mm_set1_epi8('"');
  const __m128i q = _mm_set1_epi8('q');
  const __m128i c = _mm_set1_epi8('c');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  // The second load reads s[i + 1] to s[i + 16], so 17 bytes must remain; a 16-byte line is left
  // wholly to the loop below.
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
    const __m128i named = _mm_and_si128(_mm_cmpeq_epi8(a, mark), _mm_or_si128(_mm_cmpeq_epi8(b, q), _mm_cmpeq_epi8(b, c)));
    unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(named));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, lf))) f.raw_newline = true;
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(a, cr))) f.raw_return = true;
    while (marks) {
      quote(i + static_cast<std::size_t>(__builtin_ctz(marks)));
      marks &= marks - 1;
    }
    // The sign bits mark the bytes from 0x80 up, so pure ASCII blocks skip UTF-8 checking, as does
    // everything after the first ill-formed sequence.
    unsigned high = f.valid_utf8 ? static_cast<unsigned>(_mm_movemask_epi8(a)) : 0;
    while (high && f.valid_utf8) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctz(high));
      high &= high - 1;
      if (j >= valid) multibyte(j);
    }
  }
#endif
  for (; i < n; ++i) {
    const unsigned char b = s[i];
    if (b == '"') quote(i);
    else if (b == '\n') f.raw_newline = true;
    else if (b == '\r') f.raw_return = true;
    else if (b >= 0x80 && i >= valid && f.valid_utf8) multibyte(i);
  }
  return f;
}

bool contains_text(std::string_view text, std::string_view needle) {
  const std::size_t n = needle.size();
  // An empty needle is found in any text; a single byte goes to find, as the code below relies on
  // distinct first and last positions.
  if (n < 2 || text.size() < n) return n == 0 || (n <= text.size() && text.find(needle) != std::string_view::npos);
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  const char* p = text.data();
  const std::size_t stop = text.size() - n + 1;  // candidate starts: [0, stop)
  std::size_t i = 0;
  // Both loads stay in bounds: the last byte read is i + n + 14, at most text.size() - 1 when i +
  // 16 <= stop.
  for (; i + 16 <= stop; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // The first and last bytes already matched, so only the n - 2 between them are compared.
      if (std::memcmp(p + i + bit + 1, needle.data() + 1, n - 2) == 0) return true;
      mask &= mask - 1;
    }
  }
  for (; i < stop; ++i) {
    if (p[i] == needle.front() && std::memcmp(p + i + 1, needle.data() + 1, n - 1) == 0) return true;
  }
  return false;
#else
  return ::memmem(text.data(), text.size(), needle.data(), n) != nullptr;
#endif
}

std::string without_terminal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      if (i + 1 >= s.size()) break;
      const char next = s[i + 1];
      if (next == '[') {
        // Parameters and intermediates up to the final byte, which goes too.
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        // i stops on the final byte and the loop's ++i steps over it. A sequence that never ends
        // takes the rest of the text with it.
        i = j;
      } else if (next == ']' || next == 'P' || next == '_' || next == '^') {
        std::size_t j = i + 2;
        while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
        i = j < s.size() && s[j] == '\x1b' ? j + 1 : j;
      } else {
        // Continuation bytes go with the character after ESC, so removing a multi-byte one leaves
        // no stray half behind.
        std::size_t j = i + 2;
        while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
        i = j - 1;
      }
      continue;
    }
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace qox
