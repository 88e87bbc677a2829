#include "remote/relay_link.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/threads.h"
#include "platform/utf8.h"
#include "relay/gather_stream.h"
#include "remote/pairing.h"
#include "remote/relay_frames.h"
#include "remote/relay_queue.h"
#include "remote/settings.h"

namespace qox {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using asio::awaitable;
// The frames of one turn of the link (every chat line to every watching
// device) leave in one write.
using TcpLayer = relay::GatherStream<beast::tcp_stream>;
using TlsLayer = relay::GatherStream<beast::ssl_stream<beast::tcp_stream>>;
// Queued items served in one turn at most, so pings and reads keep their turn.
constexpr int kQueueBatch = 64;
// Frames put in one message at most up to this size, well under the 1 MiB
// the relay takes from a workbench.
constexpr std::size_t kJoinedMessage = 512u << 10;

/// Time since boot, sleep included: ticks missed while the computer slept
/// still come due (one right after another) when it wakes.
struct boot_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<boot_clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};
using BootTimer = asio::basic_waitable_timer<boot_clock>;

/// Blocking threads for device requests, started as needed up to a limit;
/// requests beyond it wait their turn. Dropping the pool lets the running
/// requests finish and drops the waiting ones.
class BlockingPool {
 public:
  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      tasks_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    tasks_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 32;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      --idle_;
      if (closing_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_guarded(task);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

/// What one relay thread shares with the threads that post to it and stop
/// it. The event loop itself lives on the relay thread's stack; a post or
/// stop that comes after the thread ended finds no loop and does nothing.
struct LinkShared {
  std::mutex loop_mutex;
  asio::io_context* loop = nullptr;
  std::atomic<bool> stopped{false};

  explicit LinkShared(std::size_t max_chat_bytes) : queue(max_chat_bytes) {}

  std::mutex queue_mutex;
  RelayQueue queue;
  /// Set on the loop's thread only: wakes the running session.
  std::function<void()> on_queue;

  void post(RelayMessage message, const std::shared_ptr<LinkShared>& self) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push(std::move(message));
    }
    std::lock_guard lock(loop_mutex);
    if (!loop) return;
    asio::post(*loop, [weak = std::weak_ptr<LinkShared>(self)] {
      if (auto s = weak.lock(); s && s->on_queue) s->on_queue();
    });
  }
  /// Keeps its permit: a stop before the loop runs keeps it from running.
  void stop() {
    std::lock_guard lock(loop_mutex);
    stopped = true;
    if (loop) loop->stop();
  }
  std::optional<RelayMessage> take() {
    std::lock_guard lock(queue_mutex);
    return queue.take();
  }
  std::vector<std::string> take_more_lines(const std::string& key, std::size_t first_bytes) {
    std::lock_guard lock(queue_mutex);
    return queue.take_more_lines(key, first_bytes);
  }
  bool queue_empty() {
    std::lock_guard lock(queue_mutex);
    return queue.empty();
  }
  void drain() {
    std::lock_guard lock(queue_mutex);
    queue.clear();
  }
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

/// The state of one relay session that the callbacks of its sources share
/// with the serving loop.
struct SessionSources {
  explicit SessionSources(asio::any_io_executor ex) : wake(ex), tick(ex), sweep(ex) {}
  asio::steady_timer wake;
  BootTimer tick;
  // Armed for the moment the oldest untouched device session expires.
  asio::steady_timer sweep;
  bool sweep_ready = false;
  bool ended = false;
  // A read that completed and is not yet served.
  bool message_ready = false;
  boost::system::error_code read_error;
  beast::flat_buffer buffer;
  // A tick that came due and is not yet served.
  bool tick_ready = false;
  int silent_ticks = 0;

  void poke() { wake.cancel(); }
};

class RelaySession {
 public:
  RelaySession(std::shared_ptr<RemoteAccess> access, std::shared_ptr<LinkShared> shared, BlockingPool& pool,
               const RelayLinkOptions& options)
      : access_(std::move(access)), shared_(std::move(shared)), pool_(pool), options_(options) {}

