// Start-up of the alarm server.
#pragma once

#include <pthread.h>

struct AlarmControl;
struct AlarmRecord;
struct ServerOptions;

// One per process, alive until the process ends.
struct ServerContext {
    pthread_mutex_t mutex;
    AlarmRecord* record;
    AlarmControl* control;         // made in main, with the record
    const ServerOptions* options;  // the command line's settings
    char startLine[768];           // printed once the server listens
};

// Checks the positional argument count, prints the banner, initialises the mutex and
// creates the alarm record (null when out of memory).
AlarmRecord* initMain(int argc, char** argv, pthread_mutex_t* mutex);
