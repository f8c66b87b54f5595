// alarm_server's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cli.h"
#include "http/request.h"
#include "mqtt/options.h"
#include "schedule.h"

struct ServerOptions {
    AlarmPlan plan{false, 0, 0, kEveryDay, kDefaultRingMinutes};
    // --days: the days of alarms given without their own, and of one set
    // over MQTT (also with --alarm=off).
    int32_t days = kEveryDay;
    std::vector<AlarmTime> alarms;  // --alarm, days -1 where --days holds
    bool alarmOff = false;          // --alarm=off
    int32_t snoozeMinutes = kDefaultSnoozeMinutes;
    bool daysGiven = false;
    bool ringMinutesGiven = false;
    std::string device;  // empty: the built-in address
    bool listenGiven = false;
    uint32_t listenAddress = 0;        // host byte order; 0 is all addresses
    std::vector<Ipv4Range> boardFrom;  // empty: any address
    std::vector<char*> positional;
    MqttSettings mqtt;   // host empty: no MQTT
    HttpSettings http;   // on false: no HTTP
    bool check = false;  // --check: try every peer once and end
};

// Parses argv into options; error holds one line for standard error when the
// result is ParseStatus::Error. Pure apart from getopt's own state, which it
// re-initialises, and the reordering of nothing: argv is left as it is.
ParseStatus parseServerOptions(int argc, char** argv, ServerOptions& options, std::string& error);

// The --help text.
std::string serverHelp(const char* program);

// The options of this process, parsed once (ending the process on --help,
// --version or a bad value) with the MQTT settings completed; the positional
// arguments, program name first, are left in positional.
const ServerOptions& serverOptions(int argc, char** argv);
