/*
 * Ends the process on a wrong argument count before anything is set up, but hands a failed record
 * creation back as null for the caller to end on.
 */
#include "init.h"

#include <cstdio>
#include <cstdlib>

#include "common/console.h"
#include "common/utils.h"
#include "time.h"

AlarmRecord* initMain(int argc, char** argv, pthread_mutex_t* mutex) {
    if (argc != 2) {
        sayf(kErr, "Usage : %s <port>\n", argv[0]);
        std::exit(1);
    }
    say(kInfo, "IoT Server Start!!\n");
    if (pthread_mutex_init(mutex, nullptr) != 0) error_handling("mutex init error");
    AlarmRecord* record = createRecord();
    if (record == nullptr) say(kErr, "malloc error\n");
    return record;
}
