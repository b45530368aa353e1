// Network change state file (pdu/netstate.h).

#include "pdu/netstate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pdu/files.h"
#include "pdu/lan.h"

int networkSettingsFlagGet(uint8_t* flag)
{
    if (!flag) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    *flag = 0;
    const int fd = open(PDU_NETWORK_STATE_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? PDU_FILE_OK : PDU_FILE_IO_ERROR;
    }
    uint8_t byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    close(fd);
    if (n < 0) {
        return PDU_FILE_IO_ERROR;
    }
    *flag = n == 1 ? byte : 0;
    return PDU_FILE_OK;
}

bool networkSettingsAreConfirmed()
{
    uint8_t flag = 0;
    return networkSettingsFlagGet(&flag) != PDU_FILE_OK || flag == 0;
}

bool networkSettingsAreUnconfirmed()
{
    uint8_t flag = 0;
    return networkSettingsFlagGet(&flag) == PDU_FILE_OK && flag == 1;
}

int networkSettigsStateWrite(const void* bytes, size_t length)
{
    if (!bytes) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    if (length == 0) {
        return PDU_FILE_BAD_LIST;
    }
    // The state file's established form: write-only, not truncated. It is
    // created 0644: only its owner may mark settings confirmed. Its folder
    // may not exist yet on a fresh controller.
    pdu_make_parents(PDU_NETWORK_STATE_PATH);
    const int fd = open(PDU_NETWORK_STATE_PATH, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return PDU_FILE_IO_ERROR;
    }
    const ssize_t n = write(fd, bytes, length);
    const int rc = (n == static_cast<ssize_t>(length) && fsync(fd) == 0) ? PDU_FILE_OK : PDU_FILE_IO_ERROR;
    close(fd);
    // The byte and the file's name are on storage; the rest of the machine's
    // writes are not waited on (a sign-in clears the byte).
    if (rc == PDU_FILE_OK && pduSyncFolderOf(PDU_NETWORK_STATE_PATH) != 0) {
        return PDU_FILE_IO_ERROR;
    }
    return rc;
}

int networkSettingsFlagSetModified()
{
    const uint8_t one = 1;
    return networkSettigsStateWrite(&one, 1);
}

int networkSettingsFlagClear()
{
    const uint8_t zero = 0;
    return networkSettigsStateWrite(&zero, 1);
}

int networkSettingsConfirm()
{
    // An applied change is confirmed: the settings kept to undo it are done
    // with, and the next change keeps the ones now in force.
    if (networkSettingsAreUnconfirmed()) {
        unlink(PDU_LAN_CONFIRMED_PATH);
    }
    return networkSettingsFlagClear();
}
