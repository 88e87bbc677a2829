/*
 * Gives the relay tests both ends of a link over real sockets and child processes. Child output
 * passes through LineChild's buffer line by line, which is how RelayProcess learns its port and
 * LiveDevice gets its answers. ScriptedRelay accepts one connection at a time and hands it to the
 * script as a RawWs, which does the WebSocket upgrade and framing by hand, so a script can stop or
 * misbehave at any point. LinkTest ties the link under test to a LinkHost and records each
 * reported pause; a test changes its options before calling switch_on, which builds the link's
 * starter from them.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "remote/pairing.h"

namespace qox::relay_test {

// The condition is tested before the clock, so it is tried at least once even with a zero limit,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return true;
}

LineChild::LineChild(const std::vector<std::string>& argv) {
  SpawnSpec spec;
  // at() throws on an empty argv, before begin() + 1 below could step past the end.
  spec.program = argv.at(0);
  spec.args.assign(argv.begin() + 1, argv.end());
  auto started = AgentChild::start(spec);
  if (!started) throw std::runtime_error("não iniciou " + argv[0] + ": " + started.error());
  child_ = std::move(*started);
}

LineChild::~LineChild() {
  child_.in.reset();
  if (child_.child) child_.child->kill();
}

// Bytes read past the newline stay in buffer_ for the next call, so two lines arriving in one read
// come back as two results. A line already buffered is returned even when no time is left. If the
// stream ends in the middle of a line, the result is nothing, not the partial text.
std::optional<std::string> LineChild::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{child_.out.get(), POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the time left is worked out
    // afresh there, so interruptions never extend the limit.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const auto n = ::read(child_.out.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// A pipe may take only part of the text, so the loop goes on from the first unwritten byte until
// the newline is out too.
void LineChild::write_line(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(child_.in.get(), text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("a entrada do processo fechou");
    done += static_cast<std::size_t>(n);
  }
}

// The command line is wrapper, exe, "--port 0", then extra, so a wrapper such as prlimit sees the
// relay as its own argument. The constructor returns only after the relay has printed its
// listening line, so port() and address() are valid from then on.
RelayProcess::RelayProcess(std::vector<std::string> extra, std::vector<std::string> wrapper, std::string exe) {
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(std::move(exe));
  for (const char* a : {"--port", "0"}) argv.emplace_back(a);
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<LineChild>(argv);
  auto line = child_->read_line();
  if (!line) throw std::runtime_error("qox-relay não disse onde escuta");
  const std::string prefix = "qox-relay: ouvindo em ";
  if (line->rfind(prefix, 0) != 0) throw std::runtime_error("linha inesperada: " + *line);
  address_ = line->substr(prefix.size());
  port_ = static_cast<unsigned short>(std::stoul(address_.substr(address_.rfind(':') + 1)));
}

LiveDevice::LiveDevice() : child_({"/usr/bin/python3", QOX_DEVICE_PY, "live"}) {}

Json LiveDevice::call_any(const Json& command) {
  child_.write_line(command.dump());
  // A command with its own limit (in seconds) is waited for that long and a little more.
  const auto limit = command.contains("limit") && command["limit"].is_number()
                         ? std::chrono::seconds(command["limit"].get<int>() + 20)
                         : std::chrono::seconds(20);
  // A command with "limit" 30 is waited for 50 seconds; one without a numeric limit gets 20.
  auto line = child_.read_line(limit);
  if (!line) {
    // ADD_FAILURE marks the test failed but does not stop it, so the caller still gets an empty
    // object to look into.
    ADD_FAILURE() << "o aparelho não respondeu a " << command.dump();
    return Json::object();
  }
  return Json::parse(*line);
}

Json LiveDevice::call(const Json& command) {
  Json answer = call_any(command);
  EXPECT_FALSE(answer.contains("exception")) << answer.dump();
  return answer;
}

// One recv may bring less or more than was asked for. The surplus stays in pending_ for the next
// read, and on failure the bytes gathered so far stay there as well.
bool RawWs::read_exact(char* out, std::size_t n) {
  while (pending_.size() < n) {
    char buf[65536];
    const auto r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(r));
  }
  std::copy_n(pending_.data(), n, out);
  pending_.erase(0, n);
  return true;
}

// The request is taken one byte at a time up to the blank line, so a frame sent right behind it
// stays in pending_ for read_frame. From "GET /a HTTP/1.1" the target is what lies between the
// first two spaces, "/a".
std::optional<std::string> RawWs::handshake() {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (!read_exact(&c, 1)) return std::nullopt;
    head += c;
  }
  const auto first_space = head.find(' ');
  const std::string target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
  // Header names may come in any case, but the key's own case matters to the digest. The name is
  // therefore searched for in the lowered copy and the value cut from head, where the offsets are
  // the same.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("sec-websocket-key:");
  if (at == std::string::npos) return std::nullopt;
  auto start = head.find_first_not_of(' ', at + 18);
  std::string key = head.substr(start, head.find("\r\n", start) - start);
  // RFC 6455 fixes this text: the accept value is the base64 of the SHA-1 of the key followed by
  // it, and a client refuses the upgrade if it differs.
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char accept[64] = {};
  const int len = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  send_raw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           std::string(reinterpret_cast<char*>(accept), static_cast<std::size_t>(len)) + "\r\n\r\n");
  return target;
}

// The FIN bit is not looked at, so each fragment of a split message comes back as a frame of its
// own. Control frames such as pings are returned like the others, and nothing is answered here.
std::optional<RawFrame> RawWs::read_frame() {
  unsigned char h[2];
  if (!read_exact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
  RawFrame f;
  f.opcode = h[0] & 0x0f;
  std::uint64_t len = h[1] & 0x7f;
  if (len == 126 || len == 127) {
    unsigned char ext[8];
    const std::size_t n = len == 126 ? 2 : 8;
    if (!read_exact(reinterpret_cast<char*>(ext), n)) return std::nullopt;
    len = 0;
    // Extended lengths are big-endian: the bytes 01 2c give 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // Left at zero for an unmasked frame, the mask makes the XOR below change nothing.
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((h[1] & 0x80) && !read_exact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
  f.payload.resize(len);
  if (len && !read_exact(f.payload.data(), len)) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// Sends one final text frame, unmasked as a server's frames must be. The length takes the shortest
// form: 125 fits in the second byte, 300 goes as 126, 01, 2c, and from 65536 on 127 is followed by
// eight bytes.
void RawWs::send_text(const std::string& text) {
  std::string frame;
  frame += static_cast<char>(0x81);
  if (text.size() < 126) {
    frame += static_cast<char>(text.size());
  } else if (text.size() < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>((text.size() >> 8) & 0xff);
    frame += static_cast<char>(text.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
  }
  send_raw(frame + text);
}

// MSG_NOSIGNAL keeps a peer that has already closed from killing the test process with SIGPIPE.
void RawWs::send_raw(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

void RawWs::drop_in_order() {
  ::shutdown(fd_, SHUT_WR);
  while (read_frame()) {
  }
}

ScriptedRelay::ScriptedRelay(Script script) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
    throw std::runtime_error("o relay de teste não escutou");
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    while (!closing_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (closing_) return;
        continue;
      }
      // A peer that stays silent for 20 seconds makes recv fail, which ends the script's reads
      // instead of blocking the thread for good.
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ++connections_;
      current_ = fd;
      // current_ is published before closing_ is checked, while the destructor sets closing_
      // before it reads current_. Whichever comes first, either the script is not started or the
      // destructor sees the socket and shuts it down.
      if (!closing_) {
        RawWs ws(fd);
        script(ws);
      }
      current_ = -1;
      ::close(fd);
    }
  });
}

ScriptedRelay::~ScriptedRelay() {
  // The flag goes up before the shutdowns so that the thread, woken from accept4 or recv, finds it
  // set and leaves its loop. The listener is closed only after the join, because the thread uses
  // it until then.
  closing_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

Result<Json> LinkHost::remote_host_call(const std::string& cmd, const Json& args) {
  {
    // The lock covers only the recording, so calls() can be read while a "chat_leave" is held
    // below.
    std::lock_guard lock(mutex_);
    calls_.emplace_back(cmd, args);
  }
  if (cmd == "chat_leave" && hold_leave) {
    ++leaves_waiting;
    wait_until([&] { return !hold_leave.load(); }, std::chrono::seconds(30));
    --leaves_waiting;
  }
  if (cmd == "echo") return args;
  if (cmd == "chat_open") return Json{{"lines", Json::array()}};
  if (cmd == "big") return Json(std::string(args.value("size", 0), 'x'));
  return fail("ainda não disponível nesta versão");
}

std::vector<std::pair<std::string, Json>> LinkHost::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void LinkTest::SetUp() {
  TempDirTest::SetUp();
  access = std::make_shared<RemoteAccess>();
  access->settings_path = dir() / "remote.json";
  access->host = host;
  options.timings.open_limit = std::chrono::milliseconds(3000);
  // Four silent ticks end a session: short enough for the tests of a silent
  // relay, long enough that a sanitized relay's pong on a busy machine is
  // never taken for silence.
  options.timings.tick = std::chrono::milliseconds(1000);
  options.timings.first_pause = std::chrono::milliseconds(2);
  options.timings.longest_pause = std::chrono::milliseconds(60);
  // The callback holds its own shared pointers rather than the fixture, and adds to both lists
  // under one lock, so the same index in millis and events means the same pause.
  options.on_pause = [p = pauses, h = host](std::chrono::milliseconds d) {
    std::lock_guard lock(p->mutex);
    p->millis.push_back(static_cast<long>(d.count()));
    p->events.push_back(h->remote_events.load());
  };
}

void LinkTest::TearDown() {
  // Switched off, and every relay thread of the test (with the requests it
  // still runs) ended before the state it uses goes.
  (void)remote_set(access, false, "");
  stop_relay(access);
  TempDirTest::TearDown();
}

void LinkTest::switch_on(const std::string& relay) {
  access->relay_starter = make_relay_starter(options);
  auto st = remote_set(access, true, relay);
  // A failed ASSERT leaves only this helper; the test that called it goes on.
  ASSERT_TRUE(st.ok()) << st.error();
}

std::string LinkTest::host_id() {
  std::lock_guard lock(access->settings_mutex);
  return host_id_of(access->settings.secret);
}

// More pauses may have been recorded by the time the wait ends, so the list is cut to the first n.
// On a timeout the test is marked failed and the shorter list is returned.
std::vector<long> LinkTest::wait_for_pauses(std::size_t n) {
  EXPECT_TRUE(wait_until([&] { return pauses->taken().size() >= n; })) << "pausas: " << pauses->taken().size();
  auto all = pauses->taken();
  all.resize(std::min(all.size(), n));
  return all;
}

bool make_localhost_certificate(const std::filesystem::path& dir, std::string& why) {
  auto made = test::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                                 "-addext", "subjectAltName=DNS:localhost", "-keyout", (dir / "key.pem").string(),
                                 "-out", (dir / "cert.pem").string()});
  why = made.err;
  return made.status == 0;
}

std::string plain_relay() {
#if defined(__SANITIZE_ADDRESS__)
  const char* plain = std::getenv("QOX_PLAIN_RELAY_EXE");
  // The null check comes first because a std::string cannot be made from a null pointer.
  return plain && *plain ? plain : "";
#else
  return QOX_RELAY_EXE;
#endif
}

}  // namespace qox::relay_test
