// Locked JSON file sessions, the atomic file writer and plain file routines.

#include "pdu/files.h"

#include "pdu/identity.h"
#include "pdu/ratelog.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <charconv>
#include <string>

namespace {

// Locking gives up re-opening a path that keeps being replaced after this many
// rounds and works on the file it holds; only a storm of writers gets there.
constexpr int kReopenRounds = 1000;

std::string dirOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link is replaced at its target, so the link itself survives;
// but only a link in a folder no other account can write, which the system
// itself made. In a shared folder the name itself is replaced: a link there
// may have been planted to make us write somewhere else.
std::string resolveTarget(const char* path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && !pduInSharedFolder(path)) {
        if (char* real = realpath(path, nullptr)) {
            std::string target(real);
            std::free(real);
            return target;
        }
    }
    return path;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Makes the rename itself durable.
int syncDir(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int rc = fsync(fd);
    close(fd);
    return rc;
}

bool writeAll(int fd, const void* data, size_t length)
{
    auto* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A private, not yet visible file beside target, created with mode 0666 less
// the umask. Its name is unique and unforeseeable (another account may be
// making names in the same folder), so writers never share one even when
// record locks cannot tell them apart (threads of one process).
int openTempBeside(const std::string& target, std::string* tempPath)
{
    static std::atomic<unsigned> counter{0};
    const std::string stem = dirOf(target) + "/." + baseOf(target) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t noise = 0;
        if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != sizeof noise) {
            noise = static_cast<uint64_t>(random()) << 32 ^ static_cast<uint64_t>(random());
        }
        char tail[64];
        std::snprintf(tail, sizeof tail, "%d-%u-%016llx", static_cast<int>(getpid()), counter++,
                      static_cast<unsigned long long>(noise));
        std::string name = stem + tail;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *tempPath = name;
            return fd;
        }
        if (errno != EEXIST) {
            *tempPath = name;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// What stands at target, when it is a file of our own that the new one may
// take its mode and owner from; a planted file's are never copied.
bool ownFileAt(const std::string& target, struct stat* st)
{
    return lstat(target.c_str(), st) == 0 && S_ISREG(st->st_mode) && st->st_uid == geteuid();
}

// Renames temp over target. In a shared folder a folder planted at the name
// would refuse the rename for good: it is moved aside and the rename tried
// again.
int renameOver(const std::string& temp, const std::string& target)
{
    for (int attempt = 0;; ++attempt) {
        if (rename(temp.c_str(), target.c_str()) == 0) {
            return 0;
        }
        if ((errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) || attempt >= 8 ||
            !pduInSharedFolder(target.c_str()) || pduNameClear(target.c_str()) != 0) {
            return -1;
        }
    }
}

// The new file keeps the old one's permissions (and owner where we may).
void copyAttributes(int tempFd, const struct stat* old)
{
    if (!old) {
        return;
    }
    if (fchown(tempFd, old->st_uid, old->st_gid) != 0) {
        // Only root may give a file away; keeping our own owner is fine.
    }
    fchmod(tempFd, old->st_mode & 07777);
}

// Writes data into a temporary file beside target, flushes it and renames it
// over target, then flushes the folder. 0 or -125 (logged when log is set);
// errno tells the failure.
int replaceByRename(const std::string& target, const void* data, size_t length, const struct stat* old, bool log,
                    bool ownerOnly = false)
{
    std::string temp;
    auto fail = [&](const char* what, const std::string& name, int error) {
        if (!temp.empty() && name == target) {
            unlink(temp.c_str());
        }
        if (log) {
            syslog(LOG_ERR, "File %s %s error: %s", name.c_str(), what, std::strerror(error));
        }
        errno = error;
        return PDU_FILE_IO_ERROR;
    };
    int fd = openTempBeside(target, &temp);
    if (fd < 0) {
        const std::string name = temp.empty() ? target : temp;
        temp.clear();  // nothing was made
        return fail("open", name, errno);
    }
    copyAttributes(fd, old);
    // Before the first byte: a file holding secrets is never readable by others.
    if (ownerOnly && fchmod(fd, 0600) != 0) {
        int error = errno;
        close(fd);
        return fail("chmod", target, error);
    }
    if (!writeAll(fd, data, length)) {
        int error = errno;
        close(fd);
        return fail("write", target, error);
    }
    if (fsync(fd) != 0) {
        int error = errno;
        close(fd);
        return fail("sync", target, error);
    }
    if (close(fd) != 0) {
        return fail("write", target, errno);
    }
    if (renameOver(temp, target) != 0) {
        return fail("rename", target, errno);
    }
    temp.clear();  // it is the target now
    if (syncDir(dirOf(target)) != 0) {
        // The new file is in place and whole; only its durability across a
        // power cut is in doubt.
        return fail("sync", target, errno);
    }
    return PDU_FILE_OK;
}

}  // namespace

namespace {

// True for a regular file, which is then made blocking again.
bool regularFile(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// jsonFileOpenLocked, which logs failures only when log is set, and a
// missing file not at all when quietIfMissing is set. errno tells the failure.
int openLocked(const char* path, int flags, short lockType, bool log, bool quietIfMissing = false)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    for (int round = 0;; ++round) {
        // Not blocking in open: a FIFO at the path is refused below, not waited on.
        int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd >= 0 && !regularFile(fd)) {
            close(fd);
            fd = -1;
            errno = EINVAL;
        }
        if (fd < 0) {
            if (log && !(quietIfMissing && errno == ENOENT)) {
                int error = errno;
                syslog(LOG_ERR, "File %s open error: %s", path, std::strerror(error));
                errno = error;
            }
            return -1;
        }
        struct flock lock {};
        lock.l_type = lockType;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;
        while (fcntl(fd, F_SETLKW, &lock) != 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            if (log) {
                syslog(LOG_ERR, "File %s lock error: %s", path, std::strerror(error));
            }
            close(fd);
            errno = error;
            return -1;
        }
        // While we waited, the lock holder may have renamed a new file over
        // path; our lock then guards a file nobody opens any more. Start over
        // on the file that is at path now.
        struct stat held, current;
        if (round >= kReopenRounds || fstat(fd, &held) != 0 || stat(path, &current) != 0 || sameFile(held, current)) {
            return fd;
        }
        close(fd);
    }
}

}  // namespace

