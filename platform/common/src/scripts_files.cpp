// Script files and the scripts log (pdu/scripts.h).

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/scripts.h"

namespace {

// Shorter than kScriptNameSize, not merely within it.
bool storableName(const char* name) { return scriptIsFileNameSafe(name) && std::strlen(name) < kScriptNameSize; }

// Goes on after partial writes and retries on EINTR; a write of zero bytes counts as failure, so
// the loop cannot spin.
bool writeAll(int fd, const char* p, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The scripts lines of text, each with its line end.
void keepScriptsLines(const std::string& text, size_t from, std::string* out)
{
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        if (scriptsLogLineIs(text.data() + from, end - from)) {
            out->append(text, from, end - from);
            // A last line with no line end gets one, so the next line appended does not run into
            // it.
            if (out->back() != '\n') out->push_back('\n');
        }
        from = end;
    }
}

// Where the scripts log was cleared: the main log's inode and its size at that moment. set is
// false when there is no mark or it does not parse.
struct ClearMark {
    unsigned long long inode = 0;
    unsigned long long offset = 0;
    bool set = false;
};

ClearMark clearMark()
{
    ClearMark mark;
    char text[64] = {};
    if (pdu_file_read_string(PDU_SCRIPTS_LOG_CLEARED_PATH, text, sizeof text) == PDU_FILE_OK) {
        // Both numbers must parse, or the mark counts as absent and the whole log is kept.
        mark.set = std::sscanf(text, "%llu %llu", &mark.inode, &mark.offset) == 2;
    }
    return mark;
}

// Where the current scripts log starts in a log file: past the clear mark
// when the mark is this file's (0 otherwise).
size_t startIn(const char* path, const ClearMark& mark, size_t size)
{
    struct stat st {};
    // A different inode means the mark belongs to another file, so that file counts from its
    // start. The offset is clamped: a mark at 5000 in a file now 3000 bytes long starts at 3000
    // and keeps nothing.
    if (!mark.set || stat(path, &st) != 0 || st.st_ino != mark.inode) return 0;
    return std::min<size_t>(size, static_cast<size_t>(mark.offset));
}

int writeWhole(const char* path, const std::string& data)
{
    pdu_make_parents(path);
    return pduFileReplaceLocked(path, data.data(), data.size()) == 0 ? 0 : -1;
}

// The scripts folder itself, never a link the scripts account put in its
// place (its home holds it).
int scriptsDirOpen() { return scriptFolderOpen(PDU_SCRIPT_FILES_NAME); }

}  // namespace

