#include "relay/relay_server.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "pagefiles/pagefiles.h"
#include "relay/forwarded.h"
#include "relay/gather_stream.h"
#include "relay/host_frame.h"
#include "relay/idle_clock.h"

namespace qox::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using asio::awaitable;
using boost::system::error_code;

constexpr auto kCredentialLimit = std::chrono::seconds(15);
constexpr auto kRequestLimit = std::chrono::seconds(30);
// A connection on the room kept for workbenches gets this long from its
// accept to its request (the TLS handshake included): a connection that
// only opens, or opens halfway, gives its place back at once.
constexpr auto kReservedOpeningLimit = std::chrono::seconds(2);
// Of the room kept for workbenches, one address (an IPv6 client by its
// /64) holds at most a quarter and never more than this: a few addresses
// that open again the moment they are closed never take all of it.
constexpr std::size_t kReservedPerAddress = 2;
// A connection over the caps gets this long to say what it wants and hear
// the refusal; at most kMaxRefusing are heard at once, the rest just closed.
constexpr auto kRefusalLimit = std::chrono::seconds(2);
constexpr std::size_t kMaxRefusing = 64;
// When the room is full a newcomer waits (at most kRefusalLimit from its
// accept) to be heard and then for a place: one that frees, or one held by
// a connection that has sent nothing for kQuietLimit. A connection whose
// bytes keep coming (a far PC's handshake and request) keeps its place;
// one that never speaks takes none. At most kMaxWaiting wait at once,
// kWaitingPerAddress from one address.
constexpr auto kQuietLimit = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxWaiting = 256;
constexpr std::size_t kWaitingPerAddress = 2;
// How often a newcomer that was heard looks again for a quiet place.
constexpr auto kWaitingLook = std::chrono::milliseconds(50);
// Descriptors kept for the listener, certificate files, refusals and
// newcomers waiting for a place.
constexpr std::size_t kReservedDescriptors = 32 + kMaxRefusing + kMaxWaiting;
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
constexpr const char* kServerFull = "o servidor está cheio";
constexpr const char* kAddressFull = "conexões demais deste endereço";
constexpr const char* kSlowReader = "o aparelho não está lendo o que recebe";
constexpr const char* kHostBehind = "o PC não está dando conta das mensagens; tente de novo";
// A connection given up for not reading gets this long to take its close
// before it is cut.
constexpr auto kEvictGrace = std::chrono::seconds(30);
// How often a workbench held back for a slow device is pinged.
constexpr auto kHeldPing = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

/// Notes when bytes last came in on a stream: a connection still opening
/// is known by whether it makes progress.
class HeardPolicy {
 public:
  explicit HeardPolicy(std::shared_ptr<Clock::time_point> heard) : heard_(std::move(heard)) {}

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) const noexcept {
    if (n && heard_) *heard_ = Clock::now();
  }
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}
  std::shared_ptr<Clock::time_point> heard_;
};
using HeardStream = beast::basic_stream<tcp, asio::any_io_executor, HeardPolicy>;

/// Bytes waiting to go out, counted against a limit: one per workbench (its
/// own and its devices' queues) and one for the whole relay.
struct QueueBudget {
  std::size_t used = 0;
  std::size_t limit = 0;
  /// Told what waits on a connection counted here each time some of it went
  /// out (a workbench held back for its devices waits on it).
  std::function<void(std::size_t)> on_refund;
};

/// Messages taken from one connection: `rate` per second, `burst` at once.
class ReadPace {
 public:
  using clock = std::chrono::steady_clock;
  ReadPace(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst), last_(clock::now()) {}
  /// How long to wait before reading the next message.
  clock::duration take() {
    const auto now = clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    tokens_ -= 1;
    if (tokens_ >= 0 || rate_ <= 0) return clock::duration::zero();
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
  }
  /// Takes `n` more (bytes read, say) without waiting: the next take waits
  /// for them.
  void spend(double n) { tokens_ -= n; }

 private:
  friend class SharedPace;
  void refill(clock::time_point now) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
  }
  clock::duration debt() const {
    if (tokens_ >= 0 || rate_ <= 0) return clock::duration::zero();
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
  }

 private:
  double rate_, burst_, tokens_;
  clock::time_point last_;
};

/// What several device connections may send a workbench together: messages
/// and bytes per second. Anyone who knows the host id can connect there, so
/// their junk waits in their own sockets and never in the paired phones'
/// way. Each read is counted at the largest size such a message may have
/// before it is made (so connections that read at once cannot all pass
/// within one allowance), and at its real size after.
class SharedPace {
 public:
  SharedPace(double rate, double burst, double bytes_rate, double bytes_burst)
      : messages_(rate, burst), bytes_(bytes_rate, bytes_burst) {}
  /// How long to wait before reading the next message.
  ReadPace::clock::duration take() {
    const auto now = ReadPace::clock::now();
    bytes_.refill(now);
    const auto wait = std::max(messages_.take(), bytes_.debt());
    bytes_.spend(static_cast<double>(kMaxUnacceptedMessage));
    return wait;
  }
  /// The message taken after take() had `n` bytes.
  void spend_bytes(std::size_t n) { bytes_.spend(static_cast<double>(n) - static_cast<double>(kMaxUnacceptedMessage)); }

 private:
  ReadPace messages_, bytes_;
};

