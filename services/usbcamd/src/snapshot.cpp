// Snapshot delivery: one frame of a camera to the TFTP server, a storage
// device, a file for the web's download or a file in a script's folder.
//
// The service writes as root into the script folders, which their account
// can write to, so no file is written through a link and no folder on the
// way is reached through one: a planted link makes the write fail. The
// snapshots in transit (the TFTP upload's file, the web's download) are
// made afresh in private folders no other account can reach.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pdu/files.h"
#include "pdu/scriptfolders.h"
#include "pdu/scripts.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

constexpr size_t kPathMax = 255;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kScriptFileMode = 0600;

struct Frame {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ~Frame() { std::free(data); }
};

bool portReady(int port) { return port >= 0 && port < kPorts && state().ports[port].connected.load(); }

bool take(int port, Frame& frame)
{
    return usbCamSnapshotTake(port, &frame.data, &frame.length, timing::kFirstFrameLimitMs);
}

bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Opens relative (folders separated by '/') under the open folder dir for
// writing; no component may be a link. exclusive: a new file replaces
// whatever was at the name, else a file there is rewritten. The file, or -1.
int createBeneath(int dir, const std::string& relative, mode_t mode, bool exclusive)
{
    int current = dup(dir);
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || current < 0) {
            if (current >= 0) {
                close(current);
            }
            return -1;
        }
        if (slash == std::string::npos) {
            int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
            if (exclusive) {
                unlinkat(current, part.c_str(), 0);
                flags |= O_EXCL;
            }
            // Non-blocking: a planted FIFO fails instead of holding the service.
            int fd = openat(current, part.c_str(), flags | O_NONBLOCK, mode);
            close(current);
            struct stat st {};
            // Only a plain file of its own: never one hard-linked elsewhere.
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 || ftruncate(fd, 0) != 0)) {
                close(fd);
                fd = -1;
            }
            return fd;
        }
        const int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(current);
        current = next;
        start = slash + 1;
    }
}

// The open folder dir (closed here) may be -1.
bool writeBeneath(int dir, const std::string& relative, const Frame& frame, mode_t mode, bool exclusive,
                  int* fdOut = nullptr)
{
    if (dir < 0) {
        return false;
    }
    const int fd = createBeneath(dir, relative, mode, exclusive);
    close(dir);
    if (fd < 0) {
        return false;
    }
    const bool ok = writeAll(fd, frame.data, frame.length);
    if (ok && fdOut) {
        *fdOut = fd;
    } else {
        close(fd);
    }
    return ok;
}

}  // namespace

bool usbCamSnapshotNameValid(const char* name) { return name && *name && name[0] != '/' && !std::strstr(name, ".."); }

namespace {

// The common start of every delivery: a camera on the port and a valid name.
bool deliverable(int port, const char* fileName)
{
    if (!portReady(port)) {
        return false;
    }
    if (!usbCamSnapshotNameValid(fileName)) {
        syslog(LOG_ERR, "Snapshot request: invalid file name");
        return false;
    }
    return true;
}

}  // namespace

bool usbCamSnapshotTftp(int port, const char* fileName)
{
    if (!deliverable(port, fileName)) {
        return false;
    }
    Frame frame;
    if (!take(port, frame)) {
        return false;
    }
    char stem[40];
    std::snprintf(stem, sizeof stem, "usb_cam_snap_%u.jpg", static_cast<unsigned>(port));
    PduTempFile local(stem);
    if (!local.ok() || !writeAll(local.fd(), frame.data, frame.length)) {
        return false;
    }
    TftpConfig tftp{};
    return pduFileLoaded(tftpConfigLoad(&tftp)) && tftpPutFile(local.c_str(), fileName, &tftp) == 0;
}

