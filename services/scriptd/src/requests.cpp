// The request API (requests.h).
#include "requests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pdu/files.h"
#include "pdu/ipc.h"
#include "pdu/log.h"
#include "pdu/ratelog.h"
#include "pdu/scriptfolders.h"
#include "pdu/storage.h"
#include "pdu/util.h"
#include "process.h"
#include "timing.h"

namespace scriptd {

namespace {

constexpr int kDoutLines[2] = {195, 194};

// Any account can send to the socket: at most a line per sender and interval.
pdu::RateLimitedLog& refusedLog()
{
    static pdu::RateLimitedLog log(LOG_ERR, std::chrono::seconds(timing::kRefusedLogIntervalS));
    return log;
}

// The lines a request causes when it is refused, fails or cannot be
// answered. The scripts account may send without pause: of each kind, the
// first few of an interval go out and the others are counted.
enum Refusal : uint32_t {
    kResolveFailed,
    kDinIndex,
    kDinEnabled,
    kUnsafeFileName,
    kFileTooLarge,
    kFileFailed,
    kNoInbox,
    kInboxTooLong,
    kInboxNotOwned,
    kAnswerFailed,
};

pdu::RateLimitedLog& refusals()
{
    static pdu::RateLimitedLog log(LOG_ERR, std::chrono::seconds(timing::kRefusedLogIntervalS), {},
                                   timing::kRefusedLogBurst);
    return log;
}

__attribute__((format(printf, 2, 3))) void refusal(Refusal kind, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    refusals().note(kind, text);
}

// A text field of the request, cut at its end whatever the sender put there.
std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

void done(ScriptsServiceResponse* a, uint32_t kind, bool ok)
{
    a->kind = kind;
    a->ok = ok ? 1 : 0;
}

template <typename Rec>
void copyOut(ScriptsServiceResponse* a, uint32_t kind, const Rec& rec)
{
    static_assert(sizeof(Rec) <= kScriptsPayloadSize);
    std::memcpy(a->data, &rec, sizeof rec);
    done(a, kind, true);
}

template <typename Rec>
std::unique_ptr<Rec> recordOf(const ScriptsServiceRequest& r)
{
    static_assert(sizeof(Rec) <= kScriptsPayloadSize);
    auto rec = std::make_unique<Rec>();
    std::memcpy(rec.get(), r.payload.raw, sizeof(Rec));
    return rec;
}

// The flags arrive as bytes: any non-zero byte is true, so no flag of the
// record holds a value a bool cannot.
std::unique_ptr<ScriptsConfig> scriptsRecordOf(const ScriptsServiceRequest& r)
{
    auto rec = recordOf<ScriptsConfig>(r);
    for (ScriptConfig& s : rec->scripts) {
        for (bool* flag : {&s.enabled, &s.restartOnFail, &s.hidden}) {
            uint8_t byte;
            std::memcpy(&byte, flag, 1);
            *flag = byte != 0;
        }
    }
    return rec;
}

int scriptIndex(const ScriptsConfig& scripts, const std::string& name)
{
    for (int i = 0; i < scripts.number && i < kScriptsMax; ++i) {
        if (field(scripts.scripts[i].name, kScriptNameSize) == name) {
            return i;
        }
    }
    return -1;
}

bool writeBroadcast(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Broadcast file write failed: %s", std::strerror(errno));
        return false;
    }
    fchmod(fd, 0644);
    const size_t n = text.size() < kScriptsBroadcastMax ? text.size() : kScriptsBroadcastMax;
    // The file and its name on storage, not every writer of the machine.
    const bool ok =
        write(fd, text.data(), n) == static_cast<ssize_t>(n) && fsync(fd) == 0 && pduSyncFolderOf(path.c_str()) == 0;
    const int error = errno;
    close(fd);
    if (!ok) {
        syslog(LOG_ERR, "Broadcast file write failed: %s", std::strerror(error));
    }
    return ok;
}

// A lookup runs on a thread of its own: one past its time cannot be stopped
// and ends on its own, with the state it shares with the requester.
struct Lookup {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    int rc = 0;
    std::string text;
};

// Lookups whose threads still run, the ones past their time included.
std::atomic<int> gLookups{0};

// A lookup that did not end within its wait, and one not started because
// too many still run.
constexpr int kLookupLate = 1;
constexpr int kLookupBusy = 2;

// getaddrinfo within waitMs: a DNS server that does not answer holds the
// request thread (and every script's next request) no longer than that.
// 0 and the address as text, getaddrinfo's error, kLookupLate or
// kLookupBusy.
int lookup(const std::string& host, int family, int waitMs, std::string* text)
{
    if (gLookups.fetch_add(1) >= timing::kResolveThreadsMax) {
        --gLookups;
        return kLookupBusy;
    }
    auto state = std::make_shared<Lookup>();
    try {
        std::thread([state, host, family] {
            addrinfo hints{};
            hints.ai_family = family;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* result = nullptr;
            int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
            char address[46] = {};
            if (rc == 0 && result) {
                const void* addr = result->ai_family == AF_INET6
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr);
                inet_ntop(result->ai_family, addr, address, sizeof address);
            } else if (rc == 0) {
                rc = EAI_NONAME;
            }
            if (result) {
                freeaddrinfo(result);
            }
            // Its place is free before its waiter hears of the end (the
            // waiter's script may ask again on the answer).
            --gLookups;
            {
                std::lock_guard<std::mutex> g(state->lock);
                state->rc = rc;
                state->text = address;
                state->done = true;
            }
            state->ended.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        --gLookups;
        return EAI_SYSTEM;
    }
    std::unique_lock<std::mutex> g(state->lock);
    if (!state->ended.wait_for(g, std::chrono::milliseconds(waitMs), [&] { return state->done; })) {
        return kLookupLate;
    }
    *text = state->text;
    return state->rc;
}

// Logs a lookup's outcome and fills the answer with it.
void resolveAnswer(const std::string& script, const std::string& host, int rc, const std::string& text,
                   ScriptsServiceResponse* a)
{
    if (rc != 0) {
        refusal(kResolveFailed, "Script %s: DNS resolve failed for %s: %s", script.c_str(), host.c_str(),
                rc == kLookupLate       ? "no answer in time"
                    : rc == kLookupBusy ? "too many lookups wait for an answer"
                                        : gai_strerror(rc));
        done(a, SCRIPTS_DATA_NONE, false);
        return;
    }
    syslog(LOG_INFO, "Script %s: Resolved %s -> %s", script.c_str(), host.c_str(), text.c_str());
    std::memcpy(a->data, text.data(), text.size());
    done(a, SCRIPTS_DATA_ADDRESS, true);
}

void resolve(const std::string& script, const ScriptsResolve& r, ScriptsServiceResponse* a)
{
    const std::string host = field(r.host, sizeof r.host);
    std::string text;
    const int rc = lookup(host, r.ipv6 ? AF_INET6 : AF_INET, timing::kResolveWaitMs, &text);
    resolveAnswer(script, host, rc, text, a);
}

// Requests that wait on a peer are served on a thread beside the request
// thread, which answers them itself: a DNS or TFTP server that does not
// answer holds the one script that asked, not every script's next request
// (nor, for a load, the copies' lock the main loop takes every pass).
std::atomic<int> gLookupWaiters{0};   // name lookups, at most kResolveThreadsMax
std::atomic<int> gLoads{0};           // TFTP loads, one at a time
std::atomic<int> gDoorhubWaiters{0};  // door hub power requests to extdevd, at most kDoorhubWaitersMax
// Threads serving a request beside, to their last step (their places are
// freed before their answers go).
std::atomic<int> gBesideRunning{0};

// A script fetched by TFTP without the copies' lock, placed under it.
// One change of the stored scripts list, made on the list as it is now.
template <typename Change>
int scriptsChange(Context& ctx, Change&& change);

void loadFromTftp(Context& ctx, const std::string& name, ScriptsServiceResponse* a)
{
    // The download lands in a file of one use and is stored only when whole.
    PduTempFile temp("script-tftp");
    int rc = temp.ok() ? scriptFetchFromTftp(name.c_str(), temp.fd()) : SCRIPT_ERR_TRANSFER;
    std::lock_guard<std::mutex> guard(ctx.lock);
    // The loaded script is kept in the settings too, or it would be lost at
    // the next reload: placed onto the list as stored now.
    const bool placed = rc == SCRIPT_OK && scriptsChange(ctx, [&](ScriptsConfig& c) {
                                               return scriptPlace(&c, name.c_str(), temp.fd()) == SCRIPT_OK ? 0 : -1;
                                           }) == 0;
    done(a, SCRIPTS_DATA_NONE, placed);
}

// Takes a request that waits on a peer: true when it was taken (served
// beside through requestHandle, or answered failed at once when too many
// such wait).
bool serveBeside(Context& ctx, const RequestHooks& hooks, int fd, const ScriptsServiceRequest& r, uid_t sender,
                 ScriptsServiceResponse* answer)
{
    std::atomic<int>* count = nullptr;
    int most = 1;
    switch (r.type) {
    case SCRIPTS_REQ_RESOLVE:
        count = &gLookupWaiters;
        most = timing::kResolveThreadsMax;
        break;
    case SCRIPTS_REQ_LOAD_TFTP: count = &gLoads; break;
    case SCRIPTS_REQ_DOORHUB_POWER:
        count = &gDoorhubWaiters;
        most = timing::kDoorhubWaitersMax;
        break;
    default: return false;
    }
    if (count->fetch_add(1) < most) {
        // The waiter's own descriptor: the service's may be closed meanwhile.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        bool started = false;
        try {
            auto request = std::make_shared<ScriptsServiceRequest>(r);
            if (own >= 0) {
                ++gBesideRunning;
                started = true;
                std::thread([&ctx, &hooks, own, request, sender, count] {
                    auto a = std::make_unique<ScriptsServiceResponse>();
                    requestHandle(ctx, hooks, *request, a.get());
                    // The place is free before the answer goes: a client that
                    // sends its next request on the answer finds it free.
                    --*count;
                    requestAnswer(own, *request, sender, *a);
                    close(own);
                    --gBesideRunning;
                }).detach();
                return true;
            }
        } catch (const std::exception&) {
            if (started) --gBesideRunning;
        }
        if (own >= 0) {
            close(own);
        }
    }
    --*count;
    std::memset(answer, 0, sizeof *answer);
    if (r.type == SCRIPTS_REQ_RESOLVE) {
        resolveAnswer(field(r.scriptName, sizeof r.scriptName),
                      field(r.payload.resolve.host, sizeof r.payload.resolve.host), kLookupBusy, "", answer);
    } else {
        done(answer, SCRIPTS_DATA_NONE, false);
    }
    requestAnswer(fd, r, sender, *answer);
    return true;
}

void dout(Context& ctx, const RequestHooks& hooks, const std::string& script, const ScriptsDout& d,
          ScriptsServiceResponse* a)
{
    if (d.index > 1) {
        refusal(kDinIndex, "Script %s: Invalid DIN index %d", script.c_str(), d.index);
        done(a, SCRIPTS_DATA_NONE, false);
        return;
    }
    if (d.index < ctx.inputs.dinNumber && (ctx.inputs.dins[d.index].common.flags & kCommonEnabled)) {
        refusal(kDinEnabled, "Script %s: Cannot control DOUT%d - DIN%d is enabled", script.c_str(), d.index, d.index);
        done(a, SCRIPTS_DATA_NONE, false);
        return;
    }
    if (!hooks.gpioSet || hooks.gpioSet(kDoutLines[d.index], d.level ? 1 : 0) != 0) {
        done(a, SCRIPTS_DATA_NONE, false);
        return;
    }
    syslog(LOG_INFO, "Script %s: DOUT%d %s", script.c_str(), d.index, d.level ? "enabled" : "disabled");
    done(a, SCRIPTS_DATA_NONE, true);
}

const char* fileVerb(uint32_t type)
{
    switch (type) {
    case SCRIPTS_REQ_FILE_WRITE: return "write";
    case SCRIPTS_REQ_FILE_READ: return "read";
    case SCRIPTS_REQ_FILE_REMOVE: return "remove";
    default: return "copy";
    }
}

// A file of the script's own data folder, read without following a link
// anywhere on the way: the script owns that folder and what is in it, and
// root must not be led to another file. A file of more than one name may be
// a hard link the account made to a file it may not read (where the kernel
// lets it link any file): never read.
int readDataFile(const std::string& script, const std::string& name, std::string* content)
{
    const int data = scriptFolderOpen(PDU_SCRIPT_DATA_NAME);
    const int folder = data >= 0 ? openat(data, script.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    const int fd = folder >= 0 ? openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    int rc = STORAGE_IO_ERROR;
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_size <= static_cast<off_t>(kScriptFileMax)) {
        content->assign(static_cast<size_t>(st.st_size), '\0');
        if (read(fd, content->data(), content->size()) == static_cast<ssize_t>(content->size())) {
            rc = STORAGE_OK;
        }
    }
    for (int f : {fd, folder, data}) {
        if (f >= 0) {
            close(f);
        }
    }
    return rc;
}

void fileRequest(uint32_t type, const std::string& script, const ScriptsFileRequest& f, ScriptsServiceResponse* a)
{
    const std::string name = field(f.name, sizeof f.name);
    const char* verb = fileVerb(type);
    if (!scriptIsFileNameSafe(name.c_str())) {
        refusal(kUnsafeFileName, "Script %s attempted to %s file with unsafe name: %s", script.c_str(), verb,
                name.c_str());
        done(a, SCRIPTS_DATA_NONE, false);
        return;
    }
    if ((type == SCRIPTS_REQ_FILE_WRITE || type == SCRIPTS_REQ_FILE_READ) && f.size > kScriptsFileBufferSize) {
        refusal(kFileTooLarge, "Script %s attempted to %s file %s with size %zu exceeding buffer size %zu",
                script.c_str(), verb, name.c_str(), static_cast<size_t>(f.size), kScriptsFileBufferSize);
        done(a, SCRIPTS_DATA_NONE, false);
        return;
    }
    int rc;
    const char* what;
    switch (type) {
    case SCRIPTS_REQ_FILE_WRITE:
        rc = storageFileRW(f.storage, name.c_str(), const_cast<uint8_t*>(f.data), f.size, 0);
        what = "Script %s failed to write file %s to storage %d: %s";
        break;
    case SCRIPTS_REQ_FILE_READ:
        rc = storageFileRW(f.storage, name.c_str(), a->data, f.size, 1);
        what = "Script %s failed to read file %s from storage %d: %s";
        break;
    case SCRIPTS_REQ_FILE_REMOVE:
        rc = storageFileRemove(f.storage, name.c_str());
        what = "Script %s failed to remove file %s from storage %d: %s";
        break;
    default: {
        char base[512];
        std::string content;
        rc = scriptGetBaseDirPath(base, sizeof base, script.c_str()) != 0 ? STORAGE_BAD_NAME
                                                                          : readDataFile(script, name, &content);
        if (rc == STORAGE_OK) {
            rc = storageFileRW(f.storage, name.c_str(), content.data(), content.size(), 0);
        }
        what = "Script %s failed to copy file %s to storage %d: %s";
        break;
    }
    }
    if (rc != STORAGE_OK) {
        refusal(kFileFailed, what, script.c_str(), name.c_str(), f.storage, storageGetErrorString(rc));
        std::memset(a->data, 0, sizeof a->data);
    }
    done(a, SCRIPTS_DATA_NONE, rc == STORAGE_OK);
}

// A script saves the whole record it was given; relayd, the web, the console
// and SNMP change the same file at any time. Only the outlet and unit
// settings the script changed go onto the file as saved now, under its
// change lock; a file that does not load is not written over.
int cpdusScriptSave(Context& ctx, const CpdusConfig& mine)
{
    static CpdusConfig now;
    const int rc = settingsChange(
        PDU_CPDUS_CONFIG_PATH, &now, cpdusConfigLoad,
        [&](CpdusConfig& c) { cpdusConfigChangesApply(&c, &ctx.cpdus, &mine); }, cpdusConfigSave);
    if (rc == 0) ctx.cpdus = now;  // the next script's change is made from this
    return rc;
}

// The entries of a list that a script changed against the copy it was given
// (base) go onto the list as stored now, by position, with the script's
// length. False when the script changed the list while its length changed
// since that copy: its positions no longer name the same entries.
template <typename Entry, typename Count>
bool entriesChangesApply(Entry* now, Count* nowCount, const Entry* base, Count baseCount, const Entry* mine,
                         Count mineCount, int max)
{
    const int b = std::min<int>(baseCount, max), m = std::min<int>(mineCount, max);
    const auto differs = [&](int i) { return i >= b || std::memcmp(&base[i], &mine[i], sizeof(Entry)) != 0; };
    bool changed = b != m;
    for (int i = 0; i < m && !changed; ++i) changed = differs(i);
    if (!changed) return true;
    if (*nowCount != baseCount) return false;
    for (int i = 0; i < m; ++i)
        if (differs(i)) now[i] = mine[i];
    for (int i = m; i < b; ++i) now[i] = Entry{};
    *nowCount = mineCount;
    return true;
}

constexpr int kListMoved = -1;  // a list the script changed changed its length meanwhile

int inputsScriptSave(Context& ctx, const InputsSettingsRecord& mine)
{
    static InputsSettingsRecord now;
    const InputsSettingsRecord& base = ctx.inputs;
    const int rc = settingsChange(
        PDU_INPUTS_CONFIG_PATH, &now, inputsConfigLoad,
        [&](InputsSettingsRecord& c) {
            const bool placed = entriesChangesApply(c.onboards, &c.obNumber, base.onboards, base.obNumber,
                                                    mine.onboards, mine.obNumber, kInputsMaxOnboard) &&
                entriesChangesApply(c.dins, &c.dinNumber, base.dins, base.dinNumber, mine.dins, mine.dinNumber,
                                    kInputsSettingsMaxDin) &&
                entriesChangesApply(c.ains, &c.ainNumber, base.ains, base.ainNumber, mine.ains, mine.ainNumber,
                                    kInputsSettingsMaxAin);
            return placed ? 0 : kListMoved;
        },
        inputsConfigSave);
    if (rc == 0) ctx.inputs = now;
    return rc;
}

int devicesScriptSave(Context& ctx, const DevicesSettings& mine)
{
    static DevicesSettings now;
    const int rc = settingsChange(
        PDU_DEVICES_CONFIG_PATH, &now, devicesConfigLoad,
        [&](DevicesSettings& c) {
            return entriesChangesApply(c.devices, &c.number, ctx.devices.devices, ctx.devices.number, mine.devices,
                                       mine.number, kDevicesMax)
                ? 0
                : kListMoved;
        },
        devicesConfigSave);
    if (rc == 0) ctx.devices = now;
    return rc;
}

// The scripts by name: those the script removed from its copy go, those it
// changed or added are put onto the list as stored now.
int scriptsScriptSave(Context& ctx, const ScriptsConfig& mine)
{
    static ScriptsConfig now;
    const ScriptsConfig& base = ctx.scripts;
    const auto named = [](const ScriptConfig& s) { return field(s.name, kScriptNameSize); };
    const int rc = settingsChange(
        PDU_SCRIPTS_SETTINGS_PATH, &now, scriptsConfigLoad,
        [&](ScriptsConfig& c) {
            for (int i = 0; i < base.number && i < kScriptsMax; ++i) {
                const int at = scriptIndex(c, named(base.scripts[i]));
                if (scriptIndex(mine, named(base.scripts[i])) < 0 && at >= 0)
                    scriptRemove(&c, static_cast<uint8_t>(at));
            }
            for (int i = 0; i < mine.number && i < kScriptsMax; ++i) {
                const ScriptConfig& s = mine.scripts[i];
                const int was = scriptIndex(base, named(s));
                if (was >= 0 && std::memcmp(&base.scripts[was], &s, sizeof s) == 0) continue;
                const int at = scriptIndex(c, named(s));
                if (at >= 0) {
                    c.scripts[at] = s;
                } else if (const int added = scriptAdd(&c, &s); added != SCRIPT_OK) {
                    return added;
                }
            }
            return 0;
        },
        scriptsConfigSave);
    if (rc == 0) ctx.scripts = now;
    return rc;
}

template <typename Change>
int scriptsChange(Context& ctx, Change&& change)
{
    static ScriptsConfig now;
    const int rc = settingsChange(PDU_SCRIPTS_SETTINGS_PATH, &now, scriptsConfigLoad, change, scriptsConfigSave);
    if (rc == 0) ctx.scripts = now;
    return rc;
}

// A script loaded from a storage: read into a copy of the list without the
// change lock (the read waits on the stick), its entry then added to the
// list as stored now.
template <typename Load>
bool scriptLoaded(Context& ctx, Load&& load)
{
    auto fetched = std::make_unique<ScriptsConfig>(ctx.scripts);
    if (load(fetched.get()) != SCRIPT_OK || fetched->number == 0) return false;
    const ScriptConfig entry = fetched->scripts[fetched->number - 1];
    return scriptsChange(ctx, [&](ScriptsConfig& c) { return scriptAdd(&c, &entry) == SCRIPT_OK ? 0 : -1; }) == 0;
}

}  // namespace

void requestHandle(Context& ctx, const RequestHooks& hooks, const ScriptsServiceRequest& r, ScriptsServiceResponse* a)
{
    std::memset(a, 0, sizeof *a);
    const std::string script = field(r.scriptName, sizeof r.scriptName);
    // Requests that wait on another service, the storage or a DNS server
    // touch no copy and are served without the copies' lock: the main loop
    // takes it every pass and goes on (heartbeat, liveness) meanwhile.
    switch (r.type) {
    case SCRIPTS_REQ_OUTLET_SWITCH:
        done(a, SCRIPTS_DATA_NONE,
             hooks.outletSwitch &&
                 hooks.outletSwitch(r.payload.outlet.unit, r.payload.outlet.outlet, r.payload.outlet.state) == 0);
        return;
    case SCRIPTS_REQ_BROADCAST:
        // A failed write is no success.
        done(a, SCRIPTS_DATA_NONE, writeBroadcast(hooks.broadcastPath, field(r.payload.text, sizeof r.payload.text)));
        return;
    case SCRIPTS_REQ_STORAGE_LIST: {
        auto list = std::make_unique<StorageList>();
        storageGetAll(list.get());
        copyOut(a, SCRIPTS_DATA_STORAGE, *list);
        return;
    }
    case SCRIPTS_REQ_FILE_WRITE:
    case SCRIPTS_REQ_FILE_READ:
    case SCRIPTS_REQ_FILE_REMOVE:
    case SCRIPTS_REQ_FILE_COPY: fileRequest(r.type, script, r.payload.file, a); return;
    case SCRIPTS_REQ_RESOLVE: resolve(script, r.payload.resolve, a); return;
    case SCRIPTS_REQ_LOAD_TFTP: loadFromTftp(ctx, field(r.payload.text, kScriptNameSize), a); return;
    case SCRIPTS_REQ_DOORHUB_POWER:
        done(a, SCRIPTS_DATA_NONE,
             hooks.doorhubPower && hooks.doorhubPower(r.payload.doorhub.doorhub, r.payload.doorhub.status) == 0);
        return;
    default: break;
    }
    std::lock_guard<std::mutex> guard(ctx.lock);
    switch (r.type) {
    case SCRIPTS_REQ_INPUTS_GET: copyOut(a, SCRIPTS_DATA_INPUTS, ctx.inputs); break;
    case SCRIPTS_REQ_INPUTS_SAVE:
        done(a, SCRIPTS_DATA_NONE, inputsScriptSave(ctx, *recordOf<InputsSettingsRecord>(r)) == 0);
        break;
    case SCRIPTS_REQ_CPDUS_GET: copyOut(a, SCRIPTS_DATA_CPDUS, ctx.cpdus); break;
    case SCRIPTS_REQ_CPDUS_SAVE:
        done(a, SCRIPTS_DATA_NONE, cpdusScriptSave(ctx, *recordOf<CpdusConfig>(r)) == 0);
        break;
    case SCRIPTS_REQ_DEVICES_GET: copyOut(a, SCRIPTS_DATA_DEVICES, ctx.devices); break;
    case SCRIPTS_REQ_DEVICES_SAVE:
        done(a, SCRIPTS_DATA_NONE, devicesScriptSave(ctx, *recordOf<DevicesSettings>(r)) == 0);
        break;
    case SCRIPTS_REQ_LOG:
        script_log(LOG_INFO, script.c_str(), "%s", field(r.payload.text, sizeof r.payload.text).c_str());
        done(a, SCRIPTS_DATA_NONE, true);
        break;
    case SCRIPTS_REQ_SCRIPTS_GET: copyOut(a, SCRIPTS_DATA_SCRIPTS, ctx.scripts); break;
    case SCRIPTS_REQ_SCRIPTS_SAVE: done(a, SCRIPTS_DATA_NONE, scriptsScriptSave(ctx, *scriptsRecordOf(r)) == 0); break;
    case SCRIPTS_REQ_SCRIPT_ENABLE: {
        const std::string target = field(r.payload.target.name, sizeof r.payload.target.name);
        const int rc = target == script ? -1 : scriptsChange(ctx, [&](ScriptsConfig& c) {
            const int i = scriptIndex(c, target);
            if (i < 0) return -1;
            c.scripts[i].enabled = r.payload.target.enabled != 0;
            return 0;
        });
        done(a, SCRIPTS_DATA_NONE, rc == 0);
        break;
    }
    case SCRIPTS_REQ_LOAD_STORAGE: {
        const std::string name = field(r.payload.target.name, sizeof r.payload.target.name);
        const int storage = r.payload.target.storage;
        done(a, SCRIPTS_DATA_NONE,
             scriptLoaded(ctx, [&](ScriptsConfig* c) { return scriptLoadFromStorage(c, name.c_str(), storage); }));
        break;
    }
    case SCRIPTS_REQ_SCRIPT_REMOVE: {
        const std::string target = field(r.payload.target.name, sizeof r.payload.target.name);
        const int rc = target == script ? -1 : scriptsChange(ctx, [&](ScriptsConfig& c) {
            const int i = scriptIndex(c, target);
            return i >= 0 && scriptRemove(&c, static_cast<uint8_t>(i)) == SCRIPT_OK ? 0 : -1;
        });
        if (rc == 0 && hooks.dataFolderRemove) hooks.dataFolderRemove(target.c_str());
        done(a, SCRIPTS_DATA_NONE, rc == 0);
        break;
    }
    case SCRIPTS_REQ_INFO_GET: copyOut(a, SCRIPTS_DATA_INFO, ctx.info); break;
    case SCRIPTS_REQ_LAN_GET: copyOut(a, SCRIPTS_DATA_LAN, ctx.lan); break;
    case SCRIPTS_REQ_DOUT: dout(ctx, hooks, script, r.payload.dout, a); break;
    default: done(a, SCRIPTS_DATA_NONE, false); break;
    }
}

void requestServe(Context& ctx, const RequestHooks& hooks, int fd, const ScriptsServiceRequest& request, uid_t sender,
                  ScriptsServiceResponse* answer)
{
    if (serveBeside(ctx, hooks, fd, request, sender, answer)) {
        return;
    }
    requestHandle(ctx, hooks, request, answer);
    requestAnswer(fd, request, sender, *answer);
}

void requestServeEnd()
{
    // A load touches the copies, a door hub request the hooks: each ends
    // within its own time.
    while (gLoads.load() > 0 || gDoorhubWaiters.load() > 0 || gBesideRunning.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timing::kBesideEndPollMs));
    }
}

