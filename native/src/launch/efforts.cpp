/*
 * Matches a typed word to a row of the effort table and checks texts that name models or efforts.
 * Matching decodes UTF-8 to code points, lowers and folds them, encodes them again and compares
 * bytes, treating the word and each label the same way but for a different set of accents. The
 * validators are independent of that path: they look only at bytes and never consult the table.
 */
#include "launch/efforts.h"

#include <locale.h>
#include <wctype.h>

namespace qox {
namespace {

// Decodes well-formed UTF-8; an ill-formed byte becomes U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Stepping one byte, not n, lets decoding resume at the next lead byte; a stray continuation
    // byte has n == 0 and lands here too.
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: "é" is C3 A9, so 3 becomes (3 << 6) | 0x29 = 0xE9.
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Full Unicode lower case through the C library's UTF-8 tables, whatever
// locale the program runs in.
char32_t lower(char32_t c) {
  // Created once and kept for the life of the program. If it cannot be created, ASCII still folds
  // but other letters stay as they are, so "MÉDIA" would no longer match.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

char32_t fold_word_char(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': return U'a';
    case U'é': case U'ê': return U'e';
    case U'í': return U'i';
    case U'ó': case U'ô': case U'õ': return U'o';
    case U'ú': return U'u';
    default: return c;
  }
}

// Covers just the accents the table's labels carry. A new label with another one, such as "ã",
// needs it here as well, or the folded word would never equal it.
char32_t fold_label_char(char32_t c) {
  switch (c) {
    case U'á': return U'a';
    case U'í': return U'i';
    case U'é': return U'e';
    default: return c;
  }
}

}  // namespace

std::size_t effort_index(std::string_view id) {
  for (std::size_t i = 0; i < effort_table.size(); ++i)
    if (effort_table[i].id == id) return i;
  return effort_table.size();
}

std::optional<std::string> effort_from_word(std::string_view word) {
  std::string folded;
  // Lowering must come first, since the folds list lower-case letters only: "MÉDIA" becomes
  // "média", then "media".
  for (char32_t c : decode(word)) encode(fold_word_char(lower(c)), folded);
  for (const auto& row : effort_table) {
    if (folded == row.id) return std::string(row.id);
    std::string label;
    for (char32_t c : decode(row.label)) encode(fold_label_char(lower(c)), label);
    if (label == folded) return std::string(row.id);
  }
  return std::nullopt;
}

EffortOption effort_option(std::string_view id, std::string_view hint, std::string_view model) {
  EffortOption o;
  o.id = std::string(id);
  const std::size_t i = effort_index(id);
  // An index equal to the table's size means unknown and must not be used to subscript it.
  o.label = i < effort_table.size() ? std::string(effort_table[i].label) : std::string(id);
  o.hint = std::string(hint);
  o.model = std::string(model);
  return o;
}

namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

// Never starting with '-': the text becomes an argument of an agent program,
// where it would read as an option.
bool is_valid_model_id(std::string_view text) {
  // The empty test comes first because front() needs at least one character.
  if (text.empty() || text.size() > 64 || text.front() == '-') return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool is_valid_effort_word(std::string_view text) {
  // Checks shape only: "turbo" passes though no row has it, while "High" fails.
  if (text.empty() || text.size() > 16) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

bool is_valid_kilo_model(std::string_view text) {
  if (text.empty() || text.size() > 120 || text.front() == '-') return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_' && c != '~') return false;
  return true;
}

}  // namespace qox
