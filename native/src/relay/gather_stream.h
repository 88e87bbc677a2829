#pragma once
// A layer under a WebSocket stream that gathers what is written and hands
// it to the next layer in one write: a queue of messages drained while
// gathering leaves in one system call instead of one per message (every
// chat line to every device passes here). Writes complete as soon as they
// are copied, until kHighWater bytes wait; then the next one completes only
// once the gathered bytes are out.
//
// A stream given a read hook also reads ahead (kReadAhead bytes at a time)
// and calls the hook each time what it read is used up, before it reads
// from the next layer again: the moment a burst of messages has been read.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qox::relay {

template <class Next>
class GatherStream {
  using error_code = boost::system::error_code;

 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  /// Bytes gathered before writers wait for them to go out.
  static constexpr std::size_t kHighWater = 128 * 1024;

  template <class... Args>
  explicit GatherStream(Args&&... args)
      : next_(std::forward<Args>(args)...), s_(std::make_shared<State>(next_.get_executor())) {
    s_->next = &next_;
  }
  ~GatherStream() { s_->next = nullptr; }
  GatherStream(const GatherStream&) = delete;
  GatherStream& operator=(const GatherStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  /// Bytes read ahead at a time by a stream with a read hook.
  static constexpr std::size_t kReadAhead = 32 * 1024;

  /// Reads ahead from now on, calling `hook` whenever what was read is used
  /// up; an empty hook stops calling.
  void on_read_wait(std::function<void()> hook) {
    s_->read_hook = std::move(hook);
    s_->read_ahead = true;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (!s_->read_ahead) return next_.async_read_some(buffers, std::forward<Token>(token));
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { read(b, std::move(handler)); }, token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { write(b, std::move(handler)); }, token, buffers);
  }

  /// While on, what is written waits for flush() (or for kHighWater);
  /// while off, it goes out once the writers of this turn are done.
  void gather(bool on) {
    s_->gathering = on;
    if (!on) schedule(s_);
  }
  /// Sends everything written so far.
  void flush() {
    s_->flush_wanted = true;
    schedule(s_);
  }

  /// Everything gathered is out (or failed), then the handler runs.
  template <class Handler>
  void when_drained(Handler&& handler) {
    if (!s_->flushing && !s_->scheduled && s_->pending.empty()) {
      boost::asio::post(s_->ex, boost::asio::append(std::forward<Handler>(handler), s_->failed));
      return;
    }
    s_->flush_wanted = true;
    s_->drained.emplace(std::forward<Handler>(handler));
    schedule(s_);
  }

  /// False once the stream is destroyed (for handlers that outlive it).
  std::shared_ptr<const void> alive_token() const { return s_; }
  static bool alive(const std::shared_ptr<const void>& token) {
    return static_cast<const State*>(token.get())->next != nullptr;
  }

 private:
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;

  struct State {
    explicit State(executor_type e) : ex(std::move(e)) {}
    executor_type ex;
    Next* next = nullptr;
    std::string pending, sending;
    bool gathering = false, flush_wanted = false, flushing = false, scheduled = false;
    error_code failed;
    std::optional<WriteHandler> parked;
    std::size_t parked_size = 0;
    bool parked_sending = false;  // the parked write's bytes are in `sending`
    std::optional<DoneHandler> drained;
    bool read_ahead = false;
    std::function<void()> read_hook;
    std::string in;
    std::size_t in_at = 0, in_end = 0;
  };

