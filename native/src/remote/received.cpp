#include "remote/received.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "platform/clock.h"
#include "platform/disk_sync.h"
#include "platform/private_dirs.h"
#include "platform/utf8.h"
#include "text/text.h"

namespace qox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCannotWrite = "não consegui gravar o arquivo no PC: ";
constexpr const char* kGone = "esse envio não existe mais; mande o arquivo de novo";
constexpr const char* kOutOfOrder = "os pedaços do arquivo chegaram fora de ordem; mande de novo";
constexpr const char* kIncomplete = "o arquivo chegou incompleto; mande de novo";
constexpr const char* kTooMany = "há arquivos demais sendo enviados ao mesmo tempo; espere um terminar";
constexpr std::size_t kStemChars = 60;
constexpr std::size_t kExtensionBytes = 8;
// Names already taken in the folder (a previous run in the same second)
// are skipped by taking further counter values, this many times at most.
constexpr int kNameAttempts = 64;

std::string system_text(int err) { return received_error_text(err); }

// Code points of the text; an invalid byte sequence becomes U+FFFD.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      out += static_cast<char32_t>(p[i++]);
      continue;
    }
    std::size_t skip = 0;
    const std::size_t len = utf8_sequence_length(p + i, s.size() - i, skip);
    if (len == 0) {
      out += U'\uFFFD';
      i += skip;
      continue;
    }
    char32_t cp = p[i] & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) append_code_point_utf8(out, cp);
  return out;
}

