#include "password.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

bool isValidPassword(const std::string& password) {
    if (password.size() != 6) return false;
    for (char c : password)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

bool loadPassword(std::string& password, std::string& error) {
    const char* fromEnvironment = std::getenv("BT_BRIDGE_PASSWORD");
    std::string source = "BT_BRIDGE_PASSWORD";
    if (fromEnvironment != nullptr) {
        password = fromEnvironment;
    } else {
        const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
        if (directory == nullptr || *directory == '\0') {
            error =
                "no password: set BT_BRIDGE_PASSWORD or provide the credential "
                "bt_bridge_password ($CREDENTIALS_DIRECTORY)";
            return false;
        }
        source = std::string(directory) + "/bt_bridge_password";
        std::ifstream file(source, std::ios::binary);
        if (!file) {
            error = "no password: can't read " + source;
            return false;
        }
        password.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!password.empty() && password.back() == '\n') password.pop_back();
    }
    if (!isValidPassword(password)) {
        password.clear();
        error = "bad password in " + source + ": expected six upper-case letters A-Z";
        return false;
    }
    return true;
}