  template <class Buffers, class Handler>
  void read(const Buffers& buffers, Handler&& handler) {
    auto& s = *s_;
    if (s.in_at == s.in_end && boost::asio::buffer_size(buffers) != 0) {
      if (s.read_hook) s.read_hook();
      s.in.resize(kReadAhead);
      next_.async_read_some(boost::asio::buffer(s.in), [st = s_, buffers, h = std::forward<Handler>(handler)](
                                                           error_code ec, std::size_t n) mutable {
        st->in_at = 0;
        st->in_end = ec ? 0 : n;
        std::size_t got = 0;
        if (!ec) {
          got = boost::asio::buffer_copy(buffers, boost::asio::buffer(st->in.data(), st->in_end));
          st->in_at = got;
        }
        std::move(h)(ec, got);
      });
      return;
    }
    const std::size_t got =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(s.in.data() + s.in_at, s.in_end - s.in_at));
    s.in_at += got;
    boost::asio::post(s.ex, boost::asio::append(std::forward<Handler>(handler), error_code{}, got));
  }

  template <class Buffers, class Handler>
  void write(const Buffers& buffers, Handler&& handler) {
    auto& s = *s_;
    if (s.failed) {
      boost::asio::post(s.ex, boost::asio::append(std::forward<Handler>(handler), s.failed, std::size_t(0)));
      return;
    }
    std::size_t n = 0;
    const std::size_t at = s.pending.size();
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      s.pending.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    mend_close(s.pending, at);
    if (s.pending.size() < kHighWater) {
      boost::asio::post(s.ex, boost::asio::append(std::forward<Handler>(handler), error_code{}, n));
      if (s.gathering && !s.flush_wanted) return;
    } else {
      s.parked.emplace(std::forward<Handler>(handler));
      s.parked_size = n;
    }
    schedule(s_);
  }

  /// A close code that an endpoint may send (RFC 6455, 7.4): the defined
  /// ones but those never put on the wire, and the registered and private
  /// ranges.
  static bool close_code_sendable(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  }

  /// The WebSocket layer answers a peer's close by echoing its code, also
  /// one that no endpoint may send (5000 and up): such an answer goes out as
  /// a protocol error (1002). Each write of that layer is one whole frame,
  /// so a write that is exactly a close frame is one; ours carry only codes
  /// that may be sent.
  static void mend_close(std::string& bytes, std::size_t at) {
    if (bytes.size() - at < 4 || static_cast<unsigned char>(bytes[at]) != 0x88) return;
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    const std::size_t len = second & 0x7f;
    const std::size_t head = 2 + ((second & 0x80) ? 4 : 0);
    if (len < 2 || len > 125 || bytes.size() - at != head + len) return;
    unsigned char mask[2] = {0, 0};
    if (second & 0x80) {
      mask[0] = static_cast<unsigned char>(bytes[at + 2]);
      mask[1] = static_cast<unsigned char>(bytes[at + 3]);
    }
    char* code = bytes.data() + at + head;
    const unsigned got = static_cast<unsigned>((static_cast<unsigned char>(code[0]) ^ mask[0]) << 8 |
                                               (static_cast<unsigned char>(code[1]) ^ mask[1]));
    if (close_code_sendable(got)) return;
    code[0] = static_cast<char>((1002 >> 8) ^ mask[0]);
    code[1] = static_cast<char>((1002 & 0xff) ^ mask[1]);
  }

  /// A flush at the end of this turn of the loop, so that the writes of
  /// the turn go together.
  static void schedule(const std::shared_ptr<State>& s) {
    if (s->scheduled || s->flushing) return;
    s->scheduled = true;
    boost::asio::post(s->ex, [s] {
      s->scheduled = false;
      start(s);
    });
  }

  static void start(const std::shared_ptr<State>& s) {
    if (s->flushing) return;
    if (!s->next) {
      fail(s, boost::asio::error::operation_aborted);
      return;
    }
    if (s->pending.empty()) {
      s->flush_wanted = false;
      finish_drained(s);
      return;
    }
    if (s->gathering && !s->flush_wanted && !s->parked) return;
    s->flush_wanted = false;
    s->flushing = true;
    s->parked_sending = s->parked.has_value();
    std::swap(s->pending, s->sending);
    boost::asio::async_write(*s->next, boost::asio::buffer(s->sending), [s](error_code ec, std::size_t) {
      s->flushing = false;
      s->sending.clear();
      if (!ec && !s->next) ec = boost::asio::error::operation_aborted;
      if (ec) {
        fail(s, ec);
        return;
      }
      // A parked writer goes on once its own bytes are out, not when an
      // earlier flush ends.
      if (s->parked && s->parked_sending) {
        auto h = std::move(*s->parked);
        s->parked.reset();
        boost::asio::post(s->ex, boost::asio::append(std::move(h), error_code{}, s->parked_size));
      }
      if (s->drained) s->flush_wanted = true;
      start(s);
    });
  }

  static void finish_drained(const std::shared_ptr<State>& s) {
    if (!s->drained) return;
    auto h = std::move(*s->drained);
    s->drained.reset();
    boost::asio::post(s->ex, boost::asio::append(std::move(h), s->failed));
  }

  static void fail(const std::shared_ptr<State>& s, error_code ec) {
    if (!s->failed) s->failed = ec;
    s->pending.clear();
    if (s->parked) {
      auto h = std::move(*s->parked);
      s->parked.reset();
      boost::asio::post(s->ex, boost::asio::append(std::move(h), s->failed, std::size_t(0)));
    }
    finish_drained(s);
  }

  Next next_;
  std::shared_ptr<State> s_;
};

/// The closing handshake's end: what is gathered goes out first (the close
/// frame among it), then the next layer is torn down.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  auto token = stream.alive_token();
  stream.when_drained([&stream, token, role, h = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    if (!GatherStream<Next>::alive(token)) {
      std::move(h)(boost::system::error_code(boost::asio::error::operation_aborted));
      return;
    }
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

/// Blocking close (not used on these streams): only the next layer.
template <class Next>
void teardown(boost::beast::role_type role, GatherStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace qox::relay
