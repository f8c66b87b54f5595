// The small files of the MQTT client: its state file, which keeps what it
// announced across restarts, and the broker password credential.
#pragma once

#include <string>
#include <string_view>

#include "server/mqtt/format.h"
#include "server/state_file.h"

// The MQTT client's own file in the state directory: what it announced
// (the alarm's own state is in the server's state file, alarm.state).
inline constexpr const char* kMqttStateFileName = "mqtt.state";

// Reads DIR/mqtt.state, or else what an older DIR/alarm.state, which held
// it, announced. Missing: false, error empty. Unreadable or corrupt: false
// with a message for the log.
bool loadStateFile(const std::string& directory, SavedSettings& settings, std::string& error);

// Replaces DIR/mqtt.state atomically (writeFileAtomically) with what the
// settings say was announced. False with a message when any step fails.
bool saveStateFile(const std::string& directory, const SavedSettings& settings, std::string& error);

// Reads a credential: a regular file at most 4 KiB, opened without blocking
// (a FIFO or device in its place is refused, never waited on); its line ends
// (LF or CR LF) dropped, a NUL or a second line refused. False with a message
// that never contains the content.
bool readCredential(const std::string& path, std::string& value, std::string& error);

// The MQTT password from $CREDENTIALS_DIRECTORY/mqtt_password.
bool loadMqttPassword(std::string& password, std::string& error);
