/*
 * Checks how loose WhatsApp voice notes and videos in the Downloads folder are counted and moved
 * to the trash. The fixture builds a home in a temporary folder and points the environment at it
 * before the dispatcher exists, so that wa_scan and wa_clean find Downloads and the trash there.
 * The tests write files, run a command and compare its JSON reply with what is left on disk. The
 * last test drops the dispatcher and calls the cleaning function itself, as it needs a process
 * without other threads.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "knowledge/wa_media.h"
#include "platform/files.h"
#include "platform/trash.h"
#include "support/test_support.h"

namespace qox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A home of the test's own: Downloads named by user-dirs.dirs, the trash in
// its data folder.
class WaMedia : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The old values are read before the first setenv below overwrites them. nullopt marks a
    // variable that was not set, which differs from one set to an empty string.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    home_ = dir() / "home";
    downloads_ = home_ / "Baixados";
    fs::create_directories(downloads_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
    // The folder is called Baixados, so a lookup that assumed the name Downloads would find
    // nothing. $HOME stands literally in the file and is left for the reader of it to expand.
    test::write_text(home_ / ".config" / "user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n");
    state_ = std::make_shared<AppState>();
    state_->data_dir = dir() / "dados";
    CommandTable table;
    register_all_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(state_, std::move(table), 1);
  }
  void TearDown() override {
    // The dispatcher goes first, while the environment and the temporary home it was built on
    // still stand.
    dispatcher_.reset();
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    TempDirTest::TearDown();
  }
  // The trash keeps a file under files and a record of where it came from under info, with the
  // same name plus .trashinfo.
  fs::path trash_files() const { return home_ / ".local" / "share" / "Trash" / "files"; }
  fs::path trash_info() const { return home_ / ".local" / "share" / "Trash" / "info"; }

  fs::path home_;
  fs::path downloads_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Puts success and failure in one string, so a comparison with the expected JSON also fails, and
// prints the error, when the command did not succeed.
std::string scan_text(const Result<Json>& r) { return r ? r->dump() : "erro: " + r.error(); }

}  // namespace

// The blank at the end belongs to the prefix: "WhatsApp Ptt" has 12 bytes against the 13 of
// "whatsapp ptt ", so it does not match.
TEST(WaMediaNames, PrefixesIgnoreOnlyAsciiCase) {
  struct Case {
    const char* text;
    const char* prefix;
    bool match;
  } cases[] = {
      {"WhatsApp Ptt 2024-01-01 at 10.00.00.ogg", "whatsapp ptt ", true},
      {"WHATSAPP PTT 1.opus", "whatsapp ptt ", true},
      {"whatsapp video 2.mp4", "whatsapp video ", true},
      {"WhatsApp Ptt", "whatsapp ptt ", false},               // too short
      {"WhatsApp Ptt_1.opus", "whatsapp ptt ", false},        // no blank
      {"WhatsApp Image 2024.jpeg", "whatsapp video ", false},
      {"\xc3\xa1", "\xc3", false},                            // the prefix would end inside a character
      {"WhatsApp Ptt \xff\xfe.opus", "whatsapp ptt ", true},  // a name that is not text still counts
  };
  for (const auto& c : cases)
    EXPECT_EQ(knowledge::starts_with_ignore_ascii_case(c.text, c.prefix), c.match) << c.text << " / " << c.prefix;
}

TEST_F(WaMedia, ScanCountsOnlyLooseVoiceNotesAndVideos) {
  // One voice note of 100 bytes and videos of 1000 and 24 bytes make the expected 1124. The files
  // after them must add nothing to it.
  test::write_text(downloads_ / "WHATSAPP PTT 2024-05-01 AT 10.00.01.OPUS", std::string(100, 'a'));
  test::write_text(downloads_ / "whatsapp video 2024-05-01 at 10.00.02.mp4", std::string(1000, 'v'));
  test::write_text(downloads_ / "WhatsApp Video 2024-05-02 at 11.mp4", std::string(24, 'v'));
  test::write_text(downloads_ / "WhatsApp Image 2024-05-01 at 10.jpeg", "img");
  test::write_text(downloads_ / "WhatsApp Ptt_sem_espaco.opus", "x");
  test::write_text(downloads_ / "relatorio.pdf", "pdf");
  test::write_text(downloads_ / "WhatsApp Video pasta" / "WhatsApp Ptt dentro.opus", "sub");  // a folder
  test::write_text(downloads_ / "sub" / "WhatsApp Ptt 2.opus", "sub");
  // The link has a voice note's name and a regular file behind it; following it would make the
  // count of audios 2.
  fs::create_symlink(downloads_ / "relatorio.pdf", downloads_ / "WhatsApp Ptt link.opus");

  auto got = dispatcher_->run("wa_scan", Json::object());
  ASSERT_TRUE(got) << got.error();
  // Json keeps its keys sorted, so comparing the dumps also catches a field too many or missing.
  EXPECT_EQ(got->dump(), Json({{"audios", 1}, {"bytes", 1124}, {"folder", downloads_.string()}, {"videos", 2}}).dump());

  // Nothing was touched by looking.
  EXPECT_FALSE(fs::exists(trash_files()));
}

TEST_F(WaMedia, CleanMovesExactlyThoseFilesIntoTheTrash) {
  const std::vector<std::string> loose = {"WhatsApp Ptt 2024-05-01 at 10.00.01.opus", "whatsapp video 1.mp4"};
  // Each file holds its own name, which lets the trash be checked for the right content and makes
  // the expected bytes the sum of the two name lengths.
  for (const auto& n : loose) test::write_text(downloads_ / n, n);
  const std::vector<fs::path> stay = {downloads_ / "WhatsApp Image 1.jpeg", downloads_ / "sub" / "WhatsApp Ptt 3.opus",
                                      downloads_ / "WhatsApp Video pasta" / "x.mp4"};
  for (const auto& p : stay) test::write_text(p, "fica");
  fs::create_symlink(downloads_ / "WhatsApp Image 1.jpeg", downloads_ / "WhatsApp Ptt link.opus");

  auto got = dispatcher_->run("wa_clean", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["audios"], 1);
  EXPECT_EQ((*got)["videos"], 1);
  EXPECT_EQ((*got)["bytes"], loose[0].size() + loose[1].size());
  EXPECT_EQ((*got)["folder"], downloads_.string());
  for (const auto& n : loose) {
    EXPECT_FALSE(fs::exists(downloads_ / n)) << n;
    EXPECT_EQ(read_file(trash_files() / n).value_or(""), n);
    const auto info = read_file(trash_info() / (n + ".trashinfo")).value_or("");
    // The record names the folder's real path, percent-encoded. Only the folder is made canonical
    // here because the file has already left it.
    EXPECT_NE(info.find("\nPath=" + percent_encode_path((fs::canonical(downloads_) / n).string()) + "\n"), std::string::npos)
        << info;
  }
  for (const auto& p : stay) EXPECT_EQ(read_file(p).value_or(""), "fica") << p;
  EXPECT_TRUE(fs::is_symlink(downloads_ / "WhatsApp Ptt link.opus"));
  EXPECT_EQ(scan_text(dispatcher_->run("wa_scan", Json::object())),
            Json({{"audios", 0}, {"bytes", 0}, {"folder", downloads_.string()}, {"videos", 0}}).dump());

  // Nothing loose: zero counts, and the trash gets nothing more.
  auto again = dispatcher_->run("wa_clean", Json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["audios"], 0);
  EXPECT_EQ((*again)["videos"], 0);
  // The two entries are those of the first run; a second clean that moved something would raise
  // the number.
  EXPECT_EQ(std::distance(fs::directory_iterator(trash_files()), fs::directory_iterator()), 2);
}

// No Downloads folder: nothing to clean, not a failure. A Downloads that is
// not a folder is one, in words.
TEST_F(WaMedia, WithoutADownloadsFolderThereIsNothingToClean) {
  // With the folder gone both commands still name it in the reply, and neither may create it.
  fs::remove_all(downloads_);
  for (const char* cmd : {"wa_scan", "wa_clean"}) {
    auto got = dispatcher_->run(cmd, Json::object());
    ASSERT_TRUE(got) << cmd << ": " << got.error();
    EXPECT_EQ(scan_text(got), Json({{"audios", 0}, {"bytes", 0}, {"folder", downloads_.string()}, {"videos", 0}}).dump())
        << cmd;
  }
  EXPECT_FALSE(fs::exists(downloads_));
  test::write_text(downloads_, "x");
  for (const char* cmd : {"wa_scan", "wa_clean"}) {
    auto got = dispatcher_->run(cmd, Json::object());
    ASSERT_FALSE(got) << cmd;
    EXPECT_EQ(got.error(), "não achei a pasta Downloads: " + downloads_.string() + " não é uma pasta");
  }
}

TEST_F(WaMedia, FilesThatCannotLeaveAreCountedOut) {
  // Files with something mounted on them cannot be renamed, as files held by
  // the system would not be.
  const std::vector<std::string> names = {"WhatsApp Ptt 1.opus", "WhatsApp Ptt 2.opus", "WhatsApp Video 3.mp4"};
  for (const auto& n : names) test::write_text(downloads_ / n, "1234");
  test::write_text(dir() / "por cima", "x");
  dispatcher_.reset();  // the private mounts want a process without other threads
  // The checks are gathered as text and returned, so an empty string means that they passed.
  const auto out = test::run_in_private_mounts([&]() -> std::string {
    // The bind mount makes the second voice note a mount point. Of three files of 4 bytes, one
    // audio and one video can go, hence 1, 1 and 8 bytes.
    if (mount((dir() / "por cima").c_str(), (downloads_ / names[1]).c_str(), nullptr, MS_BIND, nullptr) != 0)
      return "bind recusado";
    std::string bad;
    auto some = knowledge::clean_wa_media();
    if (!some) return "falhou: " + some.error();
    if (some->audios != 1 || some->videos != 1 || some->bytes != 8)
      bad += "contagem: " + std::to_string(some->audios) + "/" + std::to_string(some->videos) + "\n";
    if (!fs::exists(downloads_ / names[1])) bad += "o preso saiu\n";
    // Only the held one left: nothing moves, and the error says why.
    auto none = knowledge::clean_wa_media();
    if (none) return bad + "sem erro com nada movido";
    // 16 is EBUSY on Linux, what rename reports for a mount point.
    if (none.error() != "o sistema não deixou apagar os arquivos (código 16)") bad += "erro: " + none.error() + "\n";
    return bad;
  });
  ASSERT_TRUE(out) << "sem espaço de montagem privado: " << test::private_mounts_refusal();
  EXPECT_EQ(*out, "");
}

}  // namespace qox
