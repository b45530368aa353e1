#include "pyrpc.h"

#include "pdu/ipc.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" const char* const errorStrings[8] = {
    "Operation was successfull\n",
    "Couldn't create response socket!\n",
    "Couldn't create request socket!\n",
    "Couldn't send data to response socket!\n",
    "Couldn't send data to request socket!\n",
    "Null pointer parameter was passed to function!\n",
    "Too much data to send!\n",
    "Got no request/response!\n",
};

namespace {

constexpr const char* kRequestPath = PDU_MPYDEV_REQUEST_PATH;
constexpr const char* kResponsePath = PDU_MPYDEV_RESPONSE_PATH;
constexpr const char* kScriptsAccount = "scriptuser";
constexpr size_t kPathMax = 107;

struct Entry {
    char name[kMpydevNameLength];
    int fd;
    uid_t sender;  // the service side: who sent the last request
};

// One side's names. Used from one thread per side (service main thread, one
// script), so no lock.
struct Table {
    Entry entries[kMpydevMaxNames];
    int count = 0;

    int find(const char* name) const
    {
        for (int i = 0; i < count; ++i)
            if (std::strncmp(entries[i].name, name, kMpydevNameLength) == 0) return i;
        return -1;
    }
    void remove(int i)
    {
        for (int k = i; k + 1 < count; ++k) entries[k] = entries[k + 1];
        --count;
    }
};

Table serviceTable;
Table scriptTable;

bool formatPath(const char* pattern, const char* name, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path, kPathMax + 1, pattern, name);
    return n > 0 && size_t(n) <= kPathMax;
}

// Owner and group only; the service's socket is the scripts account's group's
// so that a script may write to it.
void restrictMode(const char* path, bool serviceSide)
{
    constexpr mode_t kShared = 0660, kOwnerOnly = 0600;
    const passwd* pw = serviceSide && geteuid() == 0 ? getpwnam(kScriptsAccount) : nullptr;
    const group* g = pw ? getgrgid(pw->pw_gid) : nullptr;
    pdu::unixSocketShare(path, g ? g->gr_name : nullptr, kShared, g ? kOwnerOnly : kShared);
}

// Binds the name's socket and enters it; false on any failure (the socket is
// then closed and its file removed).
bool bindEntry(Table& table, const char* pattern, const char* name, bool serviceSide)
{
    sockaddr_un addr;
    if (!formatPath(pattern, name, addr)) return false;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Whatever stands at the name (a stale socket, or another account's
    // socket, link or file) is cleared first; each datagram tells its sender.
    if (table.count < kMpydevMaxNames && pdu::unixBindFresh(fd, addr.sun_path) == 0 &&
        pdu::dgramPassCredentials(fd) == 0) {
        restrictMode(addr.sun_path, serviceSide);
        Entry& e = table.entries[table.count++];
        std::memset(e.name, 0, sizeof e.name);
        std::strncpy(e.name, name, sizeof e.name - 1);
        e.fd = fd;
        e.sender = 0;
        return true;
    }
    close(fd);
    return false;
}

// The scripts account's user id, or root's when there is no such account.
uid_t scriptsUid()
{
    const passwd* pw = getpwnam(kScriptsAccount);
    return pw ? pw->pw_uid : 0;
}

// 0 read exactly `size` bytes from a sender allow() takes (its uid in
// *sender), 1 nothing in time, another size or another sender.
template <typename Allow>
int receive(int fd, void* buf, size_t size, int timeoutMs, Allow allow, uid_t* sender = nullptr)
{
    uid_t uid;
    // The datagram's whole length: a longer one counts as nothing.
    const ssize_t n = pdu::dgramReceiveCred(fd, buf, size, timeoutMs, &uid);
    if (n != ssize_t(size) || !allow(uid)) return 1;
    if (sender) *sender = uid;
    return 0;
}

bool sendTo(int fd, const char* pattern, const char* name, const void* data, size_t size, const uid_t* owner = nullptr)
{
    sockaddr_un addr;
    if (!formatPath(pattern, name, addr)) return false;
    const ssize_t n = owner ? pdu::dgramSendToOwner(fd, addr.sun_path, *owner, data, size)
                            : pdu::dgramSendTo(fd, addr.sun_path, data, size);
    return n == ssize_t(size);
}

}  // namespace

