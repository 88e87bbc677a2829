/*
 * Makes, recognises and deletes scratch chat folders, creates project folders, stores pasted
 * images and describes attached paths. Free-chat and pasted-image storage goes through
 * make_own_dir first, and new names are claimed by the creating system call itself, with a taken
 * name leading to the next number. Deletion checks the path as text, then the resolved parent on
 * disk, and then works relative to an open folder descriptor. A pasted image passes the size,
 * base64 and signature checks before anything is written. The paste counter is the one piece of
 * state kept between calls, and it is atomic.
 */
#include "session/free_chats.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "session/chat_key.h"
#include "session/text.h"

namespace qox {
namespace fs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::generic_category().message(err); }

// Creates `dir` (0700, parents as needed) and checks that it is a folder of
// its own, not a symlink: a link planted there could send our writes and
// clean-ups elsewhere.
Status make_own_dir(const fs::path& dir) {
  // The parents are created by ensure_private_dir; the link and folder checks below look at the
  // last component alone.
  if (auto made = ensure_private_dir(dir.parent_path()); !made) return made;
  // EEXIST is no failure here: the lstat below decides whether what already stands there is a real
  // folder. It has to be lstat, since stat would report a link's target and hide the link.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sys_error(errno));
  if (S_ISLNK(st.st_mode)) return fail(dir.string() + " é um link simbólico");
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " não é uma pasta");
  return {};
}

// Removes the entry `name` of the folder `dirfd`, everything below it
// included, following no symlink (a link is removed, not its target).
void remove_tree_at(int dirfd, const std::string& name, int depth) {
  // O_DIRECTORY with O_NOFOLLOW makes the open itself the type test, so nothing can be swapped
  // between a check and its use. A plain file or a link fails with ENOTDIR or ELOOP and is
  // unlinked as an entry; any other error leaves it in place.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(dirfd, name.c_str(), 0);
    return;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // The names are collected before anything is removed, because deleting entries while readdir is
  // still walking the folder leaves it unspecified what the walk returns.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some filesystems do not fill in d_type; the entry is then looked at without following links,
    // and a failed look counts it as a non-folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(child, dir);
  }
  // Each level keeps its descriptor open while its children go, so the depth is bounded. A folder
  // past the bound stays, and so do the ones above it, since AT_REMOVEDIR removes empty folders
  // only.
  for (const auto& [child, dir] : entries) {
    if (!dir) ::unlinkat(fd, child.c_str(), 0);
    else if (depth < 256) remove_tree_at(fd, child, depth + 1);
  }
  ::closedir(d);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// The last component of a path as the path's own name: trailing "/" and
// "/." ignored; none for "/", "." or a path ending in "..".
std::optional<std::string> last_name(std::string p) {
  // Repeats because removing one ending can uncover the other: "/a/b/./" becomes "/a/b/.", then
  // "/a/b/", then "/a/b", which gives "b". "/." is emptied and put back as "/", which has no name.
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.resize(p.size() - 2);
      if (p.empty()) p = "/";
      continue;
    }
    break;
  }
  const auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The extension of a file name, without its dot; none for a name that only
// begins with a dot.
std::string extension_of(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" gives "gz", while ".png" and "foto." both give an empty
  // text.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::optional<std::string_view> image_media_type(const std::string& extension) {
  std::string ext = extension;
  // The cast to unsigned char is required: std::tolower is undefined for the negative values a
  // plain char can hold in UTF-8 names.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
  }};
  for (const auto& [e, type] : table) {
    if (ext == e) return type;
  }
  return std::nullopt;
}

std::string_view image_extension_of(std::string_view b) {
  // substr shortens its result at the end of the data, so input shorter than a signature simply
  // compares unequal.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG")) return "png";
  if (starts("GIF8")) return "gif";
  if (starts("\xFF\xD8\xFF")) return "jpg";
  // RIFF is a container other formats share, so the type at offset 8 must match too. The size test
  // comes first because substr throws when its start lies past the end.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  if (starts("BM")) return "bmp";
  return {};
}

// "=" gives -1 as well, so the strict decoder refuses padding anywhere but at the end.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the NUL EVP_EncodeBlock appends: 1
  // byte needs 4 + 1 = 5. The resize below drops that NUL, as the returned length leaves it out.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Only the canonical text of some bytes is accepted: the alphabet, "="
