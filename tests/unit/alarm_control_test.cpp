#include "server/alarm_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/time.h"

namespace {

// 2026-03-05 07:04 UTC, a Thursday, in minutes since 1970.
constexpr int32_t kThursday = 1772694240 / 60;

class AlarmControlTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        record = createRecord();
        ASSERT_NE(record, nullptr);
        record->clockMinute.store(kThursday);
        storePlan(record->settings, AlarmPlan{false, 7, 5, kEveryDay, kDefaultRingMinutes});
        control.onceMinute.store(kThursday + 1);
    }
    void TearDown() override { delete record; }
    AlarmRecord* record = nullptr;
    AlarmControl control;
};

// The next alarm and the countdown follow the plan at once; the phase is the
// board thread's (its alarm state), shown as it published it.
TEST_F(AlarmControlTest, StateFollowsThePlanAtOnce) {
    StateView s = readState(record, &control);
    EXPECT_EQ(s.alarm, kAlarmOneMinute);
    EXPECT_EQ(s.next, "2026-03-05T07:05:00+00:00");
    EXPECT_EQ(s.remainingMinutes, 1);

    setAlarmSetting(record, &control, 7 * 60 + 30, 0x41);  // sat,sun
    s = readState(record, &control);
    EXPECT_TRUE(loadPlan(record->settings).daily);
    EXPECT_EQ(s.next, "2026-03-07T07:30:00+00:00");
    EXPECT_EQ(s.remainingHours * 60 + s.remainingMinutes, 2 * 24 * 60 + 26);

    setAlarmSetting(record, &control, kAlarmOff, 0x41);
    s = readState(record, &control);
    EXPECT_EQ(s.alarm, kAlarmOff);
    EXPECT_EQ(s.days, 0x41);  // kept for the next time set
    EXPECT_TRUE(s.next.empty());
    EXPECT_FALSE(s.hasRemaining);
    // Switched off, its time and days kept for when it is switched on again.
    EXPECT_FALSE(loadPlan(record->settings).on);
    EXPECT_EQ(alarmList(record), "07:30@sat,sun/off");

    // The one-minute alarm that has passed has no next alarm.
    setAlarmSetting(record, &control, kAlarmOneMinute, kEveryDay);
    storePlan(record->settings, AlarmPlan{false, 7, 5, kEveryDay, kDefaultRingMinutes});
    record->clockMinute.store(kThursday + 2);
    EXPECT_TRUE(readState(record, &control).next.empty());
}

TEST_F(AlarmControlTest, AcknowledgesOnlyWhileRinging) {
    control.levels.store(1);  // LED only: the window, not ringing
    EXPECT_FALSE(acknowledgeFromMqtt(record, &control));
    EXPECT_EQ(record->buttonPressed.load(), 0);
    control.levels.store(7);  // ringing, as the board thread shows it
    control.phase.store(static_cast<int32_t>(Phase::Ringing));
    EXPECT_TRUE(acknowledgeFromMqtt(record, &control));
    EXPECT_EQ(record->buttonPressed.load(), kAcknowledgedByMqtt);
    EXPECT_EQ(readState(record, &control).phase, Phase::Ringing);  // until the board thread acts
}

// alarm/set and days/set act on the first of several alarms; off switches
// the first off and leaves the others ringing.
TEST_F(AlarmControlTest, TheSettingActsOnTheFirstOfSeveralAlarms) {
    const AlarmTime two[] = {{6, 45, 0x3e}, {9, 0, 0x41}};
    storePlan(record->settings, withAlarms(loadPlan(record->settings), two, 2));
    setAlarmSetting(record, &control, 7 * 60 + 10, 0x3e);
    AlarmPlan plan = loadPlan(record->settings);
    ASSERT_EQ(alarmCount(plan), 2);
    EXPECT_EQ(alarmOf(plan, 0).hour * 60 + alarmOf(plan, 0).minute, 7 * 60 + 10);
    EXPECT_EQ(alarmOf(plan, 1).hour, 9);
    EXPECT_EQ(readState(record, &control).next, "2026-03-05T07:10:00+00:00");
    setAlarmSetting(record, &control, kAlarmOff, 0x3e);
    EXPECT_EQ(alarmCount(loadPlan(record->settings)), 2);
    EXPECT_EQ(alarmList(record), "07:10@mon-fri/off 09:00@sat,sun");
    EXPECT_EQ(readState(record, &control).alarm, kAlarmOff);
    EXPECT_EQ(readState(record, &control).next, "2026-03-07T09:00:00+00:00");

    // The whole list replaced; an alarm without days takes the setting's
    // when the first names none, else the first's: the same list set twice
    // means the same.
    setAlarmList(record, &control, {{9, 0, -1}, {7, 15, 0x41}});
    EXPECT_EQ(alarmList(record), "09:00@mon-fri 07:15@sat,sun");
    setAlarmList(record, &control, {{9, 0, 0x41}, {7, 15, -1}});
    const StateView s = readState(record, &control);
    ASSERT_EQ(s.alarms.size(), 2u);
    EXPECT_EQ(s.alarms[1].days, 0x41);
    EXPECT_EQ(s.alarm, 9 * 60);
    EXPECT_EQ(s.days, 0x41);
    EXPECT_EQ(s.next, "2026-03-07T07:15:00+00:00");
    EXPECT_EQ(alarmList(record), "09:00@sat,sun 07:15@sat,sun");
    setAlarmList(record, &control, {});
    EXPECT_EQ(readState(record, &control).alarm, kAlarmOff);
    EXPECT_EQ(alarmList(record), "off");
}

