// TFTP client settings and transfers (pdu/tftp.h).

#include "pdu/tftp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/util.h"

namespace {

constexpr uint16_t kDefaultTftpPort = 69;
constexpr char kDefaultTftpServer[] = "192.168.0.100";

// The root must be an object with a string "server" and a number "port" in 1..65535. The output is
// zeroed before filling, so unused bytes of the server field are zero.
int parseTftp(const cJSON* root, TftpConfig* out)
{
    const cJSON* server = cJSON_GetObjectItemCaseSensitive(root, "server");
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(root, "port");
    if (!cJSON_IsObject(root) || !cJSON_IsString(server) || !cJSON_IsNumber(port) || port->valuedouble < 1 ||
        port->valuedouble > 65535) {
        return PDU_FILE_BAD_CONTENT;
    }
    *out = TftpConfig{};
    pduCopyField(out->server, server->valuestring);
    out->port = static_cast<uint16_t>(port->valueint);
    return PDU_FILE_OK;
}

// Accepts a single plain file name such as "fw.bin". Null, empty, anything containing "..",
// control bytes, DEL, '/' and '\' are refused, so the name cannot climb or change folders on the
// server.
bool remoteNameIsPlain(const char* name)
{
    if (!name || !*name || std::strstr(name, "..")) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '/' || *p == '\\') {
            return false;
        }
    }
    return true;
}

// localPath "-" with outFd: the client's standard output (the file) goes to
// outFd. maxBytes (downloads): the most the client may write to its file.
int transfer(const char* direction, const char* localPath, const char* remoteName, const TftpConfig* config,
             int timeoutMs, int outFd = -1, size_t maxBytes = 0)
{
    // A server beginning with '-' is refused because it goes into the client's argument list,
    // where it would be read as an option.
    if (!localPath || !config || !remoteNameIsPlain(remoteName) || !config->server[0] || config->server[0] == '-') {
        return -1;
    }
    // The client, as root, opens the local name and follows whatever stands
    // there: it is handed only names no other account can take.
    if (std::strcmp(localPath, "-") != 0 && pduInSharedFolder(localPath)) {
        syslog(LOG_ERR, "TFTP transfer of %s refused: %s is in a folder other accounts can write", remoteName,
               localPath);
        return -1;
    }
    char server[sizeof config->server];
    pduCopyField(server, config->server);
    char port[8];
    // A port of 0 falls back to 69. Eight bytes hold the longest text, "65535", with room to
    // spare.
    std::snprintf(port, sizeof port, "%u", config->port ? config->port : kDefaultTftpPort);
    const char* const argv[] = {PDU_TFTP_PROGRAM, direction, "-l", localPath, "-r", remoteName, server, port, nullptr};
    // The client would wait out a dead or silent server (it ignores the
    // network's "port unreachable") far past its callers' limits.
    const int rc = pduProgramRunToFdTimed(argv, outFd >= 0 ? outFd : -2, timeoutMs, maxBytes);
    if (rc == PDU_PROGRAM_FILE_TOO_LARGE) {
        syslog(LOG_ERR, "TFTP download of %s from %s:%s stopped: larger than %zu bytes", remoteName, server, port,
               maxBytes);
        return -1;
    }
    // -2 is the timed run's own timeout result. Only this case becomes PDU_TFTP_TIMED_OUT; every
    // other failure collapses to -1. direction[1] is 'g' for "-g", so the log says download or
    // upload.
    if (rc == -2) {
        syslog(LOG_ERR, "TFTP %s of %s with %s:%s timed out after %.1f s: the server does not answer",
               direction[1] == 'g' ? "download" : "upload", remoteName, server, port, timeoutMs / 1000.0);
        return PDU_TFTP_TIMED_OUT;
    }
    if (rc != 0) {
        syslog(LOG_ERR, "TFTP %s of %s with %s:%s failed (%d)", direction[1] == 'g' ? "download" : "upload", remoteName,
               server, port, rc);
        return -1;
    }
    return 0;
}

}  // namespace

void tftpConfigDefaultsGet(TftpConfig* config)
{
    if (config) {
        *config = TftpConfig{};
        pduCopyField(config->server, kDefaultTftpServer);
        config->port = kDefaultTftpPort;
    }
}