// padding to a multiple of four, and the unused bits of the last character
// zero. OpenSSL's block decoder alone would also take blanks and stray bits.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (base64_value(static_cast<unsigned char>(text[i])) < 0) return std::nullopt;
  }
  // Cannot be -1, as the loop has checked this character. With two "=" it carries 4 unused bits,
  // with one it carries 2: "QQ==" passes (Q is 16, low four bits zero), "QR==" is refused (R is
  // 17).
  const int last = base64_value(static_cast<unsigned char>(text[text.size() - pad - 1]));
  if (pad == 1 && (last & 0x3) != 0) return std::nullopt;
  if (pad == 2 && (last & 0xF) != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" reports 3, and taking off the pad of 2
  // leaves the 1 real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The pasted images' numbers of this run; a name already on disk (from an
// earlier run in the same second) moves on to the next number.
std::atomic<std::uint64_t> paste_counter{0};

}  // namespace

bool is_free_chat_folder(const std::optional<fs::path>& free_chats_dir, std::string_view folder) {
  if (!free_chats_dir) return false;
  const std::string path = normalize_path(folder);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  // For a folder directly under "/" the slash is at 0, and substr would give an empty parent.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return normalize_path(parent) == normalize_path(free_chats_dir->string()) &&
         std::string_view(path).substr(slash + 1).starts_with(kFreeChatPrefix);
}

Result<fs::path> make_free_chat_folder(const std::optional<fs::path>& free_chats_dir, std::uint64_t now) {
  if (!free_chats_dir) return fail("não consegui achar a pasta do usuário");
  if (auto st = make_own_dir(*free_chats_dir); !st) return fail("não consegui criar a pasta do chat: " + st.error());
  const std::string base = std::string(kFreeChatPrefix) + std::to_string(now);
  for (int n = 1; n <= 10000; ++n) {
    const fs::path dir = *free_chats_dir / (n == 1 ? base : base + "-" + std::to_string(n));
    // mkdir is both the test and the claim, so two callers in the same second cannot get the same
    // folder. With `now` 1000 the names tried are "livre-1000", "livre-1000-2", "livre-1000-3" and
    // so on.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fail("não consegui criar a pasta do chat: " + sys_error(errno));
  }
  return fail("não consegui criar a pasta do chat: " + sys_error(EEXIST));
}

bool remove_free_chat_folder(const std::optional<fs::path>& free_chats_dir, std::string_view folder) {
  if (!is_free_chat_folder(free_chats_dir, folder)) return false;
  const std::string path = normalize_path(folder);
  const auto slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  // The parent as it really is on disk must be the free-chats folder itself.
  std::error_code ec;
  // The text check above cannot see links, so both sides are resolved and compared again; a parent
  // that does not exist ends here.
  const fs::path real_parent = fs::canonical(fs::path(slash == 0 ? "/" : path.substr(0, slash)), ec);
  if (ec) return false;
  const fs::path real_free = fs::canonical(*free_chats_dir, ec);
  if (ec || real_parent.string() != real_free.string()) return false;
  const int dirfd = ::open(real_free.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return false;
  struct stat st {};
  // Looked at without following links: a link named like a free chat is not a folder here, so it
  // is left alone and the answer is false.
  const bool dir = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  if (dir) remove_tree_at(dirfd, name, 0);
  ::close(dirfd);
  return dir;
}

Result<fs::path> projects_dir_path(const std::optional<fs::path>& documents_dir) {
  if (!documents_dir) return fail("não achei a pasta Documentos: a pasta do usuário é desconhecida");
  return *documents_dir / "SourceCode";
}

Result<fs::path> make_project_folder(const std::optional<fs::path>& documents_dir, std::string_view name) {
  const std::string trimmed(trim_view(name));
  const auto bad = [] { return fail(std::string(kBadProjectName)); };
  // One plain folder name: no "/" and no control character (NUL among
  // them); a leading dot would make it hidden, or "." and "..".
  if (trimmed.empty() || trimmed.front() == '.') return bad();
  // The characters are checked on this repaired copy, while the folder below is named with
  // `trimmed` itself.
  const std::string text = repaired_utf8(trimmed);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    // The limit counts code points, not bytes: 60 times "ã" is 120 bytes and passes, a 61st
    // character is refused.
    if (++chars > 60) return bad();
    if (cp < 32 || (cp >= 127 && cp <= 159) || cp == '/') return bad();
  }
  auto root = projects_dir_path(documents_dir);
  if (!root) return fail(root.error());
  const fs::path dir = *root / trimmed;
  if (auto made = make_dirs(dir, 0700); !made) return fail("não consegui criar a pasta: " + made.error());
  return dir;
}

