/*
 * Wraps the update daemon's client library. The install channel is reopened once after a daemon
 * restart if it will not open, and every channel's descriptor passes through trusted and is made
 * non-blocking. Notification and progress messages are received into static records, checked for
 * their full size, terminated and turned into one JSON line each, with text escaped by snescape.
 * getProgressMessage records the last status and step in gCache; the last-line calls replay it and
 * fwUpdateReset clears it.
 */
#include "updateipc.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "network_ipc.h"
#include "pdu/ipc.h"
#include "pdu/process.h"
#include "progress_ipc.h"

// The records exchanged with the daemon, as the client library defines them
// (the sizes of the 32-bit target; the progress message is the same on both).
static_assert(sizeof(progress_msg) == 2416);
// The condition is true on any target whose pointers are not four bytes, so only 32-bit builds
// check these two sizes.
static_assert(sizeof(void*) != 4 || sizeof(swupdate_request) == 1044);
static_assert(sizeof(void*) != 4 || sizeof(ipc_message) == 3104);

namespace {

constexpr int kProgressLine = 512;
// This is 4096 bytes of escaped text plus room for the JSON wrapper around it.
constexpr int kNotifierLine = 4160;
constexpr int kNotifierText = 4096;
// The request text is copied up to 511 characters after the field is zeroed, so a terminator
// stays.
constexpr int kInfoMax = 511;
// Status values index statusName's table: 4 is FAILURE, and 8 lies past its eight names.
constexpr unsigned kStatusProgressOnly = 8;  // PROGRESS: never a status line
constexpr unsigned kStatusFailure = 4;       // every failure is reported
constexpr useconds_t kKillWaitUs = 500000;
constexpr useconds_t kRestartWaitUs = 1000000;

struct UpdateProgressCache {
    // lastStatus and lastSource start at -1 so that the first message of any status or source is
    // reported. The valid flags gate the replay calls.
    int32_t lastStatus;
    int32_t lastSource;
    uint32_t lastStep;
    uint32_t lastStepCount;
    uint32_t lastPercent;
    bool statusValid;
    bool stepValid;
    char lastImageName[256];
};

UpdateProgressCache initialCache() { return UpdateProgressCache{-1, -1, 0, 0, 0, false, false, ""}; }
UpdateProgressCache gCache = initialCache();

const char* statusName(int status)
{
    static const char* const kNames[] = {"IDLE",    "START",    "RUN",  "SUCCESS",
                                         "FAILURE", "DOWNLOAD", "DONE", "SUBPROCESS"};
    return status >= 0 && status < 8 ? kNames[status] : "UNKNOWN";
}

const char* sourceName(int source)
{
    static const char* const kNames[] = {"UNKNOWN", "WEBSERVER", "SURICATTA", "DOWNLOADER", "LOCAL"};
    return source >= 0 && source < 5 ? kNames[source] : "UNKNOWN";
}

// The notification's level as a syslog severity.
int severityOf(int level)
{
    // Levels 1, 2 and 3 map to LOG_ERR, LOG_WARNING and LOG_INFO, and anything else maps to
    // LOG_DEBUG.
    switch (level) {
    case 1: return 3;
    case 2: return 4;
    case 3: return 6;
    default: return 7;
    }
}

void nonBlocking(int fd)
{
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFL);
    // The existing flags are kept; if they cannot be read, the descriptor stays as it is.
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void run(const char* program, const char* arg)
{
    const char* const argv[] = {program, arg, nullptr};
    pduProgramRun(argv, true);
}

int statusLine(char* buf, int status)
{
    char name[32];
    snescape(name, sizeof name, statusName(status));
    // Returns snprintf's count, which is the line's length.
    return std::snprintf(buf, kProgressLine, "{\"type\":\"status\",\"status\":\"%s\"}\r\n", name);
}

int stepLine(char* buf, uint32_t count, uint32_t step, const char* image, uint32_t percent)
{
    char name[2 * 256];
    // Step 0 always carries an empty name.
    snescape(name, sizeof name, step != 0 ? image : "");
    return std::snprintf(buf, kProgressLine,
                         "{\"type\":\"step\",\"number\":\"%d\",\"step\":\"%d\",\"name\":\"%s\",\"percent\":\"%d\"}\r\n",
                         (int)count, (int)step, name, (int)percent);
}

// A replayed line, for whoever debugs the progress channel: the caller's
// own output is no place for it.
void logLast(const char* what, const char* line, int length)
{
    // Trailing CR and LF are left out of the log entry.
    int shown = length;
    while (shown > 0 && (line[shown - 1] == '\n' || line[shown - 1] == '\r')) --shown;
    syslog(LOG_DEBUG, "%s: %.*s", what, shown, line);
}

}  // namespace

