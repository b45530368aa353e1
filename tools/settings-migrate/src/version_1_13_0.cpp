// Step 3.3.0: no controller runs 3.3.0 or later with an empty or
// factory-default root password. No backward step.

#include <crypt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "changes.h"
#include "pdu/files.h"
#include "pdu/process.h"
#include "rootpassword.h"
#include "rootpassword_build.h"
#include "steps.h"

namespace {

// The first line of a file that only root may read and change; empty when
// there is none (a file open to others is ignored: its secret may be known).
std::string rootOnlySetting(const char* path)
{
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return {};
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        syslog(LOG_WARNING, "%s is not a file of root's alone, ignored", path);
        return {};
    }
    // The first line as it stands (only its line end removed): any byte may
    // belong to a password.
    char text[256] = {};
    const int n = pdu_file_read(path, text, sizeof text - 1);
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    line.resize(std::min(line.find_first_of("\r\n"), std::strlen(line.c_str())));
    explicit_bzero(text, sizeof text);
    return line;
}

std::string setting(const char* path, const char* built)
{
    std::string value = rootOnlySetting(path);
    return value.empty() ? std::string(built) : value;
}

}  // namespace

std::string rootPasswordNew() { return setting(SETTINGS_MIGRATE_ROOT_PASSWORD_FILE, SETTINGS_MIGRATE_ROOT_PASSWORD); }

std::string rootPasswordOldDefault()
{
    return setting(SETTINGS_MIGRATE_OLD_ROOT_PASSWORD_FILE, SETTINGS_MIGRATE_OLD_ROOT_PASSWORD);
}

bool extract_root_hash_from_file(const char* path, char* output, size_t capacity)
{
    if (!path || !output || capacity == 0) {
        return false;
    }
    output[0] = '\0';
    FILE* f = std::fopen(path, "r");
    if (!f) {
        return false;
    }
    char line[2048];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "root:", 5) != 0) {
            continue;
        }
        const char* hash = line + 5;
        size_t n = std::strcspn(hash, ":\r\n");
        if (n > capacity - 1) {
            n = capacity - 1;
        }
        std::memcpy(output, hash, n);
        output[n] = '\0';
        found = true;
        break;
    }
    std::fclose(f);
    return found;
}

bool root_password_is_empty_or_default()
{
    char hash[512];
    if (!extract_root_hash_from_file(SETTINGS_MIGRATE_SHADOW_PATH, hash, sizeof hash)) {
        return false;
    }
    if (hash[0] == '\0') {
        return true;
    }
    if (hash[0] == '!' || hash[0] == '*') {
        return false;
    }
    crypt_data data{};
    const std::string old = rootPasswordOldDefault();
    const char* computed = crypt_r(old.c_str(), hash, &data);
    return computed && std::strcmp(computed, hash) == 0;
}

bool update_root_password(const char* password)
{
    if (!password || !*password || std::strpbrk(password, "\r\n")) {
        return false;
    }
    // Leftovers of an interrupted change would block passwd.
    unlink("/home/system/passwd+");
    unlink("/home/system/shadow+");
    std::string input = std::string(password) + "\n" + password + "\n";
    const char* const argv[] = {SETTINGS_MIGRATE_PASSWD_PROGRAM, "root", nullptr};
    errno = 0;
    const int status = pduProgramRunInput(argv, input.data(), input.size(), true);
    if (status != 0 && errno == 0) {
        errno = status < 0 ? ECHILD : EPERM;
    }
    explicit_bzero(input.data(), input.size());
    return status == 0;
}

int forward_migrate_to_1_13_0()
{
    if (!root_password_is_empty_or_default()) {
        return 0;
    }
    const std::string password = rootPasswordNew();
    if (!update_root_password(password.c_str())) {
        syslog(LOG_ERR, "root password update failed: %s", strerror(errno));
        return 3;
    }
    migrationFileChanged();
    syslog(LOG_INFO, "root password updated");
    pdu_sync_fs();
    return 0;
}
