/*
 * Keeps the person's profile as one small text file of lines. Both writers hold a KnowledgeLock
 * and replace the whole file; an update also reads the stored text under that lock, edits its
 * lines in memory and writes only if the result fits. Reading takes no lock, as the file is
 * replaced by a rename.
 */
#include "knowledge/person.h"

#include <vector>

#include "knowledge/files.h"
#include "text/text.h"

namespace qox::knowledge {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The "<=" lets a last empty line through: "a\n" gives "a" and "", and an empty text gives one
  // empty line. A trailing "\r" is removed from each line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The first line whose folded form holds `needle` (already folded).
std::vector<std::string>::iterator find_line(std::vector<std::string>& lines, const std::string& needle) {
  // An empty needle is found in any line, so it would pick the first one; callers have to rule it
  // out.
  for (auto it = lines.begin(); it != lines.end(); ++it)
    if (fold_text(*it).find(needle) != std::string::npos) return it;
  return lines.end();
}

}  // namespace

fs::path profile_path(const fs::path& data_dir) { return data_dir / "voce.md"; }

std::string read_person_memory(const fs::path& data_dir) {
  auto text = read_file(profile_path(data_dir));
  if (!text) return {};
  return trim_text(valid_text(*text));
}

Result<std::string> update_person_memory(const fs::path& data_dir, const std::string& action, const std::string& text,
                                         const std::string& old) {
  // Taken before the read, so that another process cannot change the file between this read and
  // the write below.
  KnowledgeLock lock(data_dir);
  // Stored text goes into every agent's rules, some on a command line.
  const std::string item = collapse_white(without_controls(text));
  const std::string search = fold_text(old);
  const std::string stored = read_person_memory(data_dir);

  std::vector<std::string> lines;
  for (auto& line : split_lines(stored))
    if (!trim_text(line).empty()) lines.push_back(std::move(line));

  if (action == "guardar") {
    if (item.empty()) return fail("falta o que guardar");
    // A line that already contains the new text counts as holding it: with "- Gosta de café com
    // leite" stored, "gosta de café" adds nothing and still succeeds.
    if (find_line(lines, fold_text(item)) == lines.end()) lines.push_back("- " + item);
  } else if (action == "trocar") {
    // An empty `old` is treated as not found; otherwise it would match, and replace, the first
    // line.
    auto it = search.empty() ? lines.end() : find_line(lines, search);
    if (it == lines.end())
      return fail("não achei na memória a linha a trocar: diga em `antigo` um trecho dela");
    if (item.empty()) return fail("falta o texto novo");
    *it = "- " + item;
  } else if (action == "apagar") {
    auto it = search.empty() ? lines.end() : find_line(lines, search);
    if (it == lines.end())
      return fail("não achei na memória a linha a apagar: diga em `antigo` um trecho dela");
    lines.erase(it);
  } else {
    return fail("não conheço a ação “" + action + "”: use guardar, trocar ou apagar");
  }

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // The limit covers the joined text, with its "- " marks and line breaks, after any action. Going
  // over it returns before the write, so the file stays unchanged.
  if (char_count(joined) > kProfileMax)
    return fail("a memória sobre a pessoa está cheia (" + std::to_string(kProfileMax) +
                " caracteres). Junte ou apague linhas com trocar/apagar antes de guardar mais. Como está:\n" + stored);
  if (auto st = write_file_atomic(profile_path(data_dir), joined); !st) return fail(st.error());
  return joined;
}

Result<std::string> set_person_memory(const fs::path& data_dir, const std::string& text) {
  KnowledgeLock lock(data_dir);
  // Longer text is cut here, not refused as in an update, and its lines are kept as typed, without
  // added dashes.
  std::string stored = first_chars(trim_text(without_controls(text)), kProfileMax);
  if (auto st = write_file_atomic(profile_path(data_dir), stored); !st) return fail(st.error());
  return stored;
}

}  // namespace qox::knowledge
