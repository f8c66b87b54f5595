// alarm_server: rings the board's alarm (one minute after start, or daily at
// a set time) and feeds the Bluetooth clock device the time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bluetoothThread.h"
#include "common/console.h"
#include "common/device_address.h"
#include "common/io.h"
#include "common/tick.h"
#include "init.h"
#include "options.h"
#include "socket.h"
#include "time.h"

int main(int argc, char** argv) {
    keepStandardDescriptorsOpen();
    setUpProcessIo();
    consoleInit();
    const ServerOptions& options = serverOptions(argc, argv);
    // The plain invocation's steps see the positional arguments alone.
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), options.positional.begin(), options.positional.end());
    args.push_back(nullptr);
    const int count = static_cast<int>(args.size()) - 1;

    static ServerContext context;
    context.record = nullptr;
    context.options = &options;
    AlarmRecord* record = initMain(count, args.data(), &context.mutex);
    if (record == nullptr) std::exit(1);
    context.record = record;
    storePlan(record->settings, options.plan);
    const char* device = options.device.empty() ? kDeviceAddress : options.device.c_str();
    std::snprintf(context.startLine, sizeof context.startLine, "alarm %s; clock device %s\n",
                  describeAlarm(options.plan, record->alarmHour, record->alarmMinute).c_str(),
                  device);
    updateTime(record);
    serverOpen(args.data(), &context);
    bluetoothConnect(device, record);
    for (;;) {
        updateTime(record);
        sleepToTick(kRefreshOffsetNanos);
    }
}
