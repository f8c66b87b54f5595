#include "init.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.h"
#include "common/utils.h"
#include "mqtt_options.h"
#include "options.h"
#include "time.h"

const ServerOptions& serverOptions(int argc, char** argv) {
    static ServerOptions options;
    std::string error;
    exitUnlessRun(parseServerOptions(argc, argv, options, error), argv[0], serverHelp, error);
    // Read now, so that a missing password stops the start before anything listens.
    error = finishMqttSettings(options.mqtt);
    if (!error.empty()) {
        complainf("%s: %s\n", programName(argv[0]), error.c_str());
        std::exit(1);
    }
    return options;
}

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
