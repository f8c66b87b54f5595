// The page, page.html embedded at build time.
#pragma once

#include <cstddef>

extern const char kPage[];
extern const std::size_t kPageSize;
