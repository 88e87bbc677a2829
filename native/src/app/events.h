#pragma once
// Named events from the native side to every open page.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qox {

/// Receives every emitted event; one per open page transport (the desktop
/// window, the test bridge). Called on the emitting thread: a sink only hands
/// the event over to its own thread and returns.
/// A payload keeps the key order it was built with (records in their
/// declared order); a plain nlohmann::json converts to it.
using EventPayload = nlohmann::ordered_json;
using EventSink = std::function<void(const std::string& name, const EventPayload& payload)>;

/// Receives every emitted event as the text the page transports send: the
/// payload written compactly once for all such sinks (a chat streams
/// thousands of lines, each would otherwise be written per transport).
using EventTextSink = std::function<void(const std::string& name, const std::string& payload_text)>;

/// A chat line that only adds text to the answer being typed: the main
/// agent's text delta of content block `index`, valid UTF-8 without NUL.
struct TypedText {
  const std::string& key;
  std::int64_t index;
  std::string_view text;
};
/// Takes typed text in place of its chat event: a transport that gathers
/// events may join consecutive texts of one chat and block into one line.
using TypedTextSink = std::function<void(const TypedText& typed)>;

/// Registers a sink; returns its id for remove_event_sink.
int add_event_sink(EventSink sink);
/// Registers a text sink, with `typed` for typed text when it takes it; its
/// id is removed with remove_event_sink too.
int add_event_text_sink(EventTextSink sink, TypedTextSink typed = nullptr);
/// Unregisters a sink. A delivery already under way on another thread may
/// still reach it once, so a sink captures what it uses by shared or weak
/// handle, never by a pointer that dies with its owner.
void remove_event_sink(int id);

/// Delivers the event to every registered sink; with none it is dropped.
/// An event name holds only letters, digits, "-", "/", ":" and "_".
void emit_event(const std::string& name, const EventPayload& payload);

/// Delivers an event whose payload is already compact JSON text (as
/// json::write_value writes it): text sinks get it as it is, payload sinks
/// get it parsed.
void emit_event_text(const std::string& name, const std::string& payload_text);

/// Delivers a chat line that is typed text: sinks that take typed text get
/// `typed`, the others the "chat" event whose payload `payload_text()` writes
/// (called at most once).
void emit_chat_typed(const TypedText& typed, const std::function<std::string()>& payload_text);

/// True when `name` is a valid event name.
bool valid_event_name(const std::string& name);

}  // namespace qox