int requestSocketOpen(const char* path)
{
    // Anyone may send; the sender's credentials decide who is served. A
    // full /tmp only puts the name off: the service runs its scripts
    // meanwhile.
    const int fd = pdu::dgramServerOpen(path, 0666);
    if (fd < 0) {
        syslog(LOG_ERR, "Can't bind service socket: %s", std::strerror(errno));
        return -1;
    }
    // Room for a few whole requests.
    const int buffer = 4 * static_cast<int>(kScriptsRequestSize);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return fd;
}

int requestReceive(int fd, int timeoutMs, ScriptsServiceRequest* request, uid_t* sender)
{
    refusedLog().flush();
    refusals().flush();
    // One byte more than a request: a longer datagram shows as too long.
    static thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kScriptsRequestSize + 1]);
    uid_t uid;
    const ssize_t n = pdu::dgramReceiveCred(fd, buffer.get(), kScriptsRequestSize + 1, timeoutMs, &uid);
    if (n < 0) {
        return -1;
    }
    if (n != static_cast<ssize_t>(kScriptsRequestSize)) {
        return 0;
    }
    uid_t scriptUid;
    gid_t scriptGid;
    if (!(uid == 0 || (scriptUserIds(&scriptUid, &scriptGid) && uid == scriptUid))) {
        refusedLog().note(uid, "Request from uid " + std::to_string(static_cast<int>(uid)) + " refused");
        return 0;
    }
    std::memcpy(request, buffer.get(), sizeof *request);
    *sender = uid;
    return 1;
}

