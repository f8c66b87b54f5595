/*
 * Builds the timestamp line: getlocaltime reads the clock as local time, and formatTimestamp
 * renders it within the caller's buffer.
 */
#include "utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}

void formatTimestamp(const std::tm& local, char* out) {
    // An out-of-range weekday would index past the table, so it prints as Sun.
    const int weekday = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
    char line[96];
    // tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as 25.01.
    std::snprintf(line, sizeof line, "[GETTIME]%02d.%02d.%02d %02d:%02d:%02d %s\n",
                  local.tm_year - 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, kWeekdays[weekday]);
    // Any date from 1901 to 2999 fits; cut anything longer.
    const std::size_t length = std::min(std::strlen(line), std::size_t{kTimestampSize - 1});
    std::memcpy(out, line, length);
    out[length] = '\0';
}

void getlocaltime(char* out) {
    // Cleared first, since a stale EFAULT from an earlier call would be logged below.
    errno = 0;
    const std::time_t now = std::time(nullptr);
    if (errno == EFAULT) log_errx("time(): %s", errorText(errno).c_str());
    std::tm local{};
    localtime_r(&now, &local);  // own storage: safe beside the record's localtime()
    formatTimestamp(local, out);
}
