/*
 * Refuses client names that are too long or would break the login line.
 */
#include "client_name.h"

bool isValidClientName(std::string_view name) {
    if (name.size() > kMaxName) return false;
    for (const char c : name) {
        // Where char is signed, bytes from 128 up would compare below 32 and be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127 || c == '[' || c == ']' || c == ':') return false;
    }
    return true;
}
