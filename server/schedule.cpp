/*
 * Turns alarm texts into plans and plans back into texts, and works out when a plan rings. Text
 * passes through the parsers into AlarmTime values, which withAlarms joins into one AlarmPlan;
 * storePlan and loadPlan carry that plan between threads as packed words. The occurrence functions
 * take a plan and a moment and try calendar days one after another through mktime. Those
 * conversions share one mutex, which the public functions take and the helpers expect to be held.
 * The parsers report bad input by their result instead of ending the process.
 */
#include "schedule.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Not recursive: nextOccurrence, previousOccurrence and toLocalTime take it, so nearest and
// alarmOnDay must run under it without locking again.
std::mutex localTimeMutex;

// Indexed by tm_wday, so Sunday must stay first; dayAt compares against these lower-case forms and
// formatDayList prints them.
constexpr const char* kDayNames[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// One weekday name at p (three letters, any case); its tm_wday, or -1.
int dayAt(const char* p) {
    // Reads three characters without looking for the end of the string, so the caller checks the
    // length first. What follows them is the caller's concern too: "monday" matches here and
    // parseDays then refuses the "d".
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
std::time_t alarmOnDay(const std::tm& base, int offset, const AlarmTime& plan, int& weekday) {
    std::tm t{};
    t.tm_year = base.tm_year;
    t.tm_mon = base.tm_mon;
    // The sum may leave the month: day 31 plus 1, or day 1 minus 1, is put right by mktime, which
    // normalises the date.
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
    // A time the clock shows twice (the night summer time ends) is taken at
    // its first showing: the earliest reading, in or out of summer time,
    // that shows this date and time. One the clock skips is what mktime
    // makes of it (the hour after).
    std::tm guess = t;
    // mktime rewrites the struct it is given, so each attempt works on its own copy of t.
    std::time_t at = std::mktime(&guess);
    // If clocks go back from 03:00 to 02:00, 02:30 read with flag 1 lies 3600 seconds before 02:30
    // read with flag 0, and the smaller value wins. On an ordinary day the wrong flag gives a
    // moment that shows another hour, and the check on the shown time drops it.
    for (const int dst : {1, 0}) {
        std::tm tried = t;
        tried.tm_isdst = dst;
        const std::time_t candidate = std::mktime(&tried);
        std::tm shown{};
        if (candidate == -1 || localtime_r(&candidate, &shown) == nullptr) continue;
        const bool same = shown.tm_mday == day.tm_mday && shown.tm_hour == plan.hour &&
                          shown.tm_min == plan.minute;
        if (same && candidate < at) at = candidate;
    }
    return at;
}

// Hour in bits 0 to 4, minute in 5 to 10, days in 11 to 17, and bit 18 set when switched off.
// 06:45 on mon-fri (days 62) gives 6 + 45 * 32 + 62 * 2048 = 128422. Days of -1 would be masked to
// every day, so the default days have to be filled in before packing.
int32_t packTime(const AlarmTime& t) {
    return (t.hour & 0x1f) | (t.minute & 0x3f) << 5 | (t.days & 0x7f) << 11 | (t.on ? 0 : 1) << 18;
}
// The inverse of packTime; both must change together, as loadPlan reads what storePlan wrote.
AlarmTime unpackTime(int32_t v) {
    return {v & 0x1f, v >> 5 & 0x3f, v >> 11 & 0x7f, (v >> 18 & 1) == 0};
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The result points into the caller's text and lives no longer than it; text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// "off" in any case.
bool isOffWord(std::string_view word) {
    // Setting bit 0x20 turns a capital letter into its small one, and only the two cases of a
    // letter in "off" can match it.
    if (word.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if ((word[i] | 0x20) != "off"[i]) return false;
    return true;
}

// The nearest alarm minute of the plan's alarms on either side of now:
// forward the first that has not ended, backward the last begun.
Occurrence nearest(std::time_t now, const AlarmPlan& plan, bool forward) {
    Occurrence best{-1, 0};
    std::tm base{};
    // A time that can't be expressed locally gives the same "none" as a plan without alarms.
    if (localtime_r(&now, &base) == nullptr) return best;
    for (int32_t i = 0; i < alarmCount(plan); ++i) {
        const AlarmTime alarm = alarmOf(plan, i);
        if (!alarm.on) continue;
        // Eight days are tried, not seven: on a Wednesday at 10:00, an alarm at 06:45 on wed alone
        // has ended at step 0 and is found again only at step 7.
        for (int step = 0; step <= 7; ++step) {
            int weekday = 0;
            const std::time_t at = alarmOnDay(base, forward ? step : -step, alarm, weekday);
            if (at == -1 || (alarm.days >> weekday & 1) == 0) continue;
            // Forward, the running minute still counts: at 06:45:59 the 06:45 alarm is the next
            // one, at 06:46:00 no longer. Backward, an alarm counts from its first second.
            if (forward ? now >= at + 60 : at > now) continue;
            // The strict comparison keeps the alarm that is earlier in the list when two fall on
            // the same moment.
            if (best.at == -1 || (forward ? at < best.at : at > best.at))
                best = {at, alarm.hour * 60 + alarm.minute};
            // The steps lead away from now, so the first day that fits is this alarm's nearest.
            break;
        }
    }
    return best;
}

}  // namespace

int32_t alarmCount(const AlarmPlan& plan) {
    // The first alarm's days decide for the whole plan: when they are 0 the plan is off and the
    // further alarms aren't counted, whatever moreCount says.
    if (!plan.daily || (plan.days & kEveryDay) == 0) return 0;
    return 1 + plan.moreCount;
}

bool anyAlarmOn(const AlarmPlan& plan) {
    for (int32_t i = 0; i < alarmCount(plan); ++i)
        if (alarmOf(plan, i).on) return true;
    return false;
}

// The index isn't checked; callers stay below alarmCount. Index 0 lives in the plan's own fields,
// index 1 in more[0].
AlarmTime alarmOf(const AlarmPlan& plan, int32_t index) {
    if (index == 0) return {plan.hour, plan.minute, plan.days, plan.on};
    return plan.more[index - 1];
}

AlarmPlan withAlarms(const AlarmPlan& base, const AlarmTime* alarms, int32_t count) {
    // Days start at 0, so with no alarms the plan returned is the "off" one; it still carries the
    // hour and minute of base.
    AlarmPlan plan{true, base.hour, base.minute, 0, base.ringMinutes};
    if (count <= 0) return plan;
    plan.hour = alarms[0].hour;
    plan.minute = alarms[0].minute;
    plan.days = alarms[0].days;
    plan.on = alarms[0].on;
    // Alarms past kMaxAlarms are dropped without notice, which keeps moreCount within more[].
    for (int32_t i = 1; i < count && i < kMaxAlarms; ++i) plan.more[plan.moreCount++] = alarms[i];
    return plan;
}

bool samePlan(const AlarmPlan& a, const AlarmPlan& b) {
    // The packed word covers the first alarm, its switch and the ring minutes. Equal counts must
    // be established before the loop, which uses a's count to index both; slots beyond the count
    // don't matter.
    if (packPlan(a) != packPlan(b) || a.moreCount != b.moreCount) return false;
    for (int32_t i = 0; i < a.moreCount; ++i)
        if (packTime(a.more[i]) != packTime(b.more[i])) return false;
    return true;
}

void storePlan(AlarmSettings& settings, const AlarmPlan& plan) {
    // A relaxed read is enough because only one writer exists at a time; two at once could leave
    // the version even over mixed words.
    const uint32_t v = settings.version.load(std::memory_order_relaxed);
    settings.version.store(v + 1, std::memory_order_relaxed);
    // Keeps the odd version ahead of the data: a reader that sees a new word below will also see
    // that the version has moved.
    std::atomic_thread_fence(std::memory_order_release);
    settings.packed.store(packPlan(plan), std::memory_order_relaxed);
    settings.moreCount.store(plan.moreCount, std::memory_order_relaxed);
    // Unused slots are written as well, so no words of a longer earlier plan remain.
    for (int32_t i = 0; i < kMaxAlarms - 1; ++i)
        settings.more[i].store(packTime(plan.more[i]), std::memory_order_relaxed);
    // Even again; the release order makes the words above visible to a reader that loads this
    // version.
    settings.version.store(v + 2, std::memory_order_release);
}

AlarmPlan loadPlan(const AlarmSettings& settings, uint32_t* version) {
    for (;;) {
        const uint32_t before = settings.version.load(std::memory_order_acquire);
        AlarmPlan plan = unpackPlan(settings.packed.load(std::memory_order_relaxed));
        plan.moreCount = settings.moreCount.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < kMaxAlarms - 1; ++i)
            plan.more[i] = unpackTime(settings.more[i].load(std::memory_order_relaxed));
        // Keeps the data reads before the second look at the version. If that look came early, a
        // change during the reads could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) != 0 || settings.version.load(std::memory_order_relaxed) != before)
            continue;  // a change came in between
        // Bounds the count before alarmOf uses it as an index.
        if (plan.moreCount < 0 || plan.moreCount > kMaxAlarms - 1) plan.moreCount = 0;
        // This number is even and grows by 2 with each storePlan, so a caller can compare it to
        // notice a new plan.
        if (version != nullptr) *version = before;
        return plan;
    }
}

bool toLocalTime(std::time_t at, std::tm& out) {
    std::lock_guard<std::mutex> hold(localTimeMutex);
    return localtime_r(&at, &out) != nullptr;
}

bool parseAlarmTime(const char* text, int32_t& hour, int32_t& minute) {
    if (text == nullptr) return false;
    const std::size_t n = std::strlen(text);
    if (n != 4 && n != 5) return false;
    // Counting from the end serves both lengths: the colon is at 1 in "6:45" and at 2 in "06:45".
    const std::size_t colon = n - 3;
    if (text[colon] != ':') return false;
    for (std::size_t i = 0; i < n; ++i)
        if (i != colon && (text[i] < '0' || text[i] > '9')) return false;
    const int32_t h = colon == 1 ? text[0] - '0' : (text[0] - '0') * 10 + (text[1] - '0');
    const int32_t m = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
    if (h > 23 || m > 59) return false;
    // The outputs are written only once everything has passed, so a refused text leaves the
    // caller's values alone.
    hour = h;
    minute = m;
    return true;
}

bool parseDays(const char* text, int32_t& days) {
    if (text == nullptr || *text == '\0') return false;
    int32_t bits = 0;
    const char* p = text;
    for (;;) {
        // The length check keeps dayAt from reading past the terminator; it also refuses a
        // trailing comma, after which nothing is left.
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
        // Walks round the week and tests after setting the bit, so a single day sets one bit and a
        // range may wrap: fri-mon visits 5, 6, 0, 1 and gives 0x63.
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
    // parseDays stops at a NUL, so "mon" followed by one and more text would otherwise pass as
    // mon.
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
        // Extends the run to its last day; has(7) is false, so a run ends at Sunday and fri-mon
        // comes out as "mon,fri-sun".
        int j = i;
        while (has(j + 1)) ++j;
        if (!out.empty()) out += ',';
        out += kDayNames[(i + 1) % 7];
        if (j > i) {
            // Two neighbouring days take a comma ("sat,sun"), longer runs a dash. Days 0x3a give
            // "mon" from i = 0, then ",wed-fri" from i = 2 to j = 4.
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

std::string parseAlarmList(std::string_view text, std::vector<AlarmTime>& alarms, bool& off) {
    // Collected apart from alarms, so that a refused word returns before the caller's list is
    // touched.
    std::vector<AlarmTime> found;
    bool offFound = false;
    std::size_t start = 0;
    bool any = false;
    while ((start = text.find_first_not_of(" \t\r\n", start)) != std::string_view::npos) {
        // At the last word find_first_of returns npos, the largest value, and the minimum turns it
        // into the end of the text.
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        std::string_view item = text.substr(start, end - start);
        const std::string_view whole = item;
        start = end;
        any = true;
        if (isOffWord(item)) {
            offFound = true;
            continue;
        }
        AlarmTime alarm{0, 0, -1};
        // In "09:00@sat,sun/off" the slash is at 13 and "09:00@sat,sun" remains. Any other ending
        // stays in the item and is refused by the time or day parser.
        const std::size_t slash = item.rfind('/');
        if (slash != std::string_view::npos && isOffWord(item.substr(slash + 1))) {
            alarm.on = false;
            item = item.substr(0, slash);
        }
        const std::size_t at = item.find('@');
        const std::string_view time = item.substr(0, at);
        // The C string parsers stop at a NUL byte; a word holding one is refused whole.
        const bool nul = whole.find('\0') != std::string_view::npos;
        if (nul || !parseAlarmTime(std::string(time).c_str(), alarm.hour, alarm.minute))
            return "invalid alarm time '" + quoteForLog(nul ? whole : time) +
                   "': expected HH:MM from 00:00 to 23:59";
        if (at != std::string_view::npos &&
            !parseDays(std::string(item.substr(at + 1)).c_str(), alarm.days))
            return "invalid days in alarm '" + quoteForLog(whole) +
                   "': expected HH:MM@DAYS, the days as --days takes them";
        // The same alarm twice is one alarm.
        const auto same = [&alarm](const AlarmTime& a) {
            return a.hour == alarm.hour && a.minute == alarm.minute && a.days == alarm.days &&
                   a.on == alarm.on;
        };
        if (std::none_of(found.begin(), found.end(), same) &&
            std::none_of(alarms.begin(), alarms.end(), same))
            found.push_back(alarm);
    }
    if (!any) return "invalid alarm '" + quoteForLog(text) + "': expected HH:MM[@DAYS] or off";
    if (offFound && !found.empty()) return "--alarm=off takes no alarm time besides";
    alarms.insert(alarms.end(), found.begin(), found.end());
    // Checked on the joined list, since the limit covers alarms from earlier calls too.
    if (alarms.size() > static_cast<std::size_t>(kMaxAlarms))
        return "at most " + std::to_string(kMaxAlarms) + " alarms (--alarm)";
    // Once an earlier call has set off, a later one doesn't clear it.
    off = off || offFound;
    return "";
}

std::string formatAlarmList(const AlarmPlan& plan) {
    std::string out;
    for (int32_t i = 0; i < alarmCount(plan); ++i) {
        const AlarmTime alarm = alarmOf(plan, i);
        if (!out.empty()) out += ' ';
        // Uses formatDayList because parseAlarmList couldn't read back the "every day" of
        // formatDays.
        out += formatAlarm(alarm.hour * 60 + alarm.minute) + "@" + formatDayList(alarm.days);
        if (!alarm.on) out += "/off";
    }
    return out.empty() ? "off" : out;
}

bool parseAlarmPayload(std::string_view payload, int32_t& alarm) {
    const std::string_view whole = trimmed(payload);
    if (whole == "off") {
        alarm = kAlarmOff;
        return true;
    }
    // HH:MM:00, as a hub's time values come, is the same minute.
    std::string_view s = whole;
    // The shortest text with seconds is "6:45:00", seven characters. Without the length check
    // "06:00" would lose its minutes.
    if (s.size() >= 7 && s.substr(s.size() - 3) == ":00") s.remove_suffix(3);
    const std::size_t colon = s.find(':');
    // A missing colon is npos and is refused here too, before the position is used in sums.
    if (colon != 1 && colon != 2) return false;
    if (s.size() != colon + 3) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != colon && (s[i] < '0' || s[i] > '9')) return false;
    const int hour = colon == 1 ? s[0] - '0' : (s[0] - '0') * 10 + (s[1] - '0');
    const int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
    if (hour > 23 || minute > 59) return false;
    // 06:45 becomes 405, so a time is never negative and can't be mistaken for kAlarmOff.
    alarm = hour * 60 + minute;
    return true;
}

bool parseSwitchPayload(std::string_view payload, bool& on) {
    const std::string_view word = trimmed(payload);
    // Capitals only, and on keeps its value when the payload is refused.
    if (word != "ON" && word != "OFF") return false;
    on = word == "ON";
    return true;
}

std::string quoteForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        // Plain char may be signed; a byte from 0x80 up would then be negative and index kHex out
        // of range.
        const auto c = static_cast<unsigned char>(text[i]);
        std::string piece;
        if (c == '\\' || c == '\'') {
            piece = {'\\', static_cast<char>(c)};
        } else if (c >= 0x20 && c < 0x7f) {
            piece = static_cast<char>(c);
        } else {
            piece = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        }
        // Pieces are added whole, so an escape is never cut in half: after 38 characters a \x0a
        // would make 42, and the text ends at 38 plus the dots.
        if (out.size() + piece.size() > kQuotedLength) break;
        out += piece;
    }
    if (i < text.size()) out += "...";
    return out;
}

std::string formatAlarm(int32_t minuteOfDay) {
    char text[8];
    // Expects a minute of the day, such as 405 for "06:45"; the negative settings kAlarmOneMinute
    // and kAlarmOff aren't times and must be handled before.
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minuteOfDay / 60 % 24),
                  static_cast<int>(minuteOfDay % 60));
    return text;
}