int tftpConfigLoad(TftpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_TFTP_SETTINGS_PATH);
    TftpConfig parsed;
    if (rc == PDU_FILE_OK) {
        rc = session.root ? parseTftp(session.root, &parsed) : PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load TFTP settings (%d), using defaults", rc);
        tftpConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int tftpConfigSave(const TftpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    char server[sizeof config->server];
    pduCopyField(server, config->server);
    cJSON_AddStringToObject(root, "server", server);
    cJSON_AddNumberToObject(root, "port", config->port);
    pdu_make_parents(PDU_TFTP_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_TFTP_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void tftpConfigLog(const TftpConfig* config)
{
    if (config) {
        syslog(LOG_INFO, "TFTP settings: server %.64s, port %u", config->server, config->port);
    }
}

// The same rule transfer applies, so callers can reject a name before any transfer starts.
bool tftpRemoteNameValid(const char* remoteName) { return remoteNameIsPlain(remoteName); }

int tftpPutFile(const char* localPath, const char* remoteName, const TftpConfig* config, int timeoutMs)
{
    return transfer("-p", localPath, remoteName, config, timeoutMs);
}

int tftpGetFile(const char* localPath, const char* remoteName, const TftpConfig* config, int timeoutMs, size_t maxBytes)
{
    return transfer("-g", localPath, remoteName, config, timeoutMs, -1, maxBytes);
}

int tftpGetToFd(int fd, const char* remoteName, const TftpConfig* config, size_t maxBytes)
{
    if (fd < 0) {
        return -1;
    }
    // "-" as the local name sends the file to the client's standard output, which transfer ties to
    // fd. This form always uses the fixed transfer timeout.
    return transfer("-g", "-", remoteName, config, PDU_TFTP_TRANSFER_TIMEOUT_MS, fd, maxBytes);
}

namespace {

constexpr uint16_t kTftpOpRrq = 1;
constexpr uint16_t kTftpOpData = 3;
constexpr uint16_t kTftpOpError = 5;
constexpr int kProbeTries = 2;
constexpr int kProbeWaitMs = 1000;
constexpr char kProbeName[] = ".online-probe";

bool sameHost(const sockaddr_storage& a, const addrinfo* b)
{
    // Only the address is compared, not the port, because the server answers from a port of its
    // own. Callers pass only IPv4 or IPv6 entries, so anything that is not IPv4 is read as IPv6.
    if (a.ss_family != b->ai_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(b->ai_addr)->sin_addr, sizeof(in_addr)) == 0;
    }
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b->ai_addr)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The server answers from a port of its own, so the socket stays unconnected
// and any answer from the server's host counts.
bool probe(const addrinfo* ai)
{
    const int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    unsigned char request[64];
    size_t n = 0;
    // The read request is opcode 0,1, then the probe name and "octet", each with its terminating
    // zero. That is 2 + 14 + 6 = 22 bytes.
    request[n++] = 0;
    request[n++] = kTftpOpRrq;
    std::memcpy(request + n, kProbeName, sizeof kProbeName);
    n += sizeof kProbeName;
    std::memcpy(request + n, "octet", 6);
    n += 6;
    bool online = false;
    for (int i = 0; i < kProbeTries && !online; ++i) {
        if (sendto(fd, request, n, 0, ai->ai_addr, ai->ai_addrlen) < 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // Each try sends the request once and then keeps reading while answers arrive within a
        // second of each other. Packets that are short, from another host or with a nonzero first
        // byte are skipped without ending the wait.
        while (!online && poll(&p, 1, kProbeWaitMs) > 0) {
            unsigned char answer[600];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const ssize_t got = recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got < 4 || answer[0] != 0 || !sameHost(from, ai)) {
                continue;
            }
            if (answer[1] == kTftpOpData) {
                // A data answer means the server started sending the file. An error packet with
                // code 0 and an empty message stops it from resending.
                const unsigned char stop[] = {0, kTftpOpError, 0, 0, 0};
                sendto(fd, stop, sizeof stop, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
            // A data packet or an error packet, for example "file not found" for the probe name,
            // both prove that a TFTP server is answering.
            online = answer[1] == kTftpOpData || answer[1] == kTftpOpError;
        }
    }
    close(fd);
    return online;
}

}  // namespace

int networkIsServerOnline(const char* server, uint16_t port)
{
    // Null, empty and '-'-led names count as offline without any lookup.
    if (!server || !*server || *server == '-') {
        return 0;
    }
    char service[8];
    std::snprintf(service, sizeof service, "%u", port ? port : kDefaultTftpPort);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (getaddrinfo(server, service, &hints, &list) != 0) {
        return 0;
    }
    bool online = false;
    // Addresses are tried in the resolver's order and the search stops at the first one that
    // answers. Families other than IPv4 and IPv6 are skipped, so probe never sees them.
    for (const addrinfo* ai = list; ai && !online; ai = ai->ai_next) {
        online = (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && probe(ai);
    }
    freeaddrinfo(list);
    return online ? 1 : 0;
}

PDU_DEFINE_SETTINGS_STAMP(checkTftpSettingsChanged, settingsTftpLastChangeUpdate, PDU_TFTP_SETTINGS_PATH)
