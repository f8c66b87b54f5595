// Start-up of the alarm server.
#pragma once

#include <pthread.h>

struct AlarmRecord;
struct ServerOptions;

// One per process, alive until the process ends.
struct ServerContext {
    pthread_mutex_t mutex;
    AlarmRecord* record;
    const ServerOptions* options;  // the command line's settings
    char startLine[256];           // printed once the server listens
};

// Checks the positional argument count, prints the banner, initialises the mutex and
// creates the alarm record (null when out of memory).
AlarmRecord* initMain(int argc, char** argv, pthread_mutex_t* mutex);

// Parses the options (ending the process on --help, --version or a bad value)
// and leaves the positional arguments, program name first, in positional.
const ServerOptions& serverOptions(int argc, char** argv);
