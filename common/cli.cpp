/*
 * Turns a command line into checked values in steps: splitArguments separates option words from
 * positional ones, runGetopt passes the option words through getopt_long to the caller's take
 * function, and exitUnlessRun acts on the resulting status. The first two need the same option
 * table, since the split decides by it which words are values. The parse functions accept a text
 * only as a whole and write their output only on success, so a default set beforehand survives a
 * bad text.
 */
#include "cli.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// "--name" (no "=") that is, or abbreviates, an option taking a value.
bool wantsNextWord(const char* word, const std::vector<LongOption>& table) {
    const char* name = word + 2;
    if (std::strchr(name, '=') != nullptr || *name == '\0') return false;
    // getopt_long accepts abbreviations, so a prefix counts here too: with an option "port" that
    // takes a value, "--po" also claims the next word. Otherwise that word would end up among the
    // positional arguments.
    for (const LongOption& o : table)
        if (o.hasValue && std::strncmp(o.name, name, std::strlen(name)) == 0) return true;
    return false;
}

}  // namespace

void splitArguments(int argc, char** argv, const std::vector<LongOption>& table,
                    std::vector<char*>& options, std::vector<char*>& positional) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        if (!optionsEnded && std::strcmp(argv[i], "--") == 0) {
            optionsEnded = true;
        } else if (!optionsEnded && std::strncmp(argv[i], "--", 2) == 0) {
            options.push_back(argv[i]);
            // The value goes right behind its option, where getopt_long looks for it, even when it
            // begins with "--". After the last word there is nothing to take, and runGetopt
            // reports the missing value.
            if (wantsNextWord(argv[i], table) && i + 1 < argc) options.push_back(argv[++i]);
        } else {
            positional.push_back(argv[i]);
        }
    }
}

bool isDeviceAddress(const char* text) {
    if (text == nullptr || std::strlen(text) != 17) return false;
    // Six pairs and five colons make 17 characters, with the colons at positions 2, 5, 8, 11 and
    // 14, those with remainder 2.
    for (int i = 0; i < 17; ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool parseIpv4(const char* text, uint32_t& address) {
    in_addr a;
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

bool parseDigits(std::string_view text, uint64_t high, uint64_t& value) {
    // from_chars takes no '+', nor a '-' for an unsigned type, nor blanks.
    uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, v);
    // A stop before end means trailing characters, as in "12x". Empty text and numbers beyond 64
    // bits come back as errors.
    if (error != std::errc() || stop != end || v > high) return false;
    value = v;
    return true;
}

bool parseNumber(const char* text, int32_t low, int32_t high, int32_t& value) {
    uint64_t v = 0;
    // A negative high would become a huge unsigned limit in the cast, so it is refused first. Past
    // this test v is at most high and fits int32_t.
    if (text == nullptr || high < 0 || !parseDigits(text, static_cast<uint64_t>(high), v) ||
        static_cast<int64_t>(v) < low)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool parseIpv4Range(const char* text, Ipv4Range& range) {
    if (text == nullptr) return false;
    const char* slash = std::strchr(text, '/');
    int32_t prefix = 32;
    std::string address = slash ? std::string(text, slash) : std::string(text);
    if (slash != nullptr && !parseNumber(slash + 1, 0, 32, prefix)) return false;
    uint32_t a = 0;
    if (!parseIpv4(address.c_str(), a)) return false;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0, whose mask
    // matches every address. Prefix 24 shifts by 8 and gives 0xFFFFFF00.
    range.mask = prefix == 0 ? 0u : ~uint32_t{0} << (32 - prefix);
    range.network = a & range.mask;
    return true;
}

bool inRange(const Ipv4Range& range, uint32_t address) {
    return (address & range.mask) == range.network;
}

std::string versionLine(const char* program) {
    return std::string(program) + " " + ALARM_CLOCK_VERSION;
}

std::string helpText(const char* program, const char* arguments, const char* summary,
                     const char* options, int column, const char* notes) {
    std::string text = std::string("Usage : ") + program + " [OPTION]... " + arguments + "\n" +
                       summary + "\n\n" + options;
    for (const char* line : {"  --help", "  --version"}) {
        const int width = static_cast<int>(std::strlen(line));
        // With column 20, "  --help" (8 characters) gets 12 blanks and "  --version" (11) gets 9;
        // a column too small still leaves one.
        text += line + std::string(static_cast<std::size_t>(std::max(1, column - width)), ' ');
        text += line[4] == 'h' ? "this text\n" : "program and version\n";
    }
    return text + "An empty value is the same as leaving the option out.\n" + notes;
}

void exitUnlessRun(ParseStatus status, const char* argv0, std::string (*help)(const char*),
                   const std::string& error) {
    switch (status) {
        case ParseStatus::Help:
            std::fputs(help(argv0).c_str(), stdout);
            std::exit(0);
        case ParseStatus::Version:
            std::puts(versionLine(programName(argv0)).c_str());
            std::exit(0);
        case ParseStatus::Error:
            fatalx("%s (see --help)", error.c_str());
        case ParseStatus::Run:
            break;
    }
}

const char* programName(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

ParseStatus runGetopt(const char* program, const std::vector<char*>& optionWords,
                      const std::vector<LongOption>& table,
                      std::string (*take)(void* out, int code, const char* value), void* out,
                      std::string& error) {
    std::vector<option> longs;
    for (const LongOption& o : table)
        longs.push_back(
            {o.name,
             o.optionalValue ? optional_argument : (o.hasValue ? required_argument : no_argument),
             nullptr, o.code});
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({"version", no_argument, nullptr, 'V'});
    longs.push_back({nullptr, 0, nullptr, 0});

    std::vector<char*> args;
    std::string name = program;
    // getopt_long starts reading after element 0, so the program name fills that place.
    args.push_back(name.data());
    args.insert(args.end(), optionWords.begin(), optionWords.end());
    args.push_back(nullptr);

    bool help = false, version = false;
    error.clear();
    optind = 0;  // full re-initialisation, so the parser can run more than once
    opterr = 0;
    const int argc = static_cast<int>(args.size()) - 1;
    for (;;) {
        // The leading colon makes a missing value come back as ':' instead of '?', so that it gets
        // its own message.
        const int code = getopt_long(argc, args.data(), ":", longs.data(), nullptr);
        if (code == -1) break;
        // optind has already moved past the word just handled, so the word to name in a message is
        // the one before it.
        const char* word = args[static_cast<std::size_t>(optind) - 1];
        std::string problem;
        if (code == 'h') {
            help = true;
        } else if (code == 'V') {
            version = true;
        } else if (code == '?') {
            // optopt holds the option's code when a known option got an unwanted value, and 0 when
            // the name is unknown.
            problem = std::strchr(word, '=') && optopt != 0
                          ? std::string("option '") + word + "' takes no value"
                          : std::string("unknown option '") + word + "'";
        } else if (code == ':') {
            problem = std::string("option '") + word + "' needs a value";
        } else {
            problem = take(out, code, optarg);
        }
        // Only the first error is kept, but the loop goes on, so that a later --help or --version
        // is still seen.
        if (!problem.empty() && error.empty()) error = name + ": " + problem;
    }
    if (help) return ParseStatus::Help;
    if (version) return ParseStatus::Version;
    return error.empty() ? ParseStatus::Run : ParseStatus::Error;
}