/// Waits as the pace says before the next read; `before_wait` runs first
/// when there is a wait.
template <class Pace>
awaitable<void> keep_pace(Pace& pace, asio::steady_timer& timer, const std::function<void()>& before_wait = {}) {
  const auto wait = pace.take();
  if (wait <= ReadPace::clock::duration::zero()) co_return;
  if (before_wait) before_wait();
  timer.expires_after(wait);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

/// Why a text was not queued.
enum class Queued { ok, full, host_full, total_full };

/// One WebSocket connection, workbench or device: a queue of texts to send
/// and a close that waits for what is queued.
class Peer {
 public:
  virtual ~Peer() = default;
  /// Queues the text (taking it) unless too much already waits on this
  /// connection, on its workbench or in all; then the text stays with the
  /// caller. A held text waits for release(), so that a burst read from a
  /// workbench leaves in one write. A closing connection takes and drops it.
  virtual Queued send(std::string&& text, bool hold = false) = 0;
  /// Starts writing what is held.
  virtual void release() = 0;
  virtual void close(websocket::close_code code, std::string_view reason) = 0;
  /// Gives the connection up: what waits is dropped at once (its memory
  /// with it), the close goes out after what is being written, and a reader
  /// that takes nothing is cut after kEvictGrace.
  virtual void evict(std::uint16_t code, std::string_view reason) = 0;
  /// Sends a ping unless one is on its way.
  virtual void ping() = 0;
  /// Bytes waiting to go out.
  virtual std::size_t queued() const = 0;
  virtual bool evicted() const = 0;
  /// The limits it is counted against.
  virtual void count_in(std::size_t limit, std::shared_ptr<QueueBudget> host, std::shared_ptr<QueueBudget> total) = 0;
};

template <class Ws>
class WsPeer : public Peer, public std::enable_shared_from_this<WsPeer<Ws>> {
 public:
  template <class Stream>
  explicit WsPeer(Stream&& stream) : ws(std::forward<Stream>(stream)) {}
  ~WsPeer() override { refund(queued_); }

  Queued send(std::string&& text, bool hold = false) override {
    if (closing_) {
      std::string dropped = std::move(text);
      return Queued::ok;
    }
    const std::size_t n = text.size();
    if (queued_ + n > limit_) return Queued::full;
    if (host_ && host_->used + n > host_->limit) return Queued::host_full;
    if (total_ && total_->used + n > total_->limit) return Queued::total_full;
    charge(n);
    out_.push_back(std::move(text));
    if (!writing_ && !hold) start();
    return Queued::ok;
  }

  std::size_t queued() const override { return queued_; }
  bool evicted() const override { return evicted_; }

  void ping() override {
    if (pinging_ || closing_) return;
    pinging_ = true;
    ws.async_ping({}, [self = this->shared_from_this()](error_code) { self->pinging_ = false; });
  }

  void count_in(std::size_t limit, std::shared_ptr<QueueBudget> host, std::shared_ptr<QueueBudget> total) override {
    limit_ = limit;
    host_ = std::move(host);
    total_ = std::move(total);
  }

  void evict(std::uint16_t code, std::string_view reason) override {
    if (evicted_) return;
    evicted_ = true;
    const std::size_t keep = writing_ ? 1 : 0;  // the one being written finishes or fails
    while (out_.size() > keep) {
      refund(out_.back().size());
      out_.pop_back();
    }
    if (writing_) batch_ = 1;
    closing_ = true;
    reason_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                      beast::string_view(reason.data(), reason.size()));
    if (!writing_) send_close();
    grace_ = std::make_unique<asio::steady_timer>(ws.get_executor());
    grace_->expires_after(kEvictGrace);
    grace_->async_wait([weak = this->weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) beast::get_lowest_layer(self->ws).close();
    });
  }

  void release() override {
    if (!writing_ && !out_.empty()) start();
  }

  void close(websocket::close_code code, std::string_view reason) override {
    if (closing_) return;
    closing_ = true;
    reason_ = websocket::close_reason(code, beast::string_view(reason.data(), reason.size()));
    if (writing_) return;
    if (out_.empty()) {
      send_close();
    } else {
      start();  // what is held goes first
    }
  }

  Ws ws;

 private:
  void start() {
    writing_ = true;
    ws.next_layer().gather(true);
    batch_ = out_.size();
    write_next();
  }

  // The queue is written as it stood, gathered, then sent in one go; what
  // came meanwhile is the next batch.
  void write_next() {
    if (batch_ == 0) {
      if (out_.empty()) {
        writing_ = false;
        ws.next_layer().gather(false);
        if (closing_) send_close();
        return;
      }
      ws.next_layer().flush();
      batch_ = out_.size();
    }
    ws.text(true);
    ws.async_write(asio::buffer(out_.front()), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->refund(self->out_.front().size());
      self->out_.pop_front();
      --self->batch_;
      if (ec) {
        self->out_.clear();
        self->batch_ = 0;
        self->refund(self->queued_);
        self->writing_ = false;
        beast::get_lowest_layer(self->ws).close();
        return;
      }
      self->write_next();
    });
  }

  void send_close() {
    if (close_sent_) return;
    close_sent_ = true;
    ws.async_close(reason_, [self = this->shared_from_this()](error_code) {});
  }

  void charge(std::size_t n) {
    queued_ += n;
    if (host_) host_->used += n;
    if (total_) total_->used += n;
  }
  void refund(std::size_t n) {
    queued_ -= n;
    if (total_) total_->used -= n;
    if (host_) {
      host_->used -= n;
      if (n && host_->on_refund) host_->on_refund(queued_);
    }
  }

  std::deque<std::string> out_;
  std::size_t batch_ = 0;  ///< messages of the current batch not yet written
  std::size_t queued_ = 0;
  std::size_t limit_ = kMaxQueued;
  std::shared_ptr<QueueBudget> host_, total_;
  bool evicted_ = false;
  std::unique_ptr<asio::steady_timer> grace_;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool pinging_ = false;
  websocket::close_reason reason_;
};

struct HostEntry {
  std::shared_ptr<Peer> peer;
  std::set<std::uint64_t> devices;
  std::shared_ptr<QueueBudget> budget;
  /// What its devices without an open session may send it, together.
  std::shared_ptr<SharedPace> unaccepted;
};
struct DeviceEntry {
  std::string host_id;
  std::shared_ptr<Peer> peer;
  /// The workbench said the device opened its session: it may send up to
  /// kMaxDeviceMessage, paced on its own.
  bool accepted = false;
  std::function<void()> on_accept;
};