// Snooze only while it rings; a skip switched on neither while it rings or
// is snoozed nor without a daily alarm, switched off always.
TEST_F(AlarmControlTest, SnoozeAndSkipWhenTheyMeanSomething) {
    EXPECT_FALSE(setSkipNext(record, &control, true));  // the one-minute alarm
    setAlarmSetting(record, &control, 7 * 60 + 30, kEveryDay);
    control.levels.store(1);  // the window
    EXPECT_FALSE(snoozeFromMqtt(record, &control));
    EXPECT_EQ(record->snoozeRequested.load(), 0);
    EXPECT_TRUE(setSkipNext(record, &control, true));
    EXPECT_TRUE(readState(record, &control).skipNext);
    EXPECT_TRUE(setSkipNext(record, &control, false));
    control.levels.store(7);
    EXPECT_TRUE(snoozeFromMqtt(record, &control));
    EXPECT_EQ(record->snoozeRequested.load(), 1);
    EXPECT_FALSE(setSkipNext(record, &control, true));
    control.levels.store(1);
    control.phase.store(static_cast<int32_t>(Phase::Snoozed));
    EXPECT_FALSE(setSkipNext(record, &control, true));
    EXPECT_FALSE(readState(record, &control).skipNext);
    record->snoozeRequested.store(0);
    EXPECT_FALSE(snoozeFromMqtt(record, &control));  // snoozed already, not ringing
    EXPECT_EQ(record->snoozeRequested.load(), 0);
    EXPECT_TRUE(acknowledgeFromMqtt(record, &control));  // snoozed: it ends
    EXPECT_EQ(record->buttonPressed.load(), kAcknowledgedByMqtt);
}

TEST_F(AlarmControlTest, TheLastRingAndHowItEnded) {
    StateView s = readState(record, &control);
    EXPECT_TRUE(s.lastRang.empty());
    EXPECT_EQ(s.lastEnded, nullptr);
    publishRingStart(&control, int64_t{kThursday} * 60 + 30);
    s = readState(record, &control);
    EXPECT_EQ(s.lastRang, "2026-03-05T07:04:30+00:00");
    EXPECT_EQ(s.lastEnded, nullptr);  // still ringing
    const struct {
        RingEnd end;
        const char* name;
    } ends[] = {{RingEnd::Button, "button"}, {RingEnd::Mqtt, "mqtt"}, {RingEnd::Limit, "limit"}};
    for (const auto& e : ends) {
        publishRingEnd(&control, e.end);
        ASSERT_NE(readState(record, &control).lastEnded, nullptr);
        EXPECT_STREQ(readState(record, &control).lastEnded, e.name);
    }
}

// The command table: three daily alarms, not ringing.
class CommandTest : public AlarmControlTest {
protected:
    void SetUp() override {
        AlarmControlTest::SetUp();
        setAlarmList(record, &control, {{6, 0, kEveryDay}, {7, 0, kEveryDay}, {8, 0, kEveryDay}});
    }
    CommandResult run(std::string_view name, std::string_view value,
                      CommandSource source = CommandSource::Mqtt) {
        return runCommand(record, &control, name, value, source);
    }
    // What a command may change, in one text.
    std::string changed() const {
        return alarmList(record) + " skip=" + std::to_string(control.skipNext.load()) +
               " press=" + std::to_string(record->buttonPressed.load()) +
               " snooze=" + std::to_string(record->snoozeRequested.load()) +
               " alarm=" + std::to_string(control.alarm.load()) +
               " days=" + std::to_string(control.days.load());
    }
};

