/*
 * Checks the text that the MQTT side of the server reads and writes: command payloads, the state
 * JSON, the discovery configs, the state file and the broker address. The functions under test are
 * called directly with plain values, so no broker or clock device takes part. Most tests walk a
 * table of rows and print the row's text when a check fails. The discovery tests follow one path:
 * an announcement is recorded in SavedSettings, compared with the next one to find entities to
 * clear or add, and carried through the state file and back. Only ZoneTest changes state of the
 * whole process, the TZ variable, and it puts that back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "server/mqtt/format.h"

namespace {

// A text, whether the parser takes it, and what it then leaves in its output.
struct ParseRow {
    const char* text;
    bool ok;
    // Read only when ok is true; the 0 in a refused row is a filler that is never compared.
    int32_t value;
};

// Each row through parse: the result, and the output left untouched on refusal.
template <size_t N, typename Parse>
void expectParses(const ParseRow (&rows)[N], Parse parse, int32_t untouched) {
    // The array is taken by reference so that its length N is deduced and a new row needs no count
    // to be kept in step.
    for (const ParseRow& row : rows) {
        // Starting each row from the marker shows two errors: a parser that writes before it
        // refuses, and one that accepts without storing a result. The second shows only if the
        // marker differs from the accepted values, so choose one outside their range.
        int32_t value = untouched;
        EXPECT_EQ(parse(row.text, value), row.ok) << '"' << row.text << '"';
        EXPECT_EQ(value, row.ok ? row.value : untouched) << '"' << row.text << '"';
    }
}

TEST(MqttAlarmPayload, AcceptsTimesAndOffOnly) {
    // Times are minutes since midnight, so "06:45" gives 6 * 60 + 45 = 405. The hour takes one or
    // two digits and the minutes exactly two, which is why "7:5" and "007:05" are refused. Seconds
    // may follow only as ":00", since an alarm has no finer step than a minute. Blanks around the
    // text are tolerated, and "off" must be in lower case.
    const ParseRow rows[] = {
        {"06:45", true, 6 * 60 + 45},
        {"6:45", true, 6 * 60 + 45},
        {"0:00", true, 0},
        {"23:59", true, 23 * 60 + 59},
        {" 7:05\n", true, 7 * 60 + 5},
        {"off", true, kAlarmOff},
        {"off\n", true, kAlarmOff},
        {"06:45:00", true, 6 * 60 + 45},  // a hub's time value
        {"6:45:00", true, 6 * 60 + 45},
        {"23:59:00\n", true, 23 * 60 + 59},
        {"06:45:30", false, 0},
        {"06:45:0", false, 0},
        {"06:45:", false, 0},
        {"06:45:00:00", false, 0},
        {":00", false, 0},
        {"6:5:00", false, 0},
        {"24:00", false, 0},
        {"12:60", false, 0},
        {"7:5", false, 0},
        {"007:05", false, 0},
        {"07:055", false, 0},
        {"", false, 0},
        {":", false, 0},
        {"7-05", false, 0},
        {"OFF", false, 0},
        {"on", false, 0},
        {"07:05 x", false, 0},
        {"+7:05", false, 0},
        {"07:0a", false, 0},
        {"1:2:3", false, 0},
    };
    // 12345 lies beyond the last minute of a day, 23 * 60 + 59 = 1439, so it can't be mistaken for
    // a parsed time.
    expectParses(rows, parseAlarmPayload, 12345);
}

TEST(MqttDayList, ParsesListsRangesAndRefusesTheRest) {
    // A set of days is a bit mask with Sunday as bit 0 and Saturday as bit 6. "mon-fri" sets bits
    // 1 to 5, which is 0x3e. A range may run over the end of the week: "sat-mon" is 0x40 + 0x01 +
    // 0x02 = 0x43. Naming a day again sets the same bit and is no error, but the last two rows
    // show that the length of a list is limited: one more "mon" and it is refused.
    const ParseRow rows[] = {
        {"mon", true, 0x02},
        {"sun", true, 0x01},
        {"mon-fri", true, 0x3e},
        {"sat,sun", true, 0x41},
        {"mon-sun", true, 0x7f},
        {"sat-mon", true, 0x43},
        {"mon,wed,fri", true, 0x2a},
        {"mon-wed,sat", true, 0x4e},
        {"tue-tue", true, 0x04},
        {"", false, 0},
        {"mon,", false, 0},
        {",mon", false, 0},
        {"monday", false, 0},
        {"mon;tue", false, 0},
        {"mon-", false, 0},
        {"mon--fri", false, 0},
        {"mon fri", false, 0},
        {"xyz", false, 0},
        {"mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon", true, 0x02},
        {"mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon,mon", false, 0},
    };
    // 999 is above 0x7f, the mask of all seven days, so no accepted row can produce it.
    expectParses(rows, parseDayList, 999);
}

TEST(MqttDayList, FormatsShortestAndRoundTrips) {
    struct Row {
        int32_t days;
        const char* text;
    };
    // The text starts the week on Monday although the mask starts on Sunday. Three or more days in
    // a row become a range, while two stay a list: 0x06 is "mon,tue". 0x5d has bits 0, 2, 3, 4 and
    // 6, hence "tue-thu,sat,sun". Ranges don't wrap when written, so 0x43 comes out as
    // "mon,sat,sun" even though "sat-mon" parses to it.
    const Row rows[] = {{0x7f, "mon-sun"},         {0x3e, "mon-fri"},     {0x41, "sat,sun"},
                        {0x2a, "mon,wed,fri"},     {0x43, "mon,sat,sun"}, {0x06, "mon,tue"},
                        {0x5d, "tue-thu,sat,sun"}, {0x02, "mon"}};
    for (const Row& row : rows) {
        EXPECT_EQ(formatDayList(row.days), row.text);
        int32_t back = 0;
        // The masks must survive the trip, not the texts: several spellings parse to one mask, but
        // each mask has one written form.
        ASSERT_TRUE(parseDayList(formatDayList(row.days), back));
        EXPECT_EQ(back, row.days);
    }
}

StateView sampleState() {
    // Value initialisation matters here: the fields not set below, such as led, buzzer and
    // skipNext, appear in the expected JSON as 0, false or null.
    StateView s{};
    s.alarm = 6 * 60 + 45;
    s.days = 0x3e;  // mon-fri
    s.phase = Phase::Idle;
    s.hasRemaining = true;
    // More than a day on purpose: the remaining time is written as "25:05", so the hours must not
    // wrap at 24.
    s.remainingHours = 25;
    s.remainingMinutes = 5;
    s.board = true;
    s.next = "2026-03-06T06:45:00+01:00";
    // The first alarm leaves out its last member and relies on the default, which the JSON shows
    // as "on":true. The second is switched off but still listed.
    s.alarms = {{6, 45, 0x3e}, {9, 0, 0x41, false}};
    return s;
}

TEST(MqttState, JsonCarriesEveryField) {
    // The whole string is compared, so the order of the keys and the difference between null,
    // false and 0 are fixed too. A new field in the state has to be added here and in the ringing
    // case below.
    EXPECT_EQ(formatStateJson(sampleState()),
              R"({"alarm":"06:45","days":"mon-fri","phase":"idle","remaining":"25:05",)"
              R"("led":0,"buzzer":0,"motor":0,"board":true,"clock_device":false,)"
              R"("next":"2026-03-06T06:45:00+01:00",)"
              R"("alarms":[{"time":"06:45","days":"mon-fri","on":true},)"
              R"({"time":"09:00","days":"sat,sun","on":false}],)"
              R"("skip_next":false,"last_rang":null,)"
              R"("last_ended":null})");

    StateView ringing = sampleState();
    // This alarm value is no time of day and is written as null, unlike kAlarmOff, which is
    // written as "off".
    ringing.alarm = kAlarmOneMinute;
    ringing.phase = Phase::Ringing;
    ringing.led = ringing.buzzer = ringing.motor = 1;
    // Zero is a real remaining time as long as hasRemaining is set, so it reads "0:00" and not
    // null. The minutes are padded to two digits, the hours are not.
    ringing.remainingHours = ringing.remainingMinutes = 0;
    ringing.board = false;
    ringing.clockDevice = true;
    // An empty string stands for "no next alarm" and becomes null in the JSON, not "".
    ringing.next.clear();
    ringing.alarms.clear();
    ringing.skipNext = true;
    ringing.lastRang = "2026-03-05T06:45:00+01:00";
    ringing.lastEnded = "limit";
    EXPECT_EQ(
        formatStateJson(ringing),
        R"({"alarm":null,"days":"mon-fri","phase":"ringing","remaining":"0:00",)"
        R"("led":1,"buzzer":1,"motor":1,"board":false,"clock_device":true,"next":null,)"
        R"("alarms":[],"skip_next":true,"last_rang":"2026-03-05T06:45:00+01:00","last_ended":"limit"})");

    StateView off = sampleState();
    off.alarm = kAlarmOff;
    // The hours and minutes still hold 25 and 5 from the sample; the flag alone must turn the
    // field into null.
    off.hasRemaining = false;
    off.next.clear();
    const std::string json = formatStateJson(off);
    EXPECT_NE(json.find(R"("alarm":"off")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("remaining":null)"), std::string::npos) << json;
}

TEST(MqttState, PhaseRules) {
    struct Row {
        bool inWindow, buzzer, acknowledged;
        Phase phase;
    };
    // The buzzer decides first: while it sounds the phase is Ringing, even outside the window. An
    // acknowledgement counts only inside the window; once that has passed, the same flag gives
    // Idle, so a leftover acknowledgement doesn't show until the next alarm.
    const Row rows[] = {
        {false, false, false, Phase::Idle},       {true, false, false, Phase::Window},
        {true, true, false, Phase::Ringing},      {false, true, false, Phase::Ringing},
        {true, false, true, Phase::Acknowledged}, {false, false, true, Phase::Idle},
    };
    for (const Row& row : rows)
        EXPECT_EQ(phaseOf(row.inWindow, row.buzzer, row.acknowledged), row.phase)
            << row.inWindow << row.buzzer << row.acknowledged;
}

// TZ belongs to the whole process, so each test that sets it must leave it as it was, or later
// tests would format their times in a foreign zone.
class ZoneTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied, because the pointer from getenv may no longer be valid once setenv has changed
        // the variable.
        saved = tz ? tz : "";
        // An unset TZ and an empty one mean different things to the C library, so the empty string
        // in saved isn't enough to tell TearDown which to restore.
        hadTz = tz != nullptr;
    }
    void TearDown() override {
        if (hadTz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after either branch: the C library keeps the zone it last read until tzset looks
        // at the variable again.
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        // localtime_r, unlike localtime, need not look at TZ by itself, so without this call local
        // could still use the previous zone.
        tzset();
    }
    static std::string local(std::time_t t) {
        std::tm tm;
        localtime_r(&t, &tm);
        return formatLocalIso(tm);
    }
    std::string saved;
    bool hadTz = false;
};

TEST_F(ZoneTest, LocalIsoCarriesTheOffset) {
    zone("Europe/Berlin");
    // 1772694240 is 07:04:00 UTC on 5 March 2026. Berlin adds one hour in winter, giving 08:04
    // with +01:00; the July time below falls in summer time and must carry +02:00. The offset
    // therefore has to come from the converted time, not from a fixed setting of the zone.
    EXPECT_EQ(local(1772694240), "2026-03-05T08:04:00+01:00");  // winter
    EXPECT_EQ(local(1783238400), "2026-07-05T10:00:00+02:00");  // summer
    zone("America/St_Johns");
    // A negative offset with a half hour: 07:04 less 3:30 is 03:34. The sign may appear once only,
    // in front, as in "-03:30"; dividing the negative seconds without care would give the minutes
    // a sign of their own.
    EXPECT_EQ(local(1772694240), "2026-03-05T03:34:00-03:30");
    zone("UTC");
    // UTC is written with a numeric offset as well, not as "Z", so the text has the same length in
    // every zone.
    EXPECT_EQ(local(1772694240), "2026-03-05T07:04:00+00:00");
}

TEST(MqttDiscovery, OneDeviceWithItsEntitiesUnderThePrefix) {
    // The topics have the form prefix/component/node/object/config. The node comes from the topic
    // prefix "home/bedroom alarm" with the slash and the space turned into underscores, because a
    // slash would add a level to the topic. These twelve are expected whatever the length of the
    // list.
    const std::set<std::string> always = {
        "homeassistant/sensor/home_bedroom_alarm/phase/config",
        "homeassistant/sensor/home_bedroom_alarm/next/config",
        "homeassistant/binary_sensor/home_bedroom_alarm/board/config",
        "homeassistant/binary_sensor/home_bedroom_alarm/clock_device/config",
        "homeassistant/text/home_bedroom_alarm/alarm/config",
        "homeassistant/text/home_bedroom_alarm/days/config",
        "homeassistant/text/home_bedroom_alarm/alarms/config",
        "homeassistant/button/home_bedroom_alarm/acknowledge/config",
        "homeassistant/button/home_bedroom_alarm/snooze/config",
        "homeassistant/switch/home_bedroom_alarm/skip/config",
        "homeassistant/switch/home_bedroom_alarm/alarm_on/config",
        "homeassistant/sensor/home_bedroom_alarm/last_rang/config",
    };
    // The later alarms of the list have entities of their own.
    const std::vector<std::string> two = {"text/alarm_2", "switch/alarm_2_on", "text/days_2"};
    const std::vector<std::string> three = {"text/alarm_3", "switch/alarm_3_on", "text/days_3"};
    const std::vector<std::string> four = {"text/alarm_4", "switch/alarm_4_on", "text/days_4"};
    // No alarm and one alarm give the same entities, since the first alarm's are in the set above.
    // Each alarm from the second to the fourth adds three, and a fifth adds nothing.
    const struct {
        int alarms;
        std::vector<std::vector<std::string>> more;
    } rows[] = {
        {0, {}},
        {1, {}},
        {2, {two}},
        {3, {two, three}},
        {4, {two, three, four}},
        {5, {two, three, four}},
    };
    for (const auto& row : rows) {
        std::set<std::string> expected = always;
        for (const auto& objects : row.more)
            for (const std::string& object : objects) {
                // Splits the short form into component and object: "text/alarm_2" becomes
                // "homeassistant/text/home_bedroom_alarm/alarm_2/config".
                const std::size_t slash = object.find('/');
                expected.insert("homeassistant/" + object.substr(0, slash) +
                                "/home_bedroom_alarm/" + object.substr(slash + 1) + "/config");
            }
        std::set<std::string> topics;
        for (const auto& m :
             discoveryMessages("home/bedroom alarm", "homeassistant", "0.1.0", row.alarms)) {
            topics.insert(m.topic);
            // The availability topic keeps the prefix exactly as given, slash and space included,
            // because it is a topic the server really uses. Only the identifiers below use the
            // form with underscores.
            EXPECT_NE(m.payload.find(R"("availability_topic":"home/bedroom alarm/status")"),
                      std::string::npos)
                << m.payload;
            EXPECT_NE(m.payload.find(R"("device":{"identifiers":["home_bedroom_alarm"])"),
                      std::string::npos)
                << m.payload;
        }
        // Comparing whole sets catches an entity too many as well as one missing.
        EXPECT_EQ(topics, expected) << row.alarms << " alarms";
    }
}

// Alarm N's entities read its place in the state's list and send to its own
// topics; the first alarm's stay what they were, whatever the list holds.
TEST(MqttDiscovery, EachLaterAlarmHasTimeAndDaysEntitiesOfItsOwn) {
    std::map<std::string, nlohmann::json> one, four;
    for (const MqttMessage& m : discoveryMessages("alarm_clock", "homeassistant", "1", 1))
        one[m.topic] = nlohmann::json::parse(m.payload);
    for (const MqttMessage& m : discoveryMessages("alarm_clock", "homeassistant", "1", 4))
        four[m.topic] = nlohmann::json::parse(m.payload);
    // The lookup with [] turns a topic missing from the longer announcement into a null value, so
    // that shows up as a failed comparison with the topic's name.
    for (const auto& [topic, config] : one) EXPECT_EQ(four[topic], config) << topic;
    // References into a std::map stay valid when further entries are added, so the lookups that
    // follow can't invalidate these.
    const auto& first = one["homeassistant/text/alarm_clock/alarm/config"];
    const auto& firstDays = one["homeassistant/text/alarm_clock/days/config"];
    for (int n = 2; n <= 4; ++n) {
        const std::string number = std::to_string(n);
        const auto& time = four["homeassistant/text/alarm_clock/alarm_" + number + "/config"];
        const auto& days = four["homeassistant/text/alarm_clock/days_" + number + "/config"];
        EXPECT_EQ(time["name"], "Alarm " + number + " time");
        EXPECT_EQ(days["name"], "Alarm " + number + " days");
        EXPECT_EQ(time["unique_id"], "alarm_clock_alarm_" + number);
        EXPECT_EQ(days["unique_id"], "alarm_clock_days_" + number);
        EXPECT_EQ(time["command_topic"], "alarm_clock/alarm_" + number + "/set");
        EXPECT_EQ(days["command_topic"], "alarm_clock/days_" + number + "/set");
        EXPECT_EQ(time["state_topic"], "alarm_clock/state");
        // Alarms are numbered from 1 in names and topics but the JSON array counts from 0: alarm 2
        // reads alarms[1].
        const std::string item = "value_json.alarms[" + std::to_string(n - 1) + "]";
        EXPECT_NE(time["value_template"].get<std::string>().find(item + ".time"), std::string::npos)
            << time["value_template"];
        EXPECT_NE(days["value_template"].get<std::string>().find(item + ".days"), std::string::npos)
            << days["value_template"];
        EXPECT_EQ(time["pattern"], first["pattern"]);
        // Empty while the list is shorter: min 0, and the pattern takes it.
        EXPECT_EQ(days["min"], 0);
        EXPECT_EQ(days["max"], firstDays["max"]);
    }
    const auto& list = four["homeassistant/text/alarm_clock/alarms/config"];
    EXPECT_EQ(list["command_topic"], "alarm_clock/alarms/set");
    EXPECT_EQ(list["max"], 255);
    // Each alarm's on is a switch on its time's topic (on, off), which keeps
    // the time; the days and the list are the alarm's configuration.
    for (int n = 1; n <= 4; ++n) {
        // The first alarm has no number in its names. For n = 1 the switch is "alarm_on" and sends
        // to "alarm_clock/alarm/set"; for n = 3 it is "alarm_3_on" and sends to
        // "alarm_clock/alarm_3/set".
        const std::string object = n == 1 ? "alarm" : "alarm_" + std::to_string(n);
        const auto& on = four["homeassistant/switch/alarm_clock/" + object + "_on/config"];
        EXPECT_EQ(on["unique_id"], "alarm_clock_" + object + "_on");
        EXPECT_EQ(on["command_topic"], "alarm_clock/" + object + "/set");
        EXPECT_EQ(on["payload_on"], "on");
        EXPECT_EQ(on["payload_off"], "off");
        const std::string days = n == 1 ? "days" : "days_" + std::to_string(n);
        EXPECT_EQ(four["homeassistant/text/alarm_clock/" + days + "/config"]["entity_category"],
                  "config");
        EXPECT_FALSE(four["homeassistant/text/alarm_clock/" + object + "/config"].contains(
            "entity_category"));
    }
    EXPECT_EQ(list["entity_category"], "config");
}

// Two alarm clocks on one hub are told apart by their device names; every
// config names the software it comes from.
TEST(MqttDiscovery, DeviceNameShowsAPrefixOtherThanTheDefaultAndOriginIsInEach) {
    // The last row begins with the default prefix without being equal to it, so the comparison
    // must cover the whole string. The name shows the prefix as given, with its slash, not the
    // node form.
    const struct {
        const char* topic;
        const char* name;
    } rows[] = {{"alarm_clock", "Alarm clock"},
                {"home/bedroom", "Alarm clock (home/bedroom)"},
                {"alarm_clock2", "Alarm clock (alarm_clock2)"}};
    for (const auto& row : rows)
        for (const MqttMessage& m : discoveryMessages(row.topic, "homeassistant", "1.2.3", 4)) {
            const auto config = nlohmann::json::parse(m.payload);
            EXPECT_EQ(config["device"]["name"], row.name) << m.topic;
            EXPECT_TRUE(config["device"]["manufacturer"].is_string()) << m.topic;
            // Compared as a whole object, so an additional key in origin would fail here too.
            EXPECT_EQ(config["origin"],
                      (nlohmann::json{{"name", "alarm_server"}, {"sw_version", "1.2.3"}}))
                << m.topic;
        }
}

// What was announced before and the announcement now leaves out gets an
// empty retained config; what stays is never cleared.
TEST(MqttDiscovery, RemovesWhatWasAnnouncedUnderOtherPrefixesOrForAlarmsGoneOnly) {
    // The before fields are what the state file remembers, the others what the server announces
    // now; an empty discovery prefix means that nothing is announced. The counts follow from the
    // entities: twelve for up to one alarm and three for each one after it, so two alarms make 15
    // and three make 18. Going from 4 alarms to 0 removes 9 and not 12, as the first alarm's
    // entities stay.
    const struct {
        bool hasAnnounced;
        const char *beforeDiscovery, *beforeTopic;
        int beforeAlarms;
        const char *discovery, *topic;
        int alarms;
        std::size_t removed;
        const char* example;  // one of the removed topics
        bool recorded;        // the state file is due
    } rows[] = {
        {false, "", "", 1, "homeassistant", "alarm_clock", 1, 0, "", true},
        {false, "", "", 1, "", "alarm_clock", 1, 0, "", false},
        {true, "homeassistant", "alarm_clock", 1, "homeassistant", "alarm_clock", 1, 0, "", false},
        {true, "homeassistant", "alarm_clock", 1, "", "alarm_clock", 1, 12,
         "homeassistant/button/alarm_clock/acknowledge/config", true},
        {true, "homeassistant", "alarm_clock", 1, "homeassistant", "bedroom", 1, 12,
         "homeassistant/sensor/alarm_clock/phase/config", true},
        {true, "hass", "alarm_clock", 1, "homeassistant", "alarm_clock", 1, 12,
         "hass/text/alarm_clock/alarm/config", true},
        // Another prefix with the same node id: the same topics, nothing to clear.
        {true, "homeassistant", "alarm/clock", 1, "homeassistant", "alarm_clock", 1, 0, "", true},
        // The list grew: nothing to clear; it shrank: the entities of the alarms gone.
        {true, "homeassistant", "alarm_clock", 1, "homeassistant", "alarm_clock", 3, 0, "", true},
        {true, "homeassistant", "alarm_clock", 3, "homeassistant", "alarm_clock", 1, 6,
         "homeassistant/switch/alarm_clock/alarm_3_on/config", true},
        {true, "homeassistant", "alarm_clock", 4, "homeassistant", "alarm_clock", 3, 3,
         "homeassistant/text/alarm_clock/alarm_4/config", true},
        {true, "homeassistant", "alarm_clock", 4, "homeassistant", "alarm_clock", 0, 9,
         "homeassistant/text/alarm_clock/alarm_2/config", true},
        {true, "homeassistant", "alarm_clock", 2, "homeassistant", "alarm_clock", 2, 0, "", false},
        // None and one alarm have the same entities.
        {true, "homeassistant", "alarm_clock", 1, "homeassistant", "alarm_clock", 0, 0, "", false},
        {true, "homeassistant", "alarm_clock", 2, "", "alarm_clock", 2, 15,
         "homeassistant/text/alarm_clock/days_2/config", true},
        {true, "homeassistant", "alarm_clock", 3, "homeassistant", "bedroom", 3, 18,
         "homeassistant/text/alarm_clock/alarm_3/config", true},
    };
    for (const auto& row : rows) {
        SavedSettings saved;
        saved.hasAnnounced = row.hasAnnounced;
        saved.announcedDiscovery = row.beforeDiscovery;
        saved.announcedTopic = row.beforeTopic;
        saved.announcedAlarms = row.beforeAlarms;
        const std::string what = std::string(row.beforeTopic) + " " +
                                 std::to_string(row.beforeAlarms) + " -> " + row.topic + " " +
                                 std::to_string(row.alarms);
        // Must come before recordAnnouncement, which overwrites the old prefixes and count. They
        // are the only record of which topics to clear, so in the other order the old entities
        // would stay on the hub.
        const auto removed = discoveryTopicsToRemove(saved, row.topic, row.discovery, row.alarms);
        EXPECT_EQ(removed.size(), row.removed) << what;
        if (row.removed > 0) {
            EXPECT_NE(std::find(removed.begin(), removed.end(), row.example), removed.end())
                << what;
        }
        // Returns whether the settings changed and need saving, which is not the same as having
        // topics to remove: a grown list removes nothing but is recorded, and going from one alarm
        // to none is no change at all.
        EXPECT_EQ(recordAnnouncement(saved, row.topic, row.discovery, row.alarms), row.recorded)
            << what;
        // A second connect changes nothing and removes nothing.
        EXPECT_FALSE(recordAnnouncement(saved, row.topic, row.discovery, row.alarms)) << what;
        EXPECT_TRUE(discoveryTopicsToRemove(saved, row.topic, row.discovery, row.alarms).empty())
            << what;
        // Announcing with an empty discovery prefix forgets the earlier announcement, so a later
        // start doesn't clear the same topics again.
        EXPECT_EQ(saved.hasAnnounced, *row.discovery != '\0') << what;
        // What the state file then holds reads back as the same announcement.
        SavedSettings back;
        // Also holds when nothing is announced, where the file has no such line: the settings must
        // read back as having nothing to remove.
        ASSERT_TRUE(parseStateFile(formatStateFile(saved), back)) << formatStateFile(saved);
        EXPECT_TRUE(discoveryTopicsToRemove(back, row.topic, row.discovery, row.alarms).empty())
            << what;
    }
}

// As the list changes while connected: empty configs for the entities of
// the alarms it lost, the configs of those it gained, nothing else.
TEST(MqttDiscovery, ChangesOfTheListTouchTheLaterAlarmsEntitiesOnly) {
    const struct {
        int before, now;
        std::vector<std::string> emptied, added;  // objects
    } rows[] = {
        {1, 1, {}, {}},
        {1, 2, {}, {"alarm_2", "alarm_2_on", "days_2"}},
        {2, 4, {}, {"alarm_3", "alarm_3_on", "days_3", "alarm_4", "alarm_4_on", "days_4"}},
        {4, 2, {"alarm_3", "alarm_3_on", "days_3", "alarm_4", "alarm_4_on", "days_4"}, {}},
        {2, 0, {"alarm_2", "alarm_2_on", "days_2"}, {}},
    };
    for (const auto& row : rows) {
        SavedSettings saved;
        // The settings start empty, so recording even the smallest announcement is a change and
        // returns true.
        ASSERT_TRUE(recordAnnouncement(saved, "alarm_clock", "ha", row.before));
        std::vector<std::string> emptied, added;
        for (const MqttMessage& m : discoveryChanges(saved, "alarm_clock", "ha", "1", row.now)) {
            // ha/COMPONENT/alarm_clock/OBJECT/config; a switch for the on of a time.
            const std::size_t node = m.topic.find("/alarm_clock/");
            ASSERT_NE(node, std::string::npos) << m.topic;
            const std::string component = m.topic.substr(3, node - 3);
            // 13 is the length of "/alarm_clock/" and 7 that of "/config". For
            // "ha/switch/alarm_clock/alarm_2_on/config" node is 9 and the topic has 39 characters,
            // so the object is the 39 - 9 - 13 - 7 = 10 characters "alarm_2_on". The 3 used for
            // the component skips "ha/".
            const std::string object = m.topic.substr(node + 13, m.topic.size() - node - 13 - 7);
            // The length is tested first because size() is unsigned: for an object shorter than
            // three characters the subtraction would wrap round and substr would throw.
            const bool isSwitch = object.size() > 3 && object.substr(object.size() - 3) == "_on";
            EXPECT_EQ(m.topic, "ha/" + component + "/alarm_clock/" + object + "/config");
            EXPECT_EQ(component, isSwitch ? "switch" : "text") << m.topic;
            (m.payload.empty() ? emptied : added).push_back(object);
            // An empty payload, which removes an entity, is not JSON and would make the parser
            // throw.
            if (!m.payload.empty()) {
                const std::string commanded =
                    isSwitch ? object.substr(0, object.size() - 3) : object;
                EXPECT_EQ(nlohmann::json::parse(m.payload)["command_topic"],
                          "alarm_clock/" + commanded + "/set");
            }
        }
        // The vectors are compared in order, so this also fixes the sequence of the messages: by
        // alarm, and within an alarm the time, its switch, then the days.
        EXPECT_EQ(emptied, row.emptied) << row.before << " -> " << row.now;
        EXPECT_EQ(added, row.added) << row.before << " -> " << row.now;
    }
}

TEST(MqttDiscovery, PrefixIsEscapedInsideJson) {
    for (const auto& m : discoveryMessages("a\"b\\c", "ha", "1", 4)) {
        // An unescaped quote would end the JSON string early. Once escaped, a backslash stands
        // between the a and the quote, so the raw sequence can't be found any more.
        EXPECT_EQ(m.payload.find("a\"b"), std::string::npos) << m.payload;
        EXPECT_NE(m.payload.find(R"(a\"b\\c/status)"), std::string::npos) << m.payload;
    }
}

// Every payload is JSON that a hub reads back, whatever bytes the topic
// prefix holds (quotes, control characters, bytes that are not UTF-8).
TEST(MqttJson, PayloadsReadBackAsJson) {
    using nlohmann::json;
    for (const std::string prefix : {"alarm_clock", "a\"b\\c", "x\x01y\nz", "bad\xff"}) {
        std::vector<MqttMessage> messages;
        // By default nlohmann's dump throws on a string that is not valid UTF-8, so the prefix
        // ending in the byte 0xff would raise an exception here if the payloads were written with
        // the default handling.
        ASSERT_NO_THROW(messages = discoveryMessages(prefix, "ha", "1", 4)) << prefix;
        for (const MqttMessage& m : messages) {
            json config;
            ASSERT_NO_THROW(config = json::parse(m.payload)) << m.payload;
            EXPECT_TRUE(config["device"].is_object()) << m.payload;
            // JSON text has to be UTF-8, so the invalid byte can't come back unchanged; for that
            // prefix it is enough that the payload parses.
            if (prefix != "bad\xff") {
                EXPECT_EQ(config["availability_topic"], prefix + "/status");
            }
        }
    }
    StateView off = sampleState();
    off.alarm = kAlarmOff;
    off.hasRemaining = false;
    off.next.clear();
    const json state = json::parse(formatStateJson(off));
    EXPECT_EQ(state["alarm"], "off");
    EXPECT_TRUE(state["remaining"].is_null());
    EXPECT_TRUE(state["next"].is_null());
    EXPECT_EQ(state["board"], true);
    EXPECT_EQ(state["led"], 0);
}

// What the hub sends to a command topic it publishes at QoS 1, so that the
// broker queues it while the server is away; every sensor read from the
// state expires once the state stops (it comes at least once a minute),
// and only those: a text, switch or button shows no expiry.
TEST(MqttDiscovery, CommandsAtQos1AndStateSensorsExpire) {
    // With more than two intervals before the expiry, a single late or lost state message doesn't
    // make the sensors unavailable.
    static_assert(kStateExpirySeconds > 2 * kStateIntervalSeconds);
    const struct {
        const char* object;
        const char* component;
        bool qos;
        bool expires;
    } rows[] = {
        {"phase", "sensor", false, true},
        {"next", "sensor", false, true},
        {"last_rang", "sensor", false, true},
        {"board", "binary_sensor", false, true},
        {"clock_device", "binary_sensor", false, true},
        {"alarm", "text", true, false},
        {"days", "text", true, false},
        {"alarms", "text", true, false},
        {"alarm_4", "text", true, false},
        {"days_2", "text", true, false},
        {"acknowledge", "button", true, false},
        {"snooze", "button", true, false},
        {"skip", "switch", true, false},
    };
    const std::vector<MqttMessage> messages = discoveryMessages("alarm_clock", "ha", "1", 4);
    for (const auto& row : rows) {
        const std::string topic =
            std::string("ha/") + row.component + "/alarm_clock/" + row.object + "/config";
        const auto found = std::find_if(messages.begin(), messages.end(),
                                        [&](const MqttMessage& m) { return m.topic == topic; });
        ASSERT_NE(found, messages.end()) << topic;
        const nlohmann::json config = nlohmann::json::parse(found->payload);
        // value() gives 0 for a missing key, so this line can't tell "qos":0 from no qos at all;
        // the checks with contains further down require the key to be absent.
        EXPECT_EQ(config.value("qos", 0), row.qos ? 1 : 0) << topic;
        EXPECT_EQ(config.value("expire_after", 0), row.expires ? kStateExpirySeconds : 0) << topic;
    }
    // Each config is one of the rows' kinds: no entity is left out of the rules.
    for (const MqttMessage& m : messages) {
        const nlohmann::json config = nlohmann::json::parse(m.payload);
        // These two rules go by the topics a config has rather than by its name, so they also
        // cover entities that have no row above, such as the switch of an alarm.
        EXPECT_EQ(config.contains("qos"), config.contains("command_topic")) << m.topic;
        EXPECT_EQ(config.contains("expire_after"),
                  config.contains("state_topic") && !config.contains("command_topic"))
            << m.topic;
    }
}

TEST(MqttTopicPrefix, RefusesWildcardsAndEdgeSlashes) {
    for (const char* good : {"alarm_clock", "home/bedroom", "a b"})
        EXPECT_TRUE(isValidTopicPrefix(good)) << good;
    // + and # are wildcards in MQTT subscriptions and not allowed in a topic to publish to. A
    // slash at either end would leave an empty level once "/status" or the like is appended:
    // "alarm/" would give "alarm//status".
    for (const char* bad : {"", "/alarm", "alarm/", "a/+/b", "a#", "#"})
        EXPECT_FALSE(isValidTopicPrefix(bad)) << bad;
}

TEST(MqttStateFile, RoundTripsAndRefusesGarbage) {
    SavedSettings both;
    both.hasAlarm = true;
    both.alarm = 6 * 60 + 45;
    both.hasDays = true;
    both.days = 0x3e;  // mon-fri
    // Only settings whose has flag is set get a line, in a fixed order whatever order they were
    // assigned in.
    EXPECT_EQ(formatStateFile(both), "alarm=06:45\ndays=mon-fri\n");
    SavedSettings back;
    ASSERT_TRUE(parseStateFile(formatStateFile(both), back));
    EXPECT_TRUE(back.hasAlarm && back.hasDays);
    EXPECT_EQ(back.alarm, both.alarm);
    EXPECT_EQ(back.days, both.days);

    // What was announced, for any prefixes MQTT carries (spaces at the ends, quotes).
    SavedSettings announced = both;
    // The two prefixes are stored as a JSON array on one line, which is what lets blanks at the
    // ends, quotes and backslashes come through unchanged.
    announced.hasAnnounced = true;
    announced.announcedDiscovery = " ha ";
    announced.announcedTopic = "a \"b\" \\c ";
    SavedSettings announcedBack;
    ASSERT_TRUE(parseStateFile(formatStateFile(announced), announcedBack))
        << formatStateFile(announced);
    EXPECT_TRUE(announcedBack.hasAnnounced);
    EXPECT_EQ(announcedBack.announcedDiscovery, announced.announcedDiscovery);
    EXPECT_EQ(announcedBack.announcedTopic, announced.announcedTopic);
    EXPECT_EQ(announcedBack.alarm, both.alarm);
    EXPECT_EQ(announcedBack.announcedAlarms, 1);
    // With the entities of later alarms announced, their count; a file of
    // before that reads as the first alarm's alone.
    for (const auto& [count, line] : {std::pair{1, "announced=[\"ha\",\"x\"]\n"},
                                      {2, "announced=[\"ha\",\"x\",2]\n"},
                                      {4, "announced=[\"ha\",\"x\",4]\n"}}) {
        SavedSettings counted;
        counted.hasAnnounced = true;
        counted.announcedDiscovery = "ha";
        counted.announcedTopic = "x";
        // One is the default and is written without a number; larger counts follow as a third
        // element, up to 4. The refused files further down include counts of 0 and 5.
        counted.announcedAlarms = count;
        EXPECT_EQ(formatStateFile(counted), line);
        SavedSettings countedBack;
        ASSERT_TRUE(parseStateFile(line, countedBack)) << line;
        EXPECT_EQ(countedBack.announcedAlarms, count) << line;
        EXPECT_EQ(countedBack.announcedTopic, "x") << line;
    }

    SavedSettings off;
    ASSERT_TRUE(parseStateFile("alarm=off\n", off));
    EXPECT_TRUE(off.hasAlarm);
    // A key missing from the file leaves its flag false, so the caller can tell "not saved" from a
    // saved value.
    EXPECT_FALSE(off.hasDays);
    EXPECT_EQ(off.alarm, kAlarmOff);

    // The last acknowledged alarm, as seconds since 1970; files without it still read.
    SavedSettings acked = both;
    acked.hasAcknowledged = true;
    acked.acknowledged = 1772434800;
    EXPECT_EQ(formatStateFile(acked), "alarm=06:45\ndays=mon-fri\nacknowledged=1772434800\n");
    ASSERT_TRUE(parseStateFile(formatStateFile(acked), back));
    EXPECT_TRUE(back.hasAcknowledged);
    EXPECT_EQ(back.acknowledged, 1772434800);
    // Leading zeros count towards the limit, and the value is still read as decimal, not octal.
    ASSERT_TRUE(parseStateFile("acknowledged=000000000042\n", back));  // twelve digits at most
    EXPECT_EQ(back.acknowledged, 42);
    ASSERT_TRUE(parseStateFile("alarm=06:45\n", back));
    // back still held an acknowledgement from the parse before, so a successful parse must replace
    // all settings and not merge the file into the old ones.
    EXPECT_FALSE(back.hasAcknowledged);
    EXPECT_FALSE(back.skipNext);

    // The alarms set over MQTT, in the --alarm form; a bad list is no file.
    SavedSettings listed = both;
    listed.hasAlarms = true;
    // An alarm switched off keeps its place with /off; files written before
    // there was a switch (no /off) read as all on.
    listed.alarms = "06:45@mon-fri 09:00@sat,sun/off";
    EXPECT_EQ(formatStateFile(listed),
              "alarm=06:45\ndays=mon-fri\nalarms=06:45@mon-fri 09:00@sat,sun/off\n");
    ASSERT_TRUE(parseStateFile(formatStateFile(listed), back));
    EXPECT_TRUE(back.hasAlarms);
    EXPECT_EQ(back.alarms, listed.alarms);
    ASSERT_TRUE(parseStateFile("alarms=06:45@mon-fri 09:00@sat,sun\n", back));
    std::vector<AlarmTime> alarms;
    bool listOff = false;
    // The result is an error message, so the empty string means that the list was accepted.
    EXPECT_EQ(parseAlarmList(back.alarms, alarms, listOff), "");
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_TRUE(alarms[0].on && alarms[1].on);
    for (const char* bad :
         {"alarms=25:00\n", "alarms=off 06:45\n", "alarms=\n", "alarms=1:00 2:00 3:00 4:00 5:00\n",
          "alarms=off\nalarms=off\n", "alarms=06:45/on\n", "alarms=off/off\n"}) {
        // Refused here are a time out of range, "off" mixed with times, an empty list, five
        // alarms, a repeated key and the suffixes "/on" and "off/off". An alarm that is on has no
        // suffix, so the list has one spelling only.
        SavedSettings kept = both;
        EXPECT_FALSE(parseStateFile(bad, kept)) << bad;
    }

    // The skip of the next alarm, kept while it holds.
    SavedSettings skipping = both;
    skipping.skipNext = true;
    // The skip is either "on" or not in the file; "skip=off" is among the refused lines below.
    EXPECT_EQ(formatStateFile(skipping), "alarm=06:45\ndays=mon-fri\nskip=on\n");
    ASSERT_TRUE(parseStateFile(formatStateFile(skipping), back));
    EXPECT_TRUE(back.skipNext);

    // A switch's payload.
    for (const auto& [payload, ok, on] : {std::tuple{"ON", true, true},
                                          {" OFF\n", true, false},
                                          {"on", false, false},
                                          {"", false, false},
                                          {"ONN", false, false}}) {
        // Starts as the opposite of the expected value, so a parser that accepts the payload
        // without storing it is noticed.
        bool value = !on;
        EXPECT_EQ(parseSwitchPayload(payload, value), ok) << payload;
        if (ok) {
            EXPECT_EQ(value, on) << payload;
        }
    }

    for (const char* bad : {"alarm=25:00\n",
                            "days=funday\n",
                            "alarm=06:45\nalarm=07:00\n",
                            "colour=blue\n",
                            "\x01\x02garbage",
                            "alarm06:45\n",
                            "acknowledged=\n",
                            "acknowledged=-5\n",
                            "acknowledged=17724348000000\n",
                            "acknowledged=+5\n",
                            "acknowledged= 5\n",
                            "acknowledged=1\nacknowledged=2\n",
                            "announced=[\"ha\"]\n",
                            "announced=[\"ha\",1]\n",
                            "announced=[\"ha\",\"x\"\n",
                            "announced=[\"a\",\"b\"]\nannounced=[\"a\",\"b\"]\n",
                            "announced=[\"a\",\"b\",0]\n",
                            "announced=[\"a\",\"b\",5]\n",
                            "announced=[\"a\",\"b\",\"2\"]\n",
                            "announced=[\"a\",\"b\",2.5]\n",
                            "announced=[\"a\",\"b\",2,2]\n",
                            "skip=off\n",
                            "skip=on\nskip=on\n"}) {
        // One bad line refuses the file as a whole, and a repeated key is an error rather than the
        // last one winning. Starting from filled settings shows that the alarm in use outlives a
        // failed read.
        SavedSettings kept = both;
        EXPECT_FALSE(parseStateFile(bad, kept)) << bad;
        EXPECT_EQ(kept.alarm, both.alarm);
    }
}

// Files that the server has written read the same after an upgrade.
TEST(MqttStateFile, ReadsTheFilesItWrote) {
    struct Row {
        const char* file;
        bool hasAlarm;
        int32_t alarm;
        bool hasDays;
        int32_t days;
    };
    // The expected values for absent keys come from a fresh SavedSettings, so the rows stay right
    // if a default changes. An empty file is valid and means that nothing was saved.
    const SavedSettings defaults;
    const Row rows[] = {
        {"alarm=06:45\ndays=mon-fri\n", true, 6 * 60 + 45, true, 0x3e},
        {"alarm=off\n", true, kAlarmOff, false, defaults.days},
        {"days=sat,sun\n", false, defaults.alarm, true, 0x41},
        {"alarm=23:59\ndays=mon-sun\n", true, 23 * 60 + 59, true, kEveryDay},
        {"", false, defaults.alarm, false, defaults.days},
    };
    for (const Row& row : rows) {
        SavedSettings read;
        ASSERT_TRUE(parseStateFile(row.file, read)) << row.file;
        EXPECT_EQ(read.hasAlarm, row.hasAlarm) << row.file;
        EXPECT_EQ(read.alarm, row.alarm) << row.file;
        EXPECT_EQ(read.hasDays, row.hasDays) << row.file;
        EXPECT_EQ(read.days, row.days) << row.file;
    }
}

}  // namespace

namespace {

TEST(MqttBrokerAddress, HostPortAndBracketedIpv6) {
    struct Row {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // Without a port the MQTT standard port 1883 is used. An IPv6 address needs brackets, as its
    // own colons couldn't be told from the one before the port; the brackets are not part of the
    // host returned. The port is 1 to 65535 in at most five digits without sign or blank, so
    // "01883" is taken and "0001883" refused.
    const Row rows[] = {
        {"broker", true, "broker", 1883},
        {"broker:8883", true, "broker", 8883},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"[::1]", true, "::1", 1883},
        {"[::1]:65535", true, "::1", 65535},
        {"", false, "", 0},
        {":1883", false, "", 0},
        {"broker:", false, "", 0},
        {"broker:0", false, "", 0},
        {"broker:65536", false, "", 0},
        {"broker:18x3", false, "", 0},
        {"::1", false, "", 0},
        {"[::1]1883", false, "", 0},
        {"[::1", false, "", 0},
        {"bro ker", false, "", 0},
        {"broker:-1", false, "", 0},
        {"broker:0001883", false, "", 0},
        {"broker:01883", true, "broker", 1883},
        {"broker:+1883", false, "", 0},
        {"broker: 1883", false, "", 0},
    };
    for (const Row& row : rows) {
        // A marker that no row has as its host: after a refusal it must still be there, so a
        // caller keeps its earlier host when the new text is bad.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(parseBrokerAddress(row.text, host, port), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(host, row.host);
            EXPECT_EQ(port, row.port);
        } else {
            EXPECT_EQ(host, "unchanged") << row.text;
        }
    }
}

}  // namespace
