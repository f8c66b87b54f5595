// Alarm control of the board and the button watcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "alarm.h"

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

struct BoardConnection;

// What the main loop keeps of the alarm from one second to the next.
struct AlarmCore {
    AlarmState state;
    int32_t board = 0;      // the board its last second was for (BoardConnection::current)
    bool freshNone = true;  // the next second without a board is the first of them
};

// Main loop, once a second and as soon as a board has come or gone: one
// second of the alarm, decided whether or not a board is connected; the
// event logged and the board's part handed to the board thread.
void advanceAlarm(AlarmCore& core, BoardConnection* board);

// Main loop: sleeps until the pass of the second after lastSecond is due
// (nanosToPass, kPassOffsetNanos after that second begins) and returns true,
// lastSecond set to the new second; returns false sooner, lastSecond as it
// was, when a board other than the core's has come or the core's has gone,
// a worker has failed, or the main loop is called (mainCalled: a command to
// keep, the end).
bool waitForSecond(const AlarmCore& core, const BoardConnection* board, std::time_t& lastSecond);

// Thread bodies; the argument is the BoardConnection.
void* stm_connection(void* board);
void* buttonThread(void* board);
