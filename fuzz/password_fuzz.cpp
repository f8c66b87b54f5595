// The bridge's password text, from the environment or the credential file:
// only six upper-case ASCII letters pass, whatever bytes the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    bool expected = size == 6;
    for (std::size_t i = 0; i < size && expected; ++i) expected = data[i] >= 'A' && data[i] <= 'Z';
    if (isValidPassword(text) != expected) std::abort();
    return 0;
}
