// The client name of the login line "[name:password]".
#pragma once

#include <cstddef>
#include <string_view>

// The longest name, in bytes.
inline constexpr std::size_t kMaxName = 19;

// At most kMaxName bytes, none of them '[', ']', ':' or a control character
// (bytes 0-31 and 127), which would break the login line's framing. Bytes
// from 128 up (UTF-8 text) are taken as they are; an empty name is valid.
bool isValidClientName(std::string_view name);
