/*
 * Tests move_to_trash and percent_encode_path on real folders. The fixture points XDG_DATA_HOME at
 * a temporary folder; its tests ask for small files to be moved, then look at both the trashed
 * file and its .trashinfo record. info_path_line is the shared check on a record: it returns the
 * Path= field, or a marked text that matches no expected path, so one comparison covers form, date
 * and path. The tests that mount something run their body in private mounts and return what went
 * wrong as text, which the outer test compares with an empty string.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "platform/files.h"
#include "platform/trash.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

// Points the home trash at a folder of the test, for the test's length.
class TrashTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable changes.
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) saved_ = old;
    // An unset variable and one set to nothing both leave saved_ empty; had_ tells them apart, so
    // TearDown knows whether to restore or to unset.
    had_ = old != nullptr;
    data_ = dir() / "data";
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    TempDirTest::TearDown();
  }
  fs::path trash() const { return data_ / "Trash"; }
  fs::path data_;

 private:
  std::string saved_;
  bool had_ = false;
};

// An unreadable file gives this marker and not an empty text, so a failed read shows up in the
// comparison.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<ilegível>"); }

// The record's Path= line and whether its date has the right form and is now.
std::string info_path_line(const std::string& info) {
  std::smatch m;
  // The whole text must match: header, Path= and DeletionDate=, in this order, each ended by one
  // line break. Group 1 is the path, groups 2 to 7 run from the year to the second.
  static const std::regex form(R"(^\[Trash Info\]\nPath=([^\n]*)\nDeletionDate=(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\n$)");
  if (!std::regex_match(info, m, form)) return "<forma errada: " + info + ">";
  std::tm tm{};
  // A tm counts years from 1900 and months from 0, so 2025-01 becomes 125 and 0.
  tm.tm_year = std::stoi(m[2]) - 1900;
  tm.tm_mon = std::stoi(m[3]) - 1;
  tm.tm_mday = std::stoi(m[4]);
  tm.tm_hour = std::stoi(m[5]);
  tm.tm_min = std::stoi(m[6]);
  tm.tm_sec = std::stoi(m[7]);
  // The date is local time without a zone; -1 lets mktime work out whether daylight saving
  // applies, where a fixed 0 could land an hour off.
  tm.tm_isdst = -1;
  const long long when = static_cast<long long>(std::mktime(&tm));
  const long long now = static_cast<long long>(std::time(nullptr));
  // With now at 1000, times from 880 to 1001 pass, which leaves room for a slow run.
  if (when > now + 1 || when < now - 120) return "<data fora de hora: " + info + ">";
  return m[1];
}

}  // namespace

// Letters, digits and the signs / - _ . ~ stay as they are in these cases; the other bytes each
// become % and two upper-case hex digits. The escape works on bytes, so á, two bytes in UTF-8,
// becomes %C3%A1.
TEST(TrashText, PathsAreEscapedAsTheRecordsWriteThem) {
  struct Case {
    std::string path;
    std::string field;
  } cases[] = {
      {"/home/ana/Downloads/plain-name_1.0~x", "/home/ana/Downloads/plain-name_1.0~x"},
      {"/d/WhatsApp Ptt 2024.opus", "/d/WhatsApp%20Ptt%202024.opus"},
      {"/d/á%#?&=+.txt", "/d/%C3%A1%25%23%3F%26%3D%2B.txt"},
      {"rel/a b", "rel/a%20b"},
      {std::string("/d/\xff\n"), "/d/%FF%0A"},  // bytes that are not text, and a line break
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path(c.path), c.field) << c.path;
}

TEST_F(TrashTest, MovesIntoTheHomeTrashWithItsRecord) {
  const fs::path file = dir() / "dl" / "WhatsApp Ptt 2024 á%.opus";
  test::write_text(file, "voz");
  auto got = move_to_trash(file);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(fs::exists(file));
  // In the trash the name keeps its raw form, spaces and % included; only the record's Path= is
  // escaped.
  EXPECT_EQ(got->file, trash() / "files" / "WhatsApp Ptt 2024 á%.opus");
  EXPECT_EQ(got->info, trash() / "info" / "WhatsApp Ptt 2024 á%.opus.trashinfo");
  EXPECT_EQ(slurp(got->file), "voz");
  // The expected path starts from the canonical folder, so the comparison also holds where the
  // temporary folder is reached through a link.
  EXPECT_EQ(info_path_line(slurp(got->info)),
            percent_encode_path(fs::canonical(dir()).string()) + "/dl/WhatsApp%20Ptt%202024%20%C3%A1%25.opus");
  // The trash and its folders are the person's alone.
  for (const auto& d : {trash(), trash() / "files", trash() / "info"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  EXPECT_EQ(fs::status(got->info).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TrashTest, SameNamesAreSuffixedAndNothingIsOverwritten) {
  std::vector<fs::path> given;
  // Three folders give the same file name, each with its own letter as content, so an overwritten
  // file would show.
  for (const char* from : {"a", "b", "c"}) {
    const fs::path file = dir() / from / "nota.txt";
    test::write_text(file, from);
    auto got = move_to_trash(file);
    ASSERT_TRUE(got) << got.error();
    given.push_back(got->file.filename());
    EXPECT_EQ(slurp(got->file), from);
    // The suffix exists in the trash alone: the record of nota.txt.2 still says nota.txt, the name
    // to restore.
    EXPECT_EQ(info_path_line(slurp(got->info)), percent_encode_path((fs::canonical(dir()) / from / "nota.txt").string()));
  }
  // The first file keeps its name; the count starts at 2 and goes after the extension.
  EXPECT_EQ(given, (std::vector<fs::path>{"nota.txt", "nota.txt.2", "nota.txt.3"}));

  // A stray entry in "files" without its record is not replaced either.
  test::write_text(trash() / "files" / "solto.txt", "antigo");
  test::write_text(dir() / "solto.txt", "novo");
  auto got = move_to_trash(dir() / "solto.txt");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->file.filename(), "solto.txt.2");
  EXPECT_EQ(slurp(trash() / "files" / "solto.txt"), "antigo");
  // A record under this name would claim the stray file as the one just trashed, and a restore
  // would bring back the wrong content.
  EXPECT_FALSE(fs::exists(trash() / "info" / "solto.txt.trashinfo"));
}

TEST_F(TrashTest, FoldersLinksAndMissingEntriesAreRefusedAndLeftAlone) {
  fs::create_directories(dir() / "pasta");
  test::write_text(dir() / "alvo.txt", "alvo");
  // One link leads to a file and the other to nothing, yet both must give ELOOP: the entry itself
  // is judged, not its target. Following them would find a regular file in the first case and
  // ENOENT in the second.
  fs::create_symlink(dir() / "alvo.txt", dir() / "link");
  fs::create_symlink(dir() / "nada", dir() / "link-quebrado");
  struct Case {
    fs::path entry;
    int code;
  } cases[] = {
      {dir() / "pasta", EISDIR},
      {dir() / "link", ELOOP},
      {dir() / "link-quebrado", ELOOP},
      {dir() / "sumiu.txt", ENOENT},
  };
  for (const auto& c : cases) {
    // Reset for each entry, so a code left by the case before cannot satisfy this one.
    int code = 0;
    auto got = move_to_trash(c.entry, &code);
    EXPECT_FALSE(got) << c.entry;
    EXPECT_EQ(code, c.code) << c.entry;
    if (!got) EXPECT_FALSE(got.error().empty());
  }
  EXPECT_TRUE(fs::is_directory(dir() / "pasta"));
  EXPECT_TRUE(fs::is_symlink(dir() / "link"));
  EXPECT_EQ(slurp(dir() / "alvo.txt"), "alvo");
  // The folder may be missing or empty. The order matters, since is_empty throws on a path that
  // does not exist.
  EXPECT_FALSE(fs::exists(trash() / "info") && !fs::is_empty(trash() / "info"));
}

TEST_F(TrashTest, TheDesktopsOwnToolsSeeWhatWasTrashed) {
  // trash-cli (and gio, which writes records the same way) read the trash
  // folders from the same environment.
  const auto which = test::run_process({"sh", "-c", "command -v trash-list"});
  // The shell's "command -v" fails when the tool is not on the PATH; the test is then skipped, not
  // failed.
  if (which.status != 0) GTEST_SKIP() << "trash-list não está instalado";
  const fs::path file = dir() / "dl" / "WhatsApp Video 2025-01-02 às 10.mp4";
  test::write_text(file, "vídeo");
  ASSERT_TRUE(move_to_trash(file));
  const auto list = test::run_process({"trash-list"}, {}, {{"XDG_DATA_HOME", data_.string()}});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string expect = (fs::canonical(dir()) / "dl" / "WhatsApp Video 2025-01-02 às 10.mp4").string();
  // The leading space and the line break pin both ends of the path, so a longer path that merely
  // contains it does not match.
  EXPECT_NE(list.out.find(" " + expect + "\n"), std::string::npos) << list.out;

  // Restored by the tool, the file is back where it was, whole.
  // Older trash-restore lists only what came from its working folder.
  const auto restore = test::run_process({"sh", "-c", "cd \"$1\" && trash-restore --sort path", "sh",
                                          (dir() / "dl").string()},
                                         "0\n", {{"XDG_DATA_HOME", data_.string()}});
  // The "0" on standard input picks the first entry, the only one in this trash. When the tool
  // fails or is absent, this check is left out.
  if (restore.status == 0) EXPECT_EQ(slurp(file), "vídeo") << restore.out << restore.err;

  // gio's own trash writes the same record for a file of the same folder.
  const auto gio = test::run_process({"sh", "-c", "command -v gio"});
  if (gio.status == 0) {
    test::write_text(dir() / "dl" / "por gio.txt", "g");
    const auto moved = test::run_process({"gio", "trash", (dir() / "dl" / "por gio.txt").string()}, {},
                                         {{"XDG_DATA_HOME", data_.string()}});
    ASSERT_EQ(moved.status, 0) << moved.err;
    // The same form, date and path checks run on a record that gio wrote, which ties the
    // expectations to a second writer.
    EXPECT_EQ(info_path_line(slurp(trash() / "info" / "por gio.txt.trashinfo")),
              percent_encode_path((fs::canonical(dir()) / "dl" / "por gio.txt").string()));
  }
}

TEST_F(TrashTest, OtherMountsUseTheTrashAtTheirTop) {
  const fs::path mnt = dir() / "pendrive";
  const fs::path mnt2 = dir() / "outro";
  fs::create_directories(mnt);
  fs::create_directories(mnt2);
  const std::string uid = std::to_string(getuid());
  const auto out = test::run_in_private_mounts([&]() -> std::string {
    if (!test::mount_tmpfs(mnt, 1 << 20) || !test::mount_tmpfs(mnt2, 1 << 20)) return "tmpfs recusado";
    std::string bad;
    // Without a shared ".Trash": the mount's own ".Trash-$uid", paths relative to the top.
    test::write_text(mnt / "sub" / "WhatsApp Ptt 1.opus", "v");
    auto got = move_to_trash(mnt / "sub" / "WhatsApp Ptt 1.opus");
    // A failed move ends the body at once because the next lines read the result; mere mismatches
    // are gathered in bad, so one run reports them together.
    if (!got) return "primeira: " + got.error();
    if (got->file != mnt / (".Trash-" + uid) / "files" / "WhatsApp Ptt 1.opus") bad += "lugar: " + got->file.string() + "\n";
    // A path relative to the mount's top stays right wherever the volume is mounted next.
    if (info_path_line(slurp(got->info)) != "sub/WhatsApp%20Ptt%201.opus") bad += "registro: " + slurp(got->info) + "\n";
    if (fs::exists(data_ / "Trash" / "files" / "WhatsApp Ptt 1.opus")) bad += "foi para a lixeira de casa\n";

    // A sticky shared ".Trash" at the top holds a folder per user.
    fs::create_directories(mnt2 / ".Trash");
    // The mode is set with chmod because the umask cuts the one create_directories gives. 01777 is
    // the sticky bit plus full access for everyone.
    chmod((mnt2 / ".Trash").c_str(), 01777);
    test::write_text(mnt2 / "b.txt", "b");
    got = move_to_trash(mnt2 / "b.txt");
    if (!got) return "segunda: " + got.error();
    // For uid 1000 this is .Trash/1000/files/b.txt, while the fallback below is
    // .Trash-1000/files/c.txt.
    if (got->file != mnt2 / ".Trash" / uid / "files" / "b.txt") bad += "lugar 2: " + got->file.string() + "\n";
    if (info_path_line(slurp(got->info)) != "b.txt") bad += "registro 2: " + slurp(got->info) + "\n";

    // Not sticky: a shared folder anyone could swap is not used.
    chmod((mnt2 / ".Trash").c_str(), 0777);
    test::write_text(mnt2 / "c.txt", "c");
    got = move_to_trash(mnt2 / "c.txt");
    if (!got) return "terceira: " + got.error();
    // The user's folder inside .Trash still exists from the move before, and even so it must not
    // be used once the sticky bit is gone.
    if (got->file != mnt2 / (".Trash-" + uid) / "files" / "c.txt") bad += "lugar 3: " + got->file.string() + "\n";
    return bad;
  });
  // No value here means the private mounts could not be set up, which fails the test.
  ASSERT_TRUE(out) << "sem espaço de montagem privado: " << test::private_mounts_refusal();
  EXPECT_EQ(*out, "");
}

TEST_F(TrashTest, AnEntryThatCannotBeRenamedStaysAndLeavesNoRecord) {
  // A file with something mounted on it cannot be renamed (EBUSY), as a file
  // held by the system would be.
  const fs::path file = dir() / "preso.txt";
  test::write_text(file, "fica");
  test::write_text(dir() / "por cima.txt", "x");
  const auto out = test::run_in_private_mounts([&]() -> std::string {
    if (mount((dir() / "por cima.txt").c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind recusado";
    int code = 0;
    auto got = move_to_trash(file, &code);
    if (got) return "movido";
    std::string bad;
    if (code != EBUSY) bad += "código " + std::to_string(code) + "\n";
    // is_empty throws on a missing folder, so both checks also rely on the trash folders having
    // been made before the rename failed.
    if (!fs::is_empty(data_ / "Trash" / "info")) bad += "registro ficou\n";
    if (!fs::is_empty(data_ / "Trash" / "files")) bad += "algo foi para a lixeira\n";
    return bad;
  });
  ASSERT_TRUE(out) << "sem espaço de montagem privado: " << test::private_mounts_refusal();
  EXPECT_EQ(*out, "");
  // Read outside the private mounts, where nothing covers the file, so this is its own content.
  EXPECT_EQ(slurp(file), "fica");
}

}  // namespace qox