  /// One session from connecting to the end; true when the relay said
  /// "ready" at some point.
  awaitable<bool> run() {
    std::string address, secret;
    {
      std::lock_guard lock(access_->settings_mutex);
      address = access_->settings.relay;
      secret = access_->settings.secret;
    }
    auto endpoint = parse_relay_endpoint(address);
    if (!endpoint) co_return false;
    const std::string target = endpoint->path + "/v1/host/" + host_id_of(secret);
    const std::string first = Json{{"secret", secret}, {"t", "host"}}.dump();
    OPENSSL_cleanse(secret.data(), secret.size());

    auto ex = co_await asio::this_coro::executor;
    if (!endpoint->tls) {
      auto ws = std::make_shared<websocket::stream<TcpLayer>>(ex);
      if (!co_await open(*ws, *endpoint, target)) co_return false;
      co_return co_await serve(ws, first);
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    if (!options_.extra_ca_file.empty()) tls.load_verify_file(options_.extra_ca_file, ec);
    tls.set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_shared<websocket::stream<TlsLayer>>(ex, tls);
    SSL* ssl = ws->next_layer().next_layer().native_handle();
    if (is_ip_literal(endpoint->host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint->host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, endpoint->host.c_str());
      SSL_set1_host(ssl, endpoint->host.c_str());
    }
    if (!co_await open(*ws, *endpoint, target)) co_return false;
    co_return co_await serve(ws, first);
  }

 private:
  template <class Ws>
  awaitable<bool> open(Ws& ws, const RelayEndpoint& endpoint, const std::string& target) {
    auto ex = co_await asio::this_coro::executor;
    // The whole opening has one deadline: when it passes, the look-up is
    // cancelled and the socket closed, which fails whatever step runs.
    struct Opening {
      explicit Opening(asio::any_io_executor ex) : resolver(ex), deadline(ex) {}
      tcp::resolver resolver;
      asio::steady_timer deadline;
      bool done = false;
    };
    auto opening = std::make_shared<Opening>(ex);
    auto& lowest = beast::get_lowest_layer(ws);
    opening->deadline.expires_after(options_.timings.open_limit);
    opening->deadline.async_wait([opening, &lowest](boost::system::error_code ec) {
      if (ec || opening->done) return;
      opening->resolver.cancel();
      lowest.close();
    });
    struct Finish {
      std::shared_ptr<Opening> o;
      ~Finish() {
        o->done = true;
        o->deadline.cancel();
      }
    } finish{opening};

    boost::system::error_code ec;
    auto results = co_await opening->resolver.async_resolve(endpoint.host, endpoint.port,
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec || opening->done) co_return false;
    co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    lowest.socket().set_option(tcp::no_delay(true), ec);
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, TcpLayer>) {
      co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    ws.read_message_max(kMaxRelayMessage);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "qox-util"); }));
    co_await ws.async_handshake(endpoint.host_header, target, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  template <class Ws>
  awaitable<bool> serve(std::shared_ptr<Ws> ws, const std::string& first) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    ws->text(true);
    co_await ws->async_write(asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;

    auto src = std::make_shared<SessionSources>(ex);
    ws->control_callback([src](websocket::frame_type, beast::string_view) { src->silent_ticks = 0; });
    shared_->on_queue = [src] { src->poke(); };

    auto start_read = [ws, src] {
      src->buffer.clear();
      ws->async_read(src->buffer, [src, ws](boost::system::error_code ec, std::size_t) {
        if (src->ended) return;
        src->read_error = ec;
        src->message_ready = true;
        src->poke();
      });
    };
    auto next_tick = boot_clock::now();
    auto arm_tick = [src, &next_tick] {
      src->tick.expires_at(next_tick);
      src->tick.async_wait([src](boost::system::error_code ec) {
        if (ec || src->ended) return;
        src->tick_ready = true;
        src->poke();
      });
    };
    std::optional<std::chrono::steady_clock::time_point> sweep_at;
    auto arm_sweep = [this, src, &sweep_at] {
      const auto next = next_pending_expiry(sessions_, options_.timings.pending_limit);
      if (next == sweep_at) return;
      sweep_at = next;
      if (!next) {
        src->sweep.cancel();
        return;
      }
      src->sweep.expires_at(*next);
      src->sweep.async_wait([src](boost::system::error_code ec) {
        if (ec || src->ended) return;
        src->sweep_ready = true;
        src->poke();
      });
    };
    start_read();
    arm_tick();

    bool reached = false;
    std::vector<std::string> frames;
    for (;;) {
      enum Source { kMessage, kQueue, kTick, kSweep };
      Source ready[4];
      int count = 0;
      if (src->message_ready) ready[count++] = kMessage;
      if (!shared_->queue_empty()) ready[count++] = kQueue;
      if (src->tick_ready) ready[count++] = kTick;
      if (src->sweep_ready) ready[count++] = kSweep;
      if (count == 0) {
        src->wake.expires_at(asio::steady_timer::time_point::max());
        co_await src->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      const Source pick = count == 1 ? ready[0] : ready[std::uniform_int_distribution<int>(0, count - 1)(rng())];
      frames.clear();
      bool end = false;
      if (pick == kMessage) {
        src->message_ready = false;
        src->silent_ticks = 0;
        std::optional<std::string> text;
        if (!src->read_error) {
          text = beast::buffers_to_string(src->buffer.data());
        } else if (src->read_error == websocket::error::closed) {
          text = std::string(ws->reason().reason.c_str());
          end = true;
        } else {
          break;
        }
        if (valid_utf8(*text)) serve_text(*text, frames);
        if (access_->online) reached = true;
        if (!end) start_read();
      } else if (pick == kQueue) {
        std::vector<std::string> more;
        for (int i = 0; i < kQueueBatch; ++i) {
          auto item = shared_->take();
          if (!item) break;
          more.clear();
          serve_item(std::move(*item), more);
          for (auto& f : more) frames.push_back(std::move(f));
        }
      } else if (pick == kSweep) {
        src->sweep_ready = false;
        sweep_at.reset();
        auto outcome = expire_pending_sessions(*access_, sessions_, std::chrono::steady_clock::now(),
                                               options_.timings.pending_limit);
        leave_chats(outcome.chats_to_leave);
        frames = std::move(outcome.frames);
      } else {
        src->tick_ready = false;
        if (++src->silent_ticks > options_.timings.silent_ticks_allowed) break;
        co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        next_tick += options_.timings.tick;
        arm_tick();
      }
      bool sent = true;
      ws->next_layer().gather(true);
      for (const auto& f : frames) {
        co_await ws->async_write(asio::buffer(f), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          sent = false;
          break;
        }
      }
      ws->next_layer().gather(false);
      if (!sent || end) break;
      arm_sweep();
    }

    src->ended = true;
    src->sweep.cancel();
    shared_->on_queue = nullptr;
    std::vector<std::string> leave;
    while (!sessions_.empty()) device_gone(*access_, sessions_, sessions_.begin()->first, leave);
    leave_chats(leave);
    // No closing handshake: the connection is simply dropped.
    beast::get_lowest_layer(*ws).close();
    src->tick.cancel();
    co_return reached;
  }

  static std::mt19937& rng() {
    static thread_local std::mt19937 r{std::random_device{}()};
    return r;
  }

  void serve_text(const std::string& text, std::vector<std::string>& frames) {
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_object()) {
      auto relay = j.find("relay");
      if (relay != j.end() && *relay == "ready") {
        if (shared_->stopped) return;
        const auto lines = j.find("lines");
        lines_ok_ = lines != j.end() && *lines == true;
        access_->online = true;
        emit_remote(*access_);
        return;
      }
    }
    auto outcome = handle_relay_frame(*access_, sessions_, text, &guard_);
    if (outcome.request) start_request(std::move(*outcome.request));
    leave_chats(outcome.chats_to_leave);
    frames = std::move(outcome.frames);
  }

  void serve_item(RelayMessage item, std::vector<std::string>& frames) {
    if (auto* reply = std::get_if<RelayReply>(&item)) {
      if (auto f = handle_reply(sessions_, *reply)) frames.push_back(std::move(*f));
    } else if (auto* forget = std::get_if<RelayForget>(&item)) {
      auto outcome = handle_forget(*access_, sessions_, *forget);
      leave_chats(outcome.chats_to_leave);
      frames = std::move(outcome.frames);
    } else if (auto* chat = std::get_if<RelayChatEvent>(&item)) {
      auto more = shared_->take_more_lines(chat->key, chat->line.size());
      if (more.empty()) {
        frames = send_chat_event_to_devices(sessions_, *chat);
      } else {
        more.insert(more.begin(), std::move(chat->line));
        frames = send_chat_lines_to_devices(sessions_, chat->key, more);
      }
      together(frames);
    } else if (auto* reload = std::get_if<RelayChatReload>(&item)) {
      frames = send_chat_reload_to_devices(sessions_, *reload);
      together(frames);
    }
  }

  /// The copies of one chat line for every watching device, in one message
  /// when the relay takes several frames a message: it reads a workbench at
  /// a pace counted in messages, so a line costs the same however many
  /// devices watch.
  void together(std::vector<std::string>& frames) const {
    if (!lines_ok_ || frames.size() < 2) return;
    std::vector<std::string> joined;
    for (auto& f : frames) {
      if (joined.empty() || joined.back().size() + 1 + f.size() > kJoinedMessage) {
        joined.push_back(std::move(f));
      } else {
        joined.back() += '\n';
        joined.back() += f;
      }
    }
    frames = std::move(joined);
  }

  void start_request(DeviceRequest req) {
    if (req.cmd == "ping") {
      shared_->post(RelayReply{req.id, Json{{"app", "Qox Util"}}, req.connection}, shared_);
      return;
    }
    pool_.run([access = access_, shared = shared_, req = std::move(req)] {
      Result<Json> result = fail("o PC não está pronto para pedidos remotos");
      // Waited for a free thread past the device's deadline: the device has
      // given up on it, so it is not run.
      if (req.deadline && device_clock::now() > *req.deadline) {
        result = fail(kLateText);
      } else if (access->host) {
        result = access->host->remote_device_call(req.device, req.cmd, req.args);
      }
      shared->post(RelayReply{req.id, std::move(result), req.connection}, shared);
    });
  }

  // "chat_leave" may wait on a chat's locks: never on the relay thread,
  // whose pings and other devices must not wait for it.
  void leave_chats(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
      pool_.run([access = access_, key] {
        if (access->host) (void)access->host->remote_host_call("chat_leave", Json{{"key", key}});
      });
    }
  }

  std::shared_ptr<RemoteAccess> access_;
  std::shared_ptr<LinkShared> shared_;
  BlockingPool& pool_;
  const RelayLinkOptions& options_;
  DeviceSessions sessions_;
  RelayGuard guard_;
  bool lines_ok_ = false;  ///< the relay takes several frames a message
};

