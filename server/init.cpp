#include "init.h"

#include <cstdio>
#include <cstdlib>

#include "common/utils.h"
#include "time.h"

AlarmRecord* initMain(int argc, char** argv, pthread_mutex_t* mutex) {
    if (argc != 2) {
        std::printf("Usage : %s <port>\n", argv[0]);
        std::exit(1);
    }
    std::fputs("IoT Server Start!!\n", stdout);
    if (pthread_mutex_init(mutex, nullptr) != 0) error_handling("mutex init error");
    AlarmRecord* record = createRecord();
    if (record == nullptr) std::puts("malloc error");
    return record;
}