std::string formatLocalIso(const std::tm& local) {
    const long offset = local.tm_gmtoff;
    // The sign is printed apart, so the divisions work on a positive number: -12600 seconds gives
    // "-", 12600 / 3600 = 3 and 210 % 60 = 30, thus -03:30.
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
        return line;
    }
    // Alarms that are all switched off read as "off" here, while formatAlarmList still lists them.
    if (!anyAlarmOn(plan)) return "off";
    std::string text = "daily at ";
    for (int32_t i = 0; i < alarmCount(plan); ++i) {
        const AlarmTime alarm = alarmOf(plan, i);
        if (i > 0) text += " and ";
        text += formatAlarm(alarm.hour * 60 + alarm.minute) + ", " + formatDays(alarm.days);
        if (!alarm.on) text += " (switched off)";
    }
    // The fixed buffer holds only this closing part; the alarms, whose text grows with their
    // number, are gathered in the string.
    std::snprintf(line, sizeof line, ", an unacknowledged alarm stops after %d min",
                  plan.ringMinutes);
    return text + line;
}

Occurrence nextOccurrence(std::time_t now, const AlarmPlan& plan) {
    std::lock_guard<std::mutex> hold(localTimeMutex);
    return nearest(now, plan, true);
}

Occurrence previousOccurrence(std::time_t now, const AlarmPlan& plan) {
    std::lock_guard<std::mutex> hold(localTimeMutex);
    return nearest(now, plan, false);
}

std::time_t nextAlarm(std::time_t now, const AlarmPlan& plan) {
    return nextOccurrence(now, plan).at;
}

std::time_t previousAlarm(std::time_t now, const AlarmPlan& plan) {
    return previousOccurrence(now, plan).at;
}

int32_t minutesUntil(std::time_t now, std::time_t at) {
    // The double remainder stays in 0 to 59 even for a negative time. With now = 125 the minute
    // starts at 120, and an alarm at 300 is 3 minutes away.
    const std::time_t minuteStart = now - ((now % 60) + 60) % 60;
    // An alarm already past gives 0 too, and so does the -1 of "none" for any present-day time, so
    // callers must test for -1 first.
    if (at <= minuteStart) return 0;
    return static_cast<int32_t>((at - minuteStart) / 60);
}
