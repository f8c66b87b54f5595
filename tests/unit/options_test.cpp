/*
 * Feeds argument lists to the option parsers of the server and the bridge, then tests the smaller
 * parsers for device addresses, IPv4 ranges and the journal's stream name, and the priority
 * prefixes of log lines. Argv turns a list of words into the argc and argv that the option parsers
 * take. A parse returns a status, fills an options struct and puts its message into a string.
 * Positional arguments come back as char pointers, so the Argv has to live as long as they are
 * read.
 */
#include "bridge/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cli.h"
#include "common/console.h"
#include "server/options.h"

namespace {

// argv from words, program name first; the strings outlive the parse.
struct Argv {
    // The pointers are taken from the member after the move, not from the parameter: a short
    // string keeps its characters inside the object, so its address changes when it moves. For the
    // same reason words_ must not change afterwards, and a copied Argv would still point into the
    // strings of the first.
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_) pointers_.push_back(w.data());
        // C programs may rely on argv[argc] being null. argc() counts words_, so this entry is not
        // included.
        pointers_.push_back(nullptr);
    }
    // The program's name, then its arguments.
    Argv(const char* program, const std::vector<std::string>& args)
        : Argv(withProgram(program, args)) {}
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    // Static, because it runs while the delegating constructor is still preparing its argument and
    // no object exists yet.
    static std::vector<std::string> withProgram(const char* program,
                                                const std::vector<std::string>& args) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
    // Owns the characters; pointers_ only refers to them.
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// Copies the pointers' texts into strings so that a comparison looks at content instead of
// addresses. A null entry is not allowed.
std::vector<std::string> texts(const std::vector<char*>& v) {
    return {v.begin(), v.end()};
}

// What is compared depends on the status: the positional words for Run, the error part for Error.
// In a Help or Version row the other fields are just fillers.
struct ServerCase {
    std::vector<std::string> args;
    ParseStatus status;
    std::vector<std::string> positional;
    std::string errorPart;  // in the error line
};

