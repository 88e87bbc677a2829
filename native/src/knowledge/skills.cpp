/*
 * Stores each skill as one Markdown file: the first line holds the name, the second says when it
 * serves, and the slug of the name gives the file name. Saving cleans the fields, takes the lock,
 * lists the folder to apply the limit, then writes. Lookup compares slugs from the listing and
 * opens the file that the matching slug names; deletion goes through the same lookup. Listing and
 * lookup take no lock themselves, so the two writers can call them while holding it.
 */
#include "knowledge/skills.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "knowledge/files.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "text/text.h"

namespace qox::knowledge {
namespace fs = std::filesystem;

namespace {

// The skills folder when it is a real folder (not a link to elsewhere).
bool usable_dir(const fs::path& dir) {
  std::error_code ec;
  // symlink_status describes the link itself, so a link to a folder fails the is_directory test,
  // as does a missing folder.
  const auto st = fs::symlink_status(dir, ec);
  return !ec && fs::is_directory(st);
}

// Drops the whole run of `mark` and then trims: "## deploy" gives "deploy", and a line of marks
// alone gives an empty string.
std::string strip_lead(const std::string& line, char mark) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == mark) ++i;
  return trim_text(std::string_view(line).substr(i));
}

// The first two lines, without a final "\r".
void first_lines(const std::string& text, std::string& first, std::string& second, bool& has_second) {
  auto line_at = [&](std::size_t start, std::size_t& next) {
    std::size_t end = text.find('\n', start);
    next = end == std::string::npos ? std::string::npos : end + 1;
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  std::size_t next = 0;
  first = line_at(0, next);
  // A final newline opens no second line: "# a\n" has 4 bytes and `next` is 4, so this is false.
  has_second = next != std::string::npos && next < text.size();
  if (has_second) second = line_at(next, next);
}

std::uint64_t modified_secs(const fs::path& path) {
  struct stat st {};
  // A negative time would turn into a huge number in the unsigned cast, so it answers 0, as a
  // failed stat does.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtime);
}

}  // namespace

fs::path skills_dir(const fs::path& data_dir) { return data_dir / "habilidades"; }

// A separator is only remembered in `dash` and written before the next letter or digit, once the
// slug has begun. Folded text "-- deploy & web!" therefore gives "deploy-web".
std::string skill_slug(const std::string& name) {
  const std::string folded = fold_text(name);
  std::string slug;
  bool dash = false;
  std::size_t i = 0;
  while (i < folded.size()) {
    const unsigned char c = static_cast<unsigned char>(folded[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug += static_cast<char>(c);
      ++i;
      continue;
    }
    dash = true;
    // One non-ASCII character counts once, whatever its byte length.
    if (c < 0x80) {
      ++i;
    } else {
      std::size_t skip = 1;
      const std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(folded.data()) + i,
                                                   folded.size() - i, skip);
      // Where no length comes back, `skip` moves on instead; adding 0 would stay on the same byte
      // forever.
      i += len ? len : skip;
    }
  }
  // Only ASCII bytes were added, so a cut by bytes cannot split a character.
  if (slug.size() > kSlugMax) slug.resize(kSlugMax);
  return slug;
}

void list_md_files(const fs::path& data_dir, const std::function<void(Skill)>& each) {
  const fs::path dir = skills_dir(data_dir);
  if (!usable_dir(dir)) return;
  std::error_code ec;
  // An error while advancing ends the walk quietly; skills already handed to `each` stand.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".md") continue;
    // Separate from `ec`, so that trouble with one entry skips it without ending the loop.
    std::error_code sec;
    // is_regular_file follows links, so a link to a regular file has to be refused by its own
    // test.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    auto text = read_file(path);
    if (!text || text->empty() || !valid_utf8(*text)) continue;
    std::string first, second;
    bool has_second = false;
    first_lines(*text, first, second, has_second);
    Skill s;
    s.name = strip_lead(first, '#');
    if (s.name.empty()) continue;
    if (has_second) s.about = strip_lead(second, '>');
    s.size = it->file_size(sec);
    // On failure file_size gives a meaningless maximum value; the length of the text just read
    // replaces it.
    if (sec) s.size = text->size();
    s.at = modified_secs(path);
    each(std::move(s));
  }
}

