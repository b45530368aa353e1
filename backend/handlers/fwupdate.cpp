// Firmware updates of the controller, a cascaded unit or an external device:
// an image uploaded in the request goes on to the update daemon as it
// arrives (never held whole, never written to a file), or the daemon's
// command-line client fetches it by TFTP. The progress channel "/ws" forwards
// the daemon's progress, tagged with the update's owner; the cancel routes
// stop the client and the channel. Right 31 is the route table's.
#include <fcntl.h>
#include <syslog.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cJSON.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "datasources/datasources.h"
#include "global/global.h"
#include "handlers/fwupdate.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "handlers/static.h"
#include "logger/logger.h"
#include "pdu/extdev.h"
#include "pdu/extdevcmd.h"
#include "pdu/process.h"
#include "pdu/ratelog.h"
#include "pdu/relays.h"
#include "pdu/rights.h"
#include "pdu/tftp.h"
#include "session/session.h"
#include "updateipc.h"
#include "utils/multipart.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

constexpr char kClientPath[] = "/usr/bin/swupdate-client";
constexpr char kLoggerPath[] = "/usr/bin/logger";
constexpr char kKillallPath[] = "/usr/bin/killall";
constexpr char kUpdatePage[] = "/var/www/pdu/fwupdate.html";

// The owner record and the update client library's cached progress change
// together under this lock, so that the progress writer never tags a line
// with an owner that does not go with it; the library's cache and its
// message calls are not safe to share otherwise.
std::mutex& progressMutex()
{
    static std::mutex m;
    return m;
}

// Counts the updates started here; guarded by the progress lock. A channel
// that waits for an update (below) takes up the forwarding when it changes.
uint64_t& updateGeneration()
{
    static uint64_t generation = 0;
    return generation;
}

void drainDaemonLink();

void startOwner(const char* type, int index)
{
    std::lock_guard lock(progressMutex());
    // What the daemon still had queued belongs to the update before.
    drainDaemonLink();
    global::FwupdateInstanceSet(type, index);
    fwUpdateReset();
    ++updateGeneration();
}

void log(const std::string& line) { logger::GetInstance().Print(line); }

// Two users who take the channel from each other in turn would else fill
// the log: so many lines for each pair, the rest counted.
pdu::RateLimitedLog& takeoverLog()
{
    static auto* l = new pdu::RateLimitedLog(
        LOG_INFO, config::kChannelLogInterval, [](int, const std::string& line) { log(line); },
        config::kChannelLogBurst);  // lives until the process ends
    return *l;
}

// Runs /usr/bin/killall swupdate-client and waits for it.
void stopClient()
{
    const char* const argv[] = {kKillallPath, "swupdate-client", nullptr};
    pduProgramRun(argv, true);
}

int64_t contentLength(const web::Request& r)
{
    const std::string* value = r.header("Content-Length");
    if (!value) return -1;
    int64_t n = 0;
    std::string error;
    if (!utils::ParseInteger(*value, &n, &error) || n < 0) return -1;
    return n;
}

enum class Target { Controller, Unit, Device };

struct UploadRoute {
    Target target;
    const char* type;   // the owner's type
    std::size_t limit;  // of the whole body
    int tooBigStatus;
};

// The unit or device number of the query, in range; false replied.
bool targetNumber(web::Response& w, const web::Request& r, Target target, int64_t* num)
{
    std::string error;
    if (!utils::QueryParameterNumericGet(r, "num", num, &error)) {
        web::Error(w, error, 417);
        return false;
    }
    if (target == Target::Device && (*num < 1 || *num > kExtdevMaxDevices)) {
        web::Error(w, "Wrong device number", 417);
        return false;
    }
    if (target == Target::Unit && (*num < 0 || *num > 127 || datasources::LoadNumOfUnit(*num) < 0)) {
        web::Error(w, "Wrong PDU number", 417);
        return false;
    }
    return true;
}

// Asks the relay or device service to make the target ready for its image.
bool selectTarget(web::Response& w, Target target, int64_t num)
{
    if (target == Target::Unit && pduRelaysCpduSelect(static_cast<int8_t>(num), nullptr) != 0) {
        web::Error(w, "Unable to select PDU to update", 500);
        return false;
    }
    if (target == Target::Device && extdevDeviceSWUpdate(static_cast<uint8_t>(num - 1)) != 0) {
        web::Error(w, "Unable to send data to extdev service queue", 500);
        return false;
    }
    return true;
}

