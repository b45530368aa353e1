// TFTP client settings and transfers.
//
// "/home/system/settings/pdu/tftp.json": {"server":text (at most 64),"port":1..65535}
// A missing file gives the defaults, server 192.168.0.100 and port 69, with
// PDU_FILE_DEFAULTS; so does one that is not an object with a string "server"
// and a number "port", with its error (logged).
//
// Transfers run the platform's client "/usr/bin/tftp" (BusyBox syntax:
// -g/-p -l local -r remote host port) with an argument vector.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_TFTP_SETTINGS_PATH "/home/system/settings/pdu/tftp.json"
#define PDU_TFTP_PROGRAM "/usr/bin/tftp"

struct TftpConfig {
    char server[65];
    uint8_t pad0;
    uint16_t port;
};
static_assert(sizeof(TftpConfig) == 68);
static_assert(offsetof(TftpConfig, port) == 66);

void tftpConfigDefaultsGet(TftpConfig* config);
// 0 loaded; PDU_FILE_DEFAULTS no file; other codes as above.
int tftpConfigLoad(TftpConfig* config);
int tftpConfigSave(const TftpConfig* config);
void tftpConfigLog(const TftpConfig* config);

// A transfer that has not ended within its timeout (by default this one) is
// ended (the client and what it started are killed) with PDU_TFTP_TIMED_OUT:
// callers with a time limit of their own (the web's routes have 10 s) answer
// within it, and pass a shorter timeout when less of their time is left.
#define PDU_TFTP_TRANSFER_TIMEOUT_MS 6000
#define PDU_TFTP_TIMED_OUT (-2)

// 0 when the client reported the file sent / received; -1 when it failed,
// PDU_TFTP_TIMED_OUT when the server did not answer in time (a partly
// received local file is the caller's to remove). A remote name with a
// path separator, "..", or a control character is refused (-1) without
// running anything; so is a server that is empty or starts with '-'.
int tftpPutFile(const char* localPath, const char* remoteName, const TftpConfig* config,
                int timeoutMs = PDU_TFTP_TRANSFER_TIMEOUT_MS);
// Whether a transfer takes remoteName (the rule above), for callers that
// tell a bad name apart from a failed transfer.
bool tftpRemoteNameValid(const char* remoteName);
// A download stops (-1, logged) when the file would pass maxBytes: a server
// never fills the board's memory-backed /tmp.
constexpr size_t kTftpDownloadMax = 16 * 1024 * 1024;
int tftpGetFile(const char* localPath, const char* remoteName, const TftpConfig* config,
                int timeoutMs = PDU_TFTP_TRANSFER_TIMEOUT_MS, size_t maxBytes = kTftpDownloadMax);
// The same download written to fd, a file the caller opened: nothing is opened
// by a path, where a link planted in a folder others can write could lead.
int tftpGetToFd(int fd, const char* remoteName, const TftpConfig* config, size_t maxBytes = kTftpDownloadMax);

// Whether a TFTP server answers at server:port: a read request for a name no
// server holds is sent (twice, a second apart) and any TFTP answer from that
// host counts. 1 online, 0 not (or the server cannot be resolved). A server
// that starts sending a file is told to stop.
int networkIsServerOnline(const char* server, uint16_t port);

PDU_DECLARE_SETTINGS_STAMP(checkTftpSettingsChanged, settingsTftpLastChangeUpdate)
