/*
 * Turns port text into a number, with 0 meaning refused, which requirePort makes fatal.
 */
#include "port.h"

#include <cstdio>
#include <cstdlib>

#include "cli.h"
#include "log.h"

uint16_t parsePort(const char* text) {
    uint64_t value = 0;
    if (text == nullptr || !parseDigits(text, 65535, value)) return 0;
    // The limit of 65535 keeps this cast from losing bits.
    return static_cast<uint16_t>(value);
}

uint16_t requirePort(const char* text) {
    const uint16_t port = parsePort(text);
    if (port == 0) {
        fatalx("invalid port '%s': expected a number from 1 to 65535", text);
    }
    return port;
}
