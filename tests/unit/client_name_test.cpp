/*
 * Runs isValidClientName over names it has to accept and names it has to refuse; the limit counts
 * bytes, so two-byte letters use it up faster.
 */
#include "bridge/client_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClientName, AtMost19BytesWithoutFramingOrControlCharacters) {
    using namespace std::string_literals;
    // The name with the umlaut is split because \xbc would take the following c as another hex
    // digit.
    for (const std::string& good : {""s, "kitchen"s, std::string(19, 'n'),
                                    "K\xc3\xbc"
                                    "che"s,
                                    "\xc3\xa9"s + std::string(17, 'x'), "a b-c_d.e"s, "~"s})
        EXPECT_TRUE(isValidClientName(good)) << good;
    for (const std::string& bad :
         {std::string(20, 'n'),
          "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
          "\xc3\xa9\xc3\xa9"s,  // 10 characters, 20 bytes
          "a[b"s, "a]b"s, "hall:ABCDEF"s, "line\nfeed"s, "\r"s, "tab\t"s, "\x01raw"s, "\x7f"s,
          "esc\x1b[0m"s})
        EXPECT_FALSE(isValidClientName(bad)) << bad;
}

}  // namespace
