#include "common/credential.h"

CredentialText credentialValue(std::string_view content, std::string& value) {
    if (content.find('\0') != std::string_view::npos) return CredentialText::HasNul;
    // LF, or CR LF; a bare CR at the end stays part of the value and is refused below.
    while (!content.empty() && content.back() == '\n') {
        content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    }
    if (content.find_first_of("\r\n") != std::string_view::npos)
        return CredentialText::SeveralLines;
    value.assign(content);
    return CredentialText::Ok;
}

const char* credentialProblem(CredentialText text) {
    switch (text) {
        case CredentialText::HasNul:
            return "holds a NUL byte";
        case CredentialText::SeveralLines:
            return "holds more than one line";
        case CredentialText::Ok:
            break;
    }
    return "is good";
}
