#include "port.h"

#include <cstdio>
#include <cstdlib>

#include "console.h"

uint16_t parsePort(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > 65535) return 0;
    }
    return static_cast<uint16_t>(value);
}

uint16_t requirePort(const char* text) {
    const uint16_t port = parsePort(text);
    if (port == 0) {
        complainf("invalid port '%s': expected a number from 1 to 65535\n", text);
        std::exit(1);
    }
    return port;
}
