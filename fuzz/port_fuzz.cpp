// Port texts from the command line of both programs: parsePort must accept
// exactly the plain decimal numbers 1 to 65535 (leading zeros allowed) and
// give their value, and 0 for every other text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/port.h"

namespace {

uint16_t reference(const std::string& text) {
    if (text.empty()) return 0;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // An argument is a NUL-terminated text: the input up to its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
    if (parsePort(text.c_str()) != reference(text)) std::abort();
    return 0;
}