constexpr const char* kThree = "06:00@mon-sun 07:00@mon-sun 08:00@mon-sun";

// A command's answer waits for the write that holds it: a write after an
// alarm second for those the alarm takes then, any for the others; a failed
// write answers with its error; no write at all is a time-out.
TEST_F(CommandTest, AnAnswerWaitsForTheWriteThatHoldsIt) {
    struct Write {
        int64_t upTo, bySecond;
        bool written;
    };
    struct Case {
        const char* what;
        const char* name;
        std::vector<Write> writes;  // after the command
        KeptAnswer answer;
    } cases[] = {
        {"set, then written at once", "alarm", {{1, -1, true}}, KeptAnswer::Kept},
        {"set, not yet written", "alarm", {}, KeptAnswer::TimedOut},
        {"set, an older command's write", "alarm", {{0, 0, true}}, KeptAnswer::TimedOut},
        {"set, the write failed", "alarm", {{1, -1, false}}, KeptAnswer::Failed},
        {"skip, written after a second", "skip", {{1, 1, true}}, KeptAnswer::Kept},
        {"acknowledge, written at once only", "acknowledge", {{1, -1, true}}, KeptAnswer::TimedOut},
        {"acknowledge, written after its second",
         "acknowledge",
         {{1, -1, true}, {1, 1, true}},
         KeptAnswer::Kept},
    };
    for (const Case& c : cases) {
        AlarmControl fresh;
        fresh.keeping.store(1);
        fresh.levels.store(2);  // ringing, so that acknowledge applies
        const CommandResult r =
            runCommand(record, &fresh, c.name, c.name == std::string("skip") ? "OFF" : "07:00",
                       CommandSource::Http);
        ASSERT_TRUE(r.applied) << c.what << ": " << r.error;
        EXPECT_TRUE(keepPending(&fresh)) << c.what;
        for (const Write& w : c.writes)
            publishKept(&fresh, w.upTo, w.bySecond, w.written, w.written ? "" : "disk full");
        std::string error;
        EXPECT_EQ(
            waitUntilKept(&fresh, r.generation, r.bySecond, std::chrono::milliseconds(0), error),
            c.answer)
            << c.what;
        EXPECT_EQ(keepPending(&fresh), c.answer == KeptAnswer::TimedOut) << c.what;
        EXPECT_EQ(error, c.answer == KeptAnswer::Failed ? "disk full" : "") << c.what;
    }
    // Without a state directory nothing waits.
    AlarmControl none;
    const CommandResult r = runCommand(record, &none, "alarm", "07:00", CommandSource::Http);
    std::string error;
    EXPECT_FALSE(keepPending(&none));
    EXPECT_EQ(waitUntilKept(&none, r.generation, r.bySecond, std::chrono::milliseconds(0), error),
              KeptAnswer::Kept);
}

// The alarms keep where they were set from, for the state file and the start
// line: each command that sets them, from each adapter.
TEST_F(CommandTest, AlarmsKeepTheAdapterTheyWereSetFrom) {
    const struct {
        const char* name;
        const char* value;
    } commands[] = {{"alarm", "06:30"},
                    {"days", "mon-fri"},
                    {"alarms", "06:10 07:10"},
                    {"alarm_2", "off"},
                    {"days_2", "sat"}};
    for (const auto& c : commands) {
        for (CommandSource source : {CommandSource::Http, CommandSource::Mqtt}) {
            control.setBy.store(kSetByNone);
            ASSERT_TRUE(run(c.name, c.value, source).applied) << c.name;
            EXPECT_EQ(control.setBy.load(), source == CommandSource::Http ? kSetByHttp : kSetByMqtt)
                << c.name;
        }
    }
}