// The number of positional words is not the parser's business: none and two both give Run. Options
// may stand before or after them, until a "--" makes every later word positional.
TEST(ServerOptions, Table) {
    using S = ParseStatus;
    // Limits are tried on both sides: 30 snooze minutes pass and 31 fail, 721 ring minutes fail
    // while 720 are accepted in a later test. Leading zeros are fine ("005"), but a sign or a
    // trailing letter is not. "--days" and "--ring-minutes" need an "--alarm", for which "off" is
    // enough. Three times in one option and two in the next make five alarms, over the limit of 4.
    // "--help" wins even after an unknown option. The escape byte must appear in the message as
    // the text \x1b, so that it cannot act on a terminal.
    const ServerCase cases[] = {
        {{"5000"}, S::Run, {"5000"}, ""},
        {{}, S::Run, {}, ""},
        {{"5000", "extra"}, S::Run, {"5000", "extra"}, ""},
        // Only "--" words are options: a port text such as -1 stays positional.
        {{"-1"}, S::Run, {"-1"}, ""},
        {{"-h"}, S::Run, {"-h"}, ""},
        {{"--alarm=06:45", "5000"}, S::Run, {"5000"}, ""},
        {{"5000", "--alarm", "6:45"}, S::Run, {"5000"}, ""},  // the value in the next word
        {{"--ala", "6:45", "5000"}, S::Run, {"5000"}, ""},    // an abbreviation
        {{"--", "--alarm=06:45"}, S::Run, {"--alarm=06:45"}, ""},
        {{"--alarm=24:00", "5000"}, S::Error, {}, "alarm_server: invalid alarm time '24:00'"},
        // An empty value is the built-in behaviour, as the units pass every setting.
        {{"--alarm=", "--days=", "--ring-minutes=", "--device=", "--listen=", "--board-from=",
          "5000"},
         S::Run,
         {"5000"},
         ""},
        {{"--board-from=10.0.0.0/8,1.2.3.4/33", "5000"}, S::Error, {}, "'1.2.3.4/33'"},
        {{"--days=mon-fri", "5000"}, S::Error, {}, "--days needs --alarm"},
        {{"--ring-minutes=5", "5000"}, S::Error, {}, "--ring-minutes needs --alarm"},
        {{"--alarm=6:45", "--days=monday", "5000"}, S::Error, {}, "invalid days 'monday'"},
        {{"--alarm=6:45", "--ring-minutes=0", "5000"}, S::Error, {}, "invalid ring minutes '0'"},
        {{"--alarm=6:45", "--ring-minutes=721", "5000"}, S::Error, {}, "'721'"},
        {{"--alarm=6:45", "--ring-minutes=-5", "5000"}, S::Error, {}, "'-5'"},
        {{"--device=00:11:22:33:44:GG", "5000"}, S::Error, {}, "invalid device address"},
        {{"--device=00:11:22:33:44", "5000"}, S::Error, {}, "invalid device address"},
        {{"--listen=127.1", "5000"}, S::Error, {}, "invalid listen address '127.1'"},
        {{"--board-from=10.0.0.0/33", "5000"}, S::Error, {}, "invalid board address"},
        {{"--board-from=10.0.0.0/", "5000"}, S::Error, {}, "invalid board address"},
        {{"--bogus", "5000"}, S::Error, {}, "unknown option '--bogus'"},
        {{"5000", "--alarm"}, S::Error, {}, "option '--alarm' needs a value"},
        {{"--version=2", "5000"}, S::Error, {}, "option '--version=2' takes no value"},
        {{"--help"}, S::Help, {}, ""},
        {{"--bogus", "--help", "1", "2"}, S::Help, {}, ""},
        {{"--version"}, S::Version, {}, ""},
        {{"--check", "5000"}, S::Run, {"5000"}, ""},
        {{"--check=yes", "5000"}, S::Error, {}, "option '--check=yes' takes no value"},
        {{"--check", "--alarm=6:99", "5000"}, S::Error, {}, "invalid alarm time '6:99'"},
        {{"--alarm=06:45@mon-fri 09:00@sat,sun", "--alarm=7:00", "5000"}, S::Run, {"5000"}, ""},
        {{"--alarm=off", "--days=mon-fri", "--ring-minutes=5", "5000"}, S::Run, {"5000"}, ""},
        {{"--alarm=06:45@mon-fry", "5000"}, S::Error, {}, "invalid days in alarm '06:45@mon-fry'"},
        {{"--alarm=06:45@", "5000"}, S::Error, {}, "invalid days in alarm '06:45@'"},
        {{"--alarm=06:45 25:00", "5000"}, S::Error, {}, "invalid alarm time '25:00'"},
        {{"--alarm=06:45/OFF 07:00@sat/off", "5000"}, S::Run, {"5000"}, ""},
        {{"--alarm=06:45/of", "5000"}, S::Error, {}, "invalid alarm time '06:45/of'"},
        {{"--alarm=06:45@sat/off/off", "5000"}, S::Error, {}, "invalid days in alarm"},
        {{"--alarm=\x1b[31m", "5000"}, S::Error, {}, "invalid alarm time '\\x1b[31m'"},
        {{"--alarm=   ", "5000"}, S::Error, {}, "invalid alarm '   '"},
        {{"--alarm=off 06:45", "5000"}, S::Error, {}, "--alarm=off takes no alarm time"},
        {{"--alarm=1:00 2:00 3:00", "--alarm=4:00 5:00", "5000"}, S::Error, {}, "at most 4 alarms"},
        {{"--snooze-minutes=30", "5000"}, S::Run, {"5000"}, ""},
        {{"--snooze-minutes=0", "5000"}, S::Error, {}, "invalid snooze minutes '0'"},
        {{"--snooze-minutes=31", "5000"}, S::Error, {}, "invalid snooze minutes '31'"},
        {{"--snooze-minutes=9x", "5000"}, S::Error, {}, "invalid snooze minutes '9x'"},
        {{"--snooze-minutes=+5", "5000"}, S::Error, {}, "invalid snooze minutes '+5'"},
        {{"--snooze-minutes=005", "5000"}, S::Run, {"5000"}, ""},
        {{"--snooze-minutes=99999999999999999999", "5000"}, S::Error, {}, "invalid snooze minutes"},
    };
    for (const ServerCase& c : cases) {
        Argv argv("/usr/bin/alarm_server", c.args);
        // New for each case, so that no value of an earlier row can carry over.
        ServerOptions options;
        std::string error;
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(parseServerOptions(argv.argc(), argv.argv(), options, error), c.status) << what;
        if (c.status == ParseStatus::Run) {
            EXPECT_EQ(texts(options.positional), c.positional) << what;
        }
        if (c.status == ParseStatus::Error) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << what << ": " << error;
            // The message starts with the bare program name although argv[0] holds a full path,
            // and it is one line without a line end.
            EXPECT_EQ(error.rfind("alarm_server: ", 0), 0u) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
    }
}

