/*
 * Measures, cuts, cleans and folds UTF-8 text. Counting, cutting by characters, trimming and
 * repairing walk the text through next_cp, so they agree on what one character is, even in
 * ill-formed input. prefix_end turns a character count into a byte offset, which the cutting
 * functions build on. Folding goes through ICU's UTF-16 strings and back. Helpers that look only
 * for ASCII work byte by byte, because an ASCII byte never occurs inside a multi-byte sequence. No
 * state is kept between calls.
 */
#include "text/text.h"

#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "platform/utf8.h"

namespace qox {
namespace {

// The code point at s[i] and the bytes it takes; an ill-formed part gives
// U+FFFD and its own length, so every byte is consumed exactly once.
std::size_t next_cp(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  // Needs i < s.size(): p[0] is read unchecked, so callers test the offset before each call.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  ok = true;
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  std::size_t skip = 0;
  const std::size_t len = utf8_sequence_length(p, n, skip);
  if (len == 0) {
    // `ok` tells an ill-formed part from a genuine U+FFFD in the text, which decodes with `ok`
    // true.
    ok = false;
    cp = 0xFFFD;
    return skip;
  }
  // The lead byte gives its payload bits and each further byte adds six: for "é" (C3 A9), 3
  // shifted by 6 plus 0x29 is 0xE9.
  cp = len == 2 ? (p[0] & 0x1F) : len == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return len;
}

void append_cp(std::string& out, char32_t cp) { append_code_point_utf8(out, cp); }

// The unaccented letter of a lower-case accented Portuguese letter, or 0.
UChar32 plain_letter(UChar32 c) {
  // Knows only precomposed small letters, so fold_text must compose and lower-case before calling
  // it.
  switch (c) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: return 'a';
    case 0xE7: return 'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: return 'o';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
    default: return 0;
  }
}

// Byte offset of the end of the first `n` characters (the whole text when
// shorter), and whether the text goes on after them.
std::size_t prefix_end(std::string_view text, std::size_t n, bool& more) {
  std::size_t i = 0, count = 0;
  // For "aéb" and n = 2 the offset goes 0, 1, 3, and `more` is true because "b" remains.
  while (i < text.size() && count < n) {
    char32_t cp;
    bool ok;
    i += next_cp(text, i, cp, ok);
    ++count;
  }
  more = i < text.size();
  return i;
}

}  // namespace

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string case_folded(std::string_view name) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  // Composing comes after folding, since folding can itself yield a letter plus a combining mark.
  // If ICU fails, the folded text is used uncomposed.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_SUCCESS(err)) {
    icu::UnicodeString composed = nfc->normalize(s, err);
    if (U_SUCCESS(err)) s = std::move(composed);
  }
  std::string utf8;
  s.toUTF8String(utf8);
  return utf8;
}

std::string fold_text(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Composed first, so that "e" followed by U+0301 becomes the single "é" that plain_letter can
  // map.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_SUCCESS(err)) {
    icu::UnicodeString composed = nfc->normalize(s, err);
    if (U_SUCCESS(err)) s = std::move(composed);
  }
  // The root locale keeps results independent of the user's language; Turkish rules would turn "I"
  // into a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    const UChar32 plain = plain_letter(c);
    out.append(plain ? plain : c);
    // A character outside the basic plane takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
  }
  std::string utf8;
  out.toUTF8String(utf8);
  return trim_text(utf8);
}

std::string cut_chars(std::string_view text, std::size_t n) {
  bool more = false;
  const std::size_t end = prefix_end(text, n, more);
  if (!more) return std::string(text);
  std::string out(text.substr(0, end));
  // The mark comes on top of the limit: "abcd" cut at 3 gives "abc…", four characters.
  out += "\u2026";
  return out;
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\t') continue;
    out += c;
  }
  return out;
}

std::string quote_block(std::string_view text) {
  std::string body;
  body.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      body += text[i++];
      continue;
    }
    std::size_t run = 0;
    while (i < text.size() && text[i] == '"') ++run, ++i;
    // Runs of one or two stay as they are; four become two. The line feed before the closing marks
    // keeps a trailing pair from merging with them.
    body.append(run >= 3 ? 2 : run, '"');
  }
  return "\"\"\"\n" + body + "\n\"\"\"";
}

