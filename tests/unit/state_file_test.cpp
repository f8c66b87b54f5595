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
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        unsetenv("CREDENTIALS_DIRECTORY");
    }
    void write(const std::string& name, const std::string& content) {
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
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), kMqttStateFileName);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(StateFiles, AnOlderServerFileGivesWhatWasAnnouncedOnce) {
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
    EXPECT_FALSE(saveStateFile((dir / "absent").string(), settings, error));
    EXPECT_NE(error.find("absent"), std::string::npos) << error;
}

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
    EXPECT_EQ(lockStateDirectory(dir, error), DirectoryLock::Taken) << error;
    EXPECT_EQ(lockStateDirectory(dir, error), DirectoryLock::Busy);
    EXPECT_NE(error.find(kLockFileName), std::string::npos) << error;
    EXPECT_EQ(lockStateDirectory((dir / "absent").string(), error), DirectoryLock::Unavailable);

    for (const char* name : {"alarm.state.Ab12Cd", "alarm.state.zzzzzz", "alarm.state", "notes"})
        write(name, "alarm=06:45\n");
    removeStaleTemporaries(dir);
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

    write("mqtt_password", "s3cret pass\n");
    ASSERT_TRUE(loadMqttPassword(password, error)) << error;
    EXPECT_EQ(password, "s3cret pass");

    // A FIFO would block a plain open until a writer came: refused at once.
    std::filesystem::remove(dir / "mqtt_password");
    ASSERT_EQ(mkfifo((dir / "mqtt_password").c_str(), 0600), 0);
    EXPECT_FALSE(loadMqttPassword(password, error));
    EXPECT_TRUE(password.empty());

    std::filesystem::remove(dir / "mqtt_password");
    write("mqtt_password", "hunter2-but-far-too-long" + std::string(5000, 'x'));
    EXPECT_FALSE(loadMqttPassword(password, error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

}  // namespace
