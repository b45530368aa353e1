// The device channel "/ws-dev?num=N": a writer task per open channel pushes
// the live state of device N once a second (a transfer switch's line values,
// a flood sensor's buzzer, a thermostat's values, a card lock's card list,
// error and refused card). Devices of other kinds get a silent channel. A
// writer ends with its channel: when the browser closes it, when a write
// fails, when its device leaves the report or when its session ends.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "handlers/lockcards.h"
#include "handlers/pages.h"
#include "logger/logger.h"
#include "pdu/devices.h"
#include "pdu/extdev.h"
#include "pdu/lockcards.h"
#include "session/session.h"
#include "types/json.h"
#include "types/types.h"

namespace handlers {

using namespace pages;

namespace {

struct Channel {
    std::unique_ptr<web::WebSocket> ws;
    // Cancelled when the browser closes the channel or its session ends.
    session::ContextPtr closed;
    std::string language;
    SensorUri uri = 0;
    uint8_t index = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Messages carry their keys in alphabetical order; a card lock's channel
// keeps the last card type it sent in every later message.
std::string message(const std::string& type, const std::string& text, const std::optional<std::string>& cardType = {})
{
    json::Writer w;
    w.BeginObject();
    if (cardType) w.Key("cardType").String(*cardType);
    w.Key("text").String(text).Key("type").String(type).EndObject();
    return w.Take();
}

template <typename T>
T valueOr(const types::ValueMap& values, const char* key, T fallback)
{
    const auto it = values.find(key);
    if (it == values.end()) return fallback;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return fallback;
}

bool values(const Channel& c, types::ValueMap* out, const char* failure)
{
    types::DataSensorsSensor sensor;
    std::string error;
    if (datasources::GetExtdevSensorByUri(c.language, c.uri, &sensor, out, &error)) return true;
    logger::GetInstance().Print(failure);
    return false;
}

// One pass of each kind: the messages to send; false ends the writer.
bool atsPass(Channel& c, std::vector<std::string>* out)
{
    types::ValueMap v;
    if (!values(c, &v, "Cant get ATS report by uri")) return false;
    const std::string active = valueOr<std::string>(v, "activeLine", "");
    const std::string prior = valueOr<std::string>(v, "prior", "");
    const float current = valueOr<float>(v, "i", 0.0f);
    const float power = static_cast<float>(valueOr<int64_t>(v, "p", 0)) / 1000.0f;
    const bool a = active == "A", b = active == "B";
    // A switch without a reading (lost) has its values left out: no line
    // shows a figure, none is active; the priority line is a setting.
    const bool read = v.count("u_a") != 0;
    json::Writer j;
    j.BeginObject().Key("a_active").Bool(a).Key("a_prior").Bool(prior == "A");
    if (read) {
        j.Key("a_voltage").Int(valueOr<int64_t>(v, "u_a", 0)).Key("a_freq").Float(valueOr<float>(v, "a_freq", 0.0f));
        j.Key("a_curr").Float(a ? current : 0.0f).Key("a_power").Float(a ? power : 0.0f);
    }
    j.Key("b_active").Bool(b).Key("b_prior").Bool(prior == "B");
    if (read) {
        j.Key("b_voltage").Int(valueOr<int64_t>(v, "u_b", 0)).Key("b_freq").Float(valueOr<float>(v, "b_freq", 0.0f));
        j.Key("b_curr").Float(b ? current : 0.0f).Key("b_power").Float(b ? power : 0.0f);
    }
    j.EndObject();
    if (!j.Ok()) {
        logger::GetInstance().Print("Cant marshal ATS values");
        return false;
    }
    out->push_back(message("device-conf-values", json::Base64(j.Take())));
    return true;
}

bool floodPass(Channel& c, std::vector<std::string>* out)
{
    types::ValueMap v;
    if (!values(c, &v, "Cant get varflood report by uri")) return false;
    const bool sounding = valueOr<bool>(v, "flood", false) && valueOr<bool>(v, "alm", false);
    json::Writer j;
    j.BeginObject().Key("text").Int(sounding ? 1 : 0).Key("type").String("buzzer-state").EndObject();
    out->push_back(j.Take());
    return true;
}

bool thermostatPass(Channel& c, std::vector<std::string>* out)
{
    types::ValueMap v;
    if (!values(c, &v, "Cant get thermostat report by uri")) return false;
    json::Writer j;
    types::Write(j, v);
    if (!j.Ok()) {
        logger::GetInstance().Print("Cant marshal thermostat report");
        return false;
    }
    out->push_back(message("device-conf-values", json::Base64(j.Take())));
    return true;
}

struct LockState {
    std::string file;
    // The card list as last sent: its file's identity, size and modification
    // time (a list saved again within the same time tick is another file).
    timespec seen{};
    ino_t seenIno = 0;
    off_t seenSize = -1;
    int32_t error = 0;
    bool notSupported = false;
    std::optional<std::string> cardType;
};

void lockLog(const std::string& error) { logger::GetInstance().Printf("ws-dev/rfcard %s", error.c_str()); }

bool lockPass(Channel& c, LockState& s, std::vector<std::string>* out)
{
    std::string error;
    if (s.file.empty()) {
        if (!cards::FileName(c.index + 1, &s.file, &error)) {
            lockLog(error);
            return false;
        }
    } else {
        struct stat st {};
        const std::string path = std::string(PDU_LOCK_CARDS_DIR) + "/" + s.file;
        if (stat(path.c_str(), &st) != 0) {
            lockLog("stat " + path + ": " + std::strerror(errno));
            return false;
        }
        if (st.st_mtim.tv_sec != s.seen.tv_sec || st.st_mtim.tv_nsec != s.seen.tv_nsec || st.st_ino != s.seenIno ||
            st.st_size != s.seenSize) {
            s.seen = st.st_mtim;
            s.seenIno = st.st_ino;
            s.seenSize = st.st_size;
            std::vector<std::string> list;
            if (cards::Load(s.file, &list, &error))
                out->push_back(message("rfid_cards", json::Base64(cards::ToJson(list)), s.cardType));
        }
    }
    auto report = std::make_unique<ExtdevReport>();
    if (devicesGetReport(report.get()) != 0) return false;
    const ExtdevReportEntry* entry = nullptr;
    for (int i = 0; i < report->num && i < kExtdevMaxDevices; ++i)
        if (report->device[i].uri == c.uri) entry = &report->device[i];
    if (!entry) return false;
    const int32_t lockError = deviceLockGetError(entry);
    const bool notSupported = deviceLockGetNotSupported(entry);
    if (lockError != s.error || notSupported != s.notSupported) {
        const char* text = notSupported ? "The software version is not supported!"
            : lockError == 1            ? "Data inconsistent. All cards must be removed."
                                        : "";
        out->push_back(message("message", text, s.cardType));
        s.error = lockError;
        s.notSupported = notSupported;
    }
    const uint32_t card = static_cast<uint32_t>(deviceLockGetLastFailedCard(entry));
    if (card != 0) {
        s.cardType = cards::TypeText(deviceLockGetLastFailedCardType(entry));
        out->push_back(message("new-card", std::to_string(card), s.cardType));
    }
    return true;
}

void writer(ChannelPtr c, uint32_t type)
{
    struct CloseOnReturn {
        Channel& c;
        ~CloseOnReturn() { c.ws->Close(); }
    } closer{*c};
    LockState lock;
    if (type == DEVICE_TYPE_CARD_LOCK) {
        std::string error;
        if (!cards::FileName(c->index + 1, &lock.file, &error)) {
            lockLog(error);
            return;
        }
    }
    for (;;) {
        std::vector<std::string> out;
        bool going = true;
        switch (type) {
        case DEVICE_TYPE_ATS: going = atsPass(*c, &out); break;
        case DEVICE_TYPE_FLOOD: going = floodPass(*c, &out); break;
        case DEVICE_TYPE_THERMOSTAT: going = thermostatPass(*c, &out); break;
        case DEVICE_TYPE_CARD_LOCK: going = lockPass(*c, lock, &out); break;
        default: break;  // a silent channel: open until the browser closes it
        }
        for (const auto& m : out)
            if (!c->ws->WriteText(m)) return;
        if (!going || c->closed->WaitFor(config::kDeviceChannelTick)) return;
    }
}

}  // namespace

void wsEndpointDevices(web::Response& w, const web::Request& r, const std::string&)
{
    std::string value, error;
    long long n = 0;
    if (!queryValue(r, "num", &value)) return web::Error(w, "Argument required", 400);
    if (!parseInt(value, &n, &error)) return web::Error(w, error, 400);
    // The settings hold 50 devices: a larger number names none.
    if (n <= 0 || n > kDevicesMax) return web::Error(w, "Invalid device index", 400);
    auto c = std::make_shared<Channel>();
    c->language = getLanguageFromRequest(r);
    c->closed = session::ChannelContext(r);
    if (!c->closed) return web::Error(w, "Invalid token", 403);
    std::string handshakeError;
    c->ws = web::Upgrade(w, r, &handshakeError);
    if (!c->ws) {
        if (!w.hijacked && !handshakeError.empty()) w.body += handshakeError + "\n";
        return;
    }
    auto devices = std::make_unique<DevicesSettings>();
    if (!pduFileLoaded(devicesConfigLoad(devices.get()))) {
        logger::GetInstance().Print("Cant load devices config");
        c->ws->Close();
        return;
    }
    // A slot past the configured devices holds none: a silent channel.
    const DeviceSettingsRecord* d = deviceConfigGet(devices.get(), static_cast<uint8_t>(n - 1));
    const uint32_t type = deviceDeviceTypeGetFromConfig(d);
    c->uri = d ? d->uri : 0;
    c->index = static_cast<uint8_t>(n - 1);
    c->ws->SetWriteTimeout(config::kDeviceChannelWriteTimeout);
    c->ws->DiscardReads([closed = c->closed] { closed->Cancel(); });
    try {
        std::thread([c, type] {
            try {
                writer(c, type);
            } catch (...) {
                // A writer ends with its channel, never with the process.
            }
        }).detach();
    } catch (const std::system_error&) {
        c->ws->Close();
    }
}

}  // namespace handlers
