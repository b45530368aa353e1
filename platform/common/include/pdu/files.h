// Locked JSON file sessions and plain file routines.
//
// Settings files are read under a shared whole-file record lock and written
// under an exclusive one. A write never replaces a file in place: the new text
// goes to a temporary file in the same folder, which is flushed and renamed
// over the old one, and the folder is flushed, so a power cut leaves either
// the old file or the new one, whole. The lock is taken on the old file
// before the rename, so readers and writers of the same path still exclude
// each other; a file's first save takes it on the folder instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>
#include <cJSON.h>
#include <sys/types.h>

#include "pdu/paths.h"

// Result codes of the file routines and of every settings loader and saver.
//
// A settings file that does not exist stands for its area's defaults: a
// loader whose area has defaults fills them in and answers PDU_FILE_DEFAULTS,
// which is no error (pduFileLoaded), so callers go on with the record. Views
// never write it; the first change stores the file. An unreadable or corrupt
// file is still an error: the loader logs it, gives the defaults in memory
// and the file is never written over by that failed load.
enum PduFileResult : int32_t {
    PDU_FILE_OK = 0,
    PDU_FILE_DEFAULTS = 1,         // no file: the record holds the area's defaults
    PDU_FILE_BAD_CONTENT = -120,   // not what was expected: not an object, key missing or wrong type, out of range
    PDU_FILE_BAD_LIST = -121,      // required list missing or empty, zero length, kind out of range, bad name
    PDU_FILE_BAD_ARGUMENT = -122,  // an argument is empty or not a JSON object
    PDU_FILE_MISSING_ARGUMENT = -123,
    PDU_FILE_NO_MEMORY = -124,
    PDU_FILE_IO_ERROR = -125,    // open, lock, stat, read or write failed, or the file is empty
    PDU_FILE_FAILURE = -126,     // any other failure
    PDU_FILE_NAME_TWICE = -112,  // a name is used twice
};

// True for a record a caller may use: loaded from its file, or the defaults
// that stand for a missing one.
inline bool pduFileLoaded(int rc) { return rc == PDU_FILE_OK || rc == PDU_FILE_DEFAULTS; }

struct JsonReadSession {
    FILE* stream = nullptr;  // holds the shared lock while open
    char* text = nullptr;    // the whole file, zero-terminated
    cJSON* root = nullptr;   // parsed root, or none when the text is not JSON
};

// Opens path with flags (and mode 0666 less umask when created) and waits for a
// whole-file record lock of lockType (F_RDLCK or F_WRLCK). When a writer
// renamed a new file over path while we waited, the lock is taken again on
// the file now at path, so a waiting reader reads the new text and waiting
// writers stay in line. -1 on failure (logged). The saves here take no
// record lock (FileWriteLock): a reader's lock waits only for a writer of
// the file in place, which needs the right to write it.
int jsonFileOpenLocked(const char* path, int flags, short lockType);

int jsonReadSessionOpen(JsonReadSession* session, const char* path);
// The same for the live settings loaders, except that a missing file is not
// created: it answers PDU_FILE_DEFAULTS with the info line "File %s does not
// exist" and an empty session, so the loader takes its defaults and leaves no
// empty file behind. A loader whose area has no defaults turns that into its
// own missing-file error.
int jsonSettingsReadOpen(JsonReadSession* session, const char* path);
void jsonReadSessionClose(JsonReadSession* session);

// Adds a float member in the shortest text that reads back as the same 32-bit
// value (0 for a value that is not finite).
void pduJsonAddFloat(cJSON* object, const char* key, float value);

// Writes root unformatted (no line end) as the whole content of path,
// atomically. 0; -126 bad argument, empty print, open or lock failure; -125
// the new file could not be written, flushed or renamed (the old one stays).
int jsonWriteFile(const char* path, const cJSON* root);
// The same for files that hold secrets (passwords, PINs): the new file is
// readable and writable by its owner only (0600), whatever the old one was.
int jsonWriteFilePrivate(const char* path, const cJSON* root);

