# Writes OUTPUT, a C++ file defining kPage and kPageSize from the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
     "// Made from page.html at build time.\n#include \"server/http/page.h\"\n"
     "const char kPage[] = {${bytes} 0};\nconst std::size_t kPageSize = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