int jsonFileOpenLocked(const char* path, int flags, short lockType) { return openLocked(path, flags, lockType, true); }

void jsonReadSessionClose(JsonReadSession* session)
{
    if (!session) {
        return;
    }
    if (session->root) {
        cJSON_Delete(session->root);
    }
    std::free(session->text);
    if (session->stream) {
        std::fclose(session->stream);
    }
    session->root = nullptr;
    session->text = nullptr;
    session->stream = nullptr;
}

namespace {

thread_local SettingsPreview* tPreview = nullptr;

// Texts may hold secrets: none stays behind in freed memory.
void wipe(std::string* text) { std::fill(text->begin(), text->end(), '\0'); }

void wipe(std::vector<std::pair<std::string, std::string>>* texts)
{
    for (auto& entry : *texts) {
        wipe(&entry.second);
    }
    texts->clear();
}

void wipe(std::vector<SettingsPreview::Save>* saves)
{
    for (SettingsPreview::Save& save : *saves) {
        wipe(&save.text);
    }
    saves->clear();
}

// A read session on a previewed text, as a file of that text would give it.
int previewSession(JsonReadSession* session, const char* path, const std::string& text)
{
    if (text.empty()) {
        syslog(LOG_ERR, "File %s is empty", path);
        return PDU_FILE_IO_ERROR;
    }
    session->text = static_cast<char*>(std::calloc(text.size() + 1, 1));
    if (!session->text) {
        return PDU_FILE_NO_MEMORY;
    }
    std::memcpy(session->text, text.data(), text.size());
    session->root = cJSON_Parse(session->text);
    return PDU_FILE_OK;
}

}  // namespace

