#pragma once
// What waits for the relay link's thread: device replies, forgotten devices
// and chat lines, in order. The lines are held within a bound of bytes: past
// it the waiting lines are dropped and each chat they belonged to gets one
// "reload" in their place; and when many lines wait (the devices are behind)
// the next lines of a chat are taken together, to go out in one frame.
// Not locked: its owner holds a mutex around it.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_access.h"

namespace qox {

/// With more chat lines than this waiting, lines of one chat go together.
inline constexpr std::size_t kCoalesceAfter = 1024;
/// The most bytes of lines taken together (sealed, a frame stays near
/// 90 KB, so a few devices' copies still share one message).
inline constexpr std::size_t kCoalescedBytes = 64u << 10;

class RelayQueue {
 public:
  explicit RelayQueue(std::size_t max_chat_bytes) : max_chat_bytes_(max_chat_bytes) {}
  void push(RelayMessage message);
  std::optional<RelayMessage> take();
  /// When more than kCoalesceAfter lines wait, the lines of `key` that come
  /// next, up to kCoalescedBytes together with the `first_bytes` of the line
  /// just taken; otherwise none.
  std::vector<std::string> take_more_lines(const std::string& key, std::size_t first_bytes);
  bool empty() const { return queue_.empty(); }
  void clear();
  std::size_t chat_lines() const { return chat_lines_; }
  std::size_t chat_bytes() const { return chat_bytes_; }

 private:
  void drop_chat_lines();
  std::deque<RelayMessage> queue_;
  std::size_t chat_lines_ = 0;
  std::size_t chat_bytes_ = 0;
  std::size_t max_chat_bytes_;
};

}  // namespace qox
