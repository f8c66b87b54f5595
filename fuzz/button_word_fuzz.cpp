// The board's button word: isButtonWord must agree with a plain byte-by-byte
// reading of the matching rule for every chunk a read of 100 bytes can return
// (1 to 100 bytes), holdsButtonWord with it on every 100-byte piece of a
// larger read, and neither may look past what was read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "server/stmThread.h"

namespace {

constexpr char kWord[] = "BUTTON_PRESSED";  // 14 letters and the NUL

// Compares the chunk with the word, NUL included, over at most n bytes: fails
// at the first difference, succeeds when n is used up or both hold a NUL.
bool reference(const unsigned char* chunk, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char w = i < sizeof kWord ? static_cast<unsigned char>(kWord[i]) : 0;
        if (chunk[i] != w) return false;
        if (w == 0) return true;
    }
    return true;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0 || size > kWatcherRead) return 0;  // what one read of the watcher gives
    // An exact-size copy, so that reading one byte past the chunk is caught.
    std::unique_ptr<char[]> chunk(new char[size]);
    std::memcpy(chunk.get(), data, size);
    bool anyPiece = false;
    for (std::size_t at = 0; at < size; at += kButtonPiece)
        anyPiece = anyPiece || reference(data + at, std::min(kButtonPiece, size - at));
    check(holdsButtonWord(chunk.get(), size) == anyPiece);
    if (size > kButtonPiece) return 0;

    const bool got = isButtonWord(chunk.get(), size);
    check(got == reference(data, size));

    // Properties that follow from the rule, checked on the same input.
    if (got && size <= 14) check(std::memcmp(data, kWord, size) == 0);
    if (got && size > 14) check(std::memcmp(data, kWord, 15) == 0);
    if (size >= 14 && std::memcmp(data, kWord, 14) == 0 && size > 14 && data[14] != 0)
        check(!got);  // the word followed by anything but a NUL: a line feed, a second word
    return 0;
}
