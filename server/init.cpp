#include "init.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.h"
#include "common/utils.h"
#include "options.h"
#include "time.h"

const ServerOptions& serverOptions(int argc, char** argv) {
    static ServerOptions options;
    std::string error;
    switch (parseServerOptions(argc, argv, options, error)) {
        case ParseStatus::Help:
            std::fputs(serverHelp(argv[0]).c_str(), stdout);
            std::exit(0);
        case ParseStatus::Version:
            std::puts(versionLine(programName(argv[0])).c_str());
            std::exit(0);
        case ParseStatus::Error:
            complainf("%s (see --help)\n", error.c_str());
            std::exit(1);
        case ParseStatus::Run:
            break;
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
