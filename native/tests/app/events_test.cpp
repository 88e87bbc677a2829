/*
 * The tests register lambdas as event sinks, emit events and compare what the sinks collected.
 * Sinks are added through free functions and capture locals by reference, so a test removes its
 * sink by id before those locals go away.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <vector>

namespace qox {
namespace {
using Json = nlohmann::json;

TEST(Events, DeliveredToEverySinkAndDroppedWithNone) {
  emit_event("processes", Json{{"rev", 1}});  // nobody listens: nothing happens
  std::vector<std::string> a, b;
  const int ia = add_event_sink([&](const std::string& n, const Json& p) { a.push_back(n + p.dump()); });
  const int ib = add_event_sink([&](const std::string& n, const Json& p) { b.push_back(n + p.dump()); });
  // Both sinks are registered here, so a and b each get this event; the next one follows the
  // removal of ia and reaches b alone.
  emit_event("server-line", Json("x"));
  remove_event_sink(ia);
  emit_event("qox://drag-drop", Json{{"paths", Json::array()}});
  remove_event_sink(ib);
  emit_event("chat", Json());
  EXPECT_EQ(a, (std::vector<std::string>{"server-line\"x\""}));
  EXPECT_EQ(b, (std::vector<std::string>{"server-line\"x\"", "qox://drag-drop{\"paths\":[]}"}));
}

TEST(Events, PayloadKeepsItsKeyOrder) {
  std::string seen;
  const int id = add_event_sink([&](const std::string&, const EventPayload& p) { seen = p.dump(); });
  EventPayload payload;
  payload["current"] = "0.2.31";
  payload["available"] = nullptr;
  payload["checked_at"] = 0;
  emit_event("update", payload);
  remove_event_sink(id);
  // This is insertion order: a payload that sorted its keys would put "available" first.
  EXPECT_EQ(seen, R"({"current":"0.2.31","available":null,"checked_at":0})");
}

TEST(Events, NamesAreChecked) {
  EXPECT_TRUE(valid_event_name("server-line"));
  EXPECT_TRUE(valid_event_name("qox://drag-enter"));
  EXPECT_FALSE(valid_event_name("com espaço"));
  EXPECT_FALSE(valid_event_name("a\nb"));
  EXPECT_FALSE(valid_event_name(""));
  int count = 0;
  const int id = add_event_sink([&](const std::string&, const Json&) { ++count; });
  // The line break makes the name invalid, so the registered sink must not run.
  emit_event("x\ny", Json());
  remove_event_sink(id);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace qox
