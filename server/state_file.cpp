/*
 * Carries the alarm's run-time state to disk as key=value lines and back. Going out, keepDecisions
 * copies an AlarmState into a KeptState, formatKeptState makes it text and writeFileAtomically can
 * put that text in place. Coming back, readSmallFile yields text for parseKeptState,
 * dropImpossible weeds the result against the clock and restoreDecisions moves what is left into
 * an AlarmState. KeptState holds seconds where AlarmState names occurrences by the minute, so the
 * two copying functions convert by 60.
 */
#include "state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cli.h"
#include "common/log.h"
#include "schedule.h"

namespace {

// One write may take only part of the data, so done counts what has gone and the rest is offered
// again. On false the file may hold a part, and errno still tells the caller why.
bool writeFully(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A carriage return is dropped at the end only, which lets a file with CRLF line ends read the
// same. The result points into text and lasts no longer than it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A line for the log: printable ASCII, at most 60 characters.
std::string shown(std::string_view line) {
    std::string out;
    // Bytes from 0x80 up are negative where char is signed and above 0x7f where it isn't; either
    // way they become '?'.
    for (const char c : line.substr(0, 60)) out += c >= 0x20 && c < 0x7f ? c : '?';
    if (line.size() > 60) out += "...";
    return out;
}

// Seconds since 1970 within what a minute count of 32 bits holds.
bool parseKeptSeconds(std::string_view text, int64_t& seconds) {
    uint64_t value = 0;
    // The limit is 2147483647 * 60 = 128849018820, multiplied in 64 bits. It lets restoreDecisions
    // divide by 60 and cast to int32_t without overflow. On failure seconds keeps the value it
    // had.
    if (!parseDigits(text, uint64_t{INT32_MAX} * 60, value)) return false;
    seconds = static_cast<int64_t>(value);
    return true;
}

struct DecisionName {
    Decision what;
    const char* name;
};
// Used in both directions, so a word changed here makes lines already on disk unreadable. A
// Decision without an entry is silently left out by formatKeptState.
constexpr DecisionName kDecisionNames[] = {{Decision::Acknowledged, "acknowledged"},
                                           {Decision::Skipped, "skipped"},
                                           {Decision::Ended, "ended"},
                                           {Decision::Passed, "passed"}};

// Whatever is none of the three known sources is written as "remote", which parseDecision reads
// back as 3.
const char* byName(int32_t by) {
    if (by == kAcknowledgedByButton) return "button";
    if (by == kAcknowledgedByMqtt) return "mqtt";
    if (by == kAcknowledgedByHttp) return "http";
    return "remote";
}

// "SECONDS WHAT[ BY]".
bool parseDecision(std::string_view text, KeptDecision& d) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || !parseKeptSeconds(text.substr(0, space), d.at))
        return false;
    std::string_view rest = text.substr(space + 1);
    std::string_view by;
    // BY is all that follows the second space: "acknowledged button x" gives "button x", which
    // matches no source and is refused below.
    if (const std::size_t second = rest.find(' '); second != std::string_view::npos) {
        by = rest.substr(second + 1);
        rest = rest.substr(0, second);
    }
    // None marks a word that the table doesn't have, so it can't itself be a kept decision.
    d.what = Decision::None;
    for (const DecisionName& n : kDecisionNames)
        if (rest == n.name) d.what = n.what;
    if (d.what == Decision::None) return false;
    d.by = 0;
    // Only an acknowledgement has a source; "skipped button" is refused.
    if (d.what != Decision::Acknowledged) return by.empty();
    if (by == "button") d.by = kAcknowledgedByButton;
    if (by == "mqtt") d.by = kAcknowledgedByMqtt;
    if (by == "http") d.by = kAcknowledgedByHttp;
    if (by == "remote" || by.empty()) d.by = 3;
    // Still 0 means a BY word that is not known. A missing one is taken like "remote".
    return d.by != 0;
}

}  // namespace