std::vector<Skill> list_skills(const fs::path& data_dir) {
  std::vector<std::pair<std::string, Skill>> keyed;
  // The name is folded before it is moved away: std::move only passes a reference, and the pair is
  // built after both arguments are evaluated.
  list_md_files(data_dir, [&](Skill s) { keyed.emplace_back(fold_text(s.name), std::move(s)); });
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Skill> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

std::optional<FoundSkill> find_skill(const fs::path& data_dir, const std::string& query) {
  const std::string wanted = skill_slug(query);
  // An empty slug names no file.
  if (wanted.empty()) return std::nullopt;
  const auto skills = list_skills(data_dir);
  const Skill* found = nullptr;
  // Exact slugs are tried over the whole list first: the query "web" finds "web" even though
  // "deploy-web" sorts earlier and contains it.
  for (const auto& s : skills)
    if (skill_slug(s.name) == wanted) {
      found = &s;
      break;
    }
  // Shorter queries must match exactly, since one or two letters would fit many slugs.
  if (!found && wanted.size() >= 3) {
    for (const auto& s : skills)
      if (skill_slug(s.name).find(wanted) != std::string::npos) {
        found = &s;
        break;
      }
  }
  if (!found) return std::nullopt;
  const std::string slug = skill_slug(found->name);
  if (slug.empty()) return std::nullopt;
  // The path is rebuilt from the name in the heading, so a file added by hand is found only when
  // it is named by that slug.
  const fs::path file = skills_dir(data_dir) / (slug + ".md");
  std::error_code ec;
  if (!usable_dir(skills_dir(data_dir)) || fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
  auto text = read_file(file);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return FoundSkill{found->name, std::move(*text)};
}

Result<std::string> save_skill(const fs::path& data_dir, const std::string& name, const std::string& about,
                               const std::string& content) {
  // Stored text goes into every agent's rules, some on a command line.
  const std::string clean_name = first_chars(collapse_white(without_controls(name)), kSkillNameMax);
  // Taken from the shortened name, the one written to the file, so that find_skill later derives
  // the same file name from the heading.
  const std::string slug = skill_slug(clean_name);
  if (slug.empty()) return fail("falta o nome da habilidade");
  // Name and description are cut to their limits, while content that is too long is refused below.
  const std::string clean_about = first_chars(collapse_white(without_controls(about)), kSkillAboutMax);
  if (clean_about.empty()) return fail("falta uma frase dizendo quando esta habilidade serve");
  const std::string body = trim_text(without_controls(content));
  if (body.empty()) return fail("falta o conteúdo: o passo a passo");
  if (char_count(body) > kSkillContentMax)
    return fail("a habilidade passa de " + std::to_string(kSkillContentMax) + " caracteres: resuma");

  // Held from the count to the write, so that another holder of the lock cannot add a skill
  // between them and pass the limit.
  KnowledgeLock lock(data_dir);
  const auto skills = list_skills(data_dir);
  const bool exists =
      std::any_of(skills.begin(), skills.end(), [&](const Skill& s) { return skill_slug(s.name) == slug; });
  // A full folder still accepts a save whose slug exists, because that replaces a file and adds
  // none.
  if (skills.size() >= kSkillsMax && !exists)
    return fail("já são " + std::to_string(kSkillsMax) + " habilidades: apague ou junte alguma antes");
  const std::string text = "# " + clean_name + "\n> " + clean_about + "\n\n" + body + "\n";
  if (auto st = write_file_atomic(skills_dir(data_dir) / (slug + ".md"), text); !st) return fail(st.error());
  return clean_name;
}

Result<bool> delete_skill(const fs::path& data_dir, const std::string& query) {
  KnowledgeLock lock(data_dir);
  // The partial match counts here too: "dep" can remove "deploy-web" when no slug is exactly
  // "dep".
  auto found = find_skill(data_dir, query);
  if (!found) return false;
  const fs::path file = skills_dir(data_dir) / (skill_slug(found->name) + ".md");
  std::error_code ec;
  // A file that is already gone sets no error and gives false, the same answer as a skill not
  // found.
  const bool removed = fs::remove(file, ec);
  if (ec) {
    write_log("não consegui apagar " + file.filename().string() + ": " + ec.message());
    return fail("não consegui apagar a habilidade: " + ec.message());
  }
  return removed;
}

}  // namespace qox::knowledge
