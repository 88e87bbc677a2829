#pragma once
// The frames a workbench sends the relay: {"d":"…","to":N} (text for device
// N), {"drop":true,"to":N} (hang up on device N) or {"accept":true,"to":N}
// (device N opened its session: it may send more than small frames). One
// message may hold several frames, one a line: the copies of one chat line
// for every watching device leave together and count as one message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::relay {

/// What a workbench asks of the relay in one message.
struct HostFrame {
  std::uint64_t to = 0;
  std::optional<std::string> d;  ///< the text for the device; none: no "d"
  bool drop = false;
  bool accept = false;
};

/// Reads one message of a workbench. The form the workbench writes every
/// frame in, {"d":"…","to":N}, is read without building a JSON tree (every
/// chat line to every device passes here); anything else is read as JSON.
/// Nothing when it is neither.
std::optional<HostFrame> read_host_frame(std::string_view text);

/// Every frame of one message, one a line (a line that is not a frame is
/// left out).
std::vector<HostFrame> read_host_frames(std::string_view text);

}  // namespace qox::relay
