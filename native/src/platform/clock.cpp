/*
 * Reads the wall clock and turns second counts into UTC text. utc_stamp splits off whole days, and
 * civil_from_days turns those into a date by integer arithmetic alone, without time zone data.
 */
#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace qox {

uint64_t now_secs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

CivilDate civil_from_days(int64_t z) {
  // Days-to-civil over 400-year eras counted from 0000-03-01.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first: z = -1 gives era -1, not
  // 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day last. Day 0 gives doy 306, mp 10, hence
  // January 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string utc_stamp(uint64_t s) {
  const uint64_t days = s / 86400;
  const uint64_t sod = s % 86400;
  const CivilDate c = civil_from_days(static_cast<int64_t>(days));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
                static_cast<unsigned>(sod / 3600), static_cast<unsigned>((sod % 3600) / 60),
                static_cast<unsigned>(sod % 60));
  return buf;
}

}  // namespace qox