// The same alarm given twice is one alarm; off in any case.
TEST(ServerOptions, DuplicateAlarmsAreOneAndOffInAnyCase) {
    // Two entries are the same alarm when both time and days agree: "06:45" equals "6:45", but
    // 06:45@mon-fri and 06:45@sat,sun are two. Duplicates go before the limit of 4 is applied, so
    // the row with five times passes with 2 alarms. They are also found across separate "--alarm"
    // options.
    const struct {
        std::vector<std::string> args;
        std::size_t alarms;
        bool off;
    } rows[] = {
        {{"--alarm=06:45 06:45 06:45 06:45"}, 1, false},
        {{"--alarm=06:45 6:45", "--alarm=06:45"}, 1, false},
        {{"--alarm=06:45 06:45 06:45 06:45 07:00"}, 2, false},
        {{"--alarm=06:45@mon-fri 06:45@sat,sun 06:45@mon-fri"}, 2, false},
        {{"--alarm=OFF"}, 0, true},
        {{"--alarm=Off"}, 0, true},
    };
    for (const auto& row : rows) {
        std::vector<std::string> args = row.args;
        args.push_back("5000");
        Argv argv("alarm_server", args);
        ServerOptions o;
        std::string error;
        const std::string what = testing::PrintToString(args);
        ASSERT_EQ(parseServerOptions(argv.argc(), argv.argv(), o, error), ParseStatus::Run)
            << what << ": " << error;
        // The list of alarms and the plan built from it have to agree on the count; "off" leaves
        // both empty and sets its flag.
        EXPECT_EQ(o.alarms.size(), row.alarms) << what;
        EXPECT_EQ(alarmCount(o.plan), static_cast<int32_t>(row.alarms)) << what;
        EXPECT_EQ(o.alarmOff, row.off) << what;
    }
}

TEST(ServerOptions, ValuesReachTheStruct) {
    Argv argv({"alarm_server", "--alarm=6:05", "--days=sat,sun", "5000", "--ring-minutes=720",
               "--device=AA:bb:CC:dd:EE:ff", "--listen=192.168.1.2", "--board-from=10.1.0.0/16",
               "--board-from=192.168.1.7", "--board-from=172.16.0.0/12, 8.8.8.8"});
    ServerOptions o;
    std::string error;
    ASSERT_EQ(parseServerOptions(argv.argc(), argv.argv(), o, error), ParseStatus::Run) << error;
    EXPECT_TRUE(o.plan.daily);
    EXPECT_EQ(o.plan.hour, 6);
    EXPECT_EQ(o.plan.minute, 5);
    // Bit 0 is Sunday and bit 6 Saturday, so "sat,sun" gives 64 + 1 = 65.
    EXPECT_EQ(o.plan.days, (1 << 6) | 1);
    EXPECT_EQ(o.plan.ringMinutes, 720);
    EXPECT_EQ(o.device, "AA:bb:CC:dd:EE:ff");
    EXPECT_EQ(o.listenAddress, 0xC0A80102u);
    ASSERT_EQ(o.boardFrom.size(), 4u);
    EXPECT_TRUE(inRange(o.boardFrom[2], 0xAC1F0001u));
    EXPECT_TRUE(inRange(o.boardFrom[3], 0x08080808u));
    EXPECT_TRUE(inRange(o.boardFrom[0], 0x0A01FFFEu));
    EXPECT_FALSE(inRange(o.boardFrom[0], 0x0A020001u));
    EXPECT_TRUE(inRange(o.boardFrom[1], 0xC0A80107u));
    // An address without a prefix length stands for itself alone, so the neighbour .8 is outside.
    EXPECT_FALSE(inRange(o.boardFrom[1], 0xC0A80108u));
    EXPECT_EQ(texts(o.positional), std::vector<std::string>{"5000"});

    // Several alarms: their own days, else --days, whichever comes first.
    Argv several({"alarm_server", "--alarm=06:45@mon-fri 09:00@sat,sun/off", "--alarm=12:30",
                  "--days=wed", "5000"});
    ServerOptions m;
    ASSERT_EQ(parseServerOptions(several.argc(), several.argv(), m, error), ParseStatus::Run)
        << error;
    ASSERT_EQ(alarmCount(m.plan), 3);
    // Monday to Friday are bits 1 to 5: 2 + 4 + 8 + 16 + 32 = 0x3e. Saturday with Sunday is 0x41.
    // 12:30 names no days of its own and takes Wednesday, bit 3, from "--days", though that option
    // comes after it.
    const AlarmTime expected[] = {{6, 45, 0x3e}, {9, 0, 0x41}, {12, 30, 1 << 3}};
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(alarmOf(m.plan, i).hour, expected[i].hour) << i;
        EXPECT_EQ(alarmOf(m.plan, i).minute, expected[i].minute) << i;
        EXPECT_EQ(alarmOf(m.plan, i).days, expected[i].days) << i;
        EXPECT_EQ(alarmOf(m.plan, i).on, i != 1) << i;  // 09:00 kept switched off
    }
    Argv off({"alarm_server", "--days=sat", "--alarm=off", "--snooze-minutes=4", "5000"});
    ServerOptions o2;
    ASSERT_EQ(parseServerOptions(off.argc(), off.argv(), o2, error), ParseStatus::Run) << error;
    EXPECT_TRUE(o2.alarmOff);
    // "off" still sets daily, with no alarm in the plan. That tells it apart from the plain
    // invocation below, where daily is false.
    EXPECT_TRUE(o2.plan.daily);
    EXPECT_EQ(alarmCount(o2.plan), 0);
    EXPECT_EQ(o2.days, 1 << 6);  // for an alarm set over MQTT
    EXPECT_EQ(o2.snoozeMinutes, 4);

    // Defaults: the plain invocation.
    Argv plain({"alarm_server", "5000"});
    ServerOptions d;
    ASSERT_EQ(parseServerOptions(plain.argc(), plain.argv(), d, error), ParseStatus::Run);
    EXPECT_FALSE(d.plan.daily);
    EXPECT_EQ(d.plan.days, kEveryDay);
    EXPECT_EQ(d.plan.ringMinutes, 60);
    EXPECT_TRUE(d.device.empty());
    EXPECT_EQ(d.listenAddress, 0u);
    EXPECT_TRUE(d.boardFrom.empty());
    EXPECT_EQ(d.snoozeMinutes, 9);
}