Result<fs::path> save_pasted_image(const std::optional<fs::path>& pasted_dir, std::string_view data,
                                   std::uint64_t now) {
  static constexpr const char* too_big = "a imagem é grande demais para colar";
  // A text never has more characters than bytes, so the count is only needed once the byte size
  // exceeds the limit.
  if (data.size() > kPasteTextMax && char_count(data) > kPasteTextMax) return fail(too_big);
  auto bytes = base64_decode_strict(data);
  if (!bytes) return fail("não consegui ler a imagem colada");
  if (!pasted_dir) return fail("não consegui achar a pasta do usuário");
  // Needed besides the text limit: 20971528 characters can decode to 15728646 bytes, 6 more than
  // allowed.
  if (bytes->size() > kPasteBytesMax) return fail(too_big);
  // The extension comes from the bytes alone; nothing the caller says about the type is involved.
  const std::string_view ext = image_extension_of(*bytes);
  if (ext.empty()) return fail("o que está na área de transferência não é uma imagem que os assistentes abram");
  if (auto st = make_own_dir(*pasted_dir); !st)
    return fail("não consegui criar a pasta das imagens coladas: " + st.error());
  const int dirfd = ::open(pasted_dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return fail("não consegui criar a pasta das imagens coladas: " + sys_error(errno));

  // Old pasted images go; only files of ours, by name, and never one whose
  // time lies ahead.
  if (const int listfd = ::dup(dirfd); listfd >= 0) {
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is listed and
    // `dirfd` stays open for the calls below.
    if (DIR* d = ::fdopendir(listfd)) {
      std::vector<std::string> old;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!name.starts_with("colado-")) continue;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        // Times before 1970 are raised to 0, as the cast would turn a negative one into a huge
        // value.
        const auto mtime = static_cast<std::uint64_t>(std::max<time_t>(st.st_mtime, 0));
        // The first test also keeps the unsigned subtraction from wrapping. The bound is 1209600
        // seconds: with `now` 2000000, a file of 790400 stays and one of 790399 goes.
        if (mtime <= now && now - mtime > kPasteKeepSecs) old.push_back(name);
      }
      ::closedir(d);
      for (const auto& name : old) ::unlinkat(dirfd, name.c_str(), 0);
    } else {
      ::close(listfd);
    }
  }

  for (int tries = 0; tries < 10000; ++tries) {
    const std::uint64_t n = paste_counter.fetch_add(1);
    const std::string name = "colado-" + std::to_string(now) + "-" + std::to_string(n) + "." + std::string(ext);
    // O_EXCL makes creation fail on any existing name, links included, so no file is overwritten;
    // EEXIST draws the next number.
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(dirfd);
      return fail("não consegui gravar a imagem: " + sys_error(err));
    }
    std::size_t done = 0;
    int err = 0;
    // write may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated, and a write of 0 bytes becomes EIO so that the loop cannot spin.
    while (done < bytes->size()) {
      const ssize_t w = ::write(fd, bytes->data() + done, bytes->size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // close can report a write error that was held back, so it counts as a failure too, but an
    // earlier error is kept. On failure the partial file is removed.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) ::unlinkat(dirfd, name.c_str(), 0);
    ::close(dirfd);
    if (err != 0) return fail("não consegui gravar a imagem: " + sys_error(err));
    return *pasted_dir / name;
  }
  ::close(dirfd);
  return fail("não consegui gravar a imagem: " + sys_error(EEXIST));
}

std::vector<AttachmentInfo> describe_attachments(const std::vector<std::string>& paths) {
  std::vector<AttachmentInfo> out;
  // The cap applies to the paths given, before any is skipped: with 13 paths whose first is
  // missing, 11 are described.
  const std::size_t count = std::min(paths.size(), kAttachMax);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& path = paths[i];
    struct stat st {};
    // stat follows links, so size and is_dir describe the target; a dangling link is skipped like
    // a missing path.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    auto name = last_name(path);
    if (!name) continue;
    AttachmentInfo info;
    info.path = path;
    info.name = *name;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.is_dir = S_ISDIR(st.st_mode);
    // Judged by the name alone, so a folder called "x.png" has is_image set as well; the thumbnail
    // condition below rules folders out separately.
    const auto media = image_media_type(extension_of(*name));
    info.is_image = media.has_value();
    struct stat lst {};
    const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    if (info.is_image && !info.is_dir && !link && info.size <= kThumbMax) {
      // When the read fails the entry is still listed, just without a thumbnail.
      if (auto data = read_file_bounded(path, kThumbMax))
        info.thumb = "data:" + std::string(*media) + ";base64," + base64_encode(*data);
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace qox