bool usbCamSnapshotStorage(int port, uint8_t storageIdx, const char* fileName)
{
    if (!deliverable(port, fileName)) {
        return false;
    }
    Frame frame;
    if (!take(port, frame)) {
        return false;
    }
    const int rc = storageFileRW(storageIdx, fileName, frame.data, frame.length, 0);
    if (rc != 0) {
        syslog(LOG_ERR, "Snapshot request: storage %u write failed: %s", static_cast<unsigned>(storageIdx),
               storageGetErrorString(rc));
        return false;
    }
    return true;
}

bool usbCamSnapshotTmp(int port, const char* fileName)
{
    if (!deliverable(port, fileName)) {
        return false;
    }
    const std::string path = std::string(PDU_USB_SNAPSHOT_DIR) + "/" + fileName;
    if (path.size() > kPathMax) {
        syslog(LOG_ERR, "Snapshot request: file path too long");
        return false;
    }
    Frame frame;
    if (!take(port, frame)) {
        return false;
    }
    // A new file, whatever an earlier request left at the name.
    if (!pduPrivateDirReady(PDU_USB_SNAPSHOT_DIR) ||
        !writeBeneath(open(PDU_USB_SNAPSHOT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), fileName, frame,
                      kFileMode, true)) {
        syslog(LOG_ERR, "Snapshot request: failed to write file to %s", path.c_str());
        return false;
    }
    return true;
}

bool usbCamSnapshotScript(int port, const char* scriptName, const char* fileName)
{
    if (!portReady(port)) {
        return false;
    }
    if (!scriptName || !*scriptName) {
        syslog(LOG_ERR, "Snapshot request: script name is empty");
        return false;
    }
    // A script's name is one file name, as the scripts settings store it
    // (not only a new script's "*.py"): "../" would lead root's write and
    // chown anywhere.
    if (!scriptIsFileNameSafe(scriptName) || std::strlen(scriptName) >= kScriptNameSize) {
        syslog(LOG_ERR, "Snapshot request: invalid script name");
        return false;
    }
    if (!deliverable(port, fileName)) {
        return false;
    }
    Frame frame;
    if (!take(port, frame)) {
        return false;
    }
    char folder[256];
    std::snprintf(folder, sizeof folder, "%s/%s", PDU_SCRIPT_DATA_DIR, scriptName);
    // The data folder is in the scripts account's home: never a link it put there.
    const int data = scriptFolderOpen(PDU_SCRIPT_DATA_NAME);
    struct stat st {};
    if (data < 0 || fstatat(data, scriptName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        syslog(LOG_ERR, "Snapshot request: script folder does not exist: %s", folder);
        if (data >= 0) {
            close(data);
        }
        return false;
    }
    const std::string path = std::string(folder) + "/" + fileName;
    if (path.size() > kPathMax) {
        syslog(LOG_ERR, "Snapshot request: file path too long");
        close(data);
        return false;
    }
    int fd = -1;
    if (!writeBeneath(data, std::string(scriptName) + "/" + fileName, frame, kFileMode, false, &fd)) {
        syslog(LOG_ERR, "Snapshot request: failed to write file to %s", path.c_str());
        return false;
    }
    // The reentrant lookup: deliveries run beside the sign-in tasks' login stack.
    passwd entry{};
    passwd* pw = nullptr;
    char names[1024];
    if (getpwnam_r(PDU_SCRIPT_USER, &entry, names, sizeof names, &pw) == 0 && pw) {
        // On the open file: nothing swapped in at the path meanwhile is touched.
        if (fchown(fd, pw->pw_uid, pw->pw_gid) != 0) {
            syslog(LOG_WARNING, "Snapshot request: failed to set owner for %s: %s", path.c_str(), std::strerror(errno));
        }
        if (fchmod(fd, kScriptFileMode) != 0) {
            syslog(LOG_WARNING, "Snapshot request: failed to set permissions for %s: %s", path.c_str(),
                   std::strerror(errno));
        }
    } else {
        syslog(LOG_WARNING, "Snapshot request: scriptuser not found, file owner not changed");
    }
    close(fd);
    return true;
}

}  // namespace usbcam
