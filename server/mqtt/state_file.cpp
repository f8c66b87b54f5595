/*
 * Keeps what the MQTT client announced across restarts, and fetches the broker password. Loading
 * and saving both pass on only the four announced fields, so alarm settings neither enter nor
 * leave through this state file. The password path runs from the environment variable through
 * readCredential, which strips and checks the text. Failures come back as false with a message;
 * for the state file, false with an empty message means there was nothing to load.
 */
#include "server/mqtt/state_file.h"

#include <cstdlib>

#include "common/credential.h"
#include "common/log.h"

namespace {

// A credential, and the state file: its lines of the announced prefixes may
// hold two topic prefixes of up to 64 KiB each.
constexpr std::size_t kMaxCredentialSize = 4096;
constexpr std::size_t kMaxStateFileSize = 256 * 1024;

}  // namespace

bool loadStateFile(const std::string& directory, SavedSettings& settings, std::string& error) {
    std::string path = directory + "/" + kMqttStateFileName;
    std::string content;
    bool missing = false;
    bool older = false;
    if (!readSmallFile(path, kMaxStateFileSize, content, error, missing)) {
        // Only an absent file leads to the older one; a file that exists but can't be read is
        // reported, not passed over.
        if (!missing) return false;
        path = directory + "/" + kStateFileName;
        older = true;
        if (!readSmallFile(path, kMaxStateFileSize, content, error, missing)) {
            if (missing) error.clear();
            return false;
        }
    }
    // Parsed into a local first, so the caller's settings stay untouched when the content is bad.
    SavedSettings parsed;
    if (!parseStateFile(content, parsed)) {
        if (older) {  // the server's own now: nothing of the client's in it
            error.clear();
            return false;
        }
        error = path + " is corrupt";
        return false;
    }
    // The other fields go back to their defaults, whatever the caller or the file held.
    settings = SavedSettings{};
    settings.hasAnnounced = parsed.hasAnnounced;
    settings.announcedDiscovery = parsed.announcedDiscovery;
    settings.announcedTopic = parsed.announcedTopic;
    settings.announcedAlarms = parsed.announcedAlarms;
    return true;
}

bool saveStateFile(const std::string& directory, const SavedSettings& settings,
                   std::string& error) {
    SavedSettings announced;
    announced.hasAnnounced = settings.hasAnnounced;
    announced.announcedDiscovery = settings.announcedDiscovery;
    announced.announcedTopic = settings.announcedTopic;
    announced.announcedAlarms = settings.announcedAlarms;
    return writeFileAtomically(directory, kMqttStateFileName, formatStateFile(announced), error);
}

bool readCredential(const std::string& path, std::string& value, std::string& error) {
    bool missing = false;
    if (!readSmallFile(path, kMaxCredentialSize, value, error, missing)) {
        value.clear();
        return false;
    }
    std::string content;
    // After the swap, content holds the raw text and value is empty, so credentialValue reads one
    // string and writes another.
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
    // An empty variable counts as unset; otherwise the path would become "/mqtt_password" in the
    // root directory.
    if (directory == nullptr || *directory == '\0') {
        error = "no MQTT password: provide the credential mqtt_password ($CREDENTIALS_DIRECTORY)";
        return false;
    }
    if (!readCredential(std::string(directory) + "/mqtt_password", password, error)) {
        error = "no MQTT password: " + error;
        return false;
    }
    // A readable credential may still hold no text, which gets its own message here.
    if (password.empty()) {
        error = std::string("no MQTT password: ") + directory + "/mqtt_password is empty";
        return false;
    }
    return true;
}