bool replaced_in_name(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

void trim_if(std::u32string& s, bool (*pred)(char32_t)) {
  std::size_t b = 0, e = s.size();
  while (b < e && pred(s[b])) ++b;
  while (e > b && pred(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

bool is_blank(char32_t c) { return is_white_space(c); }
bool is_dot(char32_t c) { return c == U'.'; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The whole piece at `offset`; a short write goes on where it stopped.
int write_at(int fd, crypto::ByteView bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Deletes what an earlier file_begin received more than 14 days ago. Only
// regular files with the names this program gives are touched: the folder
// may hold things the person put there.
void sweep_old_files(const fs::path& dir, std::uint64_t now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_received_file_name(path.filename().string())) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    const auto written = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (written >= now || now - written <= kReceivedKeepSecs) continue;
    ::unlink(path.c_str());
  }
}

// Takes the upload of `id` out of the table when `device` began it.
bool take_upload(ReceivedFiles& rf, const std::string& device, const std::string& id, Upload& out) {
  auto it = rf.uploads.find(id);
  if (it == rf.uploads.end() || it->second.device != device) return false;
  out = std::move(it->second);
  rf.uploads.erase(it);
  return true;
}

void drop_upload(Upload& up) {
  close_fd(up.fd);
  ::unlink(up.path.c_str());
}

std::string hex_of(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

}  // namespace

UploadClocks system_upload_clocks() {
  return UploadClocks{[] { return now_secs(); }, [] { return std::chrono::steady_clock::now(); }};
}

ReceivedFiles::ReceivedFiles() : clocks(system_upload_clocks()) {}

ReceivedFiles::~ReceivedFiles() {
  for (auto& [id, up] : uploads) close_fd(up.fd);
}

std::string received_error_text(int err) {
  switch (err) {
    case ENAMETOOLONG: return "nome grande demais para o sistema";
    case ENOSPC: return "o disco está cheio";
    case EDQUOT: return "a cota de disco acabou";
    case EACCES:
    case EPERM: return "sem permissão";
    case EROFS: return "o disco só permite leitura";
    case ENOENT: return "a pasta não existe";
    case ENOTDIR: return "o caminho não é uma pasta";
    case EISDIR: return "já existe uma pasta com esse nome";
    case EEXIST: return "já existe um arquivo com esse nome";
    case ELOOP: return "o caminho passa por um link";
    case EMFILE:
    case ENFILE: return "arquivos abertos demais";
    case EFBIG: return "o arquivo ficou grande demais para o disco";
    case EIO: return "erro de leitura ou gravação no disco";
    default: return "erro " + std::to_string(err) + " do sistema";
  }
}

std::string clean_received_name(std::string_view name, std::size_t max_bytes) {
  std::u32string s = code_points(name);
  const auto slash = s.find_last_of(U"/\\");
  if (slash != std::u32string::npos) s = s.substr(slash + 1);
  // Bidirectional controls would show "….exe" as if it ended otherwise.
  std::erase_if(s, [](char32_t c) { return is_bidi_control(c); });
  for (char32_t& c : s)
    if (replaced_in_name(c)) c = U'_';
  trim_if(s, is_blank);
  trim_if(s, is_dot);
  trim_if(s, is_blank);

  std::u32string stem = s, ext;
  const auto dot = s.rfind(U'.');
  if (dot != std::u32string::npos && dot != 0 && utf8_of(s.substr(dot + 1)).size() <= kExtensionBytes) {
    stem = s.substr(0, dot);
    ext = s.substr(dot + 1);
  }
  if (stem.empty()) return "arquivo";
  // Cut between whole characters as people see them (never half an emoji
  // sequence). Sixty characters of emoji or other scripts can pass the
  // system's limit on a name's bytes: the stem then loses whole ones until
  // it fits.
  const std::size_t ext_bytes = ext.empty() ? 0 : 1 + utf8_of(ext).size();
  const std::string whole = utf8_of(stem);
  std::size_t chars = std::min(stem.size(), kStemChars);
  std::string stem_text = first_graphemes(whole, chars);
  while (!stem_text.empty() && stem_text.size() + ext_bytes > max_bytes) {
    chars = code_points(stem_text).size() - 1;
    stem_text = first_graphemes(whole, chars);
  }
  if (stem_text.empty()) return "arquivo";
  return ext.empty() ? stem_text : stem_text + "." + utf8_of(ext);
}

bool is_received_file_name(std::string_view name) {
  std::size_t i = 0;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == start || i >= name.size() || name[i] != '-') return false;
    ++i;
  }
  return i < name.size();
}

Result<std::string> receive_file_begin(ReceivedFiles& rf, const std::string& device, const std::string& name,
                                       std::uint64_t size) {
  if (size == 0) return fail("o arquivo está vazio");
  if (size > kReceivedMaxSize) return fail("o arquivo é grande demais (o limite é 300 MB)");

  // Private under ~/.qox-util, and never a planted link.
  if (auto made = ensure_private_dir_beneath(rf.dir.parent_path(), rf.dir); !made) {
    // A planted link is said as the folder check says it; any other cause in
    // our own words, from the call that failed.
    const int err = errno;
    const std::string& why = made.error();
    return fail("não consegui criar a pasta dos arquivos recebidos: " +
                (why.rfind("a pasta é um link", 0) == 0 ? why : system_text(err ? err : ENOTDIR)));
  }
  sweep_old_files(rf.dir, rf.clocks.wall_secs());

  std::unique_lock lock(rf.mutex);
  const auto now = rf.clocks.steady();
  for (auto it = rf.uploads.begin(); it != rf.uploads.end();) {
    if (now - it->second.last_activity > kUploadIdleLimit) {
      drop_upload(it->second);
      it = rf.uploads.erase(it);
    } else {
      ++it;
    }
  }
  if (rf.uploads.size() >= kMaxUploads) return fail(kTooMany);

  // Created new, never through a link, never over an existing file: a file
  // received in an earlier run keeps its bytes whatever the name.
  int fd = -1;
  std::uint64_t number = 0;
  fs::path path;
  int err = 0;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    number = rf.counter.fetch_add(1);
    const std::string prefix = std::to_string(rf.clocks.wall_secs()) + "-" + std::to_string(number) + "-";
    path = rf.dir / (prefix + clean_received_name(name, kMaxFileNameBytes - prefix.size()));
    fd = open_in_private_dir(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd < 0) return fail(kCannotWrite + system_text(err));

  // The time and the counter keep ids apart across runs; the random part
  // keeps another device from guessing one.
  const std::string id = hex_of(rf.clocks.wall_secs()) + hex_of(number) + crypto::hex_encode(crypto::random_bytes(12));
  if (auto old = rf.uploads.find(id); old != rf.uploads.end()) {
    close_fd(old->second.fd);
    rf.uploads.erase(old);
  }
  Upload up;
  up.id = id;
  up.device = device;
  up.path = path;
  up.last_activity = now;
  up.fd = fd;
  up.size = size;
  rf.uploads.emplace(id, std::move(up));
  return id;
}

Result<std::uint64_t> receive_file_chunk(ReceivedFiles& rf, const std::string& device, const std::string& id,
                                         std::uint64_t offset, crypto::ByteView bytes) {
  std::lock_guard lock(rf.mutex);
  auto it = rf.uploads.find(id);
  if (it == rf.uploads.end() || it->second.device != device) return fail(kGone);
  Upload& up = it->second;
  if (offset != up.received || bytes.size() > up.size - up.received) return fail(kOutOfOrder);
  // Written at its place, so a failed write leaves the upload able to go on.
  if (const int err = write_at(up.fd, bytes, offset)) return fail(kCannotWrite + system_text(err));
  up.received += bytes.size();
  up.last_activity = rf.clocks.steady();
  return up.received;
}

Result<std::string> receive_file_end(ReceivedFiles& rf, const std::string& device, const std::string& id) {
  Upload up;
  {
    std::lock_guard lock(rf.mutex);
    if (!take_upload(rf, device, id, up)) return fail(kGone);
  }
  if (up.received != up.size) {
    drop_upload(up);
    return fail(kIncomplete);
  }
  if (!sync_to_disk(up.fd, DiskSync::file)) {
    const int err = errno;
    close_fd(up.fd);
    return fail(kCannotWrite + system_text(err));
  }
  close_fd(up.fd);
  // The new name in the folder reaches the disk too, or the file is not
  // answered as kept.
  if (!sync_folder_of(up.path)) return fail(kCannotWrite + system_text(errno));
  return up.path.string();
}

void receive_file_cancel(ReceivedFiles& rf, const std::string& device, const std::string& id) {
  Upload up;
  {
    std::lock_guard lock(rf.mutex);
    if (!take_upload(rf, device, id, up)) return;
  }
  drop_upload(up);
}

}  // namespace qox