SettingsPreview::SettingsPreview()
{
    if (!tPreview) {
        tPreview = this;
        open_ = true;
    }
}

SettingsPreview::~SettingsPreview()
{
    if (open_) {
        tPreview = nullptr;
    }
    wipe(&texts_);
    wipe(&saves_);
}

void SettingsPreview::setText(const std::string& path, std::string text)
{
    for (auto& [p, t] : texts_) {
        if (p == path) {
            wipe(&t);
            t = std::move(text);
            return;
        }
    }
    texts_.emplace_back(path, std::move(text));
}

const std::string* SettingsPreview::text(const std::string& path) const
{
    for (const auto& [p, t] : texts_) {
        if (p == path) {
            return &t;
        }
    }
    return nullptr;
}

const SettingsPreview::Save* SettingsPreview::saved(const std::string& path) const
{
    for (auto it = saves_.rbegin(); it != saves_.rend(); ++it) {
        if (it->path == path) {
            return &*it;
        }
    }
    return nullptr;
}

void SettingsPreview::forgetSaves() { wipe(&saves_); }

SettingsPreview* SettingsPreview::current() { return tPreview; }

void SettingsPreview::keepSave(const std::string& path, const void* data, size_t length, bool ownerOnly)
{
    saves_.push_back({path, data ? std::string(static_cast<const char*>(data), length) : std::string(), ownerOnly});
}

static int readSessionOpen(JsonReadSession* session, const char* path, bool create)
{
    if (!session || !path) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    *session = JsonReadSession{};
    if (SettingsPreview* preview = SettingsPreview::current()) {
        if (const std::string* text = preview->text(path)) {
            const int rc = previewSession(session, path, *text);
            if (rc != PDU_FILE_OK) {
                jsonReadSessionClose(session);
            }
            return rc;
        }
    }

    // In a shared folder the name is read, never created, followed or
    // locked: another account could hold a lock on a file of its own there.
    // Its writers replace it whole, so no reader sees half of it.
    const bool shared = pduInSharedFolder(path);
    if ((!create || shared) && access(path, F_OK) != 0 && errno == ENOENT) {
        syslog(LOG_INFO, "File %s does not exist", path);
        return PDU_FILE_DEFAULTS;
    }
    int fd = shared ? pduOpenRead(path) : jsonFileOpenLocked(path, create ? O_RDONLY | O_CREAT : O_RDONLY, F_RDLCK);
    if (shared && fd < 0) {
        syslog(LOG_ERR, "File %s open error: %s", path, std::strerror(errno));
    }
    if (fd < 0) {
        return PDU_FILE_IO_ERROR;
    }
    session->stream = fdopen(fd, "r");
    if (!session->stream) {
        syslog(LOG_ERR, "File %s open error: %s", path, std::strerror(errno));
        close(fd);
        return PDU_FILE_IO_ERROR;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "File %s stat error: %s", path, std::strerror(errno));
        jsonReadSessionClose(session);
        return PDU_FILE_IO_ERROR;
    }
    if (st.st_size <= 0) {
        syslog(LOG_ERR, "File %s is empty", path);
        jsonReadSessionClose(session);
        return PDU_FILE_IO_ERROR;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    session->text = static_cast<char*>(std::calloc(size + 1, 1));
    if (!session->text) {
        syslog(LOG_ERR, "Unable to allocate memory");
        jsonReadSessionClose(session);
        return PDU_FILE_NO_MEMORY;
    }
    if (std::fread(session->text, 1, size, session->stream) != size) {
        syslog(LOG_ERR, "File %s read error: %s", path, std::strerror(errno));
        jsonReadSessionClose(session);
        return PDU_FILE_IO_ERROR;
    }
    session->root = cJSON_Parse(session->text);
    return PDU_FILE_OK;
}

int jsonReadSessionOpen(JsonReadSession* session, const char* path) { return readSessionOpen(session, path, true); }

int jsonSettingsReadOpen(JsonReadSession* session, const char* path) { return readSessionOpen(session, path, false); }

