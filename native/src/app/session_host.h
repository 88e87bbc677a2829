#pragma once
// The chat relay: every chat line shown to the person passes here on its way
// to the page, the paired phones and the person's attention.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "records/args.h"
#include "records/limits_records.h"
#include "session/stream.h"
#include "session/text.h"

namespace qox {

/// Emits "chat" {key, line} with the line unparsed; a turn's end stamps the
/// chat's "answered" and emits "chats"; a permission request, a turn that
/// ended by itself and an orchestration's end ask for the window's attention.
/// Only lines holding one of those quoted type names are parsed. The end of
/// an Antigravity chat's turn starts a reading of its usage.
void relay_chat_line(App& app, const std::string& key, const std::string& line);
/// The same for a line whose facts are known.
void relay_chat_line(App& app, const std::string& key, std::string_view line, const LineFacts& facts,
                     const LineTyping* typing = nullptr);

/// Caps of a journal entry: the request is cut to 220 characters (and
/// "…"); a result longer than 420 keeps its first 280 and last 140 around
/// " … "; at most 8 distinct edited files.
inline constexpr std::size_t kJournalAskedMax = 220;
inline constexpr std::size_t kJournalDidWhole = 420;
inline constexpr std::size_t kJournalDidHead = 280;
inline constexpr std::size_t kJournalDidTail = 140;
inline constexpr std::size_t kJournalFilesMax = 8;

/// The journal entry of an ended turn: what it asked (`handoff_summary`),
/// what it did (the turn's summary), white space collapsed and capped, and
/// its edited files. None when the folder is empty or both texts are blank.
std::optional<Entry> turn_journal_entry(const Message& msg, bool outside, const std::string& summary,
                                        const std::vector<std::string>& files, std::uint64_t now);

/// Starts one thread that asks agy for its usage once and emits "limits"
/// when the store took the reading (after each Antigravity turn).
void start_antigravity_limits_reading(App& app);

/// Starts one thread that looks at Codex's logs once and emits "limits"
/// when the store took a newer reading (after each Codex turn).
void start_codex_limits_reading(App& app);

/// Marks the main window for the person's attention without taking the
/// focus; nothing when it has the focus or does not exist.
void request_window_attention(App& app);

}  // namespace qox
