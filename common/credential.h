// What a credential file holds as a person writes it: the value on one line,
// then any line ends (LF or CR LF), which an editor adds.
#pragma once

#include <string>
#include <string_view>

enum class CredentialText {
    Ok,
    HasNul,        // a NUL byte anywhere
    SeveralLines,  // a line end before the value's end (a second line)
};

// The value of a credential file's content: trailing LF and CR LF dropped.
// value is set only when the result is Ok.
CredentialText credentialValue(std::string_view content, std::string& value);

// The reason for a refusal, for a message that never shows the content.
const char* credentialProblem(CredentialText text);
