// The gathering layer under the relay's and the workbench's WebSocket
// streams, over a stand-in next layer that takes a few bytes per write,
// holds its writes until told, fails a chosen write, and cancels what it
// holds when destroyed (as a socket does).
#include "relay/gather_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qox::relay {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// What the stand-in was asked to do and did; it outlives the stream.
struct Script {
  std::size_t chunk = 1 << 30;  // bytes taken per write at most (short writes)
  bool hold = false;            // writes wait for release()
  int fail_at = 0;              // this write (1-based) fails with a reset
  int writes = 0;
  std::string received;
  bool torn_down = false;
};

class StandIn {
 public:
  using executor_type = asio::io_context::executor_type;
  StandIn(asio::io_context& io, Script* script) : io_(io), script_(script) {}
  ~StandIn() {
    for (auto& h : held_) asio::post(io_, asio::append(std::move(h.handler), asio::error::operation_aborted, 0u));
  }
  executor_type get_executor() noexcept { return io_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          ++script_->writes;
          if (script_->writes == script_->fail_at) {
            asio::post(io_, asio::append(std::move(handler), asio::error::connection_reset, std::size_t(0)));
            return;
          }
          std::string bytes(asio::buffer_size(b), '\0');
          asio::buffer_copy(asio::buffer(bytes), b);
          bytes.resize(std::min(bytes.size(), script_->chunk));
          script_->received += bytes;
          if (script_->hold) {
            held_.push_back({std::move(handler), bytes.size()});
            return;
          }
          asio::post(io_, asio::append(std::move(handler), error_code{}, bytes.size()));
        },
        token, buffers);
  }

  // Lets the writes held so far complete.
  void release() {
    for (auto& h : held_) asio::post(io_, asio::append(std::move(h.handler), error_code{}, h.n));
    held_.clear();
  }

  Script& script() { return *script_; }

 private:
  struct Held {
    asio::any_completion_handler<void(error_code, std::size_t)> handler;
    std::size_t n;
  };
  asio::io_context& io_;
  Script* script_;
  std::vector<Held> held_;
};

template <class Handler>
void async_teardown(boost::beast::role_type, StandIn& next, Handler&& handler) {
  next.script().torn_down = true;
  asio::post(next.get_executor(), asio::append(std::forward<Handler>(handler), error_code{}));
}

using Stream = GatherStream<StandIn>;

// One write's outcome, filled when its handler runs.
struct Outcome {
  bool done = false;
  error_code ec;
  std::size_t n = 0;
};

auto record(Outcome& o) {
  return [&o](error_code ec, std::size_t n) {
    o.done = true;
    o.ec = ec;
    o.n = n;
  };
}

std::string message(char c, std::size_t n) { return std::string(n, c); }

// Runs what is ready, or everything, from a loop that may have run out of
// work before (which stops it).
void pump(asio::io_context& io) {
  io.restart();
  io.poll();
}
void drain(asio::io_context& io) {
  io.restart();
  io.run();
}

TEST(GatherStream, WritesGatheredLeaveInOrderThroughShortWrites) {
  // Each row: bytes the next layer takes per write, whether writes are
  // gathered until a flush, and the sizes written.
  struct Row {
    const char* name;
    std::size_t chunk;
    bool gather;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Row> rows = {
      {"whole writes", 1 << 30, false, {10, 20, 30}},
      {"gathered then flushed", 1 << 30, true, {100, 200, 300}},
      {"short writes of 7 bytes", 7, false, {50, 3, 1000}},
      {"gathered, short writes", 1000, true, {5000, 5000, 5000}},
  };
  for (const auto& r : rows) {
    asio::io_context io;
    Script script;
    script.chunk = r.chunk;
    Stream stream(io, &script);
    stream.gather(r.gather);
    std::string want;
    std::vector<Outcome> outcomes(r.sizes.size());
    for (std::size_t i = 0; i < r.sizes.size(); ++i) {
      const std::string m = message(static_cast<char>('a' + i), r.sizes[i]);
      want += m;
      // The message is copied: its buffer may go at once.
      stream.async_write_some(asio::buffer(std::string(m)), record(outcomes[i]));
    }
    pump(io);
    // Below the high-water mark a write is done once copied, before its
    // bytes leave; gathered ones wait for the flush.
    for (const auto& o : outcomes) EXPECT_TRUE(o.done && !o.ec) << r.name;
    if (r.gather) EXPECT_EQ(script.received, "") << r.name;
    stream.flush();
    drain(io);
    EXPECT_EQ(script.received, want) << r.name;
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i].n, r.sizes[i]) << r.name;
    if (r.chunk > want.size()) EXPECT_EQ(script.writes, 1) << r.name << ": one write for all";
  }
}