static int replaceLocked(const char* path, const void* data, size_t length, bool logFailures, bool ownerOnly)
{
    if (!path || !*path || (!data && length > 0)) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    if (SettingsPreview* preview = SettingsPreview::current()) {
        preview->keepSave(path, data, length, ownerOnly);
        return 0;
    }
    const std::string target = resolveTarget(path);
    if (pduInSharedFolder(target.c_str())) {
        // Whatever stands at the name may be another account's: it is neither
        // opened nor locked nor followed, only replaced by the rename. Writers
        // of the name still never see each other's halves.
        struct stat old;
        return replaceByRename(target, data, length, ownFileAt(target, &old) ? &old : nullptr, logFailures, ownerOnly);
    }
    // Writers of the path take turns on a lock no other account can hold;
    // a failed first save leaves no file where there was none.
    FileWriteLock lock(target);
    if (!lock.held()) {
        errno = EACCES;
        return PDU_FILE_FAILURE;
    }
    struct stat old;
    const bool found = lstat(target.c_str(), &old) == 0;
    const bool haveOld = found && !S_ISLNK(old.st_mode);  // a dangling link is replaced
    struct stat folder {};
    const int folderFound = found ? 0 : stat(dirOf(target).c_str(), &folder);
    if (!found && (folderFound != 0 || !S_ISDIR(folder.st_mode))) {
        // No folder for a first save: nothing to open, as a missing file's lock.
        const int error = folderFound != 0 ? errno : ENOTDIR;
        if (logFailures) {
            syslog(LOG_ERR, "File %s open error: %s", dirOf(target).c_str(), std::strerror(error));
        }
        errno = error;
        return PDU_FILE_FAILURE;
    }
    if (haveOld && !S_ISREG(old.st_mode)) {
        if (logFailures) {
            syslog(LOG_ERR, "File %s is no plain file: not replaced", target.c_str());
        }
        errno = EINVAL;
        return PDU_FILE_FAILURE;
    }
    return replaceByRename(target, data, length, haveOld ? &old : nullptr, logFailures, ownerOnly);
}

int pduFileReplaceLocked(const char* path, const void* data, size_t length, bool logFailures)
{
    return replaceLocked(path, data, length, logFailures, false);
}

int pduFileReplacePrivate(const char* path, const void* data, size_t length)
{
    return replaceLocked(path, data, length, true, true);
}

static int writeJson(const char* path, const cJSON* root, bool ownerOnly)
{
    if (!path || !root) {
        return PDU_FILE_FAILURE;
    }
    char* text = cJSON_PrintUnformatted(root);
    if (!text || !*text) {
        std::free(text);
        return PDU_FILE_FAILURE;
    }
    const size_t length = std::strlen(text);
    int rc = ownerOnly ? pduFileReplacePrivate(path, text, length) : pduFileReplaceLocked(path, text, length);
    // The text may hold secrets: no copy stays behind in freed memory.
    std::memset(text, 0, length);
    std::free(text);
    return rc;
}

int jsonWriteFile(const char* path, const cJSON* root) { return writeJson(path, root, false); }

int jsonWriteFilePrivate(const char* path, const cJSON* root) { return writeJson(path, root, true); }

bool pduInSharedFolder(const char* path)
{
    if (!path || !*path) {
        return false;
    }
    struct stat st;
    if (stat(dirOf(path).c_str(), &st) != 0) {
        return false;  // nothing can be made there anyway
    }
    const uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me) {
        return true;
    }
    if (st.st_mode & S_IWOTH) {
        return true;
    }
    return (st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != getegid();
}

int pduOpenRead(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int nofollow = pduInSharedFolder(path) ? O_NOFOLLOW : 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // In a shared folder only a file of ours (or root's) of one name: another
    // account's file at a fixed name that was free is its text, and a second
    // name of a file elsewhere (a hard link, where the kernel lets any account
    // make one) is not this name's to read.
    if (nofollow && (st.st_nlink != 1 || (st.st_uid != geteuid() && st.st_uid != 0))) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

FILE* openRead(const char* path)
{
    const int fd = pduOpenRead(path);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
    }
    return f;
}

