#include "server/mqtt/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/credential.h"
#include "common/log.h"

namespace {

// A credential, and the state file: its lines of the announced prefixes may
// hold two topic prefixes of up to 64 KiB each.
constexpr std::size_t kMaxCredentialSize = 4096;
constexpr std::size_t kMaxStateFileSize = 256 * 1024;

// Reads a whole regular file of at most maxSize bytes without ever blocking
// on what is at the path. errno-style failure text in error.
bool readSmallFile(const std::string& path, std::size_t maxSize, std::string& content,
                   std::string& error, bool& missing) {
    missing = false;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd == -1) {
        missing = errno == ENOENT;
        error = "can't open " + path + ": " + errorText(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = path + " is not a regular file";
        return false;
    }
    content.clear();
    char buffer[1024];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "can't read " + path + ": " + errorText(errno);
            close(fd);
            return false;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > maxSize) {
            close(fd);
            error = path + " is larger than " + std::to_string(maxSize) + " bytes";
            return false;
        }
    }
    close(fd);
    return true;
}

bool writeFully(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool isStateTemporary(std::string_view name) {
    const std::string_view prefix = std::string_view(kStateFileName);
    if (name.size() != prefix.size() + 7 || name.substr(0, prefix.size()) != prefix ||
        name[prefix.size()] != '.')
        return false;
    for (const char c : name.substr(prefix.size() + 1))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

DirectoryLock lockStateDirectory(const std::string& directory, std::string& error) {
    const std::string path = directory + "/" + kLockFileName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd == -1) {
        error = "can't open " + path + ": " + errorText(errno);
        return DirectoryLock::Unavailable;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const bool busy = errno == EWOULDBLOCK;
        error = "can't lock " + path + ": " + errorText(errno);
        close(fd);
        return busy ? DirectoryLock::Busy : DirectoryLock::Unavailable;
    }
    return DirectoryLock::Taken;  // fd stays open: the lock lasts as long as the process
}

void removeStaleTemporaries(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir))
        if (isStateTemporary(entry->d_name)) unlinkat(dirfd(dir), entry->d_name, 0);
    closedir(dir);
}

bool loadStateFile(const std::string& directory, SavedSettings& settings, std::string& error) {
    const std::string path = directory + "/" + kStateFileName;
    std::string content;
    bool missing = false;
    if (!readSmallFile(path, kMaxStateFileSize, content, error, missing)) {
        if (missing) error.clear();
        return false;
    }
    if (!parseStateFile(content, settings)) {
        error = path + " is corrupt";
        return false;
    }
    return true;
}

bool saveStateFile(const std::string& directory, const SavedSettings& settings,
                   std::string& error) {
    const std::string path = directory + "/" + kStateFileName;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) {
        error = "can't create a file in " + directory + ": " + errorText(errno);
        return false;
    }
    const bool written = writeFully(fd, formatStateFile(settings)) && fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
        error = "can't write " + temporary + ": " + errorText(written ? errno : writeErrno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = "can't rename " + temporary + " to " + path + ": " + errorText(errno);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir != -1) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool readCredential(const std::string& path, std::string& value, std::string& error) {
    bool missing = false;
    if (!readSmallFile(path, kMaxCredentialSize, value, error, missing)) {
        value.clear();
        return false;
    }
    std::string content;
    content.swap(value);
    const CredentialText text = credentialValue(content, value);
    if (text != CredentialText::Ok) {
        error = path + " " + credentialProblem(text);
        return false;
    }
    return true;
}

bool loadMqttPassword(std::string& password, std::string& error) {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') {
        error = "no MQTT password: provide the credential mqtt_password ($CREDENTIALS_DIRECTORY)";
        return false;
    }
    if (!readCredential(std::string(directory) + "/mqtt_password", password, error)) {
        error = "no MQTT password: " + error;
        return false;
    }
    if (password.empty()) {
        error = std::string("no MQTT password: ") + directory + "/mqtt_password is empty";
        return false;
    }
    return true;
}
