// Alarm control of the board and the button watcher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alarm.h"

// True when a chunk of n > 0 bytes read from the board is the button word: the
// chunk compared with "BUTTON_PRESSED" over at most n bytes, NUL-terminated.
bool isButtonWord(const char* chunk, std::size_t n);

// Formats the command line "LED@%d@buzzer@%d@motor@%d\n" into out.
void formatCommand(Levels levels, char* out, std::size_t size);

// Thread bodies; the argument is the BoardConnection.
void* stm_connection(void* board);
void* buttonThread(void* board);