// Removes name in the folder dirFd and, for a folder, everything in it,
// through descriptors only: nothing inside is followed, whatever another
// account turns into a link meanwhile.
int removeTreeAt(int dirFd, const char* name, int depth)
{
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) {
        return 0;
    }
    if (errno != EISDIR && errno != EPERM) {
        return -1;
    }
    if (depth > 64) {
        errno = ELOOP;
        return -1;
    }
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            removeTreeAt(dirfd(dir), e->d_name, depth + 1) != 0) {
            rc = -1;
        }
    }
    closedir(dir);
    if (unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        rc = -1;
    }
    return rc;
}

}  // namespace

int pduOpenAppendOwn(const char* path, mode_t mode)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
                regularFile(fd)) {
                return fd;
            }
            close(fd);
        } else if (errno != ELOOP && errno != EACCES && errno != ENXIO && errno != EISDIR && errno != EWOULDBLOCK) {
            return -1;
        }
        // Another account's file, a link, a FIFO, a socket or a folder.
        if (pduNameClear(path) != 0) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int pduNameClear(const char* path, const char* shownAs)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
    }
    // A folder is first moved aside under a name of our own, which frees the
    // name at once whatever the folder holds or gains; then it is removed.
    const std::string dir = dirOf(path);
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return -1;
    }
    uint64_t noise = 0;
    if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != sizeof noise) {
        noise = static_cast<uint64_t>(random());
    }
    char aside[96];
    std::snprintf(aside, sizeof aside, ".removed-%d-%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(noise));
    if (renameat(dirFd, baseOf(path).c_str(), dirFd, aside) != 0) {
        const int error = errno;
        close(dirFd);
        errno = error;
        return error == ENOENT ? 0 : -1;
    }
    // A service that tries again meets the same folder again while another
    // account keeps putting it there: said once, under the name it took.
    const std::string shown = shownAs ? shownAs : path;
    pdu::sharedNameLog().warn(shown, LOG_WARNING, "Folder " + shown + " was in the way, removed");
    if (removeTreeAt(dirFd, aside, 0) != 0) {
        pdu::sharedNameLog().warn(shown, LOG_WARNING,
                                  "Folder " + dir + "/.removed-* could not be removed whole: " + std::strerror(errno));
    }
    close(dirFd);
    return 0;
}

namespace {

// One folder of the private tree: made when missing, then checked.
bool privateDirOne(const char* dir)
{
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        syslog(LOG_ERR, "Folder %s make error: %s", dir, std::strerror(errno));
        return false;
    }
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        syslog(LOG_ERR, "Folder %s is not private", dir);
        return false;
    }
    return true;
}

}  // namespace

bool pduPrivateDirReady(const char* dir)
{
    if (!dir || !*dir) {
        return false;
    }
    const std::string d(dir);
    if (d != PDU_PRIVATE_RUN_DIR && d.rfind(PDU_PRIVATE_RUN_DIR "/", 0) == 0 && !privateDirOne(PDU_PRIVATE_RUN_DIR)) {
        return false;
    }
    return privateDirOne(dir);
}

namespace {

// The folder a file of one use goes into, made when it is one of the private
// tree's; empty (logged) when it is missing or others may write it.
bool tempFolderReady(const char* dir, const char* stem)
{
    if (!dir || !*dir || !stem || !*stem || std::strchr(stem, '/')) {
        syslog(LOG_ERR, "Temporary file %s/%s: bad name", dir ? dir : "", stem ? stem : "");
        return false;
    }
    const std::string d(dir);
    if (d.rfind(PDU_PRIVATE_RUN_DIR "/", 0) == 0) {
        return pduPrivateDirReady(dir);
    }
    if (pduInSharedFolder((d + "/" + stem).c_str())) {
        syslog(LOG_ERR, "Folder %s is open to other accounts: no temporary file there", dir);
        return false;
    }
    return true;
}

}  // namespace

