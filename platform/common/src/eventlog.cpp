// System log files (pdu/eventlog.h).

#include "pdu/eventlog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "pdu/files.h"
#include "pdu/process.h"

namespace {

// Makes any missing parent directories, then replaces the file's whole contents; returns 0 on
// success and -1 otherwise.
int writeWhole(const char* path, const std::string& data)
{
    pdu_make_parents(path);
    return pduFileReplaceLocked(path, data.data(), data.size()) == 0 ? 0 : -1;
}

}  // namespace

// A missing file counts as success with nothing appended; errno is cleared first so a failure that
// sets no errno, or a stale ENOENT, never passes as a missing file.
bool pduLogFileAppendTo(const char* path, std::string* out)
{
    errno = 0;
    if (pduFileAppendTo(path, out)) {
        return true;
    }
    return errno == ENOENT;
}

int mergeCurrentLogs(const char* path)
{
    if (!path) {
        return -1;
    }
    std::string text;
    // The rotated file's text is placed before the current file's, and either may be absent; any
    // other read failure returns -1 before path is written.
    if (!pduLogFileAppendTo(PDU_MAIN_LOG_ROTATED_PATH, &text) || !pduLogFileAppendTo(PDU_MAIN_LOG_PATH, &text)) {
        return -1;
    }
    return writeWhole(path, text);
}

int mergeCompressedLogs(const char* path)
{
    if (!path) {
        return -1;
    }
    std::vector<std::string> names;
    if (DIR* dir = opendir(PDU_LOG_ARCHIVE_DIR)) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            // Keeps names ending in ".gz" with at least one character before the suffix.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    // With no archives, -1 is returned and path is left untouched.
    if (names.empty()) {
        return -1;
    }
    // Archives are joined in byte order of their names; gzip members placed back to back still
    // form one valid gzip stream.
    std::sort(names.begin(), names.end());
    std::string data;
    for (const std::string& name : names) {
        if (!pduFileAppendTo((std::string(PDU_LOG_ARCHIVE_DIR) + "/" + name).c_str(), &data)) {
            return -1;
        }
    }
    return writeWhole(path, data);
}

void mainLogClear()
{
    // The truncate result is ignored: a missing log needs no clearing.
    if (truncate(PDU_MAIN_LOG_PATH, 0) != 0) {
        // Nothing to clear.
    }
    unlink(PDU_MAIN_LOG_ROTATED_PATH);
}

int copylogRun()
{
    const char* const argv[] = {PDU_COPYLOG_PROGRAM, nullptr};
    return pduProgramRun(argv, true) == 0 ? 0 : -1;
}

// Returns 0 for a null path or a failed stat, so a missing file reads the same as an empty one.
size_t pdu_file_size(const char* path)
{
    struct stat st {};
    if (!path || stat(path, &st) != 0) {
        return 0;
    }
    return static_cast<size_t>(st.st_size);
}

void pdu_file_remove(const char* path)
{
    if (path) {
        unlink(path);
    }
}