struct IpcCloser {
    int fd;
    ~IpcCloser() { closeIpc(fd); }
};

void upload(web::Response& w, const web::Request& r, const UploadRoute& route)
{
    if (route.target == Target::Controller) {
        log("(F) Software update started");
    }
    const int64_t length = contentLength(r);
    if (length > static_cast<int64_t>(route.limit)) {
        web::Error(w, "File is too big", route.tooBigStatus);
        return;
    }
    int64_t num = -1;
    if (route.target != Target::Controller && !targetNumber(w, r, route.target, &num)) {
        return;
    }
    // Every check of the body comes before the target is told to wait for an image.
    std::string boundary, error;
    if (!utils::MultipartStream::Boundary(r.headerValue("Content-Type"), &boundary, &error)) {
        log(error);
        web::Error(w, error, 400);
        return;
    }
    if (length / static_cast<int64_t>(config::kFwupdatePiece) <= 0 || !r.bodyReader) {
        web::Error(w, "File is empty", 417);
        return;
    }
    if (!selectTarget(w, route.target, num)) {
        return;
    }
    startOwner(route.type, route.target == Target::Controller ? -1 : static_cast<int>(num));
    web::BodyReader* body = r.bodyReader;
    utils::MultipartStream parts(
        [body](char* data, std::size_t size, std::string* e) { return body->Read(data, size, e); }, boundary);
    const int fd = getUploaderIpc("update");
    if (fd < 0) {
        log("Unable to connect to swupdate IPC");
        web::Error(w, "Unable to connect to swupdate IPC", 500);
        return;
    }
    IpcCloser closer{fd};
    log("Connected to swupdate pipe");
    fwupdate::Pump pump([fd](const char* data, int n) {
        const int w = writeUploaderIpc(fd, data, n);
        if (w < 0) {
            // The library's own output may have changed errno: a hang-up on
            // the channel says the daemon closed it.
            pollfd p{fd, POLLOUT, 0};
            errno = poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) ? EPIPE : EIO;
        }
        return w;
    });
    if (!pump.Run(parts, &error)) {
        log(error);
        web::Error(w, error, 500);
        return;
    }
    w.set("Connection", "close");
    w.status = 202;
}

// ---- TFTP ---------------------------------------------------------------