// Each command's good values, what they change and the line they give; its
// refused values, with why, and nothing changed.
TEST_F(CommandTest, EachCommandReadsChecksChangesAndTells) {
    const struct {
        const char* name;
        const char* value;
        const char* list;  // after; nullptr: refused, the list as it was
        const char* text;  // the notice when applied, the error when refused
    } rows[] = {
        {"alarm", "06:30", "06:30@mon-sun 07:00@mon-sun 08:00@mon-sun",
         "alarm set to 06:30 from MQTT\n"},
        {"alarm", " 06:30:00\n", "06:30@mon-sun 07:00@mon-sun 08:00@mon-sun",
         "alarm set to 06:30 from MQTT\n"},
        {"alarm", "off", "06:00@mon-sun/off 07:00@mon-sun 08:00@mon-sun",
         "alarm set to off from MQTT\n"},
        {"alarm", "on", kThree,
         "alarm switched on from MQTT (06:00); alarms now 06:00@mon-sun 07:00@mon-sun "
         "08:00@mon-sun\n"},
        {"alarm", "6:5", nullptr, "expected HH:MM, on or off"},
        {"alarm", "ON", nullptr, "expected HH:MM, on or off"},
        {"days", "sat,sun", "06:00@sat,sun 07:00@mon-sun 08:00@mon-sun",
         "alarm days set to sat,sun from MQTT\n"},
        {"days", "", nullptr, "expected days such as mon-fri or sat,sun"},
        {"alarms", "05:00 05:30@sat/off", "05:00@mon-sun 05:30@sat/off",
         "alarms set to 05:00@mon-sun 05:30@sat/off from MQTT\n"},
        {"alarms", "off", "off", "alarms set to off from MQTT\n"},
        {"alarms", "25:00", nullptr,
         "invalid alarm time '25:00': expected HH:MM from 00:00 to 23:59"},
        {"alarms", "1 2 3 4 5", nullptr,
         "invalid alarm time '1': expected HH:MM from 00:00 to 23:59"},
        {"alarm_2", "off", "06:00@mon-sun 07:00@mon-sun/off 08:00@mon-sun",
         "alarm 2 switched off from MQTT (07:00); alarms now 06:00@mon-sun 07:00@mon-sun/off "
         "08:00@mon-sun\n"},
        {"alarm_3", "07:45", "06:00@mon-sun 07:00@mon-sun 07:45@mon-sun",
         "alarm 3 set to 07:45 from MQTT\n"},
        {"alarm_4", "07:45", nullptr,
         "there is no alarm 4 (the list holds 3; alarms/set adds one)"},
        {"alarm_4", "on", nullptr, "there is no alarm 4 (the list holds 3; alarms/set adds one)"},
        {"days_2", "mon", "06:00@mon-sun 07:00@mon 08:00@mon-sun",
         "alarm 2 days set to mon from MQTT\n"},
        {"days_4", "mon", nullptr, "there is no alarm 4 (the list holds 3; alarms/set adds one)"},
        {"skip", " ON ", kThree, "next alarm to be skipped from MQTT\n"},
        {"skip", "OFF", kThree, "next alarm no longer skipped from MQTT\n"},
        {"skip", "on", nullptr, "expected ON or OFF"},
        {"acknowledge", "PRESS", nullptr, "the alarm is neither ringing nor snoozed"},
        {"snooze", "", nullptr, "the alarm is not ringing"},
    };
    for (const auto& row : rows) {
        TearDown();
        SetUp();
        const std::string what = std::string(row.name) + " '" + row.value + "'";
        const CommandResult r = run(row.name, row.value);
        EXPECT_TRUE(r.known) << what;
        EXPECT_EQ(r.applied, row.list != nullptr) << what;
        EXPECT_EQ(alarmList(record), row.list != nullptr ? row.list : kThree) << what;
        EXPECT_EQ(row.list != nullptr ? r.notice : r.error, row.text) << what;
        EXPECT_TRUE((row.list != nullptr ? r.error : r.notice).empty()) << what;
    }
}
// A command delivered twice (QoS 1 after a lost acknowledgement) changes
// nothing more than once: from three alarms, one switched off, while
// ringing and not.
TEST_F(CommandTest, EveryCommandTwiceChangesNothingMoreThanOnce) {
    const struct {
        const char* name;
        const char* value;
    } rows[] = {
        {"alarm", "06:30"},
        {"alarm", "off"},
        {"alarm", "on"},
        {"days", "mon-fri"},
        {"alarms", "05:00 06:00@sat/off"},
        {"alarms", "05:00@sat 06:00"},
        {"alarms", "off"},
        {"alarm_2", "off"},
        {"alarm_2", "on"},
        {"alarm_2", "09:15"},
        {"alarm_3", "off"},
        {"alarm_4", "off"},
        {"days_2", "sat,sun"},
        {"days_3", "tue"},
        {"days_4", "tue"},
        {"skip", "ON"},
        {"skip", "OFF"},
        {"acknowledge", "PRESS"},
        {"snooze", "PRESS"},
    };
    for (const bool ringing : {false, true})
        for (const bool secondOff : {false, true})
            for (const auto& row : rows) {
                TearDown();
                SetUp();
                if (secondOff) run("alarm_2", "off");
                if (ringing) {
                    control.levels.store(7);
                    control.phase.store(static_cast<int32_t>(Phase::Ringing));
                }
                const std::string what = std::string(row.name) + " '" + row.value + "'" +
                                         (ringing ? " ringing" : "") +
                                         (secondOff ? " alarm 2 off" : "");
                const CommandResult first = run(row.name, row.value);
                const std::string once = changed();
                const CommandResult second = run(row.name, row.value);
                EXPECT_EQ(changed(), once) << what;
                EXPECT_EQ(second.applied, first.applied) << what;
                EXPECT_EQ(second.error, first.error) << what;
            }
    // The case that was seen: alarm 2 off twice leaves alarm 3 where it was.
    run("alarm_2", "off");
    run("alarm_2", "off");
    EXPECT_EQ(alarmList(record), "06:00@mon-sun 07:00@mon-sun/off 08:00@mon-sun");
}

