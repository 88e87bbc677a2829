// The Codex output reader on fake agents, for what the real program cannot
// be made to do: crash mid-stream, print garbage and invalid UTF-8, flood its
// output, or end after a newer turn took its place.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "codex/reader.h"
#include "support/test_support.h"

namespace qox {
namespace {
namespace fs = std::filesystem;

struct Collected {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;  // "OUT …", "ERR …"
  bool ended = false;
  std::optional<int> code;
  bool ended_by_us = false;

  CodexReaderSink sink() {
    CodexReaderSink s;
    s.line = [this](std::string l) { add("OUT " + l); };
    s.error_line = [this](std::string l) { add("ERR " + l); };
    s.exit = [this](std::optional<int> c, bool by_us) {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      code = c;
      ended_by_us = by_us;
      cv.notify_all();
    };
    return s;
  }
  void add(std::string l) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(l));
  }
};

class CodexReader : public test::TempDirTest {
 protected:
  // Starts `script` under /bin/sh as the chat's registered child and reads
  // it on a thread; answers whether the reader ended within the limit.
  bool run(const std::string& script, std::uint64_t reader_run_offset = 0) {
    SpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    auto started = AgentChild::start(spec);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return false;
    started->in.reset();
    started->err.reset();
    child_ = started->child;
    const auto run = map_.add("codex:/p", started->child);
    auto out = std::make_shared<Fd>(std::move(started->out));
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread([this, out, run, reader_run_offset, d = std::move(done)]() mutable {
      read_codex_output(std::move(*out), map_, "codex:/p", run + reader_run_offset, got_.sink());
      d.set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    child_->kill();  // a hung reader: free it before failing
    finished.wait();
    return false;
  }

  ProcessMap map_;
  Collected got_;
  std::shared_ptr<AgentChild> child_;
};

TEST_F(CodexReader, ACrashMidStreamEndsWithoutAResult) {
  ASSERT_TRUE(run(R"(printf '%s\n' '{"type":"thread.started","thread_id":"t1"}' \
    '{"type":"item.started","item":{"id":"c","type":"command_execution","command":"make"}}'; kill -9 $$)"));
  ASSERT_EQ(got_.lines.size(), 2u);
  EXPECT_EQ(got_.lines[0], R"(OUT {"session_id":"t1","subtype":"init","type":"system"})");
  EXPECT_TRUE(got_.ended);
  EXPECT_FALSE(got_.code) << "a signal gives no exit code";
  EXPECT_FALSE(got_.ended_by_us);
  EXPECT_FALSE(map_.contains("codex:/p"));
  EXPECT_TRUE(child_->reaped());
}

TEST_F(CodexReader, GarbageAndBadBytesAreReadOnAndTheLastErrorFails) {
  ASSERT_TRUE(run(R"(printf 'plain text\n\n  \r\n{"type":"item.completed","item":{"id":"i","type":"agent_message","text":"a\377b"}}\r\n'
    printf '\377\376 not utf-8\n{"type":"error","message":"stream disconnected"}\n'
    printf '{"type":"item.completed"' ; exit 3)"));
  EXPECT_EQ(got_.lines,
            (std::vector<std::string>{
                "ERR plain text",
                "OUT {\"message\":{\"content\":[{\"text\":\"a\xEF\xBF\xBD"
                "b\",\"type\":\"text\"}]},\"type\":\"assistant\"}",
                "ERR \xEF\xBF\xBD\xEF\xBF\xBD not utf-8",
                "ERR {\"type\":\"item.completed\"",
                R"(OUT {"is_error":true,"result":"stream disconnected","type":"result"})",
            }));
  EXPECT_EQ(got_.code, 3);
}

TEST_F(CodexReader, NeverStopsDrainingWhileTheChildWrites) {
  // An invalid line, then megabytes more (a long line among them): the child
  // only ends once all of it was read.
  ASSERT_TRUE(run(R"(printf 'bad \377 line\n'
    i=0; while [ $i -lt 2000 ]; do printf '%0512d\n' $i; i=$((i+1)); done
    head -c 3000000 /dev/zero | tr '\0' 'x'; printf '\n'
    printf '%s\n' '{"type":"turn.completed"}'
    exit 0)"));
  ASSERT_FALSE(got_.lines.empty());
  EXPECT_EQ(got_.lines.size(), 2003u);
  EXPECT_EQ(got_.lines.back().substr(0, 19), R"(OUT {"duration_ms":)");
  EXPECT_EQ(got_.code, 0);
}

TEST_F(CodexReader, AnOutputEndingAfterANewerTurnLeavesItsEntryAlone) {
  // The reader's run number is not the one registered now: a newer turn owns
  // the entry, so the end carries no code and the entry stays.
  ASSERT_TRUE(run(R"(printf '%s\n' '{"type":"turn.completed"}')", 1));
  EXPECT_TRUE(got_.ended);
  EXPECT_TRUE(got_.ended_by_us);
  EXPECT_FALSE(got_.code);
  EXPECT_TRUE(map_.contains("codex:/p"));
  auto e = map_.take("codex:/p");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->child->wait(), 0);
}

}  // namespace
}  // namespace qox
