#include "schedule.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex localTimeMutex;

constexpr const char* kDayNames[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// One weekday name at p (three letters, any case); its tm_wday, or -1.
int dayAt(const char* p) {
    for (int d = 0; d < 7; ++d) {
        bool same = true;
        for (int i = 0; i < 3; ++i) {
            char c = p[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != kDayNames[d][i]) {
                same = false;
                break;
            }
        }
        if (same) return d;
    }
    return -1;
}

// Local midnight-relative alarm time on the day `offset` days after that of
// base; tm_wday of the result in weekday.
std::time_t alarmOnDay(const std::tm& base, int offset, const AlarmPlan& plan, int& weekday) {
    std::tm t{};
    t.tm_year = base.tm_year;
    t.tm_mon = base.tm_mon;
    t.tm_mday = base.tm_mday + offset;
    t.tm_hour = plan.hour;
    t.tm_min = plan.minute;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    // The weekday is that of the calendar day; normalise the date at noon,
    // where no daylight-saving change moves it.
    std::tm day = t;
    day.tm_hour = 12;
    day.tm_min = 0;
    std::mktime(&day);
    weekday = day.tm_wday;
    return std::mktime(&t);
}

}  // namespace

void lockLocalTime() {
    localTimeMutex.lock();
}
void unlockLocalTime() {
    localTimeMutex.unlock();
}

bool parseAlarmTime(const char* text, int32_t& hour, int32_t& minute) {
    if (text == nullptr) return false;
    const std::size_t n = std::strlen(text);
    if (n != 4 && n != 5) return false;
    const std::size_t colon = n - 3;
    if (text[colon] != ':') return false;
    for (std::size_t i = 0; i < n; ++i)
        if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
    const int32_t h = colon == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
    const int32_t m = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if (h > 23 || m > 59) return false;
    hour = h;
    minute = m;
    return true;
}

bool parseDays(const char* text, int32_t& days) {
    if (text == nullptr || *text == '\0') return false;
    int32_t bits = 0;
    const char* p = text;
    for (;;) {
        const int first = std::strlen(p) >= 3 ? dayAt(p) : -1;
        if (first < 0) return false;
        p += 3;
        int last = first;
        if (*p == '-') {
            ++p;
            last = std::strlen(p) >= 3 ? dayAt(p) : -1;
            if (last < 0) return false;
            p += 3;
        }
        for (int d = first;; d = (d + 1) % 7) {
            bits |= 1 << d;
            if (d == last) break;
        }
        if (*p == '\0') break;
        if (*p != ',') return false;
        ++p;
    }
    days = bits;
    return true;
}

bool parseDayList(std::string_view text, int32_t& days) {
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    const std::size_t last = text.find_last_not_of(" \t\n\r");
    if (first == std::string_view::npos) return false;
    const std::string_view trimmed = text.substr(first, last - first + 1);
    // Far longer than any list of the seven days; parsing a huge one would
    // only cost time.
    if (trimmed.size() > kLongestDayList) return false;
    const std::string list(trimmed);
    if (list.find('\0') != std::string::npos) return false;
    int32_t parsed = 0;
    if (!parseDays(list.c_str(), parsed)) return false;
    days = parsed;
    return true;
}

std::string formatDayList(int32_t days) {
    // Monday first: position i is weekday (i + 1) % 7.
    auto has = [days](int i) { return i < 7 && (days >> ((i + 1) % 7) & 1) != 0; };
    std::string out;
    for (int i = 0; i < 7;) {
        if (!has(i)) {
            ++i;
            continue;
        }
        int j = i;
        while (has(j + 1)) ++j;
        if (!out.empty()) out += ',';
        out += kDayNames[(i + 1) % 7];
        if (j > i) {
            out += j == i + 1 ? ',' : '-';
            out += kDayNames[(j + 1) % 7];
        }
        i = j + 1;
    }
    return out;
}

std::string formatDays(int32_t days) {
    days &= kEveryDay;
    return days == kEveryDay ? "every day" : formatDayList(days);
}

std::string formatAlarm(int32_t minuteOfDay) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minuteOfDay / 60 % 24),
                  static_cast<int>(minuteOfDay % 60));
    return text;
}

std::string formatLocalIso(const std::tm& local) {
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    return text;
}

std::string describeAlarm(const AlarmPlan& plan, int32_t onceHour, int32_t onceMinute) {
    char line[160];
    if (!plan.daily) {
        std::snprintf(line, sizeof line, "one minute after start (%02d:%02d), rings once", onceHour,
                      onceMinute);
    } else {
        std::snprintf(line, sizeof line,
                      "daily at %02d:%02d, %s, an unacknowledged alarm stops after %d min",
                      plan.hour, plan.minute, formatDays(plan.days).c_str(), plan.ringMinutes);
    }
    return line;
}

std::time_t nextAlarm(std::time_t now, const AlarmPlan& plan) {
    if ((plan.days & kEveryDay) == 0) return -1;
    std::lock_guard<std::mutex> hold(localTimeMutex);
    std::tm base{};
    if (localtime_r(&now, &base) == nullptr) return -1;
    for (int offset = 0; offset <= 7; ++offset) {
        int weekday = 0;
        const std::time_t at = alarmOnDay(base, offset, plan, weekday);
        if (at != -1 && (plan.days >> weekday & 1) != 0 && now < at + 60) return at;
    }
    return -1;
}

std::time_t previousAlarm(std::time_t now, const AlarmPlan& plan) {
    if ((plan.days & kEveryDay) == 0) return -1;
    std::lock_guard<std::mutex> hold(localTimeMutex);
    std::tm base{};
    if (localtime_r(&now, &base) == nullptr) return -1;
    for (int offset = 0; offset >= -7; --offset) {
        int weekday = 0;
        const std::time_t at = alarmOnDay(base, offset, plan, weekday);
        if (at != -1 && (plan.days >> weekday & 1) != 0 && at <= now) return at;
    }
    return -1;
}

int32_t minutesUntil(std::time_t now, std::time_t at) {
    const std::time_t minuteStart = now - ((now % 60) + 60) % 60;
    if (at <= minuteStart) return 0;
    return static_cast<int32_t>((at - minuteStart) / 60);
}
