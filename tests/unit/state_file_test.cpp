#include "server/mqtt/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

TEST_F(StateFiles, SavedSettingsComeBackAndNothingElseIsLeft) {
    SavedSettings settings;
    settings.hasAlarm = true;
    settings.alarm = 6 * 60 + 45;
    ASSERT_TRUE(saveStateFile(dir, settings, error)) << error;
    settings.hasDays = true;
    settings.days = 0x60;
    ASSERT_TRUE(saveStateFile(dir, settings, error)) << error;  // replaces the first

    SavedSettings back;
    ASSERT_TRUE(loadStateFile(dir, back, error)) << error;
    EXPECT_EQ(back.alarm, 6 * 60 + 45);
    EXPECT_EQ(back.days, 0x60);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), kStateFileName);
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(StateFiles, MissingIsSilentCorruptIsReported) {
    SavedSettings settings;
    EXPECT_FALSE(loadStateFile(dir, settings, error));
    EXPECT_TRUE(error.empty()) << error;

    write(kStateFileName, "alarm=99:99\n");
    EXPECT_FALSE(loadStateFile(dir, settings, error));
    EXPECT_NE(error.find("corrupt"), std::string::npos) << error;

    write(kStateFileName, std::string(5000, 'x'));
    EXPECT_FALSE(loadStateFile(dir, settings, error));
    EXPECT_FALSE(error.empty());
}

TEST_F(StateFiles, SavingIntoAMissingDirectoryFailsWithAReason) {
    SavedSettings settings;
    settings.hasAlarm = true;
    EXPECT_FALSE(saveStateFile((dir / "absent").string(), settings, error));
    EXPECT_NE(error.find("absent"), std::string::npos) << error;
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
