// The HTTP server of alarm_server (libmicrohttpd): the page, the API and
// its event stream, in threads of its own.
#pragma once

#include <string>

#include "server/http/request.h"

struct AlarmRecord;
struct AlarmControl;

// Binds ADDR:PORT (reusing a port in TIME_WAIT); the socket, or -1 with the
// reason in error. --check and the start use it alike.
int bindHttpSocket(const HttpSettings& settings, std::string& error);

// Starts serving on the bound socket; returns at once. The alarm's threads
// never wait for the server: it reads and changes the alarm through the
// control interface alone. False with the reason when it can't start.
bool startHttp(const HttpSettings& settings, int socket, AlarmRecord* record, AlarmControl* control,
               std::string& error);