TEST(GatherStream, AWriterParksAtTheHighWaterMarkUntilTheBytesLeave) {
  asio::io_context io;
  Script script;
  script.hold = true;
  Stream stream(io, &script);
  Outcome small, big, after;
  stream.async_write_some(asio::buffer(message('s', 100)), record(small));
  pump(io);
  EXPECT_TRUE(small.done);
  // The first flush is held by the next layer; the next writes pile up past
  // the mark and the one that crosses it waits.
  const std::string large = message('b', Stream::kHighWater);
  stream.async_write_some(asio::buffer(large), record(big));
  pump(io);
  EXPECT_FALSE(big.done) << "parked until its bytes are out";
  stream.next_layer().release();  // the first flush is out, not the big one
  pump(io);
  EXPECT_FALSE(big.done) << "an earlier flush's end does not release it";
  script.hold = false;
  stream.next_layer().release();
  drain(io);
  EXPECT_TRUE(big.done);
  EXPECT_FALSE(big.ec);
  EXPECT_EQ(big.n, large.size());
  stream.async_write_some(asio::buffer(message('c', 10)), record(after));
  drain(io);
  EXPECT_TRUE(after.done && !after.ec);
  EXPECT_EQ(script.received, message('s', 100) + large + message('c', 10));
}

TEST(GatherStream, AFailureMidFlushReachesTheParkedWriterAndEveryLaterOne) {
  // Rows: the next layer's write that fails, after how many bytes a write.
  for (const int fail_at : {1, 2, 5}) {
    asio::io_context io;
    Script script;
    script.chunk = Stream::kHighWater / 3;
    script.fail_at = fail_at;
    Stream stream(io, &script);
    Outcome parked, later;
    std::optional<error_code> drained;
    stream.async_write_some(asio::buffer(message('p', Stream::kHighWater + 10)), record(parked));
    stream.when_drained([&](error_code ec) { drained = ec; });
    drain(io);
    if (fail_at <= 2) {
      EXPECT_TRUE(parked.done) << fail_at;
      EXPECT_EQ(parked.ec, asio::error::connection_reset) << fail_at;
      EXPECT_EQ(parked.n, 0u) << fail_at;
      ASSERT_TRUE(drained.has_value()) << fail_at;
      EXPECT_EQ(*drained, asio::error::connection_reset) << fail_at;
      stream.async_write_some(asio::buffer(message('l', 5)), record(later));
      drain(io);
      EXPECT_TRUE(later.done) << fail_at;
      EXPECT_EQ(later.ec, asio::error::connection_reset) << fail_at << ": a failed stream takes nothing more";
    } else {
      // Four short writes carry it all before the fifth would fail.
      EXPECT_TRUE(parked.done && !parked.ec) << fail_at;
      ASSERT_TRUE(drained.has_value()) << fail_at;
      EXPECT_FALSE(*drained) << fail_at;
    }
  }
}

TEST(GatherStream, TeardownEndsWhenTheStreamGoesAwayMidFlush) {
  asio::io_context io;
  Script script;
  script.hold = true;
  std::optional<error_code> torn;
  Outcome parked;
  {
    auto stream = std::make_unique<Stream>(io, &script);
    stream->async_write_some(asio::buffer(message('x', Stream::kHighWater)), record(parked));
    async_teardown(boost::beast::role_type::client, *stream, [&](error_code ec) { torn = ec; });
    pump(io);
    EXPECT_FALSE(torn.has_value()) << "the gathered bytes go out first";
    // The stream (and the held write with its next layer) goes away.
  }
  drain(io);
  ASSERT_TRUE(torn.has_value());
  EXPECT_EQ(*torn, asio::error::operation_aborted);
  EXPECT_FALSE(script.torn_down) << "a stream that is gone is not torn down";
  EXPECT_TRUE(parked.done);
  EXPECT_EQ(parked.ec, asio::error::operation_aborted);
}

TEST(GatherStream, TeardownAfterTheBytesLeaveTearsDownTheNextLayer) {
  asio::io_context io;
  Script script;
  Stream stream(io, &script);
  stream.gather(true);
  Outcome w;
  stream.async_write_some(asio::buffer(message('q', 64)), record(w));
  std::optional<error_code> torn;
  async_teardown(boost::beast::role_type::server, stream, [&](error_code ec) { torn = ec; });
  drain(io);
  ASSERT_TRUE(torn.has_value());
  EXPECT_FALSE(*torn);
  EXPECT_TRUE(script.torn_down);
  EXPECT_EQ(script.received, message('q', 64));
}

}  // namespace
}  // namespace qox::relay