/// A host id as the workbench makes it: base64url of a SHA-256 digest.
bool host_id_form_ok(std::string_view id) {
  if (id.size() != 43) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

/// The first message of a workbench: {"secret": s, "t": "host"} where s is
/// base64url of 32 bytes whose SHA-256 is the host id.
bool host_credential_ok(std::string_view host_id, std::string_view text) {
  const Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto t = j.find("t");
  auto secret = j.find("secret");
  if (t == j.end() || *t != "host" || secret == j.end() || !secret->is_string()) return false;
  auto bytes = crypto::b64url_decode(secret->get_ref<const std::string&>());
  if (!bytes || bytes->size() != 32) return false;
  const std::string want = crypto::b64url_encode(crypto::sha256(*bytes));
  crypto::wipe(*bytes);
  return want.size() == host_id.size() && crypto::equal_ct(crypto::view_of(want), crypto::view_of(host_id));
}

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<RelayServer::Impl> {
  Impl(asio::io_context& ioc) : ioc(ioc), acceptor(ioc) {}

  asio::io_context& ioc;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::map<std::string, HostEntry> hosts;
  std::map<std::uint64_t, DeviceEntry> devices;
  std::uint64_t next_device = 1;
  bool stopped = false;

  std::chrono::milliseconds host_idle{75000};
  std::size_t max_connections = 0;
  std::size_t max_per_address = 0;
  std::size_t open_connections = 0;
  std::size_t refusing = 0;
  /// Open connections per counted address (an IPv6 client by its /64);
  /// the ones a trusted proxy could not name are counted apart, under the
  /// proxy's address and max_unnamed.
  struct Counted {
    asio::ip::address address;
    bool unnamed = false;
    bool operator==(const Counted& o) const { return address == o.address && unnamed == o.unnamed; }
    bool operator<(const Counted& o) const {
      return address < o.address || (address == o.address && unnamed < o.unnamed);
    }
  };
  std::map<Counted, std::size_t> per_address;
  /// The part of per_address that holds room kept for workbenches.
  std::map<Counted, std::size_t> reserved_per_address;
  struct Slot;
  /// The kept places of each address that are still opening (no request
  /// read yet), oldest first: what a newcomer may take when the room is full.
  std::map<Counted, std::list<Slot*>> opening;
  /// What the first messages of new devices from each address may take.
  std::map<Counted, std::weak_ptr<SharedPace>> first_paces;
  std::size_t max_unnamed = 0;
  std::set<asio::ip::address> trusted;
  std::string forwarded_header{kDefaultForwardedHeader};

  std::size_t max_queued = kMaxQueued;
  std::size_t max_queued_per_host = 0;
  std::shared_ptr<QueueBudget> total_budget = std::make_shared<QueueBudget>();
  double device_rate = 50, device_burst = 100, host_rate = 5000, host_burst = 20000;
  double unaccepted_rate = 40, unaccepted_bytes_rate = 64 * 1024;
  double first_rate = 20, first_bytes_rate = 64 * 1024;
  std::chrono::milliseconds device_idle{45000};
  std::chrono::milliseconds catch_up_limit{15000};

  /// One served connection, counted while it lives: in the total at once,
  /// and under its address once that is known (a trusted proxy's
  /// connection is counted under the client it names, request by request).
  struct Slot {
    Slot(std::shared_ptr<Impl> s, asio::ip::address a, bool proxied, bool reserve)
        : self(std::move(s)), peer(a), address{counted_address(a)}, proxied(proxied), reserve(reserve) {
      ++self->open_connections;
      if (!proxied) {
        ++self->per_address[address];
        if (reserve) {
          ++self->reserved_per_address[address];
          auto& list = self->opening[address];
          in_opening = list.insert(list.end(), this);
          still_opening = true;
        }
        counted = true;
      }
    }
    ~Slot() {
      release();
      if (holds_refusal) --self->refusing;
      self->hand_over();
    }
    /// Gives the place back (once): at the end, or when taken by a newcomer.
    void release() {
      if (released) return;
      released = true;
      --self->open_connections;
      opened();
      uncount();
    }
    /// Its opening is over: no newcomer takes its place any more.
    void opened() {
      if (!still_opening) return;
      still_opening = false;
      auto it = self->opening.find(address);
      it->second.erase(in_opening);
      if (it->second.empty()) self->opening.erase(it);
    }
    /// Counts the connection under `client` instead; false when that
    /// address already holds its share (nothing is counted then).
    bool claim(const ForwardedClient& client) {
      const Counted key{counted_address(client.address), !client.named};
      if (counted && key == address) return true;
      uncount();
      address = key;
      auto& n = self->per_address[key];
      if (n >= (key.unnamed ? self->max_unnamed : self->max_per_address) || (reserve && self->reserved_full(key))) {
        if (n == 0) self->per_address.erase(key);
        return false;
      }
      ++n;
      if (reserve) ++self->reserved_per_address[key];
      counted = true;
      return true;
    }
    void uncount() {
      if (!counted) return;
      counted = false;
      for (auto* counts : {&self->per_address, reserve ? &self->reserved_per_address : nullptr}) {
        if (!counts) continue;
        if (auto it = counts->find(address); it != counts->end() && --it->second == 0) counts->erase(it);
      }
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::shared_ptr<Impl> self;
    asio::ip::address peer;     ///< the connection's own address
    Counted address;            ///< the one it is counted under
    bool proxied = false;
    /// Taken from the room kept for workbenches: only a workbench's path is
    /// served on it, and only when asked for within kReservedOpeningLimit.
    bool reserve = false;
    bool counted = false;
    bool released = false;
    bool still_opening = false;
    std::list<Slot*>::iterator in_opening;
    /// Its place was given to a newcomer: it is refused (when a refusal
    /// can be heard; holds_refusal then) instead of served.
    bool taken = false;
    bool holds_refusal = false;
    /// Stops what the connection waits for while it opens.
    std::function<void()> cancel;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    /// When its last bytes came in (its accept until then).
    std::shared_ptr<Clock::time_point> heard = std::make_shared<Clock::time_point>(accepted);
  };

  /// A newcomer that found the room full, waiting to be heard and then for
  /// a place; oldest first.
  struct Waiter {
    asio::ip::address from;
    Counted key;
    Clock::time_point heard{};
    bool spoke = false;
    std::shared_ptr<Slot> granted;
    std::function<void()> wake;
  };
  std::list<Waiter*> waiting;
  std::map<Counted, std::size_t> waiting_per_address;

  bool may_wait(const Counted& key) const {
    if (waiting.size() >= kMaxWaiting) return false;
    auto it = waiting_per_address.find(key);
    return it == waiting_per_address.end() || it->second < kWaitingPerAddress;
  }

  /// A place for a connection from `from` when one is free and its address
  /// may hold it; nothing (and nothing counted) otherwise.
  std::shared_ptr<Slot> free_place(const asio::ip::address& from) {
    if (refusal_for(from)) return nullptr;
    const bool reserve = open_connections >= general_limit();
    if (reserve && reserved_full(Counted{counted_address(from), false})) return nullptr;
    return std::make_shared<Slot>(shared_from_this(), from, false, reserve);
  }

  /// A place freed: it goes to the oldest newcomer already heard, before
  /// any connection accepted later.
  void hand_over() {
    if (stopped || waiting.empty() || open_connections >= max_connections) return;
    for (Waiter* w : waiting) {
      if (!w->spoke || w->granted) continue;
      if (auto slot = free_place(w->from)) {
        *slot->heard = w->heard;
        w->granted = std::move(slot);
        if (w->wake) w->wake();
        return;
      }
    }
  }

  /// The room is full: a newcomer from `key` that has spoken takes the
  /// place of a connection still opening that has sent nothing for
  /// kQuietLimit (or outlived the opening limit), of the address that holds
  /// the most kept places, when `key` holds fewer than that address; the
  /// longest quiet first. A connection whose handshake or request is under
  /// way keeps its place, and established PCs keep theirs. False when
  /// nothing is taken.
  bool take_place_for(const Counted& key) {
    if (auto it = per_address.find(key); it != per_address.end() && it->second >= max_per_address) return false;
    auto held = [&](const Counted& k) -> std::size_t {
      auto it = reserved_per_address.find(k);
      return it == reserved_per_address.end() ? 0 : it->second;
    };
    const auto now = Clock::now();
    const auto quiet = [&](const Slot* s) {
      return now - *s->heard >= kQuietLimit || now - s->accepted >= kReservedOpeningLimit;
    };
    const std::size_t mine = held(key);
    Slot* victim = nullptr;
    std::size_t most = 0;
    for (const auto& [address, list] : opening) {
      const std::size_t n = held(address);
      if (n <= mine || n < most) continue;
      for (Slot* s : list) {
        if (!quiet(s)) continue;
        if (n > most || !victim || *s->heard < *victim->heard) victim = s;
        most = n;
      }
    }
    if (!victim) return false;
    victim->taken = true;
    victim->release();
    if (refusing < kMaxRefusing) {
      ++refusing;
      victim->holds_refusal = true;
    }
    if (victim->cancel) victim->cancel();
    return true;
  }

  /// Connections any client may hold; the rest of max_connections is kept
  /// for workbenches, so that connections that say nothing (or devices)
  /// never lock a PC out.
  std::size_t general_limit() const {
    const std::size_t keep = std::min(std::max<std::size_t>(max_connections / 16, 4), max_connections / 2);
    return max_connections - keep;
  }

  /// Whether `key` holds its share of the room kept for workbenches.
  bool reserved_full(const Counted& key) const {
    const std::size_t room = max_connections - general_limit();
    const std::size_t share = std::max<std::size_t>(std::min(room / 4, kReservedPerAddress), 1);
    auto it = reserved_per_address.find(key);
    return it != reserved_per_address.end() && it->second >= share;
  }

  const char* refusal_for(const asio::ip::address& address) const {
    if (open_connections >= max_connections) return kServerFull;
    if (trusted.count(address)) return nullptr;  // counted by the client it names
    auto it = per_address.find(Counted{counted_address(address), false});
    if (it != per_address.end() && it->second >= max_per_address) return kAddressFull;
    return nullptr;
  }

  awaitable<void> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer pause(ioc);
    std::chrono::milliseconds backoff{0};
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or memory: the connection stays queued, so
        // retrying at once would spin; wait a little longer each time
        // until an accept succeeds.
        backoff = std::min(backoff * 2 + std::chrono::milliseconds(10), kLongestAcceptPause);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped) co_return;
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      socket.set_option(tcp::no_delay(true), ec);
      const auto peer = socket.remote_endpoint(ec);
      if (ec) continue;  // gone already
      const auto from = plain_address(peer.address());
      const char* refusal = refusal_for(from);
      if (refusal == kServerFull && !trusted.count(from) && may_wait(Counted{counted_address(from), false})) {
        asio::co_spawn(ioc, wait_for_place(self, std::move(socket), from), asio::detached);
        continue;
      }
      if (refusal) {
        if (refusing < kMaxRefusing) asio::co_spawn(ioc, refuse_socket(self, std::move(socket), refusal), asio::detached);
        continue;
      }
      const bool proxied = trusted.count(from) > 0;
      const bool reserve = open_connections >= general_limit();
      // A proxy's clients are counted by name once their request is read.
      if (reserve && !proxied && reserved_full(Counted{counted_address(from), false})) {
        if (refusing < kMaxRefusing) asio::co_spawn(ioc, refuse_socket(self, std::move(socket), kAddressFull), asio::detached);
        continue;
      }
      auto slot = std::make_shared<Slot>(self, from, proxied, reserve);
      asio::co_spawn(ioc, serve_socket(self, std::move(socket), std::move(slot)), asio::detached);
    }
  }

  /// A newcomer that found the room full waits for its first bytes, then
  /// for a place (freed, or taken from a quiet connection); served once it
  /// has one, refused as full when kRefusalLimit from its accept passes
  /// first. A newcomer that says nothing takes no place.
  static awaitable<void> wait_for_place(std::shared_ptr<Impl> self, tcp::socket socket, asio::ip::address from) {
    const auto deadline = Clock::now() + kRefusalLimit;
    Waiter w;
    w.from = from;
    w.key = Counted{counted_address(from), false};
    auto at = self->waiting.insert(self->waiting.end(), &w);
    ++self->waiting_per_address[w.key];
    struct Leave {
      Impl* impl;
      Waiter* w;
      std::list<Waiter*>::iterator at;
      bool done = false;
      void operator()() {
        if (done) return;
        done = true;
        impl->waiting.erase(at);
        if (auto it = impl->waiting_per_address.find(w->key); it != impl->waiting_per_address.end() && --it->second == 0) {
          impl->waiting_per_address.erase(it);
        }
      }
      ~Leave() { (*this)(); }
    } leave{self.get(), &w, at};
    asio::steady_timer timer(self->ioc);
    error_code ec;
    // Heard, or silent until the deadline (then it is simply closed).
    timer.expires_at(deadline);
    auto alive = std::make_shared<bool>(true);
    timer.async_wait([alive, &socket](error_code e) {
      if (!e && *alive) socket.cancel();
    });
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    *alive = false;
    timer.cancel();
    if (ec || self->stopped || socket.available(ec) == 0 || ec) co_return;
    w.heard = Clock::now();
    w.spoke = true;
    std::shared_ptr<Slot> slot;
    for (;;) {
      if (self->stopped) co_return;
      if (w.granted) {
        slot = std::move(w.granted);
        break;
      }
      slot = self->free_place(from);
      if (!slot && self->refusal_for(from) == kServerFull && self->take_place_for(w.key)) slot = self->free_place(from);
      if (slot) {
        *slot->heard = w.heard;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) break;
      timer.expires_at(std::min(deadline, now + kWaitingLook));
      w.wake = [&timer] { timer.cancel(); };
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      w.wake = nullptr;
    }
    leave();
    if (slot) {
      co_await serve_socket(self, std::move(socket), std::move(slot));
      co_return;
    }
    const char* refusal = self->refusal_for(from);
    if (!refusal) refusal = self->reserved_full(w.key) ? kAddressFull : kServerFull;
    if (self->refusing < kMaxRefusing) co_await refuse_socket(self, std::move(socket), refusal);
  }

  /// A connection over the caps: a WebSocket is closed with 1013 and the
  /// reason, plain HTTP gets 503, over TLS too. The handshake, the request
  /// and the answer all fit in kRefusalLimit.
  static awaitable<void> refuse_socket(std::shared_ptr<Impl> self, tcp::socket socket, std::string reason) {
    ++self->refusing;
    struct Done {
      Impl* impl;
      ~Done() { --impl->refusing; }
    } done{self.get()};
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(kRefusalLimit);
    if (!self->tls) {
      co_await refuse_opening(std::move(stream), std::move(reason));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *self->tls);
    error_code ec;
    co_await tls_stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await refuse_opening(std::move(tls_stream), std::move(reason));
  }

  /// Reads the request of a refused connection and refuses it.
  template <class Stream>
  static awaitable<void> refuse_opening(Stream stream, std::string reason) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    error_code ec;
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await refuse_request(std::move(stream), parser.release(), reason);
  }

  /// A request over the caps: a WebSocket is closed with 1013 and the
  /// reason, plain HTTP gets 503.
  template <class Stream>
  static awaitable<void> refuse_request(Stream stream, http::request<http::empty_body> req, std::string reason) {
    error_code ec;
    if (websocket::is_upgrade(req)) {
      beast::get_lowest_layer(stream).expires_never();
      websocket::stream<Stream> ws(std::move(stream));
      ws.set_option(websocket::stream_base::timeout{kRefusalLimit, kRefusalLimit, false});
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await ws.async_close(websocket::close_reason(websocket::close_code::try_again_later, reason),
                              asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    http::response<http::string_body> res{http::status::service_unavailable, req.version()};
    res.set(http::field::server, "qox-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::retry_after, "5");
    res.keep_alive(false);
    res.body() = reason;
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  /// The client a request comes from: behind a trusted proxy, the one the
  /// operator's forwarding header names.
  ForwardedClient client_of(const asio::ip::address& peer, const http::request<http::empty_body>& req) const {
    std::vector<std::string_view> values;
    for (auto [it, end] = req.equal_range(forwarded_header); it != end; ++it) {
      values.emplace_back(it->value().data(), it->value().size());
    }
    return forwarded_client(peer, trusted, forwarded_header, values);
  }

  static awaitable<void> serve_socket(std::shared_ptr<Impl> self, tcp::socket socket,
                                      [[maybe_unused]] std::shared_ptr<Slot> slot) {
    HeardStream stream(HeardPolicy(slot->heard), std::move(socket));
    if (!self->tls) {
      co_await serve_http(self, std::move(stream), slot);
      co_return;
    }
    beast::ssl_stream<HeardStream> tls_stream(std::move(stream), *self->tls);
    // On the room kept for workbenches the handshake counts in the opening.
    if (slot->reserve) {
      beast::get_lowest_layer(tls_stream).expires_at(slot->accepted + kReservedOpeningLimit);
    } else {
      beast::get_lowest_layer(tls_stream).expires_after(kCredentialLimit);
    }
    error_code ec;
    bool shaken = false;
    slot->cancel = [&tls_stream] { beast::get_lowest_layer(tls_stream).cancel(); };
    if (!slot->taken) {
      co_await tls_stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      shaken = !ec;
    }
    slot->cancel = nullptr;
    if (slot->taken) {
      // Refused as a connection over the caps is: the handshake, the
      // request and the answer within kRefusalLimit.
      if (!slot->holds_refusal || (ec && ec != asio::error::operation_aborted)) co_return;
      beast::get_lowest_layer(tls_stream).expires_after(kRefusalLimit);
      if (!shaken) {
        co_await tls_stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      co_await refuse_opening(std::move(tls_stream), kServerFull);
      co_return;
    }
    if (ec) co_return;
    co_await serve_http(self, std::move(tls_stream), slot);
  }

  template <class Stream>
  static awaitable<void> serve_http(std::shared_ptr<Impl> self, Stream stream, std::shared_ptr<Slot> slot) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      if (slot->reserve) {
        beast::get_lowest_layer(stream).expires_at(slot->accepted + kReservedOpeningLimit);
      } else {
        beast::get_lowest_layer(stream).expires_after(kRequestLimit);
      }
      error_code ec;
      slot->cancel = [&stream] { beast::get_lowest_layer(stream).cancel(); };
      if (!slot->taken) co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      slot->cancel = nullptr;
      if (slot->taken) {
        if (!slot->holds_refusal || (ec && ec != asio::error::operation_aborted)) co_return;
        beast::get_lowest_layer(stream).expires_after(kRefusalLimit);
        if (!parser.is_done()) {
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        co_await refuse_request(std::move(stream), parser.release(), kServerFull);
        co_return;
      }
      if (ec) co_return;
      slot->opened();
      auto req = parser.release();
      // The room kept for workbenches serves nothing else.
      if (slot->reserve && !(websocket::is_upgrade(req) && std::string_view(req.target().data(), req.target().size()).starts_with("/v1/host/"))) {
        co_await refuse_request(std::move(stream), std::move(req), kServerFull);
        co_return;
      }
      // Behind a trusted proxy the cap counts the client it names.
      if (slot->proxied && !slot->claim(self->client_of(slot->peer, req))) {
        co_await refuse_request(std::move(stream), std::move(req), kAddressFull);
        co_return;
      }
      if (websocket::is_upgrade(req)) {
        beast::get_lowest_layer(stream).expires_never();
        co_await serve_websocket(self, std::move(stream), std::move(req), slot->address);
        co_return;
      }
      auto res = static_answer(req);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  static http::response<http::string_body> static_answer(const http::request<http::empty_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::server, "qox-relay");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, "no-cache");
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "método não permitido";
      res.prepare_payload();
      return res;
    }
    const std::string target(req.target());
    auto page = pagefiles::serve(target.rfind("/v1/", 0) == 0 ? std::string_view("/-") : std::string_view(target));
    res.result(page.status == 200 ? http::status::ok : http::status::not_found);
    res.set(http::field::content_type, page.mime);
    if (!page.csp.empty()) res.set("Content-Security-Policy", page.csp);
    res.body() = std::move(page.body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    return res;
  }

  template <class Stream>
  static awaitable<void> serve_websocket(std::shared_ptr<Impl> self, Stream stream,
                                         http::request<http::empty_body> req, Counted from) {
    const std::string target(req.target());
    bool host = false;
    std::string id;
    if (target.rfind("/v1/host/", 0) == 0) {
      host = true;
      id = target.substr(9);
    } else if (target.rfind("/v1/device/", 0) == 0) {
      id = target.substr(11);
    }
    if (!host_id_form_ok(id)) {
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "endereço desconhecido";
      res.prepare_payload();
      error_code ec;
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    using Ws = websocket::stream<GatherStream<Stream>>;
    auto peer = std::make_shared<WsPeer<Ws>>(std::move(stream));
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // A workbench silent for host_idle is dropped: by the stream's own
    // timeout until its credential is read, then by a tick (run_host). A
    // device is watched by a tick from the start (run_device).
    timeouts.idle_timeout = host ? websocket::stream_base::duration(self->host_idle) : websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    peer->ws.set_option(timeouts);
    peer->ws.read_message_max(host ? kMaxHostMessage : kMaxDeviceMessage);
    peer->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "qox-relay"); }));
    error_code ec;
    co_await peer->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (host) {
      co_await self->run_host(peer, id);
    } else {
      co_await self->run_device(peer, id, from);
    }
  }

  /// Reads until the connection ends (after a close was sent).
  template <class P>
  static awaitable<void> read_to_end(const std::shared_ptr<P>& peer) {
    beast::flat_buffer b;
    error_code ec;
    while (!ec) {
      b.clear();
      co_await peer->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  /// What the idle watch of a workbench knows.
  struct IdleWatch {
    IdleWatch(asio::any_io_executor ex, std::chrono::milliseconds limit)
        : timer(ex), clock(limit, std::chrono::steady_clock::now()) {}
    asio::steady_timer timer;
    IdleClock clock;
    bool ended = false;
    void heard() { clock.heard(std::chrono::steady_clock::now()); }
  };

  /// Keeps the time a workbench was last heard (any message, pong or ping)
  /// and closes it once it has been silent for `limit`, pinging it once a
  /// quarter of the way. So a frozen or sleeping workbench, which sends
  /// nothing, not even the pong, is dropped at the limit, and its devices
  /// hear at once that it is gone. A message only stores the time; the
  /// watch looks again when the next step is due.
  template <class P>
  static awaitable<void> watch_idle(std::weak_ptr<P> weak, std::shared_ptr<IdleWatch> w) {
    error_code ec;
    for (;;) {
      if (w->ended) co_return;
      auto peer = weak.lock();
      if (!peer) co_return;
      const auto look = w->clock.look(std::chrono::steady_clock::now());
      if (look.step == IdleClock::Step::close) {
        beast::get_lowest_layer(peer->ws).close();
        co_return;
      }
      if (look.step == IdleClock::Step::ping) {
        peer->ping();
      }
      peer.reset();
      w->timer.expires_at(look.next);
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  /// A connection's silence watched until this is destroyed.
  struct WatchedSilence {
    explicit WatchedSilence(std::shared_ptr<IdleWatch> w) : watch(std::move(w)) {}
    std::shared_ptr<IdleWatch> watch;
    ~WatchedSilence() {
      watch->ended = true;
      watch->timer.cancel();
    }
    WatchedSilence(const WatchedSilence&) = delete;
    WatchedSilence& operator=(const WatchedSilence&) = delete;
  };

  /// Watches what comes from a connection from now on (every message, pong
  /// and ping counts: the reader calls heard() for messages) and closes it
  /// once silent for `limit`.
  template <class P>
  static WatchedSilence watch_silence(const std::shared_ptr<P>& peer, std::chrono::milliseconds limit,
                                      const asio::any_io_executor& ex) {
    auto watch = std::make_shared<IdleWatch>(ex, limit);
    peer->ws.control_callback([watch](websocket::frame_type, beast::string_view) { watch->heard(); });
    asio::co_spawn(ex, watch_idle(std::weak_ptr<P>(peer), watch), asio::detached);
    return WatchedSilence{std::move(watch)};
  }

  /// The workbench of `id` is gone or replaced: its devices are closed too,
  /// so they come back to whichever workbench takes the id next.
  void end_host(const std::string& id, const std::shared_ptr<Peer>& peer) {
    auto it = hosts.find(id);
    if (it == hosts.end() || it->second.peer != peer) return;
    for (auto n : it->second.devices) {
      if (auto d = devices.find(n); d != devices.end()) {
        d->second.peer->close(websocket::close_code::try_again_later, "o PC saiu do ar");
        devices.erase(d);
      }
    }
    hosts.erase(it);
  }

  template <class P>
  awaitable<void> run_host(std::shared_ptr<P> peer, std::string id) {
    auto ex = co_await asio::this_coro::executor;
    beast::flat_buffer b;
    error_code ec;
    asio::steady_timer limit(ex);
    limit.expires_after(kCredentialLimit);
    limit.async_wait([weak = std::weak_ptr<P>(peer)](error_code e) {
      if (auto p = weak.lock(); p && !e) beast::get_lowest_layer(p->ws).close();
    });
    co_await peer->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    if (ec) co_return;
    if (!peer->ws.got_text() || !host_credential_ok(id, beast::buffers_to_string(b.data()))) {
      peer->close(websocket::close_code::policy_error, "credencial recusada");
      co_await read_to_end(peer);
      co_return;
    }
    // From here the workbench's silence is watched by the time it was last
    // heard instead of the stream's own idle timer, which is re-armed on
    // every message.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    peer->ws.set_option(timeouts);
    const WatchedSilence silence = watch_silence(peer, host_idle, ex);
    IdleWatch& watch = *silence.watch;
    if (auto old = hosts.find(id); old != hosts.end()) {
      auto old_peer = old->second.peer;
      end_host(id, old_peer);
      old_peer->close(websocket::close_code::normal, "outra conexão do mesmo PC");
    }
    auto budget = std::make_shared<QueueBudget>();
    budget->limit = max_queued_per_host;
    peer->count_in(max_queued, budget, total_budget);
    hosts[id] = HostEntry{peer, {}, budget,
                          std::make_shared<SharedPace>(unaccepted_rate, unaccepted_rate * 2, unaccepted_bytes_rate,
                                                       unaccepted_bytes_rate * 2)};
    // "lines": one message may carry several frames, one a line.
    peer->send(std::string(R"({"lines":true,"relay":"ready"})"));
    // Frames for devices are held while the workbench's burst is read and
    // released when the relay is about to wait for more: each device then
    // gets its share of the burst in one write.
    auto held = std::make_shared<std::vector<std::shared_ptr<Peer>>>();
    auto release_held = [held] {
      for (auto& p : *held) p->release();
      held->clear();
    };
    peer->ws.next_layer().on_read_wait(release_held);

    ReadPace pace(host_rate, host_burst);
    asio::steady_timer pace_timer(ex);
    auto room = std::make_shared<asio::steady_timer>(ex);
    // The next ping of ours while the workbench is held back. Kept across
    // holds: a slow device holds it back again and again for less than the
    // ping period each time, while the workbench's own pings wait behind
    // what its socket already holds, read only at the device's pace.
    auto next_held_ping = std::chrono::steady_clock::now() + kHeldPing;
    for (;;) {
      b.clear();
      co_await keep_pace(pace, pace_timer, release_held);
      co_await room_for_devices(id, peer, room, release_held, watch, next_held_ping);
      co_await peer->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      watch.heard();
      if (!peer->ws.got_text()) continue;
      const auto data = b.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      for (auto& frame : read_host_frames(text)) serve_host_frame(id, frame, *held);
    }
    peer->ws.next_layer().on_read_wait(nullptr);
    release_held();
    end_host(id, peer);
  }

  /// Bytes waiting for one device past which its workbench is read no
  /// further, and below which it is read again.
  std::size_t hold_above() const { return std::max<std::size_t>(std::min<std::size_t>(max_queued / 4, 1u << 20), 1); }

  /// The device of `id` with the most bytes waiting to go out (not one
  /// already given up), with how many.
  std::pair<std::shared_ptr<Peer>, std::size_t> slowest_device(const std::string& id,
                                                               const std::shared_ptr<Peer>& host_peer) {
    std::pair<std::shared_ptr<Peer>, std::size_t> slowest{nullptr, 0};
    auto host = hosts.find(id);
    if (host == hosts.end() || host->second.peer != host_peer) return slowest;
    for (auto n : host->second.devices) {
      auto d = devices.find(n);
      if (d == devices.end() || d->second.peer->evicted()) continue;
      if (d->second.peer->queued() > slowest.second) slowest = {d->second.peer, d->second.peer->queued()};
    }
    return slowest;
  }

  /// Reads from a workbench only what its slowest device can take: while a
  /// device has more than hold_above() waiting, what the workbench sends
  /// waits in its own socket and then in its own queue, which groups lines
  /// and, past its bound, tells the devices to load the chat again. A
  /// device that does not get below half of that within catch_up_limit
  /// does not read at all, or far too slowly: it is closed, so that the
  /// workbench and its other devices go on.
  awaitable<void> room_for_devices(const std::string& id, std::shared_ptr<Peer> host_peer,
                                   std::shared_ptr<asio::steady_timer> room, const std::function<void()>& release,
                                   IdleWatch& watch, std::chrono::steady_clock::time_point& next_ping) {
    if (slowest_device(id, host_peer).second <= hold_above()) co_return;
    release();  // what is held for the devices goes out while the workbench waits
    auto host = hosts.find(id);
    if (host == hosts.end()) co_return;
    const auto budget = host->second.budget;
    const std::size_t low = hold_above() / 2;
    // The budget outlives this wait (its devices hold it): it wakes the
    // wait only while both are there, and forgets it however the wait ends.
    budget->on_refund = [weak = std::weak_ptr<asio::steady_timer>(room), low](std::size_t left) {
      if (auto r = weak.lock(); r && left <= low) r->cancel();
    };
    struct Forget {
      std::shared_ptr<QueueBudget> budget;
      ~Forget() { budget->on_refund = nullptr; }
    } forget{budget};
    const auto until = std::chrono::steady_clock::now() + catch_up_limit;
    for (;;) {
      auto [slowest, queued] = slowest_device(id, host_peer);
      if (!slowest || queued <= low) break;
      const auto now = std::chrono::steady_clock::now();
      // What the workbench sends meanwhile (its pings too) waits unread: a
      // ping of ours every few seconds tells it the relay is there.
      if (now >= next_ping) {
        host_peer->ping();
        next_ping = now + kHeldPing;
      }
      if (now >= until) {
        for (;;) {
          auto [behind, left] = slowest_device(id, host_peer);
          if (!behind || left <= low) break;
          behind->evict(kSlowReaderCode, kSlowReader);
        }
        break;
      }
      room->expires_at(std::min(until, next_ping));
      error_code ec;
      co_await room->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The workbench was not read meanwhile: its silence was the relay's.
    watch.heard();
  }

  /// One frame of a workbench for one of its devices.
  void serve_host_frame(const std::string& id, HostFrame& frame, std::vector<std::shared_ptr<Peer>>& held) {
    auto device = devices.find(frame.to);
    if (device == devices.end() || device->second.host_id != id) return;
    if (frame.d) {
      auto target = device->second.peer;
      if (std::find(held.begin(), held.end(), target) == held.end()) held.push_back(target);
      auto queued = target->send(std::move(*frame.d), true);
      if (queued == Queued::host_full && make_room(id)) queued = target->send(std::move(*frame.d), true);
      if (queued == Queued::total_full) {
        target->evict(static_cast<std::uint16_t>(websocket::close_code::try_again_later), kServerFull);
      } else if (queued != Queued::ok) {
        target->evict(kSlowReaderCode, kSlowReader);
      }
    } else if (frame.drop) {
      device->second.peer->close(websocket::close_code::normal, "desconectado pelo PC");
    } else if (frame.accept && !device->second.accepted) {
      device->second.accepted = true;
      if (device->second.on_accept) device->second.on_accept();
    }
  }

  /// Room in a workbench's share: the device of it that has the most
  /// waiting is given up (it is the one not reading). False when none has
  /// anything waiting.
  bool make_room(const std::string& id) {
    auto host = hosts.find(id);
    if (host == hosts.end()) return false;
    std::shared_ptr<Peer> slowest;
    for (auto n : host->second.devices) {
      auto d = devices.find(n);
      if (d == devices.end() || d->second.peer->evicted()) continue;
      if (d->second.peer->queued() > (slowest ? slowest->queued() : 0)) slowest = d->second.peer;
    }
    if (!slowest) return false;
    slowest->evict(kSlowReaderCode, kSlowReader);
    return true;
  }

  /// What the first messages of new device connections from one address
  /// may take, together.
  std::shared_ptr<SharedPace> first_pace_for(const Counted& from) {
    for (auto it = first_paces.begin(); it != first_paces.end();) {
      it = it->second.expired() ? first_paces.erase(it) : std::next(it);
    }
    auto& weak = first_paces[from];
    auto pace = weak.lock();
    if (!pace) {
      pace = std::make_shared<SharedPace>(first_rate, first_rate * 2, first_bytes_rate, first_bytes_rate * 2);
      weak = pace;
    }
    return pace;
  }

  template <class P>
  awaitable<void> run_device(std::shared_ptr<P> peer, std::string id, Counted from) {
    auto host_it = hosts.find(id);
    if (host_it == hosts.end()) {
      peer->close(websocket::close_code::try_again_later, "o PC não está conectado");
      co_await read_to_end(peer);
      co_return;
    }
    const std::uint64_t n = next_device++;
    peer->count_in(max_queued, host_it->second.budget, total_budget);
    // Until its workbench says the session is open, a device sends small
    // frames only (hello, pairing, the first sealed request), within its
    // workbench's shared allowance for such devices.
    peer->ws.read_message_max(kMaxUnacceptedMessage);
    devices[n] = DeviceEntry{id, peer, false, [weak = std::weak_ptr<P>(peer)] {
                               if (auto p = weak.lock()) p->ws.read_message_max(kMaxDeviceMessage);
                             }};
    host_it->second.devices.insert(n);
    std::weak_ptr<SharedPace> shared_pace = host_it->second.unaccepted;

    auto ex = co_await asio::this_coro::executor;
    // A device that says nothing, not even the pong, is closed at device_idle.
    const WatchedSilence silence = watch_silence(peer, device_idle, ex);
    IdleWatch& watch = *silence.watch;
    // Its first messages come out of its own allowance and its address's,
    // whatever other connections to the same workbench send.
    auto first = first_pace_for(from);
    int first_left = kFirstMessages;
    ReadPace pace(device_rate, device_burst);
    asio::steady_timer pace_timer(ex);
    beast::flat_buffer b;
    error_code ec;
    for (;;) {
      b.clear();
      auto entry = devices.find(n);
      const bool accepted = entry != devices.end() && entry->second.accepted;
      if (accepted) first_left = 0;
      std::shared_ptr<SharedPace> shared = accepted ? nullptr : first_left > 0 ? first : shared_pace.lock();
      if (shared) {
        co_await keep_pace(*shared, pace_timer);
      } else {
        co_await keep_pace(pace, pace_timer);
      }
      watch.heard();  // the relay's own wait is not the device's silence
      co_await peer->ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      watch.heard();
      if (first_left > 0) --first_left;
      if (shared) shared->spend_bytes(b.size());
      if (!peer->ws.got_text()) continue;
      auto host = hosts.find(id);
      if (host == hosts.end() || !devices.count(n)) continue;
      std::string wrapped = json_text(Json{{"d", beast::buffers_to_string(b.data())}, {"from", n}});
      if (wrapped.size() > kMaxToHost) {
        peer->close(websocket::close_code::too_big, "mensagem grande demais");
        continue;
      }
      auto queued = host->second.peer->send(std::move(wrapped));
      if (queued == Queued::host_full && make_room(id)) queued = host->second.peer->send(std::move(wrapped));
      // The workbench is not taking what it is sent: this device waits.
      if (queued != Queued::ok) peer->close(websocket::close_code::try_again_later, kHostBehind);
    }
    // Still listed: its workbench is told; a device closed because its
    // workbench left was already taken off.
    if (devices.erase(n)) {
      if (auto host = hosts.find(id); host != hosts.end()) {
        host->second.devices.erase(n);
        // A notice that does not fit is lost with the rest of what waits.
        (void)host->second.peer->send(json_text(Json{{"from", n}, {"gone", true}}));
      }
    }
  }
};

std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

RelayServer::RelayServer(asio::io_context& ioc, const ServerOptions& options) : impl_(std::make_shared<Impl>(ioc)) {
  impl_->host_idle = options.host_idle;
  impl_->device_idle = std::max(options.device_idle, std::chrono::milliseconds(1));
  impl_->catch_up_limit = options.catch_up_limit;
  impl_->first_rate = std::max(options.first_rate, 1.0);
  impl_->first_bytes_rate = std::max(options.first_bytes_rate, static_cast<double>(kMaxUnacceptedMessage));
  impl_->max_per_address = std::max<std::size_t>(options.max_per_address, 1);
  impl_->max_unnamed = std::max<std::size_t>(options.max_unnamed, 1);
  if (options.forwarded_header.empty() ||
      !std::all_of(options.forwarded_header.begin(), options.forwarded_header.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
      })) {
    throw std::runtime_error("nome de cabeçalho inválido: " + options.forwarded_header);
  }
  impl_->forwarded_header = options.forwarded_header;
  impl_->max_queued = std::max<std::size_t>(options.max_queued, 1);
  impl_->max_queued_per_host = std::max(options.max_queued_per_host, impl_->max_queued);
  impl_->total_budget->limit = std::max(options.max_queued_total, impl_->max_queued_per_host);
  impl_->device_rate = options.device_rate;
  impl_->device_burst = std::max(options.device_burst, 1.0);
  impl_->host_rate = options.host_rate;
  impl_->host_burst = std::max(options.host_burst, 1.0);
  impl_->unaccepted_rate = std::max(options.unaccepted_rate, 1.0);
  impl_->unaccepted_bytes_rate = std::max(options.unaccepted_bytes_rate, static_cast<double>(kMaxUnacceptedMessage));
  for (const auto& a : options.trusted_proxies) {
    error_code ec;
    auto address = asio::ip::make_address(a, ec);
    if (ec) throw std::runtime_error("endereço de proxy inválido: " + a);
    impl_->trusted.insert(plain_address(address));
  }
  {
    rlimit lim{};
    std::size_t fit = options.max_connections;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      const auto soft = static_cast<std::size_t>(lim.rlim_cur);
      fit = soft - std::min(kReservedDescriptors, soft / 4);
    }
    impl_->max_connections = std::max<std::size_t>(std::min(options.max_connections, fit), 1);
  }
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    if (options.cert_file.empty() || options.key_file.empty()) {
      throw std::runtime_error("o certificado e a chave devem vir juntos (--cert e --key)");
    }
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    impl_->tls->use_certificate_chain_file(options.cert_file, ec);
    if (ec) throw std::runtime_error("não consegui ler o certificado " + options.cert_file);
    impl_->tls->use_private_key_file(options.key_file, asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("não consegui ler a chave " + options.key_file);
  }
  error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) throw std::runtime_error("endereço inválido: " + options.address);
  tcp::endpoint endpoint(address, options.port);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("não consegui escutar em " + options.address + ":" + std::to_string(options.port));
  asio::co_spawn(ioc, impl_->accept_loop(), asio::detached);
}

RelayServer::~RelayServer() {
  impl_->stopped = true;
  error_code ec;
  impl_->acceptor.close(ec);
}

unsigned short RelayServer::port() const { return impl_->acceptor.local_endpoint().port(); }
bool RelayServer::tls() const { return static_cast<bool>(impl_->tls); }

}  // namespace qox::relay
