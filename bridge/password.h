// The bridge's login password: a deployment setting, never built in.
#pragma once

#include <string>

// Six upper-case ASCII letters.
bool isValidPassword(const std::string& password);

// Reads the password from BT_BRIDGE_PASSWORD or, when that is unset, from the
// file bt_bridge_password in $CREDENTIALS_DIRECTORY (its line ends, LF or CR
// LF, dropped; a regular file only, of which only the first few bytes are read).
// False with a message for the user when it is missing or malformed; the
// message never contains the password.
bool loadPassword(std::string& password, std::string& error);
