// Storage devices (pdu/storage.h): mounted folders.

#include "pdu/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pdu/files.h"

// libboard, where it is linked in.
extern "C" int boardStorageInfoGet(int slot, uint32_t* port, char* name, size_t nameSize, char* id, size_t idSize)
    __attribute__((weak));
// Declared weak like the declaration above, so its address is null when nothing defines it;
// storageFileRW tests it before each call.
extern "C" int boardStorageReadFault(int slot, void* data, size_t length) __attribute__((weak));

namespace {

// Fills the slot number into PDU_STORAGE_MOUNT_FMT; snprintf cuts a longer result to 63
// characters.
std::string mountPath(int index)
{
    char path[64];
    std::snprintf(path, sizeof path, PDU_STORAGE_MOUNT_FMT, index);
    return path;
}

bool plainName(const char* name)
{
    // Only a single entry name directly inside the opened device folder passes: null, empty, any
    // name containing "..", control bytes, DEL and slash are refused. For example "log.txt"
    // passes, while "a/b" and "x..y" fail.
    if (!name || !*name || std::strstr(name, "..")) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '/') {
            return false;
        }
    }
    return true;
}

// A slot's folder holds a device when something is mounted on it.
bool mounted(int slot)
{
    // A mount point lies on another device than its parent folder, so an empty folder with nothing
    // mounted shares the parent's st_dev and counts as unmounted. lstat keeps a symbolic link at
    // the slot path from counting, because it is not a directory.
    struct stat st {
    }, parent{};
    const std::string path = mountPath(slot);
    const std::string up = path.substr(0, path.rfind('/'));
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && stat(up.c_str(), &parent) == 0 &&
        st.st_dev != parent.st_dev;
}

// The slot of device index; -1 when there is none.
int slotOf(int index)
{
    // Device indexes number only the mounted slots, in slot order, so they shift when a device
    // goes away. With slots 1 and 3 mounted, index 0 is slot 1 and index 1 is slot 3. Because of
    // the short-circuit &&, seen grows only on mounted slots.
    for (int slot = 0, seen = 0; slot < kStorageMaxDevices; ++slot) {
        if (mounted(slot) && seen++ == index) {
            return slot;
        }
    }
    return -1;
}

