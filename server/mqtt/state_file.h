// The small files of the MQTT client: the state file that keeps an alarm set
// over MQTT across restarts, and the broker password credential.
#pragma once

#include <string>
#include <string_view>

#include "server/mqtt/format.h"

// The state file's name inside the state directory.
inline constexpr const char* kStateFileName = "alarm.state";

// The lock file in the state directory, held by the one server using it.
inline constexpr const char* kLockFileName = "alarm.lock";

// True for the name of a temporary file that saveStateFile makes,
// alarm.state.XXXXXX (six letters or digits).
bool isStateTemporary(std::string_view name);

enum class DirectoryLock {
    Taken,        // held until the process ends
    Busy,         // another process holds it
    Unavailable,  // no lock file can be made there (error says why)
};

// Takes DIR/alarm.lock (flock, exclusive, without waiting); the descriptor
// stays open for the life of the process.
DirectoryLock lockStateDirectory(const std::string& directory, std::string& error);

// Removes the temporary files of writes that a crash cut short. Only with the
// directory's lock held: then no other server is writing one.
void removeStaleTemporaries(const std::string& directory);

// Reads DIR/alarm.state. Missing: false, error empty. Unreadable or corrupt:
// false with a message for the log.
bool loadStateFile(const std::string& directory, SavedSettings& settings, std::string& error);

// Replaces DIR/alarm.state atomically: a temporary file beside it, written,
// fsynced and renamed over it, then the directory fsynced. False with a
// message when any step fails; the old file then stays as it was.
bool saveStateFile(const std::string& directory, const SavedSettings& settings, std::string& error);

// Reads a credential: a regular file at most 4 KiB, opened without blocking
// (a FIFO or device in its place is refused, never waited on); its line ends
// (LF or CR LF) dropped, a NUL or a second line refused. False with a message
// that never contains the content.
bool readCredential(const std::string& path, std::string& value, std::string& error);

// The MQTT password from $CREDENTIALS_DIRECTORY/mqtt_password.
bool loadMqttPassword(std::string& password, std::string& error);
