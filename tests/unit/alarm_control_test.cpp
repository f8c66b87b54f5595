#include "server/alarm_control.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

    // The whole list replaced; an alarm without days takes the setting's.
    setAlarmList(record, &control, {{9, 0, 0x41}, {7, 15, -1}});
    const StateView s = readState(record, &control);
    ASSERT_EQ(s.alarms.size(), 2u);
    EXPECT_EQ(s.alarms[1].days, 0x3e);
    EXPECT_EQ(s.alarm, 9 * 60);
    EXPECT_EQ(s.days, 0x41);
    EXPECT_EQ(s.next, "2026-03-05T07:15:00+00:00");
    EXPECT_EQ(alarmList(record), "09:00@sat,sun 07:15@mon-fri");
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

}  // namespace