PduTempFile::PduTempFile(const char* stem, const char* dir)
{
    if (!tempFolderReady(dir, stem)) {
        return;
    }
    std::string name = std::string(dir) + "/" + stem + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "File %s make error: %s", name.c_str(), std::strerror(errno));
        return;
    }
    fd_ = fd;
    path_ = name;
}

PduTempFile::~PduTempFile()
{
    // A caller may still tell the failure that ended its use.
    const int error = errno;
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
    errno = error;
}

PduTempDir::PduTempDir(const char* stem, const char* dir)
{
    if (!tempFolderReady(dir, stem)) {
        return;
    }
    std::string name = std::string(dir) + "/" + stem + ".XXXXXX";
    if (!mkdtemp(name.data())) {
        syslog(LOG_ERR, "Folder %s make error: %s", name.c_str(), std::strerror(errno));
        return;
    }
    path_ = name;
}

PduTempDir::~PduTempDir()
{
    const int error = errno;
    if (!path_.empty()) {
        pdu_folder_remove(path_.c_str());
    }
    errno = error;
}

int pduPrivateFileWrite(const char* path, const void* data, size_t length)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    const std::string dir = dirOf(path);
    if (!pduPrivateDirReady(dir.c_str()) || pduInSharedFolder(path)) {
        errno = EACCES;
        return -1;
    }
    return pduFileReplaceLocked(path, data, length) == PDU_FILE_OK ? 0 : -1;
}

int pdu_file_write(const char* path, const void* data, size_t length)
{
    if (!path || (!data && length > 0)) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    if (pduInSharedFolder(path)) {
        // In place would write through whatever another account put there.
        return pduFileReplaceLocked(path, data, length) == 0 ? PDU_FILE_OK : PDU_FILE_IO_ERROR;
    }
    FILE* f = std::fopen(path, "w");
    if (!f) {
        return PDU_FILE_IO_ERROR;
    }
    bool ok = length == 0 || std::fwrite(data, length, 1, f) == 1;
    // Buffered bytes reach the file only at close; a failure there is a
    // failed write too.
    if (std::fclose(f) != 0) {
        ok = false;
    }
    return ok ? PDU_FILE_OK : PDU_FILE_IO_ERROR;
}

int pdu_file_read(const char* path, void* buffer, size_t capacity)
{
    if (!path || !buffer || capacity == 0) {
        return 0;
    }
    FILE* f = openRead(path);
    if (!f) {
        return 0;
    }
    size_t n = std::fread(buffer, 1, capacity, f);
    std::fclose(f);
    return static_cast<int>(n > INT_MAX ? INT_MAX : n);
}

