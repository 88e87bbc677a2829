// What waits for the relay link: lines taken together once the devices are
// behind, and a bound past which the waiting lines of each chat become one
// "reload" while replies and forgotten devices keep their place.
#include <gtest/gtest.h>

#include "remote/relay_queue.h"

namespace qox {
namespace {

using Json = nlohmann::json;

std::string line(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

TEST(RelayQueue, LinesGoOneByOneUntilManyWaitThenTogetherInOrder) {
  RelayQueue q(16u << 20);
  for (int n = 0; n < 10; ++n) q.push(RelayChatEvent{"a", line(n)});
  // Few wait: one line at a time.
  auto first = q.take();
  ASSERT_TRUE(first);
  EXPECT_TRUE(q.take_more_lines("a", 10).empty());

  RelayQueue behind(16u << 20);
  const int total = static_cast<int>(kCoalesceAfter) * 3;
  for (int n = 0; n < total; ++n) {
    behind.push(RelayChatEvent{n % 100 == 50 ? "b" : "a", line(n)});
    if (n == 400) behind.push(RelayReply{7, nlohmann::json("r"), 3});
  }
  std::vector<std::string> got_a;
  int frames = 0, replies = 0;
  while (auto m = behind.take()) {
    if (std::get_if<RelayReply>(&*m)) {
      ++replies;
      continue;
    }
    auto& chat = std::get<RelayChatEvent>(*m);
    auto more = behind.take_more_lines(chat.key, chat.line.size());
    for (const auto& l : more) EXPECT_EQ(Json::parse(l)["n"].get<int>() % 100 == 50, chat.key == "b");
    if (chat.key == "a") {
      ++frames;
      got_a.push_back(chat.line);
      got_a.insert(got_a.end(), more.begin(), more.end());
    }
  }
  EXPECT_EQ(replies, 1);
  std::vector<std::string> want;
  for (int n = 0; n < total; ++n) {
    if (n % 100 != 50) want.push_back(line(n));
  }
  EXPECT_EQ(got_a, want);
  EXPECT_LT(frames, static_cast<int>(want.size()));
  EXPECT_EQ(behind.chat_lines(), 0u);
  EXPECT_EQ(behind.chat_bytes(), 0u);
}

TEST(RelayQueue, PastItsBoundTheWaitingLinesOfEachChatBecomeOneReload) {
  const std::string big(1000, 'x');
  RelayQueue q(10 * 1000);
  q.push(RelayChatEvent{"a", big});
  q.push(RelayForget{"d1"});
  for (int i = 0; i < 8; ++i) q.push(RelayChatEvent{i % 2 ? "b" : "a", big});
  q.push(RelayReply{1, nlohmann::json(true), 2});
  EXPECT_EQ(q.chat_lines(), 9u);
  // The line that passes the bound: every waiting line goes, one reload per chat.
  q.push(RelayChatEvent{"a", big + "y"});
  q.push(RelayChatEvent{"c", big});
  EXPECT_EQ(q.chat_lines(), 2u);
  EXPECT_LE(q.chat_bytes(), 10u * 1000);
  std::vector<std::string> order;
  while (auto m = q.take()) {
    if (auto* r = std::get_if<RelayChatReload>(&*m)) order.push_back("reload " + r->key);
    if (std::get_if<RelayForget>(&*m)) order.push_back("forget");
    if (std::get_if<RelayReply>(&*m)) order.push_back("reply");
    if (auto* c = std::get_if<RelayChatEvent>(&*m)) order.push_back("line " + c->key + " " + std::to_string(c->line.size()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"reload a", "forget", "reload b", "reply", "line a 1001", "line c 1000"}));
  // Filling again: a chat whose reload still waits gets no second one.
  RelayQueue again(2500);
  again.push(RelayChatEvent{"a", big});
  again.push(RelayChatEvent{"a", big});
  again.push(RelayChatEvent{"a", big});  // past the bound: reload a
  again.push(RelayChatEvent{"a", big});
  again.push(RelayChatEvent{"a", big});  // past it again: the reload stands
  std::vector<std::string> kinds;
  while (auto m = again.take()) kinds.push_back(std::get_if<RelayChatReload>(&*m) ? "reload" : "line");
  EXPECT_EQ(kinds, (std::vector<std::string>{"reload", "line"}));
}

}  // namespace
}  // namespace qox
