/*
 * Checks the two stores kept under the data folder: the person's profile in voce.md and one
 * Markdown file per skill in habilidades. Skill names reach their files through a slug, so saving,
 * finding and deleting agree on spellings that differ in case, accents or punctuation. Profile
 * edits work line by line and hand back the whole resulting text, which the tests compare with
 * what is on disk. Both stores clean and limit their input, report failures as error texts, and
 * are expected to leave no ".parte" file behind, even with two processes writing.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "knowledge/person.h"
#include "knowledge/skills.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace qox::knowledge {
namespace fs = std::filesystem;

namespace {

class Knowledge : public test::TempDirTest {
 protected:
  fs::path data() const { return dir() / "dados"; }
  // The marker tells a missing profile from an empty one, which reads as "".
  std::string profile_file() const { return read_file(data() / "voce.md").value_or("<ausente>"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : list_skills(data())) out.push_back(s.name);
    return out;
  }
  // Collects ".parte" files from both folders. With the error code overload a missing folder
  // yields an empty iteration instead of an exception, so this also works before any skill was
  // saved.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {data(), data() / "habilidades"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".parte") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

}  // namespace

// Letters are lowered and common accents folded, and a run of anything else becomes one hyphen,
// with none at the ends: "C++ & Rust: build" gives "c-rust-build". Ñ is not folded, so it drops
// off the front of "Ñandú 2". Names with nothing usable, such as ".." or an emoji, give an empty
// slug, and long ones stop at 60 characters.
TEST(SkillSlug, Table) {
  const struct {
    std::string name, slug;
  } cases[] = {
      {"Deploy na Vercel", "deploy-na-vercel"},
      {"  Publicação   do App!", "publicacao-do-app"},
      {"Publicação do App", "publicacao-do-app"},
      {"..", ""},
      {"/", ""},
      {"😀🎉", ""},
      {"!!!", ""},
      {"C++ & Rust: build", "c-rust-build"},
      {"Ñandú 2", "andu-2"},
      {"x/../y", "x-y"},
      {std::string(300, 'a'), std::string(60, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(skill_slug(c.name), c.slug) << c.name;
}

TEST_F(Knowledge, SaveListFindDelete) {
  // Runs of spaces in the name and description shrink to one, and the blank line around the
  // content goes. The value returned is the cleaned name, not the slug.
  auto saved = save_skill(data(), "Deploy  da  Produção", "Quando  publicar o app.", "\n1. build\n2. subir\n");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "Deploy da Produção");
  EXPECT_EQ(read_file(data() / "habilidades" / "deploy-da-producao.md").value(),
            "# Deploy da Produção\n> Quando publicar o app.\n\n1. build\n2. subir\n");
  // The same words with other spacing and a final "!" correct the same file.
  ASSERT_TRUE(save_skill(data(), "deploy da producao!", "outra frase", "novo"));
  ASSERT_EQ(names(), std::vector<std::string>{"deploy da producao!"});
  ASSERT_TRUE(save_skill(data(), "Banco local", "quando o banco cair", "docker start db"));
  ASSERT_TRUE(save_skill(data(), "Árvore", "sobre a árvore", "x"));
  // "Árvore" comes first although its first byte is above "B", so the list is not in plain byte
  // order of the names.
  EXPECT_EQ(names(), (std::vector<std::string>{"Árvore", "Banco local", "deploy da producao!"}));

  const auto skills = list_skills(data());
  EXPECT_EQ(skills[1].about, "quando o banco cair");
  EXPECT_GT(skills[1].size, 0u);
  EXPECT_GT(skills[1].at, 0u);

  // Three letters of a slug find it; two find only a whole two-letter slug.
  auto found = find_skill(data(), "BAN");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Banco local");
  EXPECT_EQ(found->text, "# Banco local\n> quando o banco cair\n\ndocker start db\n");
  EXPECT_FALSE(find_skill(data(), "ba"));
  ASSERT_TRUE(save_skill(data(), "BA", "duas letras", "y"));
  ASSERT_TRUE(find_skill(data(), "ba"));
  EXPECT_EQ(find_skill(data(), "ba")->name, "BA");
  // An empty slug matches nothing. Without that rule ".." or "" could count as a part of whatever
  // skill comes first.
  EXPECT_FALSE(find_skill(data(), ".."));
  EXPECT_FALSE(find_skill(data(), ""));

  EXPECT_TRUE(*delete_skill(data(), "banco local"));
  EXPECT_FALSE(*delete_skill(data(), "banco local"));
  EXPECT_FALSE(*delete_skill(data(), "/"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Árvore", "BA", "deploy da producao!"}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Knowledge, SaveChecksInOrder) {
  // 24000 characters but 24001 bytes, because "é" takes two. It passes below, which shows that the
  // limit counts characters.
  const std::string c24000 = std::string(23999, 'x') + "é";
  const struct {
    std::string name, about, content, error;
  } cases[] = {
      {"..", "", "", "falta o nome da habilidade"},
      {"/", "a", "b", "falta o nome da habilidade"},
      {"😀", "a", "b", "falta o nome da habilidade"},
      {"nome", " \n ", "", "falta uma frase dizendo quando esta habilidade serve"},
      {"nome", "frase", " \n\t", "falta o conteúdo: o passo a passo"},
      {"nome", "frase", c24000 + "z", "a habilidade passa de 24000 caracteres: resuma"},
  };
  // Rows with several faults fix the order of the checks: name first, then description, then
  // content. The first row lacks all three and is told about the name.
  for (const auto& c : cases) {
    auto r = save_skill(data(), c.name, c.about, c.content);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // The checks come before any disk work, so refused saves do not even create the folder.
  EXPECT_FALSE(fs::exists(data() / "habilidades"));
  ASSERT_TRUE(save_skill(data(), "nome", "frase", c24000)) << "exactly 24000 characters";
  // Names and abouts are cut, not refused.
  auto long_name = save_skill(data(), std::string(300, 'n'), std::string(300, 'b'), "c");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(*long_name, std::string(80, 'n'));
  // Three separate limits meet here: the title keeps 80 letters, the file name 60 and the
  // description 200.
  auto text = read_file(data() / "habilidades" / (std::string(60, 'n') + ".md")).value();
  EXPECT_EQ(text, "# " + std::string(80, 'n') + "\n> " + std::string(200, 'b') + "\n\nc\n");
}

TEST_F(Knowledge, AtMostEightySkillsButCorrectionsPass) {
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(save_skill(data(), "skill " + std::to_string(i), "a", "b"));
  auto r = save_skill(data(), "mais uma", "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "já são 80 habilidades: apague ou junte alguma antes");
  // "Skill 7" has the slug of the existing "skill 7", so it rewrites that file and adds none,
  // which the limit allows.
  EXPECT_TRUE(save_skill(data(), "Skill 7", "corrigida", "c"));
  // An 81st file put there by hand is listed; the limit still holds.
  test::write_text(data() / "habilidades" / "extra.md", "# Extra\n> feita a mão\n");
  EXPECT_EQ(list_skills(data()).size(), 81u);
  EXPECT_FALSE(save_skill(data(), "outra", "a", "b"));
}

TEST_F(Knowledge, ListingSkipsWhatIsNotASkill) {
  const fs::path h = data() / "habilidades";
  // Repeated marks and the spaces around them are dropped, so this reads as "Nome" and "Sobre".
  test::write_text(h / "ok.md", "## Nome  \n>>  Sobre\n\nx");
  test::write_text(h / "vazio.md", "");
  test::write_text(h / "sem-nome.md", "#   \n> a\n");
  test::write_text(h / "maiuscula.MD", "# Grande\n");
  test::write_text(h / "texto.txt", "# Texto\n");
  // The byte 0xff never occurs in UTF-8, so this title is not valid text and the file is left out
  // of the list.
  test::write_text(h / "ruim.md", "# Ruim\xff\n");
  test::write_text(h / "so-nome.md", "# Só nome");
  test::write_text(dir() / "fora.md", "# Fora\n");
  fs::create_symlink(dir() / "fora.md", h / "link.md");
  // A file whose name does not match its first line is listed but not found.
  test::write_text(h / "outro-nome.md", "# Zebra\n> z\n");
  const auto skills = list_skills(data());
  // The three are ok.md, so-nome.md and outro-nome.md. Left out are the empty file, the one with a
  // blank title, the two with another extension, the invalid text and the link.
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].name, "Nome");
  EXPECT_EQ(skills[0].about, "Sobre");
  EXPECT_EQ(skills[1].name, "Só nome");
  EXPECT_EQ(skills[1].about, "");
  EXPECT_EQ(skills[2].name, "Zebra");
  EXPECT_FALSE(find_skill(data(), "zebra"));
  EXPECT_FALSE(*delete_skill(data(), "zebra"));
  EXPECT_TRUE(fs::exists(h / "outro-nome.md"));
}

TEST_F(Knowledge, SkillsFolderThatIsALinkIsNeverUsed) {
  const fs::path outside = dir() / "fora";
  fs::create_directories(outside);
  test::write_text(outside / "segredo.md", "# Segredo\n> x\n");
  fs::create_directories(data());
  fs::create_directory_symlink(outside, data() / "habilidades");
  // A link in place of the folder counts as having no skills. Following it would let a delete or a
  // save reach files outside the data folder.
  EXPECT_TRUE(list_skills(data()).empty());
  EXPECT_FALSE(find_skill(data(), "segredo"));
  EXPECT_FALSE(*delete_skill(data(), "segredo"));
  auto r = save_skill(data(), "Nova", "a", "b");
  ASSERT_FALSE(r);
  // Only the start of the message is compared, since what follows the prefix is not fixed by this
  // test.
  EXPECT_EQ(r.error().rfind("não consegui criar a pasta: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(outside / "nova.md"));
  EXPECT_TRUE(fs::exists(outside / "segredo.md"));
}

TEST_F(Knowledge, ProfileActions) {
  EXPECT_EQ(read_person_memory(data()), "");
  auto r = update_person_memory(data(), "guardar", "  prefere   pnpm ", "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "- prefere pnpm");
  ASSERT_TRUE(update_person_memory(data(), "guardar", "Mora em São Paulo", ""));
  // Already held, ignoring case and accents: nothing added, blank lines go.
  test::write_text(data() / "voce.md", "- prefere pnpm\n\n  \nlinha da pessoa\n- Mora em São Paulo\n");
  // Nothing is added, yet the file is rewritten in its cleaned form. The person's own line without
  // a dash is kept as it is.
  r = update_person_memory(data(), "guardar", "MORA EM SAO PAULO", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "- prefere pnpm\nlinha da pessoa\n- Mora em São Paulo");
  EXPECT_EQ(profile_file(), *r);

  ASSERT_TRUE(update_person_memory(data(), "guardar", "usa pnpm no trabalho", ""));
  // "trocar" replaces only the first matching line.
  r = update_person_memory(data(), "trocar", "prefere npm", "PNPM");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "- prefere npm\nlinha da pessoa\n- Mora em São Paulo\n- usa pnpm no trabalho");
  r = update_person_memory(data(), "apagar", "", "sao paulo");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "- prefere npm\nlinha da pessoa\n- usa pnpm no trabalho");

  // An empty `old` matches no line; otherwise "apagar" without it would remove the first one.
  // Action names are compared exactly, so "Guardar" is unknown.
  const struct {
    std::string action, text, old, error;
  } errors[] = {
      {"guardar", "  ", "", "falta o que guardar"},
      {"trocar", "x", "", "não achei na memória a linha a trocar: diga em `antigo` um trecho dela"},
      {"trocar", "x", "inexistente", "não achei na memória a linha a trocar: diga em `antigo` um trecho dela"},
      {"trocar", " ", "npm", "falta o texto novo"},
      {"apagar", "", "", "não achei na memória a linha a apagar: diga em `antigo` um trecho dela"},
      {"apagar", "", "zzz", "não achei na memória a linha a apagar: diga em `antigo` um trecho dela"},
      {"Guardar", "x", "", "não conheço a ação “Guardar”: use guardar, trocar ou apagar"},
  };
  const std::string before = profile_file();
  for (const auto& e : errors) {
    auto bad = update_person_memory(data(), e.action, e.text, e.old);
    ASSERT_FALSE(bad) << e.action;
    EXPECT_EQ(bad.error(), e.error);
  }
  // None of the refused actions may have touched the stored text.
  EXPECT_EQ(profile_file(), before);
  EXPECT_TRUE(leftovers().empty());
}

// Stored text reaches every agent's rules, some on a command line, where a
// NUL would cut the rest off: it keeps only line feeds and tabs of the C0
// controls, however it arrives.
TEST_F(Knowledge, StoredTextKeepsNoControlCharacters) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the literal's full length. As a plain C string it would
  // end at the first NUL and the rest would go untested.
  const std::string raw = "usa\0 pnpm\x01\r\n\tno\x1b trabalho"s;
  auto set = set_person_memory(data(), raw);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "usa pnpm\n\tno trabalho");
  EXPECT_EQ(profile_file(), *set);
  ASSERT_TRUE(set_person_memory(data(), ""));
  auto kept = update_person_memory(data(), "guardar", "mora\0 em\x07 Recife"s, "");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "- mora em Recife");
  // Control characters are removed, not turned into spaces, so "Dep\0loy" closes up into "Deploy"
  // and its slug finds it again.
  auto skill = save_skill(data(), "Dep\0loy"s, "quando\x02 publicar"s, "1. build\0\n2. subir"s);
  ASSERT_TRUE(skill) << skill.error();
  EXPECT_EQ(*skill, "Deploy");
  EXPECT_EQ(find_skill(data(), "deploy")->text, "# Deploy\n> quando publicar\n\n1. build\n2. subir\n");
}

TEST_F(Knowledge, ProfileLimit) {
  // 2990 characters (multi-byte ones count as one each).
  const std::string stored = "- " + std::string(2000, 'a') + "\n- " + std::string(984, 'x') + "ç";
  ASSERT_EQ(stored.size() - 1, 2990u);
  test::write_text(data() / "voce.md", stored);
  // The new line costs 14 characters of text, 2 for "- " and 1 for the line feed: 2990 + 17 =
  // 3007, over the limit. The error carries the current text so the caller can choose what to
  // shorten.
  auto r = update_person_memory(data(), "guardar", "mais uma coisa", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "a memória sobre a pessoa está cheia (3000 caracteres). Junte ou apague linhas com trocar/apagar antes de "
            "guardar mais. Como está:\n" +
                stored);
  EXPECT_EQ(profile_file(), stored);
  // Exactly 3000 characters pass.
  r = update_person_memory(data(), "guardar", "1234567", "");
  ASSERT_TRUE(r) << r.error();

  auto set = set_person_memory(data(), "  " + std::string(3499, 'p') + "ã ");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, std::string(3000, 'p'));
  EXPECT_EQ(profile_file(), *set);
  // The cut falls after "ã", the 3000th character. A cut by bytes would split it in two and leave
  // invalid text.
  set = set_person_memory(data(), std::string(2999, 'p') + "ãbc");
  EXPECT_EQ(*set, std::string(2999, 'p') + "ã");
  set = set_person_memory(data(), "   ");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "");
  // Clearing leaves an empty file in place; a removed one would read as "<ausente>".
  EXPECT_EQ(profile_file(), "");
}

TEST_F(Knowledge, WriteFailuresAreTheActionsError) {
  // A folder where voce.md should be: the rename fails, for root too.
  test::write_text(data() / "voce.md" / "dentro", "x");
  auto r = update_person_memory(data(), "guardar", "depois", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("não consegui gravar: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::exists(data() / "voce.md" / "dentro"));
  EXPECT_TRUE(leftovers().empty());
  // A file where the skills folder should be.
  test::write_text(data() / "habilidades", "x");
  auto s = save_skill(data(), "Nova", "a", "b");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("não consegui criar a pasta: ", 0), 0u) << s.error();
}

// Two processes adding lines at once: every line arrives.
TEST_F(Knowledge, TwoProcessesWritingTheProfileLoseNothing) {
  constexpr int kEach = 40;
  fs::create_directories(data());
  std::vector<pid_t> children;
  // The forks write (allocate): no other thread may hold a lock then.
  ASSERT_EQ(test::other_threads(), std::vector<std::string>{});
  for (int who = 0; who < 2; ++who) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, as its memory is a copy and a failed expectation
    // there would not reach the parent. Leaving by _exit skips destructors and exit handlers, so
    // it does not tear down the fixture the parent still uses.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i)
        if (!update_person_memory(data(), "guardar", "processo " + std::to_string(who) + " linha " + std::to_string(i), ""))
          ++failures;
      for (int i = 0; i < 5; ++i)
        if (!save_skill(data(), "skill " + std::to_string(who) + "-" + std::to_string(i), "a", "b")) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    // Both children must end normally with status 0; one killed by a signal fails the first half
    // of the check.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The 80 lines take at most 22 characters each with their line feed, 1760 in all, so the 3000
  // limit cannot be the reason for a lost one.
  const std::string text = read_person_memory(data());
  for (int who = 0; who < 2; ++who)
    for (int i = 0; i < kEach; ++i) {
      // The final line feed keeps "linha 1" from being found inside "linha 10". It is also added
      // to the text below, so that the last line can match.
      const std::string line = "- processo " + std::to_string(who) + " linha " + std::to_string(i) + "\n";
      EXPECT_NE((text + "\n").find(line), std::string::npos) << line;
    }
  EXPECT_EQ(list_skills(data()).size(), 10u);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace qox::knowledge