extern "C" {

bool mpydevNameUsable(const char* name)
{
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strlen(name) >= size_t(kMpydevNameLength)) return false;
    if (std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr) return false;
    return true;
}

const char* mpydevErrorStringGet(uint32_t code)
{
    return code < sizeof errorStrings / sizeof errorStrings[0] ? errorStrings[code] : nullptr;
}

uint32_t mpydevInitRequests(const char* name)
{
    if (name == nullptr || name[0] == '\0') return MPYDEV_ERR_NULL;
    if (!mpydevNameUsable(name)) return MPYDEV_ERR_REQUEST_SOCKET;
    if (serviceTable.find(name) >= 0) return MPYDEV_OK;
    return bindEntry(serviceTable, kRequestPath, name, true) ? MPYDEV_OK : MPYDEV_ERR_REQUEST_SOCKET;
}

uint32_t mpydevDeinitRequests(const char* name)
{
    if (name == nullptr) return MPYDEV_ERR_NULL;
    int i = serviceTable.find(name);
    if (i < 0) return MPYDEV_OK;
    sockaddr_un addr;
    const bool named = formatPath(kRequestPath, serviceTable.entries[i].name, addr);
    pdu::dgramClose(serviceTable.entries[i].fd, named ? addr.sun_path : nullptr);
    serviceTable.remove(i);
    return MPYDEV_OK;
}

uint32_t mpydevRecieveRequests(const char* name, ScriptRequestMessage* message, int timeoutMs)
{
    if (name == nullptr || message == nullptr) return MPYDEV_ERR_NULL;
    int i = serviceTable.find(name);
    if (i < 0) return MPYDEV_ERR_REQUEST_SOCKET;
    // Requests only of root and the scripts account.
    const uid_t scripts = scriptsUid();
    Entry& e = serviceTable.entries[i];
    return receive(
               e.fd, message, sizeof *message, timeoutMs,
               [scripts](uid_t uid) { return pdu::senderTrusted(uid) || uid == scripts; }, &e.sender) == 0
        ? MPYDEV_OK
        : MPYDEV_ERR_NOTHING;
}

uint32_t mpydevSendResponses(const char* name, const ScriptResponseMessage* message)
{
    if (name == nullptr || message == nullptr) return MPYDEV_ERR_NULL;
    int i = serviceTable.find(name);
    if (i < 0) return MPYDEV_ERR_REQUEST_SOCKET;
    // Only to a response socket of the one who asked.
    const Entry& e = serviceTable.entries[i];
    return sendTo(e.fd, kResponsePath, name, message, sizeof *message, &e.sender) ? MPYDEV_OK
                                                                                  : MPYDEV_ERR_SEND_RESPONSE;
}

uint32_t mpydevSendRequests(const char* name, const ScriptRequestMessage* message)
{
    if (name == nullptr || message == nullptr) return MPYDEV_ERR_NULL;
    if (message->count == 0 || message->count > kScriptMaxRequests) return MPYDEV_ERR_TOO_MUCH;
    int i = scriptTable.find(name);
    if (i < 0) {
        if (!mpydevNameUsable(name) || !bindEntry(scriptTable, kResponsePath, name, false))
            return MPYDEV_ERR_RESPONSE_SOCKET;
        i = scriptTable.count - 1;
    }
    return sendTo(scriptTable.entries[i].fd, kRequestPath, name, message, sizeof *message) ? MPYDEV_OK
                                                                                           : MPYDEV_ERR_SEND_REQUEST;
}

uint32_t mpydevRecieveResponses(const char* name, ScriptResponseMessage* message, int timeoutMs)
{
    if (name == nullptr || message == nullptr) return MPYDEV_ERR_NULL;
    int i = scriptTable.find(name);
    if (i < 0) return MPYDEV_ERR_RESPONSE_SOCKET;
    // Responses only of the service (root).
    return receive(scriptTable.entries[i].fd, message, sizeof *message, timeoutMs, pdu::senderTrusted) == 0
        ? MPYDEV_OK
        : MPYDEV_ERR_NOTHING;
}

}  // extern "C"