awaitable<void> relay_supervisor(std::shared_ptr<RemoteAccess> access, std::shared_ptr<LinkShared> shared,
                                 BlockingPool& pool, const RelayLinkOptions& options) {
  auto ex = co_await asio::this_coro::executor;
  auto backoff = options.timings.first_pause;
  for (;;) {
    bool reached = false;
    {
      RelaySession session(access, shared, pool, options);
      reached = co_await session.run();
    }
    if (reached) backoff = options.timings.first_pause;
    if (shared->stopped) co_return;
    if (access->online.exchange(false)) emit_remote(*access);
    if (options.on_pause) options.on_pause(backoff);
    asio::steady_timer pause(ex);
    pause.expires_after(backoff);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    backoff = std::min(backoff * 2, options.timings.longest_pause);
    shared->drain();
  }
}

void relay_thread(std::shared_ptr<RemoteAccess> access, std::shared_ptr<LinkShared> shared,
                  RelayLinkOptions options) {
  run_guarded([&] {
    // The pool outlives the loop: when the loop is dropped (and with it the
    // abandoned session), the requests still running finish and their
    // replies go nowhere.
    BlockingPool pool;
    asio::io_context ioc{1};
    {
      std::lock_guard lock(shared->loop_mutex);
      if (shared->stopped) return;
      shared->loop = &ioc;
    }
    asio::co_spawn(ioc, relay_supervisor(access, shared, pool, options), asio::detached);
    ioc.run();
    std::lock_guard lock(shared->loop_mutex);
    shared->loop = nullptr;
    shared->on_queue = nullptr;
  });
}