int requestAnswer(int fd, const ScriptsServiceRequest& request, uid_t sender, const ScriptsServiceResponse& answer)
{
    const std::string inbox = field(request.inboxPath, sizeof request.inboxPath);
    if (inbox.empty()) {
        refusal(kNoInbox, "sendResponse: empty inbox path, skipping response");
        return -1;
    }
    if (fd < 0) {
        syslog(LOG_ERR, "Service socket is not available for response");
        return -1;
    }
    if (inbox.size() >= sizeof(sockaddr_un::sun_path)) {
        refusal(kInboxTooLong, "Can't send response to %s: %s", inbox.c_str(), std::strerror(ENAMETOOLONG));
        return -1;
    }
    // Root answers only to a socket of the sender's own, never to another
    // service's endpoint named by a script, nor through a name swapped later.
    if (pdu::dgramSendToOwner(fd, inbox.c_str(), sender, &answer, sizeof answer) !=
        static_cast<ssize_t>(sizeof answer)) {
        if (errno == EPERM) {
            refusal(kInboxNotOwned, "Can't send response to %s: %s", inbox.c_str(), "not a socket of the requester");
        } else {
            refusal(kAnswerFailed, "Can't send response to %s: %s", inbox.c_str(), std::strerror(errno));
        }
        return -1;
    }
    return 0;
}

}  // namespace scriptd