// "--device" may stand before or between the positional words without changing their count. The
// server's "--alarm" is an unknown option here and gives an error.
TEST(BridgeOptions, DeviceHelpVersionAndPositionals) {
    struct Case {
        std::vector<std::string> args;
        ParseStatus status;
        std::string device;
        std::size_t positional;
    } cases[] = {
        {{"127.0.0.1", "7000", "n"}, ParseStatus::Run, "", 3},
        {{"--device=00:1A:7D:DA:71:13", "127.0.0.1", "7000", "n"},
         ParseStatus::Run,
         "00:1A:7D:DA:71:13",
         3},
        {{"127.0.0.1", "--device", "00:1A:7D:DA:71:13", "7000", "n"},
         ParseStatus::Run,
         "00:1A:7D:DA:71:13",
         3},
        {{"--device=00:1A:7D:DA:71", "127.0.0.1", "7000", "n"}, ParseStatus::Error, "", 0},
        {{"--alarm=06:45", "127.0.0.1", "7000", "n"}, ParseStatus::Error, "", 0},
        {{"--help"}, ParseStatus::Help, "", 0},
        {{"--version"}, ParseStatus::Version, "", 0},
    };
    for (const Case& c : cases) {
        Argv argv("bt_bridge", c.args);
        BridgeOptions o;
        std::string error;
        const std::string what = testing::PrintToString(c.args);
        // An ASSERT inside the loop: the first wrong status ends the test, and later rows are not
        // tried.
        ASSERT_EQ(parseBridgeOptions(argv.argc(), argv.argv(), o, error), c.status) << what;
        // The values are compared only after a Run; for the other statuses the row's device and
        // count are fillers.
        if (c.status != ParseStatus::Run) continue;
        EXPECT_EQ(o.device, c.device) << what;
        EXPECT_EQ(o.positional.size(), c.positional) << what;
    }
}

TEST(Options, CheckIsOnlyWhereGiven) {
    // The round with false shows that the flag stays unset by default. In the other round it goes
    // first for the server and last for the bridge, as its place must not matter.
    for (const bool given : {false, true}) {
        std::vector<std::string> server{"5000"}, bridge{"127.0.0.1", "7000", "n"};
        if (given) {
            server.insert(server.begin(), "--check");
            bridge.push_back("--check");
        }
        Argv serverArgv("alarm_server", server), bridgeArgv("bt_bridge", bridge);
        ServerOptions s;
        BridgeOptions b;
        std::string error;
        ASSERT_EQ(parseServerOptions(serverArgv.argc(), serverArgv.argv(), s, error),
                  ParseStatus::Run);
        ASSERT_EQ(parseBridgeOptions(bridgeArgv.argc(), bridgeArgv.argv(), b, error),
                  ParseStatus::Run);
        EXPECT_EQ(s.check, given);
        EXPECT_EQ(b.check, given);
        // Still three words: "--check" is taken out and not counted as positional.
        EXPECT_EQ(b.positional.size(), 3u);
    }
}