// Replaces path's whole content with data, atomically, under the exclusive lock.
// The byte-level primitive behind jsonWriteFile; also for text settings files.
// Keeps the file's mode (and owner, as root); a symbolic link in a folder of
// the system's own is kept and its target replaced. A file that does not
// exist yet appears only whole, at the rename: a failed first save leaves
// nothing at path. In a shared folder (pduInSharedFolder) the name itself is
// replaced: whatever stands there, a link, a FIFO, a folder or another
// account's file, is never opened, locked, followed or copied from, and goes.
// 0, -123 missing argument, -126 open/lock, -125 write; failures are logged
// unless logFailures is false (a caller that tries again and logs once), and
// errno tells them.
int pduFileReplaceLocked(const char* path, const void* data, size_t length, bool logFailures = true);
// pduFileReplaceLocked for secrets: the new file gets mode 0600.
int pduFileReplacePrivate(const char* path, const void* data, size_t length);

// Other local accounts share the board (the user scripts' account, console
// users). A root process never opens, replaces, locks or follows a name in a
// folder they can write (/tmp, /dev/shm, a storage stick, a folder of theirs)
// by a name they could take first: private files and locks live in
// PDU_PRIVATE_RUN_DIR, and a fixed name in a shared folder is made anew by
// pduFileReplaceLocked and read through pduOpenRead.
//
// True when an account other than this one (and root) may make or remove
// names in the folder that holds path.
bool pduInSharedFolder(const char* path);
// Opens path for reading: -1 (errno EINVAL) for anything but a regular file
// or a character device, so a FIFO never blocks the reader; in a shared
// folder a link is not followed (ELOOP), and a file of another account or of
// more than one name is not read (EPERM).
int pduOpenRead(const char* path);
// Frees a name in a shared folder: a file, link, FIFO or socket is removed; a
// folder is moved aside under a name of our own and removed through
// descriptors, following nothing inside (said once per change, under
// shownAs when the folder was put at path from that name). 0 when the name
// is free.
int pduNameClear(const char* path, const char* shownAs = nullptr);
// Opens path for appending (made with mode when missing), a regular file of
// this account's only: whatever else stands at the name is removed first.
// For the running files the system keeps in shared folders. fd, or -1 with
// errno.
int pduOpenAppendOwn(const char* path, mode_t mode);
// Makes the private folder dir (mode 0700, and PDU_PRIVATE_RUN_DIR above it)
// when it is missing; true when it is a folder of this account's that no one
// else may write. Logged when it is not.
bool pduPrivateDirReady(const char* dir);