// The names are the table's alone; the source names itself in the line.
TEST_F(CommandTest, UnknownNamesAndTheSourceOfTheLine) {
    for (const char* name : {"", "alarm/set", "alarm_1", "alarm_5", "days_1", "ALARM", "state"}) {
        const CommandResult r = run(name, "06:30");
        EXPECT_FALSE(r.known) << name;
        EXPECT_FALSE(r.applied) << name;
    }
    EXPECT_EQ(alarmList(record), kThree);
    EXPECT_EQ(run("alarm", "06:30", CommandSource::Http).notice, "alarm set to 06:30 from HTTP\n");
    EXPECT_EQ(run("alarm_2", "off", CommandSource::Http).notice,
              "alarm 2 switched off from HTTP (07:00); alarms now 06:30@mon-sun 07:00@mon-sun/off "
              "08:00@mon-sun\n");
}

// What a peer sends that no command takes: escape sequences, bytes that are
// not UTF-8, a word cut at a NUL, a value far longer than any. Each is
// refused with nothing changed, and the error quotes it escaped and cut.
TEST_F(CommandTest, HostileValuesAreRefusedAndQuotedSafely) {
    const std::string escapes = "\x1b[2J\x1b[31mFAKE";
    const std::string notUtf8 = "\xff\xfe\xc3(07:00";
    const std::string nul("07:15\0garbage", 13);
    const std::string huge(60 * 1024, '7');
    const char* names[] = {"alarm",  "days",    "alarms", "alarm_2",     "days_2", "alarm_3",
                           "days_3", "alarm_4", "days_4", "acknowledge", "snooze", "skip"};
    for (const std::string& value : {escapes, notUtf8, nul, huge, std::string(256, ' ')})
        for (const char* name : names) {
            const std::string what = std::string(name) + " " + quoteForLog(value);
            const CommandResult r = run(name, value);
            EXPECT_FALSE(r.applied) << what;
            EXPECT_EQ(alarmList(record), kThree) << what;
            EXPECT_LT(r.error.size(), 120u) << what;
            for (const char c : r.error)
                EXPECT_TRUE(c >= 0x20 && c < 0x7f) << what << ": " << r.error;
        }
    // The words the errors give.
    const struct {
        const char* name;
        std::string value;
        const char* error;
    } rows[] = {
        {"alarms", escapes,
         "invalid alarm time '\\x1b[2J\\x1b[31mFAKE': expected HH:MM from 00:00 to 23:59"},
        {"alarms", nul,
         "invalid alarm time '07:15\\x00garbage': expected HH:MM from 00:00 to 23:59"},
        {"alarms", std::string("07:15@mon\0tue", 13),
         "invalid alarm time '07:15@mon\\x00tue': expected HH:MM from 00:00 to 23:59"},
        {"alarms", notUtf8,
         "invalid alarm time '\\xff\\xfe\\xc3(07:00': expected HH:MM from 00:00 to 23:59"},
        {"alarm", nul, "expected HH:MM, on or off"},
        {"days", std::string("mon\0", 4), "expected days such as mon-fri or sat,sun"},
        {"skip", std::string("ON\0", 3), "expected ON or OFF"},
        {"alarms", huge, "61440 bytes, longer than any command takes (255)"},
        {"snooze", huge, "61440 bytes, longer than any command takes (255)"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(run(row.name, row.value).error, row.error) << row.name << " " << row.value;
    // The longest value taken: four alarms, each with its days, switched off.
    const std::string four =
        "06:00@mon,tue,wed,thu,fri/off 07:00@sat,sun/off 08:00@mon-fri/off 09:00@sun/off";
    EXPECT_TRUE(run("alarms", four + std::string(255 - four.size(), ' ')).applied);
}
}  // namespace
