// Files sent by paired devices, through the remote host as a device reaches
// it, with clocks the tests move.
#include "remote/received.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <fstream>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "app/hosts_impl.h"
#include "crypto/encoding.h"
#include "platform/clock.h"
#include "platform/disk_sync.h"
#include "platform/files.h"
#include "support/test_support.h"

namespace qox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::seconds;

// The expected messages are compared whole, so a change of wording in the host has to be made here
// too.
constexpr const char* kPhone = "aparelho-um";
constexpr const char* kGone = "esse envio não existe mais; mande o arquivo de novo";
constexpr const char* kOutOfOrder = "os pedaços do arquivo chegaram fora de ordem; mande de novo";

// Pieces travel as base64url text. The plain alphabet's "+", a trailing "=" and spaces are refused
// by the host, as ArgumentsAndLimits checks.
std::string b64(std::string_view text) { return crypto::b64url_encode(crypto::view_of(text)); }

class ReceivedFilesTest : public test::TempDirTest {
 protected:
  // Only the path of the received folder is set here; the folder itself is not created. Tests that
  // put something in it before the first file_begin have to create it themselves.
  void SetUp() override {
    TempDirTest::SetUp();
    app = std::make_shared<App>(shell, std::vector<std::string>{"qox-util"});
    state = std::make_shared<AppState>();
    state->data_dir = dir() / "dados";
    state->shell = &shell;
    state->received_files.dir = folder();
    // Both clocks read the fixture's atomics on each call, so a test moves time by assigning to
    // them. The wall clock gives the number in names and ids and the age for the sweep; the steady
    // one measures how long an upload has been idle.
    state->received_files.clocks = UploadClocks{
        [this] { return wall.load(); },
        [this] { return std::chrono::steady_clock::time_point(seconds(steady.load())); }};
    app->register_state(state);
    host = make_remote_host(app);
  }

  // Decimal, as in the names on disk; the ids carry the same second in hexadecimal, through hex().
  std::string stamp() const { return std::to_string(wall.load()); }
  static std::string hex(std::uint64_t v) {
    std::ostringstream out;
    out << std::hex << v;
    return out.str();
  }
  fs::path folder() const { return dir() / "home" / ".qox-util" / "recebidos"; }