std::string first_text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return {};
  for (auto key : keys) {
    auto it = object.find(std::string(key));
    // The first string ends the search even when it trims to nothing, so a blank first key hides a
    // filled second one.
    if (it != object.end() && it->is_string()) return trim_text(it->get_ref<const std::string&>());
  }
  return {};
}

std::vector<std::string> read_word_list(const nlohmann::json& object, std::string_view first,
                                        std::string_view second) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto key : {first, second}) {
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_array()) continue;
    for (const auto& el : *it) {
      if (!el.is_string()) continue;
      auto word = trim_text(el.get_ref<const std::string&>());
      if (!word.empty()) out.push_back(std::move(word));
    }
    // Leaves after the first array, so `second` is looked at only when `first` holds none.
    return out;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    char32_t cp;
    bool ok;
    i += next_cp(text, i, cp, ok);
    ++count;
  }
  return count;
}

std::string first_chars(std::string_view text, std::size_t n) {
  bool more = false;
  return std::string(text.substr(0, prefix_end(text, n, more)));
}

std::string first_graphemes(std::string_view text, std::size_t n) {
  bool more = false;
  const std::size_t end = prefix_end(text, n, more);
  if (!more) return std::string(text);
  // The 64 extra bytes let the break rules see what follows the cut. The slice may end inside a
  // sequence, which becomes U+FFFD beyond the cut. `valid` must outlive `ut`, which reads its
  // bytes in place.
  const std::string valid = valid_text(text.substr(0, std::min(text.size(), end + 64)));
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  // ICU calls do nothing once `status` holds a failure, so one check afterwards covers all three.
  if (U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
  std::size_t cut = 0;
  if (U_SUCCESS(status)) {
    // The boundary at or before the n-th character's end. The bytes up to
    // `end` are the same in `valid` unless they held invalid UTF-8, which
    // then only moves the cut to an earlier boundary.
    const auto limit = static_cast<int32_t>(std::min(end, valid.size()));
    // Offsets over a UTF-8 UText are bytes, so `limit` fits directly. With "e" plus U+0301 and n =
    // 1, offset 1 is no boundary, the one before is 0, and the result is empty.
    if (ubrk_isBoundary(it, limit)) {
      cut = static_cast<std::size_t>(limit);
    } else {
      const int32_t b = ubrk_preceding(it, limit);
      cut = b == UBRK_DONE || b < 0 ? 0 : static_cast<std::size_t>(b);
    }
  } else {
    cut = end;  // no break rules: whole characters at least
  }
  if (it) ubrk_close(it);
  if (ut) utext_close(ut);
  return valid.substr(0, cut);
}

bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

std::string without_bidi_controls(std::string_view text) {
  // Each control is three bytes: E2 80 AA..AE or E2 81 A6..A9.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9)) {
        // Skips two bytes here; the loop's own step passes the third.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  if (total <= n) return std::string(text);
  bool more = false;
  // Keeps what follows the first total - n characters: of five with n = 2, three are skipped.
  return std::string(text.substr(prefix_end(text, total - n, more)));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  // The result is a view into the caller's text and must not outlive it.
  constexpr std::string_view ws = " \t\r\n\f\v";
  const std::size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return text.substr(a, text.find_last_not_of(ws) - a + 1);
}

std::string join_nonempty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    // Testing the output rather than the index means an empty part leaves no stray separator: "a",
    // "", "b" give two pieces and one `sep`.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string trim_text(std::string_view text) {
  // begin == text.size() means no visible character yet. For " é " begin becomes 1 and end 3.
  // Ill-formed bytes count as visible and are kept.
  std::size_t i = 0, begin = text.size(), end = 0;
  while (i < text.size()) {
    char32_t cp;
    bool ok;
    const std::size_t len = next_cp(text, i, cp, ok);
    if (!(ok && is_white_space(cp))) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string collapse_white(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    bool ok;
    const std::size_t len = next_cp(text, i, cp, ok);
    if (ok && is_white_space(cp)) {
      // A gap is only remembered, and written when more text follows; leading and trailing white
      // space therefore vanish, and " a  b " gives "a b".
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string valid_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    bool ok;
    const std::size_t len = next_cp(bytes, i, cp, ok);
    if (ok) out.append(bytes.substr(i, len));
    else append_cp(out, 0xFFFD);
    i += len;
  }
  return out;
}

}  // namespace qox
