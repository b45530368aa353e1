// The dashboard channel "/ws-mon": one WebSocket per login session, to which
// a writer task pushes the monitoring page, the guard state and alerts in a
// cycle of three one-second ticks until the session ends. Other parts of webd
// broadcast to every open channel through SendToAllMonitors.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "logger/logger.h"
#include "pdu/netstate.h"
#include "pdu/reboot.h"
#include "pdu/scriptsbroadcast.h"
#include "session/jwt.h"
#include "session/session.h"
#include "types/json.h"

namespace handlers {
namespace {

// Counts the open channels. When the last one goes, the memory its tasks
// freed goes back to the system: malloc keeps it in the arenas of the ended
// tasks, which a hundred channels leave holding several megabytes.
class ChannelCount {
public:
    ChannelCount() { open_.fetch_add(1); }
    ~ChannelCount()
    {
        if (open_.fetch_sub(1) == 1) {
            malloc_trim(0);
        }
    }
    ChannelCount(const ChannelCount&) = delete;
    ChannelCount& operator=(const ChannelCount&) = delete;

private:
    static inline std::atomic<int> open_{0};
};

struct WSConnection {
    ChannelCount count;  // first: ends after everything else of the channel
    std::unique_ptr<web::WebSocket> ws;
    session::ContextPtr sessionCtx;
    // Ends with the session, or before it when the browser closes the channel.
    session::ContextPtr channelCtx;
    std::mutex writeMutex;
    std::string sessionID;
    std::string username;
    std::string language;
};
using ConnectionPtr = std::shared_ptr<WSConnection>;

// The channel registry. Left to the end of the process on purpose: writers
// run in detached tasks that may outlive main.
struct Registry {
    std::shared_mutex lock;
    std::map<std::string, ConnectionPtr> channels;
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

const char kAuthTimeout[] = R"({"type": "alert", "text": "auth-timeout"})";

std::string plainMessage(const std::string& type, const std::string& text)
{
    json::Writer w;
    w.BeginObject().Key("type").String(type).Key("text").String(text).EndObject();
    return w.Take();
}

std::string jsonMessage(const std::string& type, const std::string& document)
{
    json::Writer w;
    w.BeginObject().Key("type").String(type).Key("text").String(json::Base64(document)).EndObject();
    return w.Take();
}

bool writeToWsCon(WSConnection& c, std::string_view bytes)
{
    std::lock_guard lock(c.writeMutex);
    return c.ws->WriteText(bytes);
}

struct AlertFlags {
    bool differSent = false;
    bool oldSent = false;
    bool atsOldSent = false;
};

// The alert of a third tick, or empty for none.
std::string chooseAlert(AlertFlags& flags)
{
    const datasources::MduSwFlags sw = datasources::MduSwFlagsGet();
    if (userRebootRequired()) {
        return "reset-required";
    }
    if (networkSettingsAreUnconfirmed()) {
        return "conf-pending";
    }
    if (scriptsBroadcastRequired()) {
        char buffer[128] = {};
        if (scriptsBroadcastGet(buffer, sizeof buffer) == 0) {
            return std::string(buffer, strnlen(buffer, sizeof buffer));
        }
        return {};
    }
    if (sw.differ && !flags.differSent) {
        flags.differSent = true;
        return "mdu-sw-is-different";
    }
    if (sw.old && !flags.oldSent) {
        flags.oldSent = true;
        return "mdu-sw-is-old";
    }
    if (sw.atsOld && !flags.atsOldSent) {
        flags.atsOldSent = true;
        return "ats-sw-is-old";
    }
    return {};
}

// Takes the channel out of the registry unless a newer one of its session
// has taken its place.
void forget(const ConnectionPtr& c)
{
    Registry& r = registry();
    std::unique_lock lock(r.lock);
    auto it = r.channels.find(c->sessionID);
    if (it != r.channels.end() && it->second == c) {
        r.channels.erase(it);
    }
}

void wsDashboardWriter(ConnectionPtr c)
{
    // However the writer ends (failed write, closed tab, session end,
    // replacement), the channel goes: its socket is closed, its I/O task
    // ends, and the registry lets go of it.
    struct EndOnReturn {
        const ConnectionPtr& c;
        ~EndOnReturn()
        {
            forget(c);
            c->ws->Close();
        }
    } ender{c};

    using clock = std::chrono::steady_clock;
    auto nextTick = clock::now() + config::kDashboardTick;
    int step = 0;
    AlertFlags flags;
    for (;;) {
        const auto now = clock::now();
        if (c->channelCtx->WaitFor(nextTick > now ? nextTick - now : clock::duration::zero())) {
            if (c->sessionCtx->Cancelled()) {
                writeToWsCon(*c, kAuthTimeout);
            }
            return;
        }
        nextTick += config::kDashboardTick;

        std::string message;
        std::string document, error;
        switch (step) {
        case 0:
            if (formMonJson(c->language, &document, &error)) message = jsonMessage("mon", document);
            step = 1;
            break;
        case 1:
            if (formGuardJson(&document, &error)) message = jsonMessage("guard", document);
            step = 2;
            break;
        default: {
            step = 0;
            const std::string alert = chooseAlert(flags);
            if (!alert.empty()) message = plainMessage("alert", alert);
            break;
        }
        }
        if (message.empty()) {
            continue;
        }
        if (!writeToWsCon(*c, message)) {
            return;
        }
    }
}

// The "session_id" claim of the "jwt" cookie's token.
bool getSessionIDFromRequest(const web::Request& r, std::string* sessionId)
{
    const auto cookie = r.cookie("jwt");
    return cookie && session::Default().SessionIdOf(*cookie, sessionId);
}

}  // namespace

void wsEndpointDashboard(web::Response& w, const web::Request& r, const std::string& user)
{
    std::string sessionId;
    if (!getSessionIDFromRequest(r, &sessionId)) {
        web::Error(w, "Failed to get session ID", 400);
        return;
    }
    const std::string language = getLanguageFromRequest(r);

    Registry& reg = registry();
    std::unique_lock lock(reg.lock);
    auto old = reg.channels.find(sessionId);
    if (old != reg.channels.end()) {
        // Its writer ends at its next write. The close handshake may wait for
        // a stalled browser: it runs beside this request, not inside it.
        ConnectionPtr replaced = old->second;
        reg.channels.erase(old);
        try {
            std::thread([replaced] { replaced->ws->Close(); }).detach();
        } catch (const std::system_error&) {
            lock.unlock();
            replaced->ws->Close();
            lock.lock();
        }
    }
    std::string handshakeError;
    auto ws = web::Upgrade(w, r, &handshakeError);
    if (!ws) {
        if (!w.hijacked && !handshakeError.empty()) {
            w.body += handshakeError + "\n";
        }
        return;
    }
    std::string error;
    session::ContextPtr ctx = session::GetSessionContext(sessionId, &error);
    if (!ctx) {
        ws->Close();
        return;
    }
    ws->SetWriteTimeout(config::kDashboardWriteTimeout);
    auto c = std::make_shared<WSConnection>();
    c->ws = std::move(ws);
    c->channelCtx = ctx->Child();
    c->sessionCtx = std::move(ctx);
    c->sessionID = sessionId;
    c->username = user;
    c->language = language;
    reg.channels[sessionId] = c;
    // The browser's Close is answered at once and ends the writer; what else
    // it sends means nothing here.
    c->ws->DiscardReads([channel = c->channelCtx] { channel->Cancel(); });
    try {
        std::thread([c] {
            try {
                wsDashboardWriter(c);
            } catch (...) {
                // A writer ends with its channel, never with the process.
            }
        }).detach();
    } catch (const std::system_error&) {
        reg.channels.erase(sessionId);
        lock.unlock();
        c->ws->Close();
    }
}

void SendToAllMonitors(const std::string& message)
{
    Registry& r = registry();
    std::shared_lock lock(r.lock);
    for (auto& [id, c] : r.channels) {
        writeToWsCon(*c, message);
    }
}

}  // namespace handlers
