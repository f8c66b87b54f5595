/*
 * Checks the files that the MQTT client and the server keep in a state directory, and the password
 * the client reads from a credentials directory. The fixture tests work on real files in a fresh
 * temporary directory; the others pass strings and structs straight to the parsing, formatting and
 * filtering functions. In the load tests a false result has two meanings, told apart by the error
 * string: empty when there is nothing to load, filled when a file was refused. Several tests build
 * on the files or values left by their own earlier steps, so the order of statements matters.
 */
#include "server/mqtt/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

class StateFiles : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "state-test-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so the string has to be writable and is copied to
        // dir only afterwards. A failure here skips the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        // The environment belongs to the whole process, so a value left set would reach the tests
        // that run after this one.
        unsetenv("CREDENTIALS_DIRECTORY");
    }
    void write(const std::string& name, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before the next call reads it. Opening also truncates, so a second write to a name
        // replaces the first.
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    std::filesystem::path dir;
    std::string error;
};

TEST_F(StateFiles, TheClientKeepsWhatItAnnouncedInItsOwnFileAndNothingElse) {
    SavedSettings settings;
    settings.hasAnnounced = true;
    settings.announcedDiscovery = "homeassistant";
    settings.announcedTopic = "alarm_clock";
    settings.hasAlarms = true;  // the server's, not the client's to keep
    settings.alarms = "06:45";
    ASSERT_TRUE(saveStateFile(dir, settings, error)) << error;
    settings.announcedAlarms = 3;
    ASSERT_TRUE(saveStateFile(dir, settings, error)) << error;  // replaces the first

    SavedSettings back;
    ASSERT_TRUE(loadStateFile(dir, back, error)) << error;
    EXPECT_TRUE(back.hasAnnounced);
    EXPECT_EQ(back.announcedTopic, "alarm_clock");
    EXPECT_EQ(back.announcedAlarms, 3);
    EXPECT_FALSE(back.hasAlarms);
    std::size_t files = 0;
    // Two saves must leave one file: a temporary left by either would fail both the name check and
    // the count.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), kMqttStateFileName);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(StateFiles, AnOlderServerFileGivesWhatWasAnnouncedOnce) {
    // No client file exists in this test, so the announcement can only come from the server's
    // file; its alarms line must not come along.
    write(kStateFileName, "alarms=06:45\nannounced=[\"homeassistant\",\"alarm_clock\"]\n");
    SavedSettings back;
    ASSERT_TRUE(loadStateFile(dir, back, error)) << error;
    EXPECT_EQ(back.announcedDiscovery, "homeassistant");
    EXPECT_FALSE(back.hasAlarms);
    // A server file of the new keys holds nothing of the client's: silent.
    write(kStateFileName, "options=06:45\ndecided=1767500700 ended\n");
    EXPECT_FALSE(loadStateFile(dir, back, error));
    EXPECT_TRUE(error.empty()) << error;
}