  Result<Json> call(const std::string& name, const Json& args, const std::string& device = kPhone) {
    return host->remote_device_call(device, name, args);
  }
  // For calls that must fail. If one succeeds, the failure is recorded and an empty text returned,
  // so error() is not read from a good result.
  std::string error(const std::string& name, const Json& args, const std::string& device = kPhone) {
    auto r = call(name, args, device);
    EXPECT_FALSE(r.ok()) << name << " " << args.dump();
    return r.ok() ? std::string() : r.error();
  }
  // Uses EXPECT because a gtest ASSERT can only return from a void function. A refused begin
  // therefore gives an empty id and the test goes on.
  std::string begin(const std::string& name, std::uint64_t size, const std::string& device = kPhone) {
    auto r = call("file_begin", Json{{"name", name}, {"size", size}}, device);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? (*r)["id"].get<std::string>() : std::string();
  }
  // The offset counts decoded bytes, not base64 characters: after "abcd" at 0 the next piece goes
  // at 4.
  Result<Json> chunk(const std::string& id, std::string_view piece, std::uint64_t at,
                     const std::string& device = kPhone) {
    return call("file_chunk", Json{{"id", id}, {"data", b64(piece)}, {"at", at}}, device);
  }
  // Sorted because a directory is listed in no particular order. A folder that does not exist yet
  // gives an empty list through the error code instead of throwing.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Sets access and modification times. Without AT_SYMLINK_NOFOLLOW, ageing a link would change
  // its target and leave the link itself new. The ASSERT leaves only this helper, not the calling
  // test.
  static void age(const fs::path& path, std::uint64_t secs_since_1970) {
    const struct timespec times[2] = {{static_cast<time_t>(secs_since_1970), 0},
                                      {static_cast<time_t>(secs_since_1970), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // Declared before the state, which keeps a raw pointer to it, so it is destroyed after the
  // fixture's own references are released.
  HeadlessShell shell;
  std::shared_ptr<App> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<RemoteHost> host;
  // The real time: files written by the test carry it.
  std::atomic<std::uint64_t> wall{now_secs()};
  // Separate from the wall clock, so a test can let uploads go idle without changing the second
  // that appears in names.
  std::atomic<std::int64_t> steady{100000};
};

TEST(ReceivedNames, CleansWhatADeviceCallsItsFile) {
  const std::string stem100(100, 'r');
  // What follows the last slash or backslash is kept, each forbidden character becomes one
  // underscore, and dots and spaces at the ends go. The stem is cut at 60 code points, not bytes:
  // "ção" is three, so 57 of the 70 letters after it stay. When the ending is too long to be an
  // extension it counts as stem: 58 letters plus ".123456789" leave room only for ".1".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../fotos/x.exe", "x.exe"},
      {"C:\\dados\\nota.txt", "nota.txt"},
      {"a<b>.txt", "a_b_.txt"},
      {"pasta/", "arquivo"},
      {"", "arquivo"},
      {"  ..relatorio..  ", "relatorio"},
      {"archive.tar.gz", "archive.tar.gz"},
      {".bashrc", "bashrc"},
      {"a\tb|c?d*e:f\"g.txt", "a_b_c_d_e_f_g.txt"},
      {"x\u0085y.md", "x_y.md"},
      {"foto.123456789", "foto.123456789"},  // nine bytes after the dot: no extension
      {stem100 + ".pdf", std::string(60, 'r') + ".pdf"},
      {std::string(58, 'n') + ".123456789", std::string(58, 'n') + ".1"},
      {"ção" + std::string(70, 'a') + ".jpeg", "ção" + std::string(57, 'a') + ".jpeg"},
      {"nota.ação", "nota.ação"},      // six bytes of extension
      {"nota.açãoçã", "nota.açãoçã"},  // ten bytes: all of it is the stem
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      // Bidirectional controls go: "….exe" is never shown as another ending.
      {"foto\u202Egnp.exe", "fotognp.exe"},
      {"\u2066relatorio\u2069.pdf\u202C", "relatorio.pdf"},
      // A cut falls between whole characters as people see them.
      {std::string(59, 'p') + "\U0001F468\u200D\U0001F4BB.png", std::string(59, 'p') + ".png"},
      {std::string(58, 'q') + "e\u0301e\u0301.txt", std::string(58, 'q') + "e\u0301.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_received_name(in), want) << in;
}

TEST(ReceivedNames, NamesInAnyScriptFitTheSystemsLimitOnWholeCharacters) {
  std::string emoji60, cjk60;
  for (int i = 0; i < 60; ++i) emoji60 += "\U0001F600";  // 4 bytes each
  for (int i = 0; i < 60; ++i) cjk60 += "\u6587";        // 3 bytes each
  struct Case {
    std::string name;
    std::size_t max_bytes;
    std::string want;
  };
  // The extension is paid for first and the stem gets the rest. With 100 bytes, ".md" leaves 97,
  // which holds 32 characters of 3 bytes, so 96. With 3 bytes not even one emoji fits and the
  // fallback name is used.
  const std::vector<Case> cases = {
      {emoji60 + ".txt", 255, emoji60 + ".txt"},               // 244 bytes: fits whole
      {emoji60 + ".txt", 240, emoji60.substr(0, 236) + ".txt"},  // one emoji less, never half of one
      {cjk60 + ".md", 100, cjk60.substr(0, 96) + ".md"},
      {emoji60, 3, "arquivo"},
  };
  for (const auto& c : cases) {
    const std::string got = clean_received_name(c.name, c.max_bytes);
    EXPECT_EQ(got, c.want) << c.max_bytes;
    // The fallback "arquivo" takes 7 bytes and is given even when the limit is smaller, hence the
    // floor of 7.
    EXPECT_LE(got.size(), std::max<std::size_t>(c.max_bytes, 7));
  }
}

TEST_F(ReceivedFilesTest, AFileNamedInEmojiArrivesWithANameTheSystemTakes) {
  std::string emoji;
  // Cut to 60 characters, the name would still take 240 bytes plus 4 for ".png". A ten-digit time
  // and "-0-" add 13, which makes 257, over the usual 255. The prefix therefore has to be counted
  // too, leaving 59 emoji.
  for (int i = 0; i < 80; ++i) emoji += "\U0001F389";
  const std::string id = begin(emoji + ".png", 3);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(chunk(id, "abc", 0).ok());
  auto end = call("file_end", Json{{"id", id}});
  ASSERT_TRUE(end.ok()) << end.error();
  const fs::path path = (*end)["path"].get<std::string>();
  EXPECT_LE(path.filename().string().size(), 255u);
  EXPECT_TRUE(path.filename().string().ends_with("\U0001F389.png"));
  EXPECT_EQ(read_file(path).value_or(""), "abc");
}

TEST(ReceivedNames, SystemErrorsAreSaidInOurWords) {
  // The last value is no real system error, to reach the answer that only gives the number.
  for (int err : {ENAMETOOLONG, ENOSPC, EACCES, EROFS, EEXIST, EIO, 9999}) {
    const std::string text = received_error_text(err);
    EXPECT_FALSE(text.empty());
    // The system's English texts, such as "File exists" or "File name too long", would contain
    // this word.
    EXPECT_EQ(text.find("File"), std::string::npos) << text;
  }
  EXPECT_EQ(received_error_text(ENAMETOOLONG), "nome grande demais para o sistema");
  EXPECT_EQ(received_error_text(9999), "erro 9999 do sistema");
}

TEST_F(ReceivedFilesTest, AFileArrivesInOrderAndReachesTheFolder) {
  const std::string id = begin("../../fotos/viagem.jpg", 10);
  // The time and the counter in hexadecimal, then 24 random digits.
  const std::string prefix = hex(wall) + "0";
  EXPECT_TRUE(id.starts_with(prefix) && std::regex_match(id.substr(prefix.size()), std::regex("[0-9a-f]{24}")))
      << id;
  const std::string second = begin("outro.jpg", 3);
  EXPECT_EQ(second.substr(0, prefix.size()), hex(wall) + "1");
  EXPECT_NE(second.substr(prefix.size()), id.substr(prefix.size()));

  auto tot = chunk(id, "abcd", 0);
  ASSERT_TRUE(tot.ok()) << tot.error();
  EXPECT_EQ(*tot, (Json{{"tot", 4}}));
  // The same piece again is refused and the upload goes on from where it was.
  EXPECT_EQ(chunk(id, "abcd", 0).error(), kOutOfOrder);
  // Four bytes are in and seven more would make 11 of the 10 announced. The piece is refused
  // whole, not cut to fit.
  EXPECT_EQ(chunk(id, "efghijk", 4).error(), kOutOfOrder);  // past the size
  EXPECT_EQ(call("file_chunk", Json{{"id", id}, {"data", b64("efgh")}}).error(), kOutOfOrder);  // no "at"
  // The offset has to be a JSON integer; 4.0 is refused although it equals the right position.
  EXPECT_EQ(call("file_chunk", Json{{"id", id}, {"data", b64("efgh")}, {"at", 4.0}}).error(), kOutOfOrder);
  // Total 8 shows that none of the refused pieces above was written or moved the position.
  EXPECT_EQ(chunk(id, "efgh", 4)->at("tot"), 8);
  EXPECT_EQ(call("file_chunk", Json{{"id", id}, {"at", 8}})->at("tot"), 8);  // empty piece
  EXPECT_EQ(chunk(id, "ij", 8)->at("tot"), 10);

  auto end = call("file_end", Json{{"id", id}});
  ASSERT_TRUE(end.ok()) << end.error();
  const fs::path path = (*end)["path"].get<std::string>();
  // The number in the name is this upload's counter, 0; the second upload, begun before this one
  // ended, took 1.
  EXPECT_EQ(path, folder() / (stamp() + "-0-viagem.jpg"));
  EXPECT_EQ(read_file(path).value_or(""), "abcdefghij");
  // Once ended the id is gone.
  EXPECT_EQ(chunk(id, "x", 10).error(), kGone);
  EXPECT_EQ(error("file_end", Json{{"id", id}}), kGone);
}

// A file is answered as kept only once it and its name are on the disk: a
// flush of either that the disk refuses is said.
TEST_F(ReceivedFilesTest, AFileTheDiskDoesNotFlushIsNotAnsweredAsKept) {
  // The check is global to the process. Clearing it in a destructor also covers an ASSERT that
  // leaves the test early; otherwise later tests would meet the same disk errors.
  struct Unset {
    ~Unset() { set_disk_sync_check({}); }
  } unset;
  for (const DiskSync refused : {DiskSync::file, DiskSync::folder}) {
    SCOPED_TRACE(refused == DiskSync::file ? "o arquivo" : "a pasta");
    // The check returns the error to simulate, or 0 for none. Begin and chunk succeed with it in
    // place, so the refusal shows only at file_end.
    set_disk_sync_check([refused](DiskSync what, const fs::path&) { return what == refused ? EIO : 0; });
    const std::string id = begin("nota.txt", 4);
    ASSERT_TRUE(chunk(id, "abcd", 0).ok());
    const std::string said = error("file_end", Json{{"id", id}});
    EXPECT_TRUE(said.starts_with("não consegui gravar o arquivo no PC: ")) << said;
    set_disk_sync_check({});
  }
}

TEST_F(ReceivedFilesTest, ArgumentsAndLimits) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string empty = "o arquivo está vazio";
  const std::string big = "o arquivo é grande demais (o limite é 300 MB)";
  // A size that is missing, negative, fractional or not a number is answered like zero, and so are
  // arguments that are not an object. The last case is one byte over 300 × 1048576 = 314572800.
  for (const auto& c : std::vector<Case>{{Json{{"name", "a"}, {"size", 0}}, empty},
                                         {Json{{"name", "a"}, {"size", 1.5}}, empty},
                                         {Json{{"name", "a"}, {"size", -1}}, empty},
                                         {Json{{"name", "a"}, {"size", "10"}}, empty},
                                         {Json{{"name", "a"}}, empty},
                                         {Json::array(), empty},
                                         {Json{{"name", "a"}, {"size", 314572801}}, big}})
    EXPECT_EQ(error("file_begin", c.args), c.error) << c.args.dump();
  EXPECT_TRUE(files().empty());

  // The limit itself is accepted (nothing is written before the pieces).
  const std::string id = begin("grande.bin", 314572800);
  // A name that is not a text is the empty name.
  auto unnamed = call("file_begin", Json{{"name", 7}, {"size", 1}});
  ASSERT_TRUE(unnamed.ok());
  // The file exists from file_begin on, before any piece. The numbers 0 and 1 also show that the
  // refused requests above used up none.
  EXPECT_EQ(files(), (std::vector<std::string>{stamp() + "-0-grande.bin", stamp() + "-1-arquivo"}));

  const std::string unreadable = "pedaço de arquivo ilegível";
  // In turn: padding, a space, a character of the plain alphabet, and a lone character, whose 6
  // bits cannot make a byte.
  for (const char* data : {"YWJj=", "YW Jj", "YW+j", "Y"})
    EXPECT_EQ(error("file_chunk", Json{{"id", id}, {"data", data}, {"at", 0}}), unreadable) << data;
  EXPECT_EQ(error("file_chunk", Json{{"data", b64("a")}, {"at", 0}}), "falta dizer qual arquivo");
  EXPECT_EQ(error("file_chunk", Json{{"id", 5}, {"data", b64("a")}, {"at", 0}}), "falta dizer qual arquivo");
  EXPECT_EQ(error("file_chunk", Json{{"id", "nenhum"}, {"data", b64("a")}, {"at", 0}}), kGone);
  EXPECT_EQ(error("file_end", Json::object()), kGone);

  // Cancelling is accepted even when there is nothing to cancel, so a device can repeat it without
  // handling an error.
  for (const Json& args : {Json::object(), Json{{"id", "nenhum"}}, Json{{"id", 3}}}) {
    auto r = call("file_cancel", args);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(ReceivedFilesTest, AShortFileIsDeletedAndACancelledOneToo) {
  const std::string short_id = begin("curto.txt", 5);
  ASSERT_TRUE(chunk(short_id, "abcd", 0).ok());
  // Four of five bytes arrived. The failed end also closes the upload, so the missing byte cannot
  // be sent afterwards.
  EXPECT_EQ(error("file_end", Json{{"id", short_id}}), "o arquivo chegou incompleto; mande de novo");
  EXPECT_EQ(chunk(short_id, "e", 4).error(), kGone);

  const std::string cancelled = begin("cancelado.txt", 5);
  ASSERT_TRUE(chunk(cancelled, "ab", 0).ok());
  // Only the second upload's file is counted, which shows that the short one was deleted.
  EXPECT_EQ(files().size(), 1u);
  EXPECT_TRUE(call("file_cancel", Json{{"id", cancelled}})->is_null());
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(chunk(cancelled, "cde", 2).error(), kGone);
}

TEST_F(ReceivedFilesTest, AnUploadBelongsToTheDeviceThatBeganIt) {
  const std::string id = begin("meu.txt", 4);
  ASSERT_TRUE(chunk(id, "ab", 0).ok());
  const std::string other = "aparelho-dois";
  EXPECT_EQ(chunk(id, "cd", 2, other).error(), kGone);
  EXPECT_EQ(error("file_end", Json{{"id", id}}, other), kGone);
  // Another device gets the same null as for an unknown id, and the upload is left untouched.
  EXPECT_TRUE(call("file_cancel", Json{{"id", id}}, other)->is_null());
  // Still there for its own device.
  ASSERT_TRUE(chunk(id, "cd", 2).ok());
  EXPECT_EQ(read_file(call("file_end", Json{{"id", id}})->at("path").get<std::string>()).value_or(""), "abcd");
}

TEST_F(ReceivedFilesTest, EightAtOnceAndIdleOnesMakeRoom) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(begin("parte" + std::to_string(i) + ".bin", 2));
  const std::string too_many = "há arquivos demais sendo enviados ao mesmo tempo; espere um terminar";
  EXPECT_EQ(error("file_begin", Json{{"name", "nono"}, {"size", 1}}), too_many);
  // Every upload but the first keeps receiving; the first has been idle for
  // exactly 600 seconds, which still counts as alive.
  steady += 599;
  // These seven were last active at second 599, so at 601 they have been idle for 2 seconds and
  // the first for 601.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(chunk(ids[i], "a", 0).ok());
  steady += 1;
  EXPECT_EQ(error("file_begin", Json{{"name", "nono"}, {"size", 1}}), too_many);
  steady += 1;
  const std::string ninth = begin("nono", 1);
  EXPECT_FALSE(ninth.empty());
  EXPECT_EQ(chunk(ids[0], "a", 0).error(), kGone);
  const auto names = files();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("parte0.bin"); }),
            0);
  // Seven of the first eight remain, plus the new one.
  EXPECT_EQ(names.size(), 8u);
}

TEST_F(ReceivedFilesTest, OldReceivedFilesAreSweptAndNothingElse) {
  // A folder whose name fits the pattern: the sweep must leave it alone. This call also creates
  // the received folder for the files below.
  fs::create_directories(folder() / "1700000000-3-sub");
  const std::uint64_t now = wall.load();
  const std::uint64_t day = 86400;
  struct Entry {
    std::string name;
    std::uint64_t written;
    bool stays;
  };
  // Age comes from the modification time, not the number in the name, which is the same old one in
  // four entries. Exactly 14 days still stays. For the file from the future, an unsigned now minus
  // written would wrap to a huge age, so it checks that such a file is not taken for old.
  const std::vector<Entry> entries = {
      {"1700000000-0-velho.pdf", now - 15 * day, false},
      {"1700000000-1-recente.pdf", now - 13 * day, true},
      {"1700000000-2-limite.pdf", now - 14 * day, true},
      {"notas-da-pessoa.txt", now - 40 * day, true},  // not a name this program gives
      {"1700000000-9-futuro.txt", now + 5 * day, true},
  };
  for (const auto& e : entries) {
    std::ofstream(folder() / e.name) << "x";
    // Done after writing, since writing sets the modification time to the present.
    age(folder() / e.name, e.written);
  }
  // A link with a received file's name, to an old file elsewhere.
  std::ofstream(dir() / "alvo.txt") << "fora";
  age(dir() / "alvo.txt", now - 30 * day);
  fs::create_symlink(dir() / "alvo.txt", folder() / "1700000000-4-link.txt");
  age(folder() / "1700000000-4-link.txt", now - 30 * day);

  // Beginning an upload is what runs the sweep.
  begin("novo.txt", 1);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(folder() / e.name), e.stays) << e.name;
  EXPECT_TRUE(fs::is_symlink(folder() / "1700000000-4-link.txt"));
  EXPECT_TRUE(fs::exists(dir() / "alvo.txt"));
  EXPECT_TRUE(fs::is_directory(folder() / "1700000000-3-sub"));
}