// A file of one use (a merge, an archive being built, a download in
// transit), made O_EXCL (mode 0600) under a unique name beginning with stem
// in dir, a private folder (made when it is PDU_PRIVATE_TMP_DIR or another
// one under PDU_PRIVATE_RUN_DIR), and removed with the object. A folder
// another account can write is refused: there the names a program derives
// from the file's ("<name>.part") would be theirs to take.
class PduTempFile {
public:
    explicit PduTempFile(const char* stem, const char* dir = PDU_PRIVATE_TMP_DIR);
    ~PduTempFile();
    PduTempFile(const PduTempFile&) = delete;
    PduTempFile& operator=(const PduTempFile&) = delete;
    // False when no file could be made (logged).
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    // The file, open for reading and writing while the object lives.
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};
// A folder of one use in the same way (mode 0700), removed with everything
// in it.
class PduTempDir {
public:
    explicit PduTempDir(const char* stem, const char* dir = PDU_PRIVATE_TMP_DIR);
    ~PduTempDir();
    PduTempDir(const PduTempDir&) = delete;
    PduTempDir& operator=(const PduTempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
// Replaces the private file path (in PDU_PRIVATE_RUN_DIR, made when missing)
// with data, as pduFileReplaceLocked. 0; -1 with errno.
int pduPrivateFileWrite(const char* path, const void* data, size_t length);

// Plain routines, without locking. pdu_file_write rewrites in place (stdio
// "w"), except in a shared folder; settings and state files go through
// pduFileReplaceLocked instead. The readers open through pduOpenRead.
int pdu_file_write(const char* path, const void* data, size_t length);
int pdu_file_read(const char* path, void* buffer, size_t capacity);
int pdu_file_read_string(const char* path, char* buffer, size_t capacity);
// Appends the file's bytes from offset from on to *out; false when it does
// not open, seek or read to its end (what was read stays appended).
bool pduFileAppendTo(const char* path, std::string* out, off_t from = 0);
// Appends what the gzip file (one member or several) holds, decompressed, to
// *out; false when it does not open, is no gzip file, is damaged or cut short,
// or would pass max bytes (what was read stays appended). In process: a log
// merge reads every archive of the folder at each request.
bool pduFileGunzipTo(const char* path, std::string* out, size_t max = SIZE_MAX);
void strTruncate(char* text);
bool pdu_file_exist(const char* path);
// Removes a folder with everything in it; links inside are removed, never
// followed. 0 when it is gone (or was never there); -1 with errno otherwise.
int pdu_folder_remove(const char* path);
// The same for name in the open folder dirFd; nothing is reached by a path,
// so a folder another account owns can be removed while it changes it.
int pduFolderRemoveAt(int dirFd, const char* name);
// Flushes every file system of the machine (sync): it waits on every other
// writer too, a storage stick's included, so nothing that answers a request
// calls it. A file saved with pduFileReplaceLocked is on storage when the
// call returns.
void pdu_sync_fs();
// Makes a name created or replaced in path's folder survive a power cut
// (the folder is synced; the file's own data is the writer's to sync). 0; -1
// with errno.
int pduSyncFolderOf(const char* path);
// Sets path's access and modification times to now, as touch does, so that
// every change stamp of the file (changestamp.h) sees a change and its
// service loads it again. A missing file is not created (an empty settings
// file would not load). 0; -1 with errno.
int pduFileTouch(const char* path);
// Makes the missing folders above path (mode 0755): a settings folder may not
// exist yet when an area is saved for the first time.
void pdu_make_parents(const char* path);
int pduSwVersionGet(char* buffer, size_t capacity);
int pduModelStringGet(char* buffer, size_t capacity);
// Copies through a temporary file renamed over the destination, so a failed
// copy leaves the destination as it was. 0 when the whole source reached the
// destination; -123 missing argument; -125 when either file did not open or a
// read or write fell short.
int copy_file(const char* from, const char* to);
bool strIsNumber(const char* text);
bool hexStringToArray(const char* text, uint8_t* out, size_t n);

// The change lock of settings files.
//
// A load, change and save of a settings file by any process (a page, a
// console word, SNMP, a service) holds the file's change lock from before
// the load until after the save, so that no writer saves over a change it
// did not read. The record lock of the file itself cannot serve: every save
// renames a new file over the path. The change lock is an flock on a lock
// file of its own in the private lock folder, PDU_LOCK_DIR
// "/settings<path, each '/' as '_'>.lock", made on first use (mode 0600) and
// never removed; no other local account can open it, so none can hold the
// lock. flock keeps threads apart as well as processes, and the kernel drops
// it with a process that dies. Plain readers
// do not take it. The lock of an area's list file covers the area's other
// files too (device and input templates). A session that asks the operator
// something holds no lock while it waits: it takes the lock after the
// answer, reads the file again and puts its one change on what it read.
// One thread may take the lock of a path again while it holds it (counted,
// not waited for); locks of several files are taken in one lock, which
// orders them, so two writers never wait for each other.
class SettingsChangeLock {
public:
    explicit SettingsChangeLock(const char* path);
    SettingsChangeLock(std::initializer_list<const char*> paths);
    explicit SettingsChangeLock(const std::vector<std::string>& paths);
    // Only when no one holds it now: held() false, unlogged, when someone does.
    struct NoWait {};
    SettingsChangeLock(const char* path, NoWait);
    ~SettingsChangeLock();
    SettingsChangeLock(const SettingsChangeLock&) = delete;
    SettingsChangeLock& operator=(const SettingsChangeLock&) = delete;
    // False when a lock file could not be opened or locked (logged): the
    // change must not go ahead.
    bool held() const { return held_; }
    // Lets go before the lock's end, e.g. before a question to the operator,
    // and takes it again after the answer (held()).
    void release();
    bool take();

private:
    std::vector<std::string> paths_;
    bool held_ = false;
    bool wait_ = true;
};

// While one lives, the programs its thread starts (fork and exec) hold
// every change and writers' lock the thread holds as well: they inherit the
// locks' descriptors, so a lock is let go only once the last of them (and
// whatever they started) has ended, though this process be killed first.
// For work whose programs must have ended before anyone settles it (the
// account tools of an account step, pdu/users.h). Counted when nested.
class LocksHandedDown {
public:
    LocksHandedDown();
    ~LocksHandedDown();
    LocksHandedDown(const LocksHandedDown&) = delete;
    LocksHandedDown& operator=(const LocksHandedDown&) = delete;
};

// The writers' lock of one file: each save of it holds it from its look at
// the file there to the rename of the new one, so that writers of a path
// take turns and a put-back never falls between another writer's look and
// rename. An flock on PDU_LOCK_DIR "/write<path, each '/' as '_'>.lock", as
// the change lock: no other account can hold it (a record lock on the file
// itself, which all may read, any account could hold for good). Readers
// take none: a save renames a whole new file over the old. Counted when the
// thread holding it takes it again.
class FileWriteLock {
public:
    explicit FileWriteLock(const std::string& path);
    ~FileWriteLock();
    FileWriteLock(const FileWriteLock&) = delete;
    FileWriteLock& operator=(const FileWriteLock&) = delete;
    // False when its lock file could not be opened or locked (logged).
    bool held() const { return held_; }

private:
    std::string lockPath_;
    bool held_ = false;
};

// Loads a settings file, changes it and saves it under the file's change
// lock: the one way a front end changes settings. load(settings) fills the
// record (a missing file gives the defaults, pduFileLoaded); change(*settings)
// puts the change on what was loaded and answers 0 to save it, else its own
// code, nothing saved (a change that answers nothing always saves);
// save(settings) stores it. The answer: save's, the first failure's, or
// PDU_FILE_IO_ERROR when the lock could not be had. Whatever waits on a peer
// or an operator (applying the change, a question) stays outside: the lock
// is held from the load to the save only.
template <typename Settings, typename Load, typename Change, typename Save>
int settingsChange(const char* path, Settings* settings, Load&& load, Change&& change, Save&& save)
{
    SettingsChangeLock lock(path);
    if (!lock.held()) return PDU_FILE_IO_ERROR;
    if (const int rc = load(settings); !pduFileLoaded(rc)) return rc;
    if constexpr (std::is_void_v<decltype(change(*settings))>) {
        change(*settings);
    } else if (const int rc = change(*settings); rc != 0) {
        return rc;
    }
    return save(settings);
}

// The lock file of a settings file's change lock.
std::string settingsChangeLockPath(const char* path);
// The lock file of the writers' lock of the file at path (FileWriteLock).
std::string fileWriteLockPath(const std::string& path);

// Settings texts tried before they are written. While a SettingsPreview
// lives, the settings loaders of its thread (jsonSettingsReadOpen and
// jsonReadSessionOpen) read the texts it holds in place of the files at
// those paths, and every save of the thread (pduFileReplaceLocked,
// jsonWriteFile and their private forms) goes into it instead of reaching
// any file; pdu_make_parents makes no folder. So an area's own loader and
// saver can judge a text as they would judge the file: a settings import
// checks every file this way before it writes any. Nothing else of the
// process sees it; one at a time on a thread.
class SettingsPreview {
public:
    SettingsPreview();
    ~SettingsPreview();
    SettingsPreview(const SettingsPreview&) = delete;
    SettingsPreview& operator=(const SettingsPreview&) = delete;
    // False when another preview is already open on this thread.
    bool open() const { return open_; }
    // Reads of path get text.
    void setText(const std::string& path, std::string text);
    struct Save {
        std::string path;
        std::string text;
        bool ownerOnly;  // a file for its owner only (pduFileReplacePrivate)
    };
    // The last save of path since the last forgetSaves(); null when none.
    const Save* saved(const std::string& path) const;
    void forgetSaves();

    // For the file layer.
    static SettingsPreview* current();
    const std::string* text(const std::string& path) const;
    void keepSave(const std::string& path, const void* data, size_t length, bool ownerOnly);

private:
    bool open_ = false;
    std::vector<std::pair<std::string, std::string>> texts_;
    std::vector<Save> saves_;
};