/// The relay thread, joined by whoever holds its control; one that nobody
/// joined (the control dropped) is let go.
struct RelayThread {
  std::mutex mutex;
  std::thread thread;
  std::atomic<bool> ended{false};
  void join() {
    std::lock_guard lock(mutex);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  ~RelayThread() {
    if (thread.joinable()) thread.detach();
  }
};

}  // namespace

std::optional<RelayEndpoint> parse_relay_endpoint(std::string_view a) {
  RelayEndpoint e;
  if (a.substr(0, 6) == "wss://") {
    e.tls = true;
    a.remove_prefix(6);
  } else if (a.substr(0, 5) == "ws://") {
    a.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto slash = a.find('/');
  std::string_view authority = a.substr(0, slash);
  if (slash != std::string_view::npos) e.path = std::string(a.substr(slash));
  while (!e.path.empty() && e.path.back() == '/') e.path.pop_back();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  e.host_header = std::string(authority);
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  }
  e.host = std::string(host);
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  return e;
}

RelayStarter make_relay_starter(RelayLinkOptions options) {
  return [options](const std::shared_ptr<RemoteAccess>& access) {
    auto shared = std::make_shared<LinkShared>(options.max_queued_chat_bytes);
    // A thread that cannot start is the caller's unrecoverable error.
    auto thread = std::make_shared<RelayThread>();
    thread->thread = std::thread([access, shared, options, t = std::weak_ptr<RelayThread>(thread)] {
      relay_thread(access, shared, options);
      if (auto held = t.lock()) held->ended = true;
    });
    RelayControl control;
    control.post = [shared](RelayMessage m) { shared->post(std::move(m), shared); };
    control.stop = [shared] { shared->stop(); };
    control.join = [thread] { thread->join(); };
    control.ended = [thread] { return thread->ended.load(); };
    return control;
  };
}

}  // namespace qox
