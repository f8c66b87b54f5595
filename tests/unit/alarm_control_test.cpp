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
    EXPECT_EQ(loadPlan(record->settings).days, 0);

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

}  // namespace
