/*
 * Checks which passwords are accepted and where loadPassword takes one from: the
 * BT_BRIDGE_PASSWORD variable first, then the file bt_bridge_password in the directory named by
 * CREDENTIALS_DIRECTORY. Both variables belong to the whole process, so the fixture clears them
 * before and after each of its tests. A refusal must come back as false, with a message that does
 * not repeat the refused content.
 */
#include "bridge/password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Password, MustBeSixUpperCaseLetters) {
    EXPECT_TRUE(isValidPassword("ABCDEF"));
    // In UTF-8 ÄBCDE is six bytes for five letters, so a check of the byte count alone would let
    // it through.
    for (const char* bad : {"", "ABCDE", "ABCDEFG", "abcdef", "ABC1EF", "ABC EF", "ÄBCDE"})
        EXPECT_FALSE(isValidPassword(bad)) << bad;
}

class PasswordSource : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("BT_BRIDGE_PASSWORD");
        unsetenv("CREDENTIALS_DIRECTORY");
        // A fresh directory per test: CTest runs each test in its own process, in parallel.
        std::string pattern = (std::filesystem::temp_directory_path() / "pw-test-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's in pattern, which is why pattern is the
        // directory's path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        unsetenv("BT_BRIDGE_PASSWORD");
        unsetenv("CREDENTIALS_DIRECTORY");
    }
    void writeCredential(const std::string& content) {
        // The stream is a temporary, closed at the end of this statement, so the content is in the
        // file before loadPassword reads it.
        std::ofstream(dir / "bt_bridge_password", std::ios::binary) << content;
        setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    }
    std::filesystem::path dir;
    std::string password, error;
};

TEST_F(PasswordSource, EnvironmentComesFirst) {
    writeCredential("QWERTY\n");
    setenv("BT_BRIDGE_PASSWORD", "ABCDEF", 1);
    ASSERT_TRUE(loadPassword(password, error)) << error;
    EXPECT_EQ(password, "ABCDEF");
}

TEST_F(PasswordSource, CredentialFileMayEndWithOneLineFeed) {
    writeCredential("QWERTY\n");
    ASSERT_TRUE(loadPassword(password, error)) << error;
    EXPECT_EQ(password, "QWERTY");
}

TEST_F(PasswordSource, MissingOrMalformedIsRefusedWithoutShowingIt) {
    EXPECT_FALSE(loadPassword(password, error));
    EXPECT_NE(error.find("BT_BRIDGE_PASSWORD"), std::string::npos);

    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    EXPECT_FALSE(loadPassword(password, error));  // directory without the file

    writeCredential("secret\n");
    EXPECT_FALSE(loadPassword(password, error));
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_TRUE(password.empty());

    // One closing line feed is accepted in the file but not in the variable.
    setenv("BT_BRIDGE_PASSWORD", "ABCDEF\n", 1);
    EXPECT_FALSE(loadPassword(password, error));
}

// Whatever sits at the credential's path, the answer comes at once: a
// refusal, never a hang (a FIFO without a writer), an exception (a
// directory) or a read without end (a device).
TEST_F(PasswordSource, AnythingButARegularFileIsRefused) {
    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    const auto path = dir / "bt_bridge_password";
    const std::string cantRead = "no password: can't read " + path.string();
    struct Row {
        const char* what;
        void (*make)(const std::filesystem::path&);
    };
    const Row rows[] = {
        {"a directory",
         [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
        {"a FIFO without a writer",
         [](const std::filesystem::path& p) { mkfifo(p.c_str(), 0600); }},
        {"a link to /dev/null",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); }},
        {"a link to /dev/zero",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const Row& row : rows) {
        // Clears what the last row made; for a link it removes the link and not the device behind
        // it.
        std::filesystem::remove_all(path);
        row.make(path);
        // symlink_status looks at the entry itself without following a link. The check matters
        // because mkfifo's result is dropped, and a path left empty could be refused for the wrong
        // reason.
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << row.what;
        EXPECT_FALSE(loadPassword(password, error)) << row.what;
        EXPECT_EQ(error, cantRead) << row.what;
    }
}

TEST_F(PasswordSource, ALongFileIsRefusedWithoutReadingItAll) {
    // The first line alone would be a valid password, so the megabyte after it must lead to a
    // refusal, and one that differs from the can't-read message.
    writeCredential("QWERTY\n" + std::string(1 << 20, 'A'));
    EXPECT_FALSE(loadPassword(password, error));
    EXPECT_NE(error.find("bad password in"), std::string::npos) << error;
    EXPECT_TRUE(password.empty());
}

}  // namespace
