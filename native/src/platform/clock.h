#pragma once
#include <cstdint>
#include <string>

namespace qox {

/// Whole seconds since 1970-01-01 00:00:00 UTC from the wall clock; 0 when
/// the clock reads earlier than that.
uint64_t now_secs();

/// "YYYY-MM-DD HH:MM:SSZ" for a count of seconds since 1970, in UTC, with the
/// proleptic Gregorian calendar and no leap seconds.
std::string utc_stamp(uint64_t secs);

/// Year, month (1-12) and day (1-31) of a count of days since 1970-01-01.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(int64_t days);

}  // namespace qox
