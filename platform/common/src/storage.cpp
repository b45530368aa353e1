// Storage devices (pdu/storage.h): mounted folders.

#include "pdu/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string mountPath(int index)
{
    char path[64];
    std::snprintf(path, sizeof path, PDU_STORAGE_MOUNT_FMT, index);
    return path;
}

bool plainName(const char* name)
{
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

// The device's folder, opened without following a link; -1 when absent.
int openDevice(int index)
{
    if (index < 0 || index >= storageGetNumber()) {
        return -1;
    }
    return open(mountPath(index).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool writeAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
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
    if (!overwrite && faccessat(dir, fileName, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        return STORAGE_EXISTS;
    }
    std::string tmp = std::string(".") + fileName + ".tmp";
    unlinkat(dir, tmp.c_str(), 0);
    const int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return STORAGE_IO_ERROR;
    }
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
    int n = 0;
    struct stat st {};
    while (n < kStorageMaxDevices && lstat(mountPath(n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        ++n;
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
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    struct stat st {};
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
        const int fd = openat(dir, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= length &&
            read(fd, data, static_cast<size_t>(st.st_size)) == st.st_size) {
            rc = STORAGE_OK;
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
    std::memset(list, 0, sizeof *list);
    const int n = storageGetNumber();
    for (int i = 0; i < n && i < kStorageMaxDevices; ++i) {
        StorageInfo& d = list->devices[list->count++];
        d.index = static_cast<uint32_t>(i);
        d.present = 1;
        std::snprintf(d.path, sizeof d.path, "%s", mountPath(i).c_str());
        struct statvfs fs {};
        if (statvfs(d.path, &fs) == 0) {
            d.totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
            d.freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        }
    }
    return STORAGE_OK;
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
    const int rc = unlinkat(dir, fileName, 0) == 0 ? STORAGE_OK : STORAGE_IO_ERROR;
    close(dir);
    return rc;
}

int storageFileFetch(int index, const char* fileName, const char* destination, size_t maxSize)
{
    if (!plainName(fileName) || !destination) {
        return STORAGE_BAD_NAME;
    }
    const int dir = openDevice(index);
    if (dir < 0) {
        return STORAGE_NO_DEVICE;
    }
    int rc = STORAGE_IO_ERROR;
    const int in = openat(dir, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= maxSize) {
        std::string content(static_cast<size_t>(st.st_size), '\0');
        if (read(in, content.data(), content.size()) == static_cast<ssize_t>(content.size())) {
            unlink(destination);
            const int out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out >= 0) {
                const bool ok = writeAll(out, content.data(), content.size()) && fsync(out) == 0;
                close(out);
                rc = ok ? STORAGE_OK : STORAGE_IO_ERROR;
                if (!ok) {
                    unlink(destination);
                }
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
    default: return "Storage error";
    }
}