int scriptHomeOpen() { return open(PDU_SCRIPT_HOME_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// errno is saved across close so the caller sees openat's error. O_NOFOLLOW refuses a link at the
// folder's own name.
int scriptFolderOpen(const char* name)
{
    const int home = scriptHomeOpen();
    if (home < 0) {
        return -1;
    }
    const int fd = openat(home, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    close(home);
    errno = e;
    return fd;
}

int scriptFileRemove(const char* name)
{
    if (!storableName(name)) {
        errno = EINVAL;
        return -1;
    }
    const int dir = scriptsDirOpen();
    if (dir < 0) {
        // No scripts folder means no script to remove, which counts as done, as a missing file
        // does.
        return errno == ENOENT ? 0 : -1;
    }
    const int rc = unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    const int e = errno;
    close(dir);
    errno = e;
    return rc;
}

// Names only plain files with a single link, a storable name, and no link in their place. Returns
// the count, and 0 when the folder cannot be opened.
int scriptFileNames(void (*each)(const char* name, void* context), void* context)
{
    const int dir = scriptsDirOpen();
    DIR* list = dir < 0 ? nullptr : fdopendir(dir);
    if (!list) {
        if (dir >= 0) close(dir);
        return 0;
    }
    int count = 0;
    while (const dirent* e = readdir(list)) {
        struct stat st {};
        if (storableName(e->d_name) && fstatat(dirfd(list), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_nlink == 1) {
            each(e->d_name, context);
            ++count;
        }
    }
    closedir(list);
    return count;
}

// Writes a temporary file in the same folder, gives it to the scripts account with mode 0700, and
// syncs it. Only then is it renamed over the name, so a reader sees either the old script or the
// whole new one. On failure the temporary file is removed.
int scriptFileStore(const char* name, const void* data, size_t length)
{
    if (!storableName(name) || (!data && length)) return SCRIPT_ERR_BAD_NAME;
    if (length > kScriptFileMax) return SCRIPT_ERR_TOO_BIG;
    const passwd* pw = getpwnam(PDU_SCRIPTS_ACCOUNT);
    if (!pw) return SCRIPT_ERR_NO_ACCOUNT;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const int dir = scriptsDirOpen();
    if (dir < 0) return SCRIPT_ERR_FAILURE;
    // A fresh name beside the script: O_EXCL never opens what is there.
    std::string temp;
    int fd = -1;
    // Up to 16 names are tried while one already exists; any other error stops at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = ".store-" + std::to_string(getpid()) + "-" + std::to_string(std::rand() & 0xffffff);
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int e = errno;
        close(dir);
        errno = e;
        return SCRIPT_ERR_FAILURE;
    }
    bool ok = writeAll(fd, static_cast<const char*>(data), length) && fchown(fd, uid, gid) == 0 &&
        fchmod(fd, 0700) == 0 && fsync(fd) == 0;
    int e = errno;
    close(fd);
    if (ok && renameat(dir, temp.c_str(), dir, name) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok)
        unlinkat(dir, temp.c_str(), 0);
    else
        fsync(dir);
    close(dir);
    errno = e;
    return ok ? SCRIPT_OK : SCRIPT_ERR_FAILURE;
}

int scriptFileRead(const char* name, void* data, size_t capacity, size_t* length)
{
    if (!storableName(name) || !data || !length) return SCRIPT_ERR_BAD_NAME;
    const int dir = scriptsDirOpen();
    // O_NONBLOCK keeps a pipe put at the name from blocking the open; it is then refused as not a
    // plain file.
    const int fd = dir < 0 ? -1 : openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int e = errno;
    if (dir >= 0) close(dir);
    if (fd < 0) {
        errno = e;
        return SCRIPT_ERR_FAILURE;
    }
    struct stat st {};
    int rc = SCRIPT_ERR_FAILURE;
    if (fstat(fd, &st) != 0) {
        e = errno;
    } else if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
    } else if (st.st_nlink != 1) {
        // A second name of a file elsewhere, made by the scripts account: not
        // a script, and its text is not this account's to see.
        e = EMLINK;
    } else if (static_cast<size_t>(st.st_size) > capacity) {
        rc = SCRIPT_ERR_TOO_BIG;
    } else {
        size_t got = 0;
        char* p = static_cast<char*>(data);
        // Reads until end of file or until capacity is full, whichever comes first. A file that
        // grows after the size check is cut at capacity.
        while (got < capacity) {
            const ssize_t n = read(fd, p + got, capacity - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                e = errno;
                // SIZE_MAX marks a read error, so no length is returned.
                got = SIZE_MAX;
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        if (got != SIZE_MAX) {
            *length = got;
            rc = SCRIPT_OK;
        }
    }
    close(fd);
    errno = e;
    return rc;
}

bool scriptsLogLineIs(const char* line, size_t length)
{
    // "local2.info tag: text" here; "Dec 12 10:00:00 host local2.info tag: text"
    // in the board's log: the facility is one of the first words.
    size_t at = 0;
    for (int word = 0; word < 6 && at < length; ++word) {
        while (at < length && line[at] == ' ') ++at;
        // More than seven bytes must follow, so a bare "local2." ending the line does not count.
        if (length - at > 7 && std::memcmp(line + at, "local2.", 7) == 0) return true;
        while (at < length && line[at] != ' ' && line[at] != '\n') ++at;
    }
    return false;
}

// Reads the rotated log before the current one, so lines stay in time order. Either read failing
// gives -1 and writes nothing.
int mergeCurrentScriptsLogs(const char* path)
{
    if (!path) return -1;
    const ClearMark mark = clearMark();
    std::string rotated, current, out;
    if (!pduLogFileAppendTo(PDU_MAIN_LOG_ROTATED_PATH, &rotated) || !pduLogFileAppendTo(PDU_MAIN_LOG_PATH, &current)) {
        return -1;
    }
    const size_t currentStart = startIn(PDU_MAIN_LOG_PATH, mark, current.size());
    // The rotated part still counts when the clear was in it or before it.
    if (currentStart == 0) {
        keepScriptsLines(rotated, startIn(PDU_MAIN_LOG_ROTATED_PATH, mark, rotated.size()), &out);
    }
    keepScriptsLines(current, currentStart, &out);
    return writeWhole(path, out);
}

// Archives are merged in name order. With no archive, or any one that fails to unpack, nothing is
// written and -1 is returned.
int mergeCompressedScriptsLogs(const char* path)
{
    if (!path) return -1;
    std::vector<std::string> names;
    if (DIR* dir = opendir(PDU_LOG_ARCHIVE_DIR)) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) names.push_back(name);
        }
        closedir(dir);
    }
    if (names.empty()) return -1;
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) {
        std::string text;
        if (!pduFileGunzipTo((std::string(PDU_LOG_ARCHIVE_DIR) + "/" + name).c_str(), &text)) return -1;
        keepScriptsLines(text, 0, &out);
    }
    return writeWhole(path, out);
}

// Stores the main log's inode and current size, so later merges start past this point. With no
// main log the mark is removed, so the whole log counts.
int scriptsLogClear()
{
    // The system log is everyone's: the scripts log starts past its current end.
    struct stat st {};
    if (stat(PDU_MAIN_LOG_PATH, &st) != 0) {
        return unlink(PDU_SCRIPTS_LOG_CLEARED_PATH) == 0 || errno == ENOENT ? 0 : -1;
    }
    char mark[64];
    const int n = std::snprintf(mark, sizeof mark, "%llu %llu\n", static_cast<unsigned long long>(st.st_ino),
                                static_cast<unsigned long long>(st.st_size));
    return pduPrivateFileWrite(PDU_SCRIPTS_LOG_CLEARED_PATH, mark, static_cast<size_t>(n));
}
