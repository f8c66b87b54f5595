/*
 * Checks the helpers that format the timestamp line, parse a port number and fill in an RFCOMM
 * address, mostly by comparing exact output for chosen inputs. Formatting is tested with fixed
 * dates, while the line for the current time is checked only for its length, tag and newline.
 */
#include "common/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/port.h"
#include "common/rfcomm.h"

namespace {

// Takes calendar values and shifts them to what tm stores: years since 1900 and months from 0. The
// weekday (0 is Sunday) is stored as given, not derived from the date.
std::tm dateTime(int year, int month, int day, int hour, int minute, int second, int weekday) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_wday = weekday;
    return t;
}

TEST(Timestamp, FormatsTaggedZeroPaddedLine) {
    // The printed year is tm_year - 100, padded to two digits but not cut to them: 1999 is stored
    // as 99 and gives -1, 2100 is stored as 200 and gives 100. Second 60 is a leap second and is
    // printed as it is.
    struct Case {
        std::tm when;
        const char* expected;
    } cases[] = {
        {dateTime(2025, 3, 5, 7, 4, 9, 3), "[GETTIME]25.03.05 07:04:09 Wed\n"},
        {dateTime(2025, 3, 9, 23, 59, 60, 0), "[GETTIME]25.03.09 23:59:60 Sun\n"},
        {dateTime(2025, 3, 8, 0, 0, 0, 6), "[GETTIME]25.03.08 00:00:00 Sat\n"},
        {dateTime(2000, 1, 1, 0, 0, 0, 6), "[GETTIME]00.01.01 00:00:00 Sat\n"},
        {dateTime(1999, 12, 31, 12, 0, 0, 5), "[GETTIME]-1.12.31 12:00:00 Fri\n"},
        {dateTime(2100, 1, 1, 0, 0, 0, 5), "[GETTIME]100.01.01 00:00:00 Fri\n"},
        {dateTime(1901, 1, 1, 0, 0, 0, 2), "[GETTIME]-99.01.01 00:00:00 Tue\n"},
    };
    for (const Case& c : cases) {
        char line[kTimestampSize];
        // With the buffer full of x, a missing terminator would show up as extra characters.
        std::memset(line, 'x', sizeof line);
        formatTimestamp(c.when, line);
        EXPECT_STREQ(line, c.expected);
    }
}

TEST(Timestamp, CurrentTimeLineHasTheFixedShape) {
    char line[kTimestampSize];
    getlocaltime(line);
    // 9 for the tag, 8 for the date, 8 for the time, 3 for the weekday, two spaces and the
    // newline.
    ASSERT_EQ(std::strlen(line), 31u) << line;
    EXPECT_EQ(std::string(line, 9), "[GETTIME]");
    EXPECT_EQ(line[30], '\n');
}

// 0 is the answer for everything refused, including port 0 itself. Leading zeros are fine, so the
// value decides and not the number of digits; the last row is too large even for 64 bits.
TEST(Port, AcceptsOnlyPlainNumbersFrom1To65535) {
    struct Case {
        const char* text;
        unsigned port;
    } cases[] = {
        {"5000", 5000}, {"1", 1},     {"65535", 65535}, {"00080", 80}, {"065535", 65535},
        {"0", 0},       {"65536", 0}, {"70000", 0},     {"-1", 0},     {"+80", 0},
        {" 80", 0},     {"80a", 0},   {"", 0},          {"word", 0},   {"99999999999999999999", 0}};
    for (const Case& c : cases) EXPECT_EQ(parsePort(c.text), c.port) << '"' << c.text << '"';
}

TEST(RfcommAddress, IsTheTenByteKernelRecord) {
    sockaddr_rc a;
    std::memset(&a, 0xA5, sizeof a);  // whatever the storage held before
    makeRfcommAddress("00:1A:7D:DA:71:13", 1, a);
    unsigned char bytes[10];
    static_assert(sizeof a == sizeof bytes);
    std::memcpy(bytes, &a, sizeof bytes);
    const uint16_t family = AF_BLUETOOTH;
    unsigned char expected[10];
    std::memcpy(expected, &family, 2);  // host byte order
    // str2ba stores the address least significant byte first.
    const unsigned char address[6] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
    std::memcpy(expected + 2, address, 6);
    expected[8] = 1;
    // The last byte is padding after the channel; it is compared as well, so it must be cleared
    // rather than keep its 0xA5.
    expected[9] = 0;
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

}  // namespace
