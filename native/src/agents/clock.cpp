#include <ctime>

#include "agents/agents_host.h"
#include "platform/clock.h"

namespace qox {

LocalNow local_now() { return local_now_at(now_secs()); }

LocalNow local_now_at(std::uint64_t secs) {
  LocalNow now;
  now.secs = secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  ::tzset();  // follow a change of the time zone while the program runs
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return now;
  now.day = static_cast<std::uint32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
  now.minute = static_cast<std::uint32_t>(tm.tm_hour * 60 + tm.tm_min);
  now.weekday = static_cast<std::uint8_t>(tm.tm_wday);
  return now;
}

}  // namespace qox
