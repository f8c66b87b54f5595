#include "password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/credential.h"

namespace {

// A password, its line ends and a little more: a file that fills it is
// longer than any valid one and is refused without being read to its end.
constexpr std::size_t kMaxFileRead = 64;

// Reads at most kMaxFileRead bytes of a regular file. Opening does not
// block (a FIFO without a writer), and anything but a regular file (a
// directory, a FIFO, a device such as /dev/zero) is refused.
bool readCredentialFile(const std::string& path, std::string& content) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[kMaxFileRead];
    std::size_t count = 0;
    while (ok && count < sizeof buffer) {
        const ssize_t n = read(fd, buffer + count, sizeof buffer - count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        count += static_cast<std::size_t>(n);
    }
    close(fd);
    if (ok) content.assign(buffer, count);
    return ok;
}

// The password from the file's content: its line ends dropped; a NUL, a
// second line or a file too long to be read whole gives a password that the
// check refuses.
std::string passwordFromFile(const std::string& content) {
    std::string value;
    if (content.size() >= kMaxFileRead || credentialValue(content, value) != CredentialText::Ok)
        return content;
    return value;
}

}  // namespace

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
        if (!readCredentialFile(source, password)) {
            error = "no password: can't read " + source;
            return false;
        }
        password = passwordFromFile(password);
    }
    if (!isValidPassword(password)) {
        password.clear();
        error = "bad password in " + source + ": expected six upper-case letters A-Z";
        return false;
    }
    return true;
}
