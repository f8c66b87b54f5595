/*
 * Turns the command line into BridgeOptions. parseBridgeOptions splits the arguments into option
 * words and positional ones, then has runGetopt work through the words with take as the handler,
 * which stores values through an untyped pointer to the same BridgeOptions.
 */
#include "options.h"

namespace {

// Numbering from 1000 keeps the codes clear of single-character values, which getopt also uses as
// results.
enum Code { kDevice = 1000, kCheck };

// Returns the error text, or an empty string when the option is accepted. The out pointer must be
// a BridgeOptions, as parseBridgeOptions passes it.
std::string take(void* out, int code, const char* value) {
    auto& o = *static_cast<BridgeOptions*>(out);
    if (code == kCheck) {
        o.check = true;
        return "";
    }
    if (code != kDevice) return "unknown option";
    // Returns before the store, so an earlier --device value stays in place.
    if (*value == '\0') return "";  // empty: the built-in address, as if left out
    // Checked before the store, so a refused address never reaches o.device.
    if (!isDeviceAddress(value))
        return std::string("invalid device address '") + value +
               "': expected six two-digit hex bytes separated by colons, e.g. 00:1A:7D:DA:71:13";
    o.device = value;
    return "";
}

}  // namespace

ParseStatus parseBridgeOptions(int argc, char** argv, BridgeOptions& options, std::string& error) {
    const std::vector<LongOption> table{{"device", true, kDevice}, {"check", false, kCheck}};
    std::vector<char*> words;
    // Positional arguments go straight into options; their number and content are left to the
    // caller to check.
    splitArguments(argc, argv, table, words, options.positional);
    return runGetopt(programName(argv[0]), words, table, take, &options, error);
}

std::string bridgeHelp(const char* program) {
    return helpText(program, "<IP> <port> <name>",
                    "Logs in to a TCP server and relays text between it and a Bluetooth serial "
                    "device.",
                    "  --device=ADDR   the serial device's Bluetooth address\n"
                    "  --check         check the arguments, try the server (without logging in)\n"
                    "                  and the device once each, say what was found and end:\n"
                    "                  status 0 when both were reached, else 1; no password\n"
                    "                  needed\n",
                    18,
                    "\nThe login password (six upper-case letters A-Z) comes from the environment\n"
                    "variable BT_BRIDGE_PASSWORD or, when that is unset, from the credential\n"
                    "bt_bridge_password: the file of that name in $CREDENTIALS_DIRECTORY (as\n"
                    "systemd's LoadCredential= provides it).\n");
}
