/*
 * Waiting messages sit in one deque in posting order, while two totals, lines and bytes, follow
 * the chat events among them. Whatever adds or removes a chat event must change both totals by
 * that line's size, read while the string still holds its text.
 */
#include "remote/relay_queue.h"

#include <set>

namespace qox {

void RelayQueue::push(RelayMessage message) {
  if (auto* chat = std::get_if<RelayChatEvent>(&message)) {
    // The check runs before the new line is counted, and that line is queued either way. With a
    // bound of 100, 90 bytes waiting and a line of 20, the 90 are dropped and the total becomes
    // 20.
    if (chat_bytes_ + chat->line.size() > max_chat_bytes_) drop_chat_lines();
    ++chat_lines_;
    chat_bytes_ += chat->line.size();
  }
  queue_.push_back(std::move(message));
}

std::optional<RelayMessage> RelayQueue::take() {
  if (queue_.empty()) return std::nullopt;
  RelayMessage m = std::move(queue_.front());
  queue_.pop_front();
  if (auto* chat = std::get_if<RelayChatEvent>(&m)) {
    --chat_lines_;
    chat_bytes_ -= chat->line.size();
  }
  return m;
}

std::vector<std::string> RelayQueue::take_more_lines(const std::string& key, std::size_t first_bytes) {
  std::vector<std::string> more;
  // The line just taken has already left the count, so 1024 still waiting means there were 1025
  // before it.
  if (chat_lines_ < kCoalesceAfter) return more;
  std::size_t bytes = first_bytes;
  while (!queue_.empty()) {
    auto* chat = std::get_if<RelayChatEvent>(&queue_.front());
    // Stopping at the first message that is not a line of this chat keeps the overall order. With
    // 65,000 bytes so far, a line of 535 still fits (65,536 with its extra byte) and one of 536
    // does not.
    if (!chat || chat->key != key || bytes + chat->line.size() + 1 > kCoalescedBytes) break;
    bytes += chat->line.size() + 1;
    --chat_lines_;
    chat_bytes_ -= chat->line.size();
    more.push_back(std::move(chat->line));
    queue_.pop_front();
  }
  return more;
}

void RelayQueue::clear() {
  queue_.clear();
  chat_lines_ = chat_bytes_ = 0;
}

// Every waiting line is dropped; where the first line of each chat stood,
// its devices are told to load it again (once: a reload already waiting for
// a chat stands for it).
void RelayQueue::drop_chat_lines() {
  std::deque<RelayMessage> kept;
  std::set<std::string> reloading;
  for (auto& m : queue_) {
    if (auto* reload = std::get_if<RelayChatReload>(&m)) reloading.insert(reload->key);
  }
  for (auto& m : queue_) {
    if (auto* chat = std::get_if<RelayChatEvent>(&m)) {
      // The set copies the key before it is moved into the reload, and insert reports true just
      // for a chat's first appearance.
      if (reloading.insert(chat->key).second) kept.push_back(RelayChatReload{std::move(chat->key)});
      continue;
    }
    kept.push_back(std::move(m));
  }
  queue_ = std::move(kept);
  chat_lines_ = chat_bytes_ = 0;
}

}  // namespace qox
