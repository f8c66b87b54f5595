// bt_bridge's command line.
#pragma once

#include <string>
#include <vector>

#include "common/cli.h"

struct BridgeOptions {
    std::string device;  // empty: the built-in address
    bool check = false;  // --check: try the server and the device once and end
    std::vector<char*> positional;
};

// Parses argv; error holds one line for standard error on ParseStatus::Error.
ParseStatus parseBridgeOptions(int argc, char** argv, BridgeOptions& options, std::string& error);

std::string bridgeHelp(const char* program);
