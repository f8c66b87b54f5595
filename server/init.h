// Start-up of the alarm server.
#pragma once

#include <pthread.h>

struct AlarmRecord;

// One per process, alive until the process ends.
struct ServerContext {
    pthread_mutex_t mutex;
    AlarmRecord* record;
};

// Checks the argument count, prints the banner, initialises the mutex and
// creates the alarm record (null when out of memory).
AlarmRecord* initMain(int argc, char** argv, pthread_mutex_t* mutex);
