// Alarm control of the board and the button watcher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "schedule.h"

struct Levels {
    int32_t led;
    int32_t buzzer;
    int32_t motor;
};

// The levels for a second of the alarm phase with R minutes left: the LED on
// except when exactly 10 minutes remain; buzzer and motor on from R = 0 and
// staying on.
Levels alarmLevels(Levels previous, int32_t remainingMinutes);

// True when the countdown is in the alarm window (0 hours, at most 10 minutes).
bool inAlarmWindow(int32_t remainingHours, int32_t remainingMinutes);

// True when a daily alarm that began at alarmMinute (minutes since 1970; -1
// for none) has rung its ring minutes at clockMinute.
bool ringOver(const AlarmPlan& plan, int32_t alarmMinute, int32_t clockMinute);

// True when a chunk of n > 0 bytes read from the board is the button word: the
// chunk compared with "BUTTON_PRESSED" over at most n bytes, NUL-terminated.
bool isButtonWord(const char* chunk, std::size_t n);

// The watcher matches the button word against pieces of kButtonPiece bytes:
// one read takes up to kWatcherRead bytes, a whole number of pieces, and is
// matched in the pieces that reads of kButtonPiece bytes each would have
// returned for the same bytes.
inline constexpr std::size_t kButtonPiece = 100;
inline constexpr std::size_t kWatcherRead = 64 * kButtonPiece;

// True when one of the pieces of a read of n bytes (kButtonPiece bytes each,
// the last one what is left) is the button word (isButtonWord).
bool holdsButtonWord(const char* data, std::size_t n);

// Formats the command line "LED@%d@buzzer@%d@motor@%d\n" into out.
void formatCommand(Levels levels, char* out, std::size_t size);

// Thread bodies; the argument is the BoardConnection.
void* stm_connection(void* board);
void* buttonThread(void* board);