TEST_F(ReceivedFilesTest, AnOlderFileWithTheSameNameIsNeverEmptied) {
  // A file of an earlier run, made in the same second with the counter at 0.
  fs::create_directories(folder());
  std::ofstream(folder() / (stamp() + "-0-foto.jpg")) << "de antes";
  // A link to nothing: fs::exists follows it and answers false, yet the name is taken, and
  // creating a file through it would make the target.
  fs::create_symlink(dir() / "nao-existe", folder() / (stamp() + "-1-foto.jpg"));
  const std::string id = begin("foto.jpg", 3);
  ASSERT_TRUE(chunk(id, "new", 0).ok());
  auto end = call("file_end", Json{{"id", id}});
  ASSERT_TRUE(end.ok());
  // Numbers 0 and 1 are taken, by the file and by the link, so the upload moves on to 2.
  EXPECT_EQ((*end)["path"], (folder() / (stamp() + "-2-foto.jpg")).string());
  EXPECT_EQ(read_file(folder() / (stamp() + "-0-foto.jpg")).value_or(""), "de antes");
  EXPECT_FALSE(fs::exists(dir() / "nao-existe"));
}

TEST_F(ReceivedFilesTest, AFolderThatCannotBeMadeIsSaid) {
  fs::create_directories(dir() / "home");
  std::ofstream(dir() / "home" / ".qox-util") << "um arquivo no lugar da pasta";
  const std::string err = error("file_begin", Json{{"name", "a.txt"}, {"size", 1}});
  // Either wording is accepted, because a file in the middle of the path can be reported as
  // already existing or as not being a folder.
  EXPECT_TRUE(err == "não consegui criar a pasta dos arquivos recebidos: já existe um arquivo com esse nome" ||
              err == "não consegui criar a pasta dos arquivos recebidos: o caminho não é uma pasta")
      << err;
}

TEST_F(ReceivedFilesTest, SimultaneousBeginsNeverShareANumber) {
  // Sized beforehand so that each thread writes only its own element and no lock is needed; the
  // texts are read after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = call("file_begin", Json{{"name", "mesmo.txt"}, {"size", 1}}, "aparelho-" + std::to_string(i));
      if (r.ok()) ids[i] = (*r)["id"].get<std::string>();
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 8u);
  // A single refused begin would leave one empty id, and the set would still have eight members.
  EXPECT_FALSE(distinct.contains(""));
  // Same name and same second for all, so only the counter keeps the eight files apart.
  EXPECT_EQ(files().size(), 8u);
}

}  // namespace
}  // namespace qox
