// alarm_server: rings the board's alarm one minute after start, daily, and
// feeds the Bluetooth clock device the time.
#include <unistd.h>

#include <cstdlib>

#include "bluetoothThread.h"
#include "common/device_address.h"
#include "common/io.h"
#include "common/tick.h"
#include "init.h"
#include "socket.h"
#include "time.h"

int main(int argc, char** argv) {
    setUpProcessIo();
    static ServerContext context;
    context.record = nullptr;
    AlarmRecord* record = initMain(argc, argv, &context.mutex);
    if (record == nullptr) std::exit(1);
    context.record = record;
    updateTime(record);
    serverOpen(argv, &context);
    bluetoothConnect(kDeviceAddress, record);
    for (;;) {
        updateTime(record);
        sleepToTick(kRefreshOffsetNanos);
    }
}
