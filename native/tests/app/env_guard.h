/*
 * Each change first records the variable's old value, and the destructor writes those records
 * back, so a guard must outlive the code that reads the changed environment.
 */
#pragma once
// Sets environment variables for one test and restores them afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qox::test {

class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }

 private:
  void remember(const std::string& key) {
    // Only the first touch is recorded: after set("A", "1") and set("A", "2"), the destructor
    // still restores what A held before both.
    if (saved_.count(key)) return;
    const char* v = std::getenv(key.c_str());
    // nullopt marks a variable that was unset, which differs from one set to "".
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qox::test
