// Command-line helpers shared by both programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A device address: six two-digit hexadecimal bytes separated by colons.
bool isDeviceAddress(const char* text);

// A dotted-decimal IPv4 address (inet_pton), in host byte order.
bool parseIpv4(const char* text, uint32_t& address);

// A decimal number from 0 to high: digits only (leading zeros allowed), no
// sign or blank. value is set only when it is one.
bool parseDigits(std::string_view text, uint64_t high, uint64_t& value);

// A decimal number from low to high, digits only.
bool parseNumber(const char* text, int32_t low, int32_t high, int32_t& value);

// An IPv4 network "A.B.C.D" or "A.B.C.D/PREFIX" (0 to 32), host byte order.
struct Ipv4Range {
    uint32_t network;
    uint32_t mask;
};
bool parseIpv4Range(const char* text, Ipv4Range& range);
bool inRange(const Ipv4Range& range, uint32_t address);

struct LongOption {
    const char* name;
    bool hasValue;
    int code;
    bool optionalValue = false;  // "--name" alone or "--name=VALUE" (value null when alone)
};

// Splits argv[1..] into option words (those that begin with "--", up to a
// bare "--", and the value word after an option of the table that takes one
// and has no "=VALUE") and positional arguments (everything else, and all
// that follows a bare "--"), each in its order. Only "--" words are options,
// so positional texts such as "-1" keep their meaning.
void splitArguments(int argc, char** argv, const std::vector<LongOption>& table,
                    std::vector<char*>& options, std::vector<char*>& positional);

// The outcome of parsing a command line.
enum class ParseStatus { Run, Help, Version, Error };

// Program name and version for --version.
std::string versionLine(const char* program);

// The --help text: the usage line for arguments, the summary line, the
// options (lines already formatted, their descriptions from column), then
// --help and --version, the note on empty values and the notes given.
std::string helpText(const char* program, const char* arguments, const char* summary,
                     const char* options, int column, const char* notes = "");

// Acts on the outcome of parsing: the help text (from help) or the version
// on standard output and exit 0, or the error on standard error and exit 1.
// Returns only for ParseStatus::Run.
void exitUnlessRun(ParseStatus status, const char* argv0, std::string (*help)(const char*),
                   const std::string& error);

// The text after the last '/' of argv[0].
const char* programName(const char* argv0);

// Runs getopt_long over the option words: for each recognised option calls
// take(code, value) (value null for options without one), which returns an
// error text or "" when the value is good. Unknown options, missing or
// unexpected values and take's errors give ParseStatus::Error with error set
// ("PROGRAM: ..."). --help and --version win over any error.
ParseStatus runGetopt(const char* program, const std::vector<char*>& optionWords,
                      const std::vector<LongOption>& table,
                      std::string (*take)(void* out, int code, const char* value), void* out,
                      std::string& error);