// The update client's run: its output (standard output and error) goes to
// the system log through logger under the tag "swupclient", and its last
// lines are kept for the reply. Argument vectors only.
int runClient(const std::string& endpoint, const std::string& name, std::string* output)
{
    int out[2], toLogger[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *output = std::string("Unable to run the update client: ") + std::strerror(errno);
        return -1;
    }
    if (pipe2(toLogger, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        *output = std::string("Unable to run the update client: ") + std::strerror(errno);
        return -1;
    }
    const char* const client[] = {kClientPath, "-q", "-t", endpoint.c_str(), name.c_str(), nullptr};
    const char* const logger[] = {kLoggerPath, "-p", "local0.info", "-t", "swupclient", nullptr};
    auto spawn = [](const char* const* argv, int in, int outFd) -> pid_t {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(in >= 0 ? in : null, STDIN_FILENO);
            dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
            dup2(outFd >= 0 ? outFd : null, STDERR_FILENO);
            signal(SIGPIPE, SIG_DFL);
            execv(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        return pid;
    };
    const pid_t loggerPid = spawn(logger, toLogger[0], -1);
    ::close(toLogger[0]);
    const pid_t clientPid = spawn(client, -1, out[1]);
    ::close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + config::kFwupdateClientLimit;
    bool timedOut = false;
    char piece[1024];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(out[0], piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output->append(piece, static_cast<std::size_t>(n));
        if (output->size() > 4096) output->erase(0, output->size() - 4096);
        if (loggerPid > 0) {
            (void)!::write(toLogger[1], piece, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    ::close(toLogger[1]);
    int status = -1;
    if (clientPid > 0) {
        if (timedOut) kill(clientPid, SIGKILL);
        int raw = 0;
        while (waitpid(clientPid, &raw, 0) < 0 && errno == EINTR) {}
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    if (loggerPid > 0) {
        int raw = 0;
        while (waitpid(loggerPid, &raw, 0) < 0 && errno == EINTR) {}
    }
    while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) output->pop_back();
    if (timedOut) {
        *output = "TFTP update timed out";
    } else if (clientPid < 0) {
        *output = "Unable to run the update client";
    } else if (status != 0 && output->empty()) {
        *output = "Update client failed with status " + std::to_string(status);
    }
    return timedOut ? -1 : status;
}

void tftpUpdate(web::Response& w, const web::Request& r, Target target, const char* type)
{
    int64_t num = -1;
    if (target != Target::Controller && !targetNumber(w, r, target, &num)) {
        return;
    }
    std::string name, error;
    if (target == Target::Controller) {
        name = utils::FirstValue(utils::FormValues(r), "filename");
    } else {
        utils::QueryParameterTextualGet(r, "filename", &name, &error);
    }
    if (name.empty()) {
        web::Error(w, "Empty file name for TFTP update", 400);
        return;
    }
    // The name is the client's last argument: one that starts like an
    // option would be read as one, and a control byte (NUL too) would
    // change or cut it.
    if (name.front() == '-' || std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
        web::Error(w, "Wrong file name for TFTP update", 400);
        return;
    }
    if (!selectTarget(w, target, num)) {
        return;
    }
    startOwner(type, target == Target::Controller ? -1 : static_cast<int>(num));
    log("Filename: " + name);
    TftpConfig tftp{};
    tftpConfigLoad(&tftp);
    const std::string endpoint = text(tftp.server) + ":" + std::to_string(tftp.port);
    stopClient();
    std::string output;
    if (runClient(endpoint, name, &output) != 0) {
        web::Error(w, output, 500);
        return;
    }
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    w.status = 200;
    w.body = getLanguageFromRequest(r) == "ru" ? "Обновлено успешно" : "Successfully updated";
}

// ---- progress channel ---------------------------------------------------

// The one progress channel: its socket and the stop signal of its writer.
struct Channel {
    std::shared_ptr<web::WebSocket> ws;
    session::ContextPtr stop;
    std::string user;
    uint64_t rights = 0;  // of the user (pdu/rights.h)
};

// A channel of a user who holds a right the newcomer's lacks stays.
bool holdsMore(const Channel& current, uint64_t rights) { return (current.rights & ~rights) != 0; }

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Channel> current;
};

Slot& slot()
{
    static Slot* s = new Slot;  // writers are detached tasks that may outlive main
    return *s;
}

// The close handshake may wait on a stalled browser: it runs beside the
// caller.
void closeBeside(const std::shared_ptr<Channel>& c)
{
    c->stop->Cancel();
    try {
        std::thread([c] { c->ws->Close(); }).detach();
    } catch (const std::system_error&) {
        c->ws->Close();
    }
}

// With the slot's mutex held.
void stopLocked(Slot& s)
{
    if (!s.current) return;
    closeBeside(std::exchange(s.current, nullptr));
}

void stopFwupdateWs()
{
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    stopLocked(s);
}

// The line of a buffer up to its first NUL; empty when it has none.
std::string lineOf(const char* buffer, std::size_t size)
{
    const void* end = std::memchr(buffer, '\0', size);
    return end ? std::string(buffer, static_cast<const char*>(end) - buffer) : std::string();
}

// The connections to the daemon's progress and notification channels. They
// outlive a writer that a newer channel replaces, so that nothing the daemon
// sends during the hand-over is lost (the daemon sends only to connections
// it has accepted, and its last status comes once). Guarded by the progress
// lock.
struct DaemonLink {
    int progress = -1;
    int notifier = -1;
};

DaemonLink& daemonLink()
{
    static DaemonLink* l = new DaemonLink;  // writers are detached tasks that may outlive main
    return *l;
}

// Reads and drops what waits on the daemon's connections. With the progress
// lock held.
void drainDaemonLink()
{
    // More than the daemon sends for one update; bounds a daemon that never stops.
    constexpr int kMostMessages = 4096;
    DaemonLink& l = daemonLink();
    std::vector<char> buffer(
        static_cast<std::size_t>(std::max(getProgressBufferRequirements(), getNotifierBufferRequirements())) + 1);
    for (int i = 0; i < kMostMessages; ++i) {
        pollfd p[2] = {{l.notifier, POLLIN, 0}, {l.progress, POLLIN, 0}};
        if (poll(p, 2, 0) <= 0) {
            break;
        }
        if (p[0].revents) getNotifierMessage(&l.notifier, buffer.data());
        if (p[1].revents) getProgressMessage(&l.progress, buffer.data());
    }
}

// Whether the daemon's last status (the client's cache) is that of an update
// under way. With the progress lock held.
bool updateUnderWay()
{
    std::vector<char> line(static_cast<std::size_t>(getProgressBufferRequirements()) + 1, '\0');
    if (fwUpdateProgressMessageGetLastStatus(line.data()) <= 0) {
        return false;
    }
    for (const char* status : {"\"START\"", "\"RUN\"", "\"DOWNLOAD\"", "\"SUBPROCESS\""}) {
        if (std::strstr(line.data(), status)) return true;
    }
    return false;
}

// A writer that ends without a successor closes the connections: unread,
// they would fill up and hold the daemon.
void releaseDaemonLink(const std::shared_ptr<Channel>& c)
{
    Slot& s = slot();
    std::lock_guard slotLock(s.mutex);
    if (s.current && s.current != c) return;  // the newer channel's writer reads them
    std::lock_guard lock(progressMutex());
    DaemonLink& l = daemonLink();
    closeIpc(l.progress);
    closeIpc(l.notifier);
    l = DaemonLink{};
}

void runFwupdateWsWriter(const std::shared_ptr<Channel>& c)
{
    struct Release {
        const std::shared_ptr<Channel>& c;
        ~Release()
        {
            // Stopped by its session's end (not by a newer channel): the
            // channel goes.
            if (c->stop->Cancelled()) {
                Slot& s = slot();
                std::lock_guard lock(s.mutex);
                if (s.current == c) stopLocked(s);
            }
            releaseDaemonLink(c);
        }
    } release{c};
    std::vector<char> progressBuffer(static_cast<std::size_t>(getProgressBufferRequirements()) + 1);
    std::vector<char> notifierBuffer(static_cast<std::size_t>(getNotifierBufferRequirements()) + 1);
    bool replayed = false;
    // A channel that finds no update under way forwards nothing of an earlier
    // one (the client's cache, or what the daemon sends anew to a fresh
    // connection of the ended update): it waits for an update started here,
    // or for the daemon to report one running.
    bool waiting = false;
    uint64_t waitingSince = 0;
    auto send = [&c](const std::string& line) {
        if (line.empty()) return true;
        if (!c->ws->WriteText(line)) {
            log("Unable to write to the progress channel");
            c->ws->Close();
            return false;
        }
        return true;
    };
    while (!c->stop->Cancelled()) {
        std::vector<std::string> lines;
        bool got = false;
        const char* unconnected = nullptr;
        {
            std::lock_guard lock(progressMutex());
            // A replaced writer reads nothing more: its successor reads on
            // the same connections and replays what this one read.
            if (c->stop->Cancelled()) return;
            DaemonLink& l = daemonLink();
            if (l.progress < 0 && (l.progress = getProgressIpc()) < 0) {
                unconnected = "Unable to connect to progress IPC";
            } else if (l.notifier < 0 && (l.notifier = getNotifierIpc()) < 0) {
                unconnected = "Unable to connect to notification IPC";
            } else {
                if (!replayed) {
                    waiting = !updateUnderWay();
                    waitingSince = updateGeneration();
                    std::fill(notifierBuffer.begin(), notifierBuffer.end(), '\0');
                    std::fill(progressBuffer.begin(), progressBuffer.end(), '\0');
                    if (!waiting && fwUpdateProgressMessageGetLastStatus(notifierBuffer.data()) > 0) {
                        lines.push_back(fwupdate::TagLine(lineOf(notifierBuffer.data(), notifierBuffer.size())));
                    }
                    if (!waiting && fwUpdateProgressMessageGetLastProgress(progressBuffer.data()) > 0) {
                        lines.push_back(fwupdate::TagLine(lineOf(progressBuffer.data(), progressBuffer.size())));
                    }
                    replayed = true;
                }
                if (waiting && updateGeneration() != waitingSince) {
                    waiting = false;
                }
                std::fill(notifierBuffer.begin(), notifierBuffer.end(), '\0');
                if (getNotifierMessage(&l.notifier, notifierBuffer.data()) > 0) {
                    if (!waiting) {
                        lines.push_back(fwupdate::TagLine(lineOf(notifierBuffer.data(), notifierBuffer.size())));
                    }
                    got = true;
                }
                std::fill(progressBuffer.begin(), progressBuffer.end(), '\0');
                if (getProgressMessage(&l.progress, progressBuffer.data()) > 0) {
                    // The daemon's own progress shows an update running: it is forwarded.
                    if (waiting && std::strstr(progressBuffer.data(), "\"type\":\"status\"") && updateUnderWay()) {
                        waiting = false;
                    }
                    if (!waiting) {
                        lines.push_back(fwupdate::TagLine(lineOf(progressBuffer.data(), progressBuffer.size())));
                    }
                    got = true;
                }
                // A connection the library marked lost is made again and replayed.
                if (l.progress < 0 || l.notifier < 0) replayed = false;
            }
        }
        if (unconnected) {
            log(unconnected);
            replayed = false;
            c->stop->WaitFor(config::kFwupdateWsIdlePause);
            continue;
        }
        for (const std::string& line : lines) {
            if (!send(line)) return;
        }
        if (!got) {
            c->stop->WaitFor(config::kFwupdateWsIdlePause);
        }
    }
}

void cancel()
{
    log("(F) Software update canceled");
    stopClient();
    stopFwupdateWs();
    std::lock_guard lock(progressMutex());
    fwUpdateReset();
    global::FwupdateInstanceReset();
}

}  // namespace

namespace fwupdate {

Pump::Pump(Writer writer, Clock clock, Sleep sleep)
    : writer_(std::move(writer)), clock_(std::move(clock)), sleep_(std::move(sleep))
{
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    if (!sleep_) sleep_ = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
}

bool Pump::Run(utils::MultipartStream& parts, std::string* error)
{
    for (;;) {
        const int next = parts.NextPart(error);
        if (next == 0) return true;
        if (next < 0) {
            *error = "Reader can't provide next data part: " + *error;
            return false;
        }
        for (;;) {
            const int rc = writeChunk(parts, error);
            if (rc == 0) break;  // the part's end
            if (rc < 0) return false;
        }
    }
}

int Pump::writeChunk(utils::MultipartStream& parts, std::string* error)
{
    char piece[config::kFwupdatePiece];
    const long n = parts.Read(piece, sizeof piece, error);
    if (n == 0) return 0;
    if (n < 0) {
        *error = "fwUpdateReader " + *error;
        return -1;
    }
    if (closed_) {
        return 1;  // the daemon has decided: the rest is read and dropped
    }
    const char* at = piece;
    int left = static_cast<int>(n);
    std::optional<std::chrono::steady_clock::time_point> stalledSince;
    while (left > 0) {
        errno = 0;
        const int w = writer_(at, left);
        if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            // The daemon closed the channel: it has read the whole image (a
            // padded one ends before its last bytes) or refused it; its
            // outcome goes out on the progress channel.
            log("Update daemon closed the install channel");
            closed_ = true;
            return 1;
        }
        if (w < 0) {
            *error = "Uploader IPC write error";
            return -1;
        }
        if (w == 0) {
            const auto now = clock_();
            if (!stalledSince) {
                stalledSince = now;
            } else if (now - *stalledSince > config::kFwupdateStallLimit) {
                *error = "Uploader IPC write stalled";
                return -1;
            }
            sleep_(config::kFwupdateFullPause);
            continue;
        }
        stalledSince.reset();
        at += w;
        left -= w;
        written_ += static_cast<uint64_t>(w);
        if (left > 0) sleep_(config::kFwupdatePartialPause);
    }
    return 1;
}

std::string TagLine(const std::string& line)
{
    cJSON* root = cJSON_Parse(line.c_str());
    if (!root || !cJSON_IsObject(root)) {
        if (!root) log(std::string("Unable to parse the progress line: ") + line);
        cJSON_Delete(root);
        return line;
    }
    std::vector<std::pair<std::string, std::string>> members;
    for (cJSON* item = root->child; item; item = item->next) {
        if (!item->string || std::strcmp(item->string, "instance") == 0) continue;
        char* value = cJSON_PrintUnformatted(item);
        if (!value) {
            cJSON_Delete(root);
            log("Unable to encode the progress line");
            return line;
        }
        members.emplace_back(item->string, value);
        cJSON_free(value);
    }
    cJSON_Delete(root);
    const global::Instance owner = global::FwupdateInstanceGet();
    json::Writer instance;
    instance.BeginObject().Key("type").String(owner.Type).Key("index").Int(owner.Index).EndObject();
    members.emplace_back("instance", instance.Take());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Writer out;
    out.BeginObject();
    for (const auto& [key, value] : members) out.Key(key).Raw(value);
    out.EndObject();
    if (!out.Ok()) {
        log("Unable to encode the progress line: " + out.Error());
        return line;
    }
    return out.Take();
}

}  // namespace fwupdate

void handleFwUpdate(web::Response& w, const web::Request& r, const std::string&)
{
    upload(w, r, {Target::Controller, "fwupdate", config::kFwupdateBodyLimit, 417});
}

void handleCpduUpdate(web::Response& w, const web::Request& r, const std::string&)
{
    upload(w, r, {Target::Unit, "pfwu", config::kPfwuBodyLimit, 413});
}

void handleExternalDeviceUpdate(web::Response& w, const web::Request& r, const std::string&)
{
    upload(w, r, {Target::Device, "dfwu", config::kDfwuBodyLimit, 413});
}

void handleTftpFwUpdate(web::Response& w, const web::Request& r, const std::string&)
{
    tftpUpdate(w, r, Target::Controller, "fwupdate");
}

void handleCpduTftpUpdate(web::Response& w, const web::Request& r, const std::string&)
{
    tftpUpdate(w, r, Target::Unit, "pfwu");
}

void handleExternalDeviceTftpUpdate(web::Response& w, const web::Request& r, const std::string&)
{
    tftpUpdate(w, r, Target::Device, "dfwu");
}

void handleGotofwupdateGet(web::Response& w, const web::Request& r, const std::string&)
{
    w.set("Cache-Control", "no-store, no-cache, must-revalidate");
    w.set("Pragma", "no-cache");
    w.set("Expires", "0");
    const std::string page = kUpdatePage;
    const std::size_t slash = page.rfind('/');
    ServeFile(w, r, page.substr(0, slash), page.substr(slash));
}

void wsEndpointFwupdate(web::Response& w, const web::Request& r, const std::string& user)
{
    session::ContextPtr stop = session::ChannelContext(r);
    if (!stop) {
        web::Error(w, "Invalid token", 403);
        return;
    }
    const uint64_t rights = userRights(user.c_str());
    Slot& s = slot();
    {
        std::lock_guard lock(s.mutex);
        if (s.current && holdsMore(*s.current, rights)) {
            web::Error(w, config::kChannelsFullText, config::kChannelsFullStatus);
            return;
        }
    }
    std::string handshakeError;
    std::unique_ptr<web::WebSocket> upgraded = web::Upgrade(w, r, &handshakeError);
    if (!upgraded) {
        if (!w.hijacked && !handshakeError.empty()) {
            w.body += handshakeError + "\n";
        } else if (w.hijacked) {
            log(handshakeError);
        }
        return;
    }
    auto c = std::make_shared<Channel>();
    c->ws = std::move(upgraded);
    // The channel ends with its session too.
    c->stop = std::move(stop);
    c->user = user;
    c->rights = rights;
    c->ws->SetWriteTimeout(config::kFwupdateWsWriteTimeout);
    {
        std::lock_guard lock(s.mutex);
        if (s.current && holdsMore(*s.current, rights)) {
            closeBeside(c);  // taken meanwhile by a user with more rights
            return;
        }
        if (s.current && s.current->user != user) {
            takeoverLog().note(pdu::RateLimitKey(s.current->user, user),
                               "Update progress channel of " + s.current->user + " closed for one of " + user);
        }
        stopLocked(s);
        s.current = c;
    }
    // The reader: the browser's Close (or a failed connection) ends the
    // channel unless a newer one has taken its place.
    c->ws->DiscardReads([weak = std::weak_ptr<Channel>(c)] {
        const auto channel = weak.lock();
        if (!channel) return;
        channel->stop->Cancel();
        Slot& s = slot();
        std::lock_guard lock(s.mutex);
        if (s.current == channel) {
            stopLocked(s);
        }
    });
    try {
        std::thread([c] {
            try {
                runFwupdateWsWriter(c);
            } catch (...) {
                // A writer ends with its channel, never with the process.
            }
        }).detach();
    } catch (const std::system_error&) {
        stopFwupdateWs();
        releaseDaemonLink(c);
    }
}

void handleCancelFwupdateGet(web::Response& w, const web::Request& r, const std::string&)
{
    cancel();
    web::Redirect(w, r, "/index.html", 303);
}

void handleCancelPfwuGet(web::Response& w, const web::Request& r, const std::string&)
{
    cancel();
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    w.status = 200;
    w.body = getLanguageFromRequest(r) == "ru" ? "Обновление отменено" : "Update cancelled";
}

}  // namespace handlers