TEST(Cli, DeviceAddressIsSixTwoDigitHexBytes) {
    // Length alone proves nothing: "0:11:22:33:44:55:" and " 0:11:22:33:44:55" have the right 17
    // characters, but not two hex digits in each place.
    const std::pair<const char*, bool> cases[] = {
        {"00:11:22:33:44:55", true},  {"aa:BB:cc:DD:ee:FF", true},
        {"00:11:22:33:44:5", false},  {"00:11:22:33:44:555", false},
        {"00-11-22-33-44-55", false}, {"0:11:22:33:44:55:", false},
        {"00:11:22:33:44:5g", false}, {"", false},
        {"001122334455", false},      {" 0:11:22:33:44:55", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(isDeviceAddress(text), ok) << text;
}

TEST(Cli, Ipv4RangesAndPrefixes) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t in, out;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001u, 0x7F000002u},
        {"10.0.0.0/8", true, 0x0AFFFFFFu, 0x0B000000u},
        {"10.9.9.9/8", true, 0x0A000001u, 0x0B000000u},  // host bits ignored
        {"0.0.0.0/0", true, 0xFFFFFFFFu, 0},             // (out unused: everything is in)
        {"192.168.1.0/24", true, 0xC0A801FFu, 0xC0A80200u},
        {"192.168.1.1/32", true, 0xC0A80101u, 0xC0A80100u},
        {"192.168.1.1/33", false, 0, 0},
        {"192.168.1.1/-1", false, 0, 0},
        {"192.168.1.1/", false, 0, 0},
        {"192.168.1", false, 0, 0},
        {"127.000.000.010", false, 0, 0},
        {"::1", false, 0, 0},
    };
    for (const Case& c : cases) {
        Ipv4Range r{};
        EXPECT_EQ(parseIpv4Range(c.text, r), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_TRUE(inRange(r, c.in)) << c.text;
        // A mask of 0 fixes no bits and so matches every address; there is nothing outside to
        // test.
        if (r.mask != 0) {
            EXPECT_FALSE(inRange(r, c.out)) << c.text;
        }
    }
}

TEST(Console, JournalStreamNamesTheFile) {
    // systemd writes the stream's device and inode numbers as "device:inode", and both must match
    // in full. The longest number is 2^64 + 12, which would wrap round to 12 if overflow went
    // unnoticed.
    struct Case {
        const char* text;
        bool names;
    } cases[] = {
        {"12:345", true},   {"12:346", false},
        {"13:345", false},  {"12:345x", false},
        {"12:", false},     {":345", false},
        {"", false},        {"12345", false},
        {"-12:345", false}, {"18446744073709551628:345", false},
    };
    for (const Case& c : cases) EXPECT_EQ(journalNames(c.text, 12, 345), c.names) << c.text;
    // Null is what getenv returns for a variable that is not set.
    EXPECT_FALSE(journalNames(nullptr, 12, 345));
}

TEST(Console, PriorityBeforeEveryLineOnlyForTheJournal) {
    // The journal reads a leading "<n>" as the priority of that line, so each line needs its own:
    // "a\nb\n" becomes "<3>a\n<3>b\n". An empty line gets one too, but nothing follows the last
    // line end. A text without a line end is not given one, and an empty text stays empty.
    struct Case {
        int priority;
        const char* text;
        const char* journal;
    } cases[] = {
        {kDebug, "0, 5\n", "<7>0, 5\n"},
        {kDebug, "LED@0@buzzer@0@motor@0\n\n", "<7>LED@0@buzzer@0@motor@0\n<7>\n"},
        {kNotice, "alarm ringing\n", "<5>alarm ringing\n"},
        {kErr, "a\nb\n", "<3>a\n<3>b\n"},
        {kDebug, "SRV:no line end", "<7>SRV:no line end"},
        {kInfo, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(prefixLines(c.priority, c.text, true), c.journal) << c.text;
        // Without the journal the text comes back unchanged, whatever its priority.
        EXPECT_EQ(prefixLines(c.priority, c.text, false), c.text) << c.text;
    }
}

}  // namespace