// For example "alarm.state.a1B2c3": 11 characters of name, the dot and six more make 18. The exact
// length keeps the state files themselves and longer names out of removeStaleTemporaries' reach.
bool isStateTemporary(std::string_view name) {
    for (const std::string_view prefix :
         {std::string_view(kStateFileName), std::string_view("mqtt.state")}) {
        if (name.size() != prefix.size() + 7 || name.substr(0, prefix.size()) != prefix ||
            name[prefix.size()] != '.')
            continue;
        bool letters = true;
        for (const char c : name.substr(prefix.size() + 1))
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                letters = false;
        if (letters) return true;
    }
    return false;
}

DirectoryLock lockStateDirectory(const std::string& directory, std::string& error) {
    const std::string path = directory + "/" + kLockFileName;
    // The file's presence means nothing, only the flock on it does, so one left from an earlier
    // run is simply opened again. O_CLOEXEC keeps the descriptor, and the lock with it, from a
    // program started by exec.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1) {
        error = "can't open " + path + ": " + errorText(errno);
        return DirectoryLock::Unavailable;
    }
    // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK; only an interrupting
    // signal repeats the call.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Looked at before close, which may change errno.
        const bool busy = errno == EWOULDBLOCK;
        error = "can't lock " + path + ": " + errorText(errno);
        close(fd);
        return busy ? DirectoryLock::Busy : DirectoryLock::Unavailable;
    }
    return DirectoryLock::Taken;  // fd stays open: the lock lasts as long as the process
}

// Best effort: a directory that can't be opened or a file that can't be removed is passed over
// without a message.
void removeStaleTemporaries(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir))
        if (isStateTemporary(entry->d_name)) unlinkat(dirfd(dir), entry->d_name, 0);
    closedir(dir);
}

bool readSmallFile(const std::string& path, std::size_t maxSize, std::string& content,
                   std::string& error, bool& missing) {
    missing = false;
    // O_NONBLOCK keeps the open from waiting for a writer when a FIFO is at the path; O_NOCTTY
    // keeps a terminal there from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) {
        missing = errno == ENOENT;
        error = "can't open " + path + ": " + errorText(errno);
        return false;
    }
    struct stat st;
    // Asked of the open descriptor, not the path, so the file checked is the one read even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = path + " is not a regular file";
        return false;
    }
    content.clear();
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "can't read " + path + ": " + errorText(errno);
            close(fd);
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        // Checked after each piece, so a growing file can't fill the memory: content passes
        // maxSize by 1024 bytes at most. Exactly maxSize bytes are accepted. On false, content may
        // hold a part of the file.
        if (content.size() > maxSize) {
            close(fd);
            error = path + " is larger than " + std::to_string(maxSize) + " bytes";
            return false;
        }
    }
    close(fd);
    return true;
}

bool writeFileAtomically(const std::string& directory, const char* name, const std::string& content,
                         std::string& error) {
    const std::string path = directory + "/" + name;
    // In the same directory as the target, since rename can't cross file systems. mkostemp writes
    // the chosen name over the X's, and isStateTemporary must go on matching that pattern.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) {
        error = "can't create a file in " + directory + ": " + errorText(errno);
        return false;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the new name on an
    // incomplete file.
    const bool written = writeFully(fd, content) && fsync(fd) == 0;
    // Kept because the close below may overwrite errno; the message takes the error of whichever
    // step failed first.
    const int writeErrno = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        error = "can't write " + temporary + ": " + errorText(written ? errno : writeErrno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = "can't rename " + temporary + " to " + path + ": " + errorText(errno);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir != -1) {
        fsync(dir);
        close(dir);
    }
    return true;
}

std::string formatKeptState(const KeptState& s) {
    std::string out;
    if (s.hasOptions) out += "options=" + s.options + "\n";
    if (s.hasAlarms) {
        // The time and source describe the alarms set at run time, so they are written only along
        // with them.
        out += "alarms=" + s.alarms + "\n";
        if (s.setAt >= 0) out += "set_at=" + std::to_string(s.setAt) + "\n";
        if (!s.setBy.empty()) out += "set_by=" + s.setBy + "\n";
    }
    // An acknowledgement by button of the occurrence at minute 28333334 becomes
    // "decided=1700000040 acknowledged button"; the other decisions end after their word.
    for (const KeptDecision& d : s.decided)
        for (const DecisionName& n : kDecisionNames)
            if (n.what == d.what)
                out += "decided=" + std::to_string(d.at) + " " + n.name +
                       (d.what == Decision::Acknowledged ? std::string(" ") + byName(d.by) : "") +
                       "\n";
    // "on" stands for a skip that doesn't name its occurrence yet (skipAt -1).
    if (s.skip) out += "skip=" + (s.skipAt >= 0 ? std::to_string(s.skipAt) : "on") + "\n";
    if (s.snoozed)
        out += "snoozed=" + std::to_string(s.snoozeOccurrence) + " " +
               std::to_string(s.snoozeUntil) + "\n";
    if (s.lastRang >= 0) out += "last_rang=" + std::to_string(s.lastRang) + "\n";
    if (!s.lastEnded.empty()) out += "last_ended=" + s.lastEnded + "\n";
    return out;
}