// A file of the device opened for reading: a regular file only, a link
// not followed, a FIFO never waited on (a device may carry anything). -1
// otherwise; *st its status.
int openFileOf(int dir, const char* fileName, struct stat* st)
{
    // O_NONBLOCK keeps open from hanging on a FIFO with no writer, and O_NOFOLLOW makes open fail
    // on a link. Anything else that is not a regular file is closed again, and *st may already
    // hold its status.
    const int fd = openat(dir, fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The device's folder, opened without following a link; -1 when absent.
int openDevice(int index)
{
    const int slot = index < 0 ? -1 : slotOf(index);
    if (slot < 0) {
        return -1;
    }
    // The slot is looked up again on every call, so the folder opened is the one mounted now;
    // O_NOFOLLOW refuses a link at the slot path.
    return open(mountPath(slot).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void describe(int slot, StorageInfo* d)
{
    d->present = 1;
    std::snprintf(d->path, sizeof d->path, "%s", mountPath(slot).c_str());
    struct statvfs fs {};
    // Free bytes are those open to unprivileged users (f_bavail), and both sizes are scaled by the
    // fragment size. If statvfs fails, the sizes stay as the caller zeroed them.
    if (statvfs(d->path, &fs) == 0) {
        d->totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
        d->freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    }
    // Without libboard, or when it fails for the slot, the name becomes "storage<slot>" with no id
    // and port 0. Such a device only appears in a listing of all ports.
    if (!boardStorageInfoGet ||
        boardStorageInfoGet(slot, &d->port, d->name, sizeof d->name, d->id, sizeof d->id) != 0) {
        std::snprintf(d->name, sizeof d->name, "storage%d", slot);
        d->id[0] = '\0';
        d->port = 0;
    }
}

// Every device (on port, or all for port 0).
void listDevices(StorageList* list, uint32_t port)
{
    std::memset(list, 0, sizeof *list);
    // index counts every mounted device, even those the port filter drops, so each listed index
    // matches the one slotOf and the index-based calls use.
    for (int slot = 0, index = 0; slot < kStorageMaxDevices; ++slot) {
        if (!mounted(slot)) {
            continue;
        }
        StorageInfo d{};
        d.index = static_cast<uint32_t>(index++);
        describe(slot, &d);
        if (port == 0 || d.port == port) {
            list->devices[list->count++] = d;
        }
    }
}

bool writeAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    // write may take fewer bytes than asked, so it loops. EINTR retries, while a zero or negative
    // result ends with false.
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes the whole file beside its final name and renames it into place,
// so a pulled device never shows half a file under the name.
int writeFile(int dir, const char* fileName, const void* data, size_t length, bool overwrite)
{
    // AT_SYMLINK_NOFOLLOW tests the entry itself, so even a dangling link under the name gives
    // STORAGE_EXISTS.
    if (!overwrite && faccessat(dir, fileName, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        return STORAGE_EXISTS;
    }
    // The temporary name is hidden by a leading dot, so "log.txt" becomes ".log.txt.tmp". A
    // leftover from an earlier interrupted write is removed first, so that O_EXCL can create the
    // file.
    std::string tmp = std::string(".") + fileName + ".tmp";
    unlinkat(dir, tmp.c_str(), 0);
    const int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return STORAGE_IO_ERROR;
    }
    // The data is synced before the rename, so the name only ever points at complete content. On
    // any failure the temporary file goes, and the file already under the name stays.
    const bool ok = writeAll(fd, data, length) && fsync(fd) == 0;
    close(fd);
    if (!ok || renameat(dir, tmp.c_str(), dir, fileName) != 0) {
        unlinkat(dir, tmp.c_str(), 0);
        return STORAGE_IO_ERROR;
    }
    return STORAGE_OK;
}

}  // namespace

int storageGetNumber()
{
    // This counts the same mounted slots that the index-based calls number, so valid indexes run
    // from 0 to the result minus one.
    int n = 0;
    for (int slot = 0; slot < kStorageMaxDevices; ++slot) {
        n += mounted(slot) ? 1 : 0;
    }
    return n;
}

int storageFileCopy(int index, const char* source, const char* fileName, int overwrite)
{
    if (!plainName(fileName) || !source) {
        return STORAGE_BAD_NAME;
    }
    const int dir = openDevice(index);
    if (dir < 0) {
        return STORAGE_NO_DEVICE;
    }
    int rc = STORAGE_IO_ERROR;
    const int in = pduOpenRead(source);
    struct stat st {};
    // The source is read whole into memory with one read call, and a short read leaves
    // STORAGE_IO_ERROR. A missing or non-regular source also gives STORAGE_IO_ERROR, not
    // STORAGE_BAD_NAME.
    if (in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string content(static_cast<size_t>(st.st_size), '\0');
        if (read(in, content.data(), content.size()) == static_cast<ssize_t>(content.size())) {
            rc = writeFile(dir, fileName, content.data(), content.size(), overwrite != 0);
        }
    }
    if (in >= 0) {
        close(in);
    }
    close(dir);
    return rc;
}

int storageFileRW(int index, const char* fileName, void* data, size_t length, int mode)
{
    // Mode 0 writes length bytes, replacing any file; any other mode reads. Null data is accepted
    // only with length 0.
    if (!plainName(fileName) || (!data && length)) {
        return STORAGE_BAD_NAME;
    }
    const int dir = openDevice(index);
    if (dir < 0) {
        return STORAGE_NO_DEVICE;
    }
    int rc = STORAGE_IO_ERROR;
    if (mode == 0) {
        rc = writeFile(dir, fileName, data, length, true);
    } else {
        struct stat st {};
        const int fd = openFileOf(dir, fileName, &st);
        // A read needs the whole file to fit in length bytes. A larger file gives STORAGE_IO_ERROR
        // without reading, and the caller gets no count of bytes read.
        if (fd >= 0 && static_cast<size_t>(st.st_size) <= length &&
            read(fd, data, static_cast<size_t>(st.st_size)) == st.st_size) {
            rc = STORAGE_OK;
            // The medium as the board reads it (a failing one gives other bytes).
            if (boardStorageReadFault) {
                boardStorageReadFault(slotOf(index), data, static_cast<size_t>(st.st_size));
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    close(dir);
    return rc;
}

int storageGetAll(StorageList* list)
{
    if (!list) {
        return STORAGE_BAD_NAME;
    }
    listDevices(list, 0);
    return STORAGE_OK;
}

int storageGetByPort(StorageList* list, uint32_t port)
{
    if (!list) {
        return STORAGE_BAD_NAME;
    }
    listDevices(list, port == 0 ? UINT32_MAX : port);
    return STORAGE_OK;
}

int storageGetStats(int index, StorageStats* stats)
{
    const int slot = index < 0 || !stats ? -1 : slotOf(index);
    if (slot < 0) {
        return STORAGE_NO_DEVICE;
    }
    struct statvfs fs {};
    if (statvfs(mountPath(slot).c_str(), &fs) != 0) {
        return STORAGE_IO_ERROR;
    }
    stats->blockSize = fs.f_bsize;
    stats->totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    stats->freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // usedBytes counts every block not free (f_bfree), while freeBytes uses f_bavail. Used plus
    // free can therefore fall short of total by the blocks reserved for root.
    stats->usedBytes = static_cast<uint64_t>(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
    return STORAGE_OK;
}

const char* storageFormatVolumeSize(uint64_t value, char* buffer, size_t size)
{
    // A null buffer or zero size returns a static empty string, not the buffer.
    if (!buffer || size == 0) {
        return "";
    }
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (value < 1024) {
        std::snprintf(buffer, size, "%llu B", static_cast<unsigned long long>(value));
        return buffer;
    }
    // The value is divided by 1024 until it is below 1024 or reaches TiB. For example, 1536 gives
    // "1.50 KiB", and 3·1024³ goes 3145728, then 3072, then 3, giving "3.00 GiB". Above TiB the
    // number just grows.
    double v = static_cast<double>(value) / 1024;
    int unit = 0;
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    std::snprintf(buffer, size, "%.2f %s", v, units[unit]);
    return buffer;
}

int storageCleanupMountPoints()
{
    int removed = 0;
    for (int slot = 0; slot < kStorageMaxDevices; ++slot) {
        struct stat st {};
        // Only empty folders of unmounted slots go, because rmdir fails on a non-empty one; only
        // those removals are counted.
        if (!mounted(slot) && lstat(mountPath(slot).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            rmdir(mountPath(slot).c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

int storageFileRemove(int index, const char* fileName)
{
    if (!plainName(fileName)) {
        return STORAGE_BAD_NAME;
    }
    const int dir = openDevice(index);
    if (dir < 0) {
        return STORAGE_NO_DEVICE;
    }
    // With flag 0, unlinkat removes files and links but fails on a directory, which gives
    // STORAGE_IO_ERROR.
    const int rc = unlinkat(dir, fileName, 0) == 0 ? STORAGE_OK : STORAGE_IO_ERROR;
    close(dir);
    return rc;
}

int storageFileFetch(int index, const char* fileName, int out, size_t maxSize)
{
    if (!plainName(fileName) || out < 0) {
        return STORAGE_BAD_NAME;
    }
    const int dir = openDevice(index);
    if (dir < 0) {
        return STORAGE_NO_DEVICE;
    }
    int rc = STORAGE_IO_ERROR;
    struct stat st {};
    const int in = openFileOf(dir, fileName, &st);
    if (in >= 0) {
        // maxSize is checked against the fstat size before anything is allocated or read.
        if (static_cast<uint64_t>(st.st_size) > maxSize) {
            rc = STORAGE_TOO_BIG;
        } else {
            std::string content(static_cast<size_t>(st.st_size), '\0');
            if (read(in, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                writeAll(out, content.data(), content.size()) && fsync(out) == 0) {
                rc = STORAGE_OK;
            }
        }
    }
    if (in >= 0) {
        close(in);
    }
    close(dir);
    return rc;
}

const char* storageGetErrorString(int code)
{
    switch (code) {
    case STORAGE_OK: return "Success";
    case STORAGE_NO_DEVICE: return "No storage device";
    case STORAGE_BAD_NAME: return "Invalid file name";
    case STORAGE_EXISTS: return "File exists";
    case STORAGE_TOO_BIG: return "File too big";
    // Any code not listed, STORAGE_IO_ERROR among them, gets the generic text.
    default: return "Storage error";
    }
}
