/*
 * Ends the process unless exactly one argument follows the program name, then creates the alarm
 * record.
 */
#include "init.h"

#include <cstdlib>

#include "common/log.h"
#include "time.h"

AlarmRecord* initMain(int argc, char** argv) {
    if (argc != 2) {
        log_warnx("Usage : %s <port>", argv[0]);
        std::exit(1);
    }
    log_info("IoT Server Start!!");
    AlarmRecord* record = createRecord();
    if (record == nullptr) fatalx("malloc error");
    return record;
}