KeptState parseKeptState(std::string_view text, std::vector<std::string>& problems) {
    KeptState s;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        // Blank lines count too, so the number in a problem matches the line in the file.
        ++number;
        std::size_t end = text.find('\n', start);
        // The last line may lack its line end; start then lands past the text and the loop ends.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t equals = line.find('=');
        const std::string_view key = line.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
        bool good = equals != std::string_view::npos;
        // Scratch for parseAlarmList, which serves here only as a check: the state keeps the
        // value's text, not the parsed alarms.
        std::vector<AlarmTime> alarms;
        bool off = false;
        // A line without '=' matches no key and goes straight to the problem report.
        if (!good) {
        } else if (key == "announced") {
            continue;  // the MQTT client's
        } else if (key == "options") {
            good = !s.hasOptions && (value == "once" || parseAlarmList(value, alarms, off).empty());
            s.hasOptions = good;
            s.options = std::string(value);
        } else if (key == "alarms") {
            good = !s.hasAlarms && parseAlarmList(value, alarms, off).empty();
            s.hasAlarms = good;
            s.alarms = std::string(value);
        } else if (key == "alarm") {
            int32_t hour = 0, minute = 0;
            good = !s.hasAlarm &&
                   (value == "off" || parseAlarmTime(std::string(value).c_str(), hour, minute));
            s.hasAlarm = good;
            // A minute of the day: 06:45 gives 6 * 60 + 45 = 405.
            s.alarm = value == "off" ? kAlarmOff : hour * 60 + minute;
        } else if (key == "days") {
            good = !s.hasDays && parseDayList(value, s.days);
            s.hasDays = good;
        } else if (key == "set_at") {
            good = parseKeptSeconds(value, s.setAt);
        } else if (key == "set_by") {
            good = value == "mqtt" || value == "http" || value == "options";
            if (good) s.setBy = std::string(value);
        } else if (key == "acknowledged") {  // an older file's last acknowledged occurrence
            KeptDecision d{0, Decision::Acknowledged, 3};
            good = parseKeptSeconds(value, d.at);
            if (good) s.decided.push_back(d);
        } else if (key == "decided") {
            KeptDecision d{};
            // Lines beyond kMaxDecided are reported as ignored, which bounds the list whatever the
            // file's length.
            good = s.decided.size() < kMaxDecided && parseDecision(value, d);
            if (good) s.decided.push_back(d);
        } else if (key == "skip") {  // on, or the occurrence it names
            good = !s.skip && (value == "on" || parseKeptSeconds(value, s.skipAt));
            s.skip = good;
        } else if (key == "snoozed") {
            const std::size_t space = value.find(' ');
            // A bad second number may leave snoozeOccurrence already set, so the snooze fields
            // count only while snoozed is true.
            good = !s.snoozed && space != std::string_view::npos &&
                   parseKeptSeconds(value.substr(0, space), s.snoozeOccurrence) &&
                   parseKeptSeconds(value.substr(space + 1), s.snoozeUntil);
            s.snoozed = good;
        } else if (key == "last_rang") {
            good = parseKeptSeconds(value, s.lastRang);
        } else if (key == "last_ended") {
            good = value == "button" || value == "mqtt" || value == "limit";
            if (good) s.lastEnded = std::string(value);
        } else {
            good = false;
        }
        if (!good)
            problems.push_back("line " + std::to_string(number) + " ignored: '" + shown(line) +
                               "'");
    }
    return s;
}