int snescape(char* dst, unsigned size, const char* src)
{
    if (size <= 2 || dst == nullptr) return 0;
    // Zeroing first leaves every result terminated, however it was cut.
    std::memset(dst, 0, size);
    unsigned i = 0;
    for (const char* p = src ? src : ""; *p; ++p) {
        // The backslash goes in only when there is room for the character after it, so a cut never
        // ends in a lone backslash. For example, size 4 and ab" give ab and return 4.
        if (*p == '\\' || *p == '"') {
            if (i < size - 2) dst[i] = '\\';
            ++i;
        }
        if (i < size - 1) dst[i] = *p;
        ++i;
    }
    // i counts the full escaped length, including the part past the cut.
    return (int)i;
}

namespace {

// SWUpdate's sockets are in /tmp: one another account listens on at their
// names while the daemon is away gets no image and tells no progress.
int trusted(int fd)
{
    if (fd >= 0 && !pdu::unixPeerTrusted(fd)) {
        syslog(LOG_ERR, "The update daemon's socket is not root's: not used");
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int getUploaderIpc(const char* info)
{
    // Any running command-line client is stopped first, with half a second for it to exit.
    run("/usr/bin/killall", "swupdate-client");
    usleep(kKillWaitUs);
    swupdate_request req;
    swupdate_prepare_req(&req);
    const char* text = info ? info : "";
    req.len = std::strlen(text);
    std::memset(req.info, 0, sizeof req.info);
    std::strncpy(req.info, text, kInfoMax);
    req.source = SOURCE_WEBSERVER;
    int fd = ipc_inst_start_ext(&req, sizeof req);
    // One restart: the daemon is stopped and started through its init script, with a one-second
    // wait before the single retry.
    if (fd < 0) {
        run("/usr/bin/killall", "swupdate");
        usleep(kKillWaitUs);
        run("/etc/init.d/S80swupdate", "start");
        usleep(kRestartWaitUs);
        fd = ipc_inst_start_ext(&req, sizeof req);
    }
    fd = trusted(fd);
    nonBlocking(fd);
    return fd;
}

int writeUploaderIpc(int fd, const char* data, int length)
{
    if (fd < 0 || data == nullptr || length <= 0) return -1;
    ssize_t n = write(fd, data, (size_t)length);
    if (n < 0) {
        // A full non-blocking channel is not an error: 0 tells the caller to try again.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        std::printf("Writing to IPC fails due to %s", std::strerror(errno));
        std::fflush(stdout);
        return (int)n;
    }
    return (int)n;
}

void closeIpc(int fd)
{
    if (fd >= 0) close(fd);
}

int getNotifierIpc(void)
{
    int fd = trusted(ipc_notify_connect());
    nonBlocking(fd);
    return fd;
}

int getNotifierBufferRequirements(void) { return kNotifierLine; }

int getNotifierMessage(int* fd, char* buf)
{
    if (fd == nullptr || *fd < 0 || buf == nullptr) return -1;
    // The static receive buffers are reused by every call, so calls must not overlap.
    static ipc_message msg;
    std::memset(&msg, 0, sizeof msg);
    // Only a record of the full size counts; a short or failed receive gives -1.
    if (ipc_notify_receive(fd, &msg) != (int)sizeof msg) return -1;
    // The text is terminated before use, and an empty text gives no line.
    msg.data.notify.msg[sizeof msg.data.notify.msg - 1] = '\0';
    if (msg.data.notify.msg[0] == '\0') return -1;
    static char text[kNotifierText];
    snescape(text, sizeof text, msg.data.notify.msg);
    return std::snprintf(buf, kNotifierLine, "{\"type\":\"message\",\"level\":\"%d\",\"text\":\"%s\"}\r\n",
                         severityOf(msg.data.notify.level), text);
}

int getProgressIpc(void)
{
    int fd = trusted(progress_ipc_connect(false));
    nonBlocking(fd);
    return fd;
}

int getProgressBufferRequirements(void) { return kProgressLine; }

int getProgressMessage(int* fd, char* buf)
{
    if (fd == nullptr || *fd < 0 || buf == nullptr) return -1;
    static progress_msg msg;
    std::memset(&msg, 0, sizeof msg);
    if (progress_ipc_receive(fd, &msg) != (int)sizeof msg) return -1;
    msg.cur_image[sizeof msg.cur_image - 1] = '\0';
    // infolen is clamped to the field, so the terminator goes at infolen or at the field's last
    // byte.
    msg.info[msg.infolen < PRINFOSIZE ? msg.infolen : PRINFOSIZE - 1] = '\0';
    unsigned status = (unsigned)msg.status;
    // Each message gives one line, by priority: a changed status (a failure every time, a
    // progress-only status never), else a changed source, else any info text, else a changed step
    // or percent. A message with none of these gives -1.
    if (status != kStatusProgressOnly && ((int)status != gCache.lastStatus || status == kStatusFailure)) {
        gCache.lastStatus = (int)status;
        gCache.statusValid = true;
        return statusLine(buf, (int)status);
    }
    if ((int)msg.source != gCache.lastSource) {
        gCache.lastSource = (int)msg.source;
        return std::snprintf(buf, kProgressLine, "{\"type\":\"source\",\"source\":\"%s\"}\r\n",
                             sourceName((int)msg.source));
    }
    if (msg.infolen != 0) {
        char info[kProgressLine];
        snescape(info, sizeof info, msg.info);
        return std::snprintf(buf, kProgressLine, "{\"type\":\"info\",\"source\":\"%s\"}\r\n", info);
    }
    // A repeat of the same step and percent is dropped.
    if (msg.cur_step == gCache.lastStep && msg.cur_percent == gCache.lastPercent) return -1;
    // The last-progress line names the image of the step it reports, so the
    // name follows every step.
    if (msg.cur_step != 0) std::snprintf(gCache.lastImageName, sizeof gCache.lastImageName, "%s", msg.cur_image);
    gCache.lastStep = msg.cur_step;
    gCache.lastStepCount = msg.nsteps;
    gCache.lastPercent = msg.cur_percent;
    gCache.stepValid = true;
    return stepLine(buf, msg.nsteps, msg.cur_step, msg.cur_image, msg.cur_percent);
}

int fwUpdateProgressMessageGetLastProgress(char* buf)
{
    // Nothing is replayed until a step has been seen since start or since the last reset.
    if (!gCache.stepValid || buf == nullptr) return 0;
    int n = stepLine(buf, gCache.lastStepCount, gCache.lastStep, gCache.lastImageName, gCache.lastPercent);
    logLast("Last progress", buf, n);
    return n;
}

int fwUpdateProgressMessageGetLastStatus(char* buf)
{
    if (!gCache.statusValid || buf == nullptr) return 0;
    int n = statusLine(buf, gCache.lastStatus);
    logLast("Last status", buf, n);
    return n;
}

// Restores the start values, so the next status and source are reported afresh and nothing is
// replayed.
void fwUpdateReset(void) { gCache = initialCache(); }