bool pduFileAppendTo(const char* path, std::string* out, off_t from)
{
    FILE* f = openRead(path);
    if (!f) {
        return false;
    }
    if (from > 0 && fseeko(f, from, SEEK_SET) != 0) {
        std::fclose(f);
        return false;
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
    }
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool pduFileGunzipTo(const char* path, std::string* out, size_t max)
{
    const int fd = pduOpenRead(path);
    if (fd < 0) {
        return false;
    }
    gzFile f = gzdopen(fd, "rb");
    if (!f) {
        close(fd);
        return false;
    }
    bool ok = true;
    char buf[16384];
    for (;;) {
        const int n = gzread(f, buf, sizeof buf);
        // zlib passes a file that is no gzip file on as it stands.
        if (n < 0 || gzdirect(f)) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (static_cast<size_t>(n) > max - out->size()) {
            ok = false;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    // Closing reports a stream cut short.
    return gzclose(f) == Z_OK && ok;
}

void strTruncate(char* text)
{
    if (!text) {
        return;
    }
    size_t len = std::strlen(text);
    while (len > 0) {
        const unsigned char c = static_cast<unsigned char>(text[len - 1]);
        if ((c >= 1 && c <= 31) || c > 126) {
            text[--len] = '\0';
        } else {
            break;
        }
    }
}

int pdu_file_read_string(const char* path, char* buffer, size_t capacity)
{
    if (!path || !buffer || capacity == 0) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    std::memset(buffer, 0, capacity);
    FILE* f = openRead(path);
    if (!f) {
        return PDU_FILE_IO_ERROR;
    }
    if (!std::fgets(buffer, static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity), f)) {
        buffer[0] = '\0';
    }
    std::fclose(f);
    strTruncate(buffer);
    return PDU_FILE_OK;
}

int pduFolderRemoveAt(int dirFd, const char* name)
{
    if (dirFd < 0 || !name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    return removeTreeAt(dirFd, name, 0);
}

int pdu_folder_remove(const char* path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    // Through descriptors below the folder that holds it: a walk by paths
    // follows a link that the owner of a folder inside puts in place of a
    // folder the walk has not reached yet.
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    const size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    name = slash == std::string::npos ? name : name.substr(slash + 1);
    const int dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    const int rc = pduFolderRemoveAt(dir, name.c_str());
    const int e = errno;
    close(dir);
    errno = e;
    return rc;
}

bool pdu_file_exist(const char* path)
{
    if (!path) {
        return false;
    }
    // As an open for reading would succeed (folders too), without waiting on
    // a FIFO or following a link another account planted.
    const int nofollow = pduInSharedFolder(path) ? O_NOFOLLOW : 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

void pdu_sync_fs() { sync(); }

int pduSyncFolderOf(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return syncDir(dirOf(path));
}

int pduFileTouch(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return utimensat(AT_FDCWD, path, nullptr, 0) == 0 ? 0 : -1;
}

int pduSwVersionGet(char* buffer, size_t capacity) { return pdu_file_read_string("/etc/swrevision", buffer, capacity); }

int pduModelStringGet(char* buffer, size_t capacity)
{
    return pdu_file_read_string(PDU_MODEL_TEXT_PATH, buffer, capacity);
}

int copy_file(const char* from, const char* to)
{
    if (!from || !to) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    FILE* in = openRead(from);
    if (!in) {
        return PDU_FILE_IO_ERROR;
    }
    const std::string target = resolveTarget(to);
    std::string temp;
    int fd = openTempBeside(target, &temp);
    if (fd < 0) {
        std::fclose(in);
        return PDU_FILE_IO_ERROR;
    }
    struct stat old;
    copyAttributes(fd, ownFileAt(target, &old) ? &old : nullptr);

    bool ok = true;
    char block[4096];
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, in);
        if (n > 0 && !writeAll(fd, block, n)) {
            ok = false;
            break;
        }
        if (n < sizeof block) {
            ok = !std::ferror(in);
            break;
        }
    }
    std::fclose(in);
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    ok = ok && renameOver(temp, target) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return PDU_FILE_IO_ERROR;
    }
    syncDir(dirOf(target));
    return PDU_FILE_OK;
}

bool strIsNumber(const char* text)
{
    if (!text || !*text) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    (void)std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

bool hexStringToArray(const char* text, uint8_t* out, size_t n)
{
    if (n == 0) {
        return true;
    }
    if (!text || !out) {
        return false;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        // A NUL ends the text: it is "any other character" and stops the loop
        // before reading past it.
        const int hi = digit(text[2 * i]);
        if (hi < 0) {
            return false;
        }
        const int lo = digit(text[2 * i + 1]);
        if (lo < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void pdu_make_parents(const char* path)
{
    if (SettingsPreview::current()) {
        return;  // a preview writes nothing
    }
    const std::string p = path ? path : "";
    for (size_t i = 1; i < p.size(); ++i) {
        // A folder made here is on storage with its name (its parent synced).
        if (p[i] == '/' && mkdir(p.substr(0, i).c_str(), 0755) == 0) {
            syncDir(dirOf(p.substr(0, i)));
        }
    }
}

void pduJsonAddFloat(cJSON* object, const char* key, float value)
{
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
    if (ec != std::errc() || !std::isfinite(value)) {
        cJSON_AddNumberToObject(object, key, 0);
        return;
    }
    *end = '\0';
    cJSON_AddRawToObject(object, key, text);
}