std::string formatKeptOptions(const AlarmPlan& plan, bool off) {
    if (off) return "off";
    if (!plan.daily) return "once";
    return formatAlarmList(plan);
}

void dropImpossible(KeptState& s, int64_t now, int32_t ringMinutes,
                    std::vector<std::string>& problems) {
    const int64_t ahead = int64_t{ringMinutes} * 60;
    std::vector<KeptDecision> kept;
    for (const KeptDecision& d : s.decided) {
        // With a ring time of 10 minutes, a decision 600 seconds ahead stays and one 601 seconds
        // ahead goes.
        if (d.at - now > ahead) {
            problems.push_back("ignored a decision about an alarm at " + std::to_string(d.at) +
                               ", more than a ring time ahead of the clock");
            continue;
        }
        if (now - d.at > int64_t{kMaxRingMinutes} * 60) continue;  // forgotten
        kept.push_back(d);
    }
    s.decided = kept;
    // Either time too far ahead drops the whole snooze. One already past stays; restoreDecisions
    // gives it no time left.
    if (s.snoozed && (s.snoozeOccurrence - now > ahead || s.snoozeUntil - now > ahead)) {
        problems.push_back("ignored a snooze more than a ring time ahead of the clock");
        s.snoozed = false;
    }
}

// Appends to kept.decided without clearing it, so kept should come with an empty list. It sets
// skipAt but not skip, without which formatKeptState writes no skip line.
void keepDecisions(const AlarmState& state, KeptState& kept) {
    for (int32_t i = 0; i < state.decidedCount; ++i) {
        const Decided& d = state.decided[i];
        kept.decided.push_back({int64_t{d.occurrence} * 60, d.what, d.by});
    }
    if (state.skipFor != -1) kept.skipAt = int64_t{state.skipFor} * 60;
    // Only a daily plan's snooze is kept, matching the test in restoreDecisions.
    kept.snoozed = state.snoozed && state.phasePlan.daily;
    if (kept.snoozed) {
        kept.snoozeOccurrence = int64_t{state.occurrence} * 60;
        kept.snoozeUntil = int64_t{state.snoozeUntilMinute} * 60;
    }
}

void restoreDecisions(const KeptState& kept, const AlarmPlan& plan, int64_t wallNow,
                      int64_t monoNow, AlarmState& s) {
    const int32_t clockMinute = static_cast<int32_t>(wallNow / 60);
    // Replayed before the snooze is looked at, because decisionAbout below has to find them: a
    // snooze of an occurrence already decided is not resumed.
    for (const KeptDecision& d : kept.decided)
        decide(s, static_cast<int32_t>(d.at / 60), d.what, d.by, clockMinute);
    if (kept.skip && kept.skipAt >= 0) s.skipFor = static_cast<int32_t>(kept.skipAt / 60);
    if (!kept.snoozed || !plan.daily ||
        decisionAbout(s, static_cast<int32_t>(kept.snoozeOccurrence / 60)) != Decision::None)
        return;
    const std::time_t at = static_cast<std::time_t>(kept.snoozeOccurrence);
    std::tm local{};
    toLocalTime(at, local);
    s.snoozed = true;
    s.occurrence = static_cast<int32_t>(kept.snoozeOccurrence / 60);
    // The occurrence's minute of the local day, worked out with the time zone rules in force at
    // its date.
    s.occurrenceTime = local.tm_hour * 60 + local.tm_min;
    // Also lets keepDecisions keep this snooze again, since it tests phasePlan.daily.
    s.phasePlan = plan;
    s.levels = {1, 0, 0};
    s.snoozeUntilMinute = static_cast<int32_t>(kept.snoozeUntil / 60);
    // Wall-clock time left, moved onto the monotonic clock: with 300 seconds left and monoNow 50
    // it ends at 350. One that ran out while the server was down ends at monoNow.
    s.snoozeUntil = monoNow + std::max<int64_t>(0, kept.snoozeUntil - wallNow);
    // The ring time runs from the occurrence's start, not from the restart: begun 120 seconds ago
    // with 10 minutes to ring, it has 480 seconds left.
    s.ringUntil = monoNow + std::max<int64_t>(0, kept.snoozeOccurrence +
                                                     int64_t{plan.ringMinutes} * 60 - wallNow);
}
