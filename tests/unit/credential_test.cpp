#include "common/credential.h"

#include <gtest/gtest.h>

namespace {

// What an editor leaves at the end of a credential goes; what would make a
// second value, or a NUL that C strings would cut at, is refused.
TEST(Credential, LineEndsDroppedNulAndSecondLinesRefused) {
    using std::string_literals::operator""s;
    const struct {
        std::string content;
        CredentialText result;
        const char* value;
    } rows[] = {
        {"secret", CredentialText::Ok, "secret"},
        {"secret\n", CredentialText::Ok, "secret"},
        {"secret\r\n", CredentialText::Ok, "secret"},
        {"secret\n\n", CredentialText::Ok, "secret"},
        {"secret\r\n\r\n", CredentialText::Ok, "secret"},
        {"sec ret\t", CredentialText::Ok, "sec ret\t"},
        {"", CredentialText::Ok, ""},
        {"\n", CredentialText::Ok, ""},
        {"secret\r", CredentialText::SeveralLines, ""},
        {"secret\nmore\n", CredentialText::SeveralLines, ""},
        {"\nsecret", CredentialText::SeveralLines, ""},
        {"sec\rret", CredentialText::SeveralLines, ""},
        {"sec\0ret"s, CredentialText::HasNul, ""},
        {"secret\n\0"s, CredentialText::HasNul, ""},
    };
    for (const auto& row : rows) {
        std::string value = "unchanged";
        EXPECT_EQ(credentialValue(row.content, value), row.result) << row.content;
        EXPECT_EQ(value, row.result == CredentialText::Ok ? row.value : "unchanged") << row.content;
    }
    EXPECT_STRNE(credentialProblem(CredentialText::HasNul),
                 credentialProblem(CredentialText::SeveralLines));
}

}  // namespace