TEST_F(StateFiles, MissingIsSilentCorruptIsReported) {
    SavedSettings settings;
    EXPECT_FALSE(loadStateFile(dir, settings, error));
    EXPECT_TRUE(error.empty()) << error;

    // A list, but holding a number where the accepted form has two strings.
    write(kMqttStateFileName, "announced=[1]\n");
    EXPECT_FALSE(loadStateFile(dir, settings, error));
    EXPECT_NE(error.find("corrupt"), std::string::npos) << error;

    write(kMqttStateFileName, std::string(300 * 1024, 'x'));
    EXPECT_FALSE(loadStateFile(dir, settings, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(StateFiles, SavingIntoAMissingDirectoryFailsWithAReason) {
    SavedSettings settings;
    settings.hasAlarm = true;
    // Only the last part of the path is missing, and saving must not create it; the error has to
    // name it.
    EXPECT_FALSE(saveStateFile((dir / "absent").string(), settings, error));
    EXPECT_NE(error.find("absent"), std::string::npos) << error;
}

// The server's own file: each line is taken, or named and left out.
TEST(KeptStateFile, EachLineTakenOrNamed) {
    const struct {
        const char* line;
        bool taken;
    } rows[] = {
        {"decided=1767500700 acknowledged button", true},
        {"decided=1767500700 acknowledged", true},  // by something else
        {"decided=1767500700 skipped mqtt", false},
        {"decided=1767500700 asleep", false},
        {"decided=99999999999999 ended", false},  // past what a minute count holds
        {"acknowledged=1767500700", true},        // an older file's
        {"acknowledged=-5", false},
        {"alarms=06:45@mon-fri 09:00@sat,sun", true},
        {"alarms=25:00", false},
        {"options=once", true},
        {"options=sometimes", false},
        {"snoozed=1767500700 1767501240", true},
        {"snoozed=1767500700", false},
        {"last_ended=limit", true},
        {"last_ended=cat", false},
        {"announced=[\"homeassistant\",\"alarm_clock\"]", true},  // the client's: passed over
        {"skip=off", false},
        {"skip=1767500700", true},  // the occurrence it names
        {"junk", false},
    };
    for (const auto& row : rows) {
        std::vector<std::string> problems;
        parseKeptState(std::string(row.line) + "\n", problems);
        EXPECT_EQ(problems.empty(), row.taken) << row.line;
        // EXPECT carries on after a failure, so the check for an empty list keeps problems[0] from
        // being read when nothing was reported.
        if (!row.taken && !problems.empty()) {
            EXPECT_NE(problems[0].find(row.line), std::string::npos) << problems[0];
        }
    }
}

TEST(KeptStateFile, WhatIsWrittenComesBack) {
    // The comparison is byte for byte, so these lines stand in the order formatKeptState writes
    // them; changing that order or a spelling there means changing this text.
    const std::string text =
        "options=06:45\nalarms=07:00@mon-fri\nset_at=1767500000\nset_by=mqtt\n"
        "decided=1767500700 acknowledged button\ndecided=1767504300 skipped\n"
        "decided=1767507900 passed\nskip=on\nsnoozed=1767511500 1767512040\n"
        "last_rang=1767511500\nlast_ended=limit\n";
    std::vector<std::string> problems;
    EXPECT_EQ(formatKeptState(parseKeptState(text, problems)), text);
    EXPECT_TRUE(problems.empty());
}

// A clock that was far ahead when the file was written: its decisions are
// not trusted, lest they keep the alarm dark until then.
TEST(KeptStateFile, DecisionsAheadOfTheClockAreNamedOldOnesForgotten) {
    const int64_t now = 1767500000;
    KeptState kept;
    // Of the four, only the one 30 minutes ahead stays. Those 2 hours and 365 days ahead are
    // dropped and named, the one 13 hours old is dropped silently. With the snooze a day ahead,
    // that makes the 3 problems expected below.
    kept.decided = {{now + 30 * 60, Decision::Acknowledged, kAcknowledgedByButton},
                    {now + 2 * 3600, Decision::Acknowledged, kAcknowledgedByButton},
                    {now + int64_t{365} * 86400, Decision::Ended, 0},
                    {now - 13 * 3600, Decision::Ended, 0}};
    kept.snoozed = true;
    kept.snoozeOccurrence = now + 86400;
    kept.snoozeUntil = now + 86400 + 540;
    std::vector<std::string> problems;
    dropImpossible(kept, now, 60, problems);
    ASSERT_EQ(kept.decided.size(), 1u);
    EXPECT_EQ(kept.decided[0].at, now + 30 * 60);
    EXPECT_FALSE(kept.snoozed);
    EXPECT_EQ(problems.size(), 3u);
}

// A temporary is a state file's name, a dot and exactly six letters or digits: a1B2c is one short,
// a1B2c3d one long, and a1-2c3 has the length but a wrong character.
TEST(StateTemporary, OnlyTheNamesOfItsOwnTemporaryFiles) {
    const struct {
        const char* name;
        bool temporary;
    } rows[] = {
        {"alarm.state.a1B2c3", true},  {"alarm.state.XXXXXX", true},
        {"alarm.state", false},        {"alarm.state.", false},
        {"alarm.state.a1B2c", false},  {"alarm.state.a1B2c3d", false},
        {"alarm.state.a1B2c.", false}, {"alarm.state.a1-2c3", false},
        {"alarm.lock", false},         {"alarm.statea1B2c3x", false},
        {"xalarm.state.a1B2c", false}, {"mqtt.state.a1B2c3", true},
        {"mqtt.state", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isStateTemporary(row.name), row.temporary) << row.name;
}

// The lock is held per open file, so a second take in this process is a
// second server; removal takes what a crash left and nothing else.
TEST_F(StateFiles, OneServerToADirectoryAndItsLeftoversRemoved) {
    // The lock outlives the call that took it, which is why the next call finds the directory
    // busy.
    EXPECT_EQ(lockStateDirectory(dir, error), DirectoryLock::Taken) << error;
    EXPECT_EQ(lockStateDirectory(dir, error), DirectoryLock::Busy);
    EXPECT_NE(error.find(kLockFileName), std::string::npos) << error;
    EXPECT_EQ(lockStateDirectory((dir / "absent").string(), error), DirectoryLock::Unavailable);

    for (const char* name : {"alarm.state.Ab12Cd", "alarm.state.zzzzzz", "alarm.state", "notes"})
        write(name, "alarm=06:45\n");
    removeStaleTemporaries(dir);
    // Directory iteration has no fixed order; a set makes the comparison independent of it. The
    // lock file is expected among what remains.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"alarm.state", "notes", kLockFileName}));
}

TEST_F(StateFiles, PasswordCredentialIsReadWithoutBlockingOrShowingIt) {
    std::string password;
    EXPECT_FALSE(loadMqttPassword(password, error));  // no CREDENTIALS_DIRECTORY
    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    EXPECT_FALSE(loadMqttPassword(password, error));  // no file

    // The line end is stripped, the space inside the password kept.
    write("mqtt_password", "s3cret pass\n");
    ASSERT_TRUE(loadMqttPassword(password, error)) << error;
    EXPECT_EQ(password, "s3cret pass");

    // A FIFO would block a plain open until a writer came: refused at once.
    std::filesystem::remove(dir / "mqtt_password");
    ASSERT_EQ(mkfifo((dir / "mqtt_password").c_str(), 0600), 0);
    EXPECT_FALSE(loadMqttPassword(password, error));
    // The password still held the value from the successful load, so this shows that a failed load
    // clears it.
    EXPECT_TRUE(password.empty());

    // The FIFO has to go first: opening it for writing would block until a reader came.
    std::filesystem::remove(dir / "mqtt_password");
    // 5024 bytes, refused for their length. The recognisable start lets the last check find any of
    // the content copied into the error.
    write("mqtt_password", "hunter2-but-far-too-long" + std::string(5000, 'x'));
    EXPECT_FALSE(loadMqttPassword(password, error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

}  // namespace
