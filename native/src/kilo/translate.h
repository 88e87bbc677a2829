#pragma once
// Kilo's JSON events (standard output of `kilo run --format json`) turned
// into lines of the agent event stream, the final line of a run, and what the
// standard-error reader takes from kilo's progress lines.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qox {

/// What one kilo run has translated so far.
struct KiloTranslation {
  bool start_sent = false;
  bool answered = false;              ///< an answer text or a tool call was written
  std::optional<std::string> error;   ///< the last error kilo reported
  /// The model's server refused the key or the account (401 or 403) with
  /// that last error.
  std::optional<int> refused_status;
};

/// The lines (possibly none) for one parsed kilo event.
std::vector<nlohmann::json> translate_kilo_event(KiloTranslation& state, const nlohmann::json& event);

/// The line that ends a run, chosen once its output has ended: none when
/// nothing was answered and no error came. `permission` is the permission
/// slot's text; `elapsed_ms` the time since the reader started.
std::optional<nlohmann::json> kilo_final_line(const KiloTranslation& state, const std::string& permission,
                                              std::uint64_t elapsed_ms);

/// The member `key` of an object when it is a string; otherwise "".
std::string_view json_str_or_empty(const nlohmann::json& object, std::string_view key);

/// The line without terminal escape sequences: ESC and everything up to and
/// including the next ASCII letter (the rest of the line when none follows).
std::string strip_terminal_escapes(std::string_view line);

/// What a kilo standard-error line says it asked permission for: the text
/// after "permission requested:" up to a ";", trimmed, at most 200
/// characters; none when the line names no request.
std::optional<std::string> permission_request_in(std::string_view line);

/// The one text the two readers of a kilo run share.
class PermissionSlot {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace qox
