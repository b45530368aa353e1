// A stand-in for extdevd's command channel in acsd's end-to-end tests, as
// the card lock and door hub drivers would serve it:
//   extdevpeer setup          writes the test's devices settings (keypad 3,
//                             card lock 4 with its card-list file, thermometer 6)
//   extdevpeer serve LOG [MS] serves "/mq-extdev-input": each request becomes
//                             one JSON line in LOG; the answer byte is 1, or
//                             what the file LOG.answers says for the command
//                             code ("code answer" lines); card add, delete and
//                             clear keep the lock's card-list file as the
//                             driver does. The trap queue's notifications go
//                             to LOG too ({"trap":id,"text":...}). With MS
//                             each answer comes MS milliseconds after its
//                             request, as extdevd's pace would have it.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "pdu/devices.h"
#include "pdu/extdevcmd.h"
#include "pdu/lockcards.h"
#include "pdu/trap.h"

namespace {

// Stands in for extdevd's command channel: `setup` saves three device records, and `serve` polls
// the extdev request queue and the trap queue until SIGINT or SIGTERM sets gStop. Each request's
// answer byte is 1 unless LOG.answers names its command code, and that file is reread for every
// request. keepCardList mirrors accepted card commands into the lock's card-list file before the
// request is logged and answered. Every request and trap becomes one flushed JSON line, so a test
// reading LOG sees it at once.
volatile sig_atomic_t gStop = 0;

// The handler only stores to the sig_atomic_t flag; serve's loop reads it before each polling
// round.
void onSignal(int) { gStop = 1; }

DeviceSettingsRecord device(const char* name, SensorUri uri, uint32_t type)
{
    // Zeroed first so every field not set below, and the tail of the name, is zero; the name must
    // fit d.name because of strcpy.
    DeviceSettingsRecord d;
    std::memset(&d, 0, sizeof d);
    d.uri = uri;
    d.type = type;
    d.bus = 2;
    std::strcpy(d.name, name);
    d.common.flags = kCommonEnabled;
    deviceSetDefaultTemplateConfig(&d);
    return d;
}

int setup()
{
    auto devices = std::make_unique<DevicesSettings>();
    std::memset(devices.get(), 0, sizeof *devices);
    // Three records with uris 3, 4 and 6; the lock gets no 2FA device and no door hub (-1).
    devices->number = 3;
    devices->devices[0] = device("keypad", 3, DEVICE_TYPE_KEYPAD);
    devices->devices[1] = device("lock", 4, DEVICE_TYPE_CARD_LOCK);
    devices->devices[1].config.lock.device2FA_uri = -1;
    devices->devices[1].config.lock.doorhubUri = -1;
    // The card-list file name that keepCardList later finds through
    // deviceLockCardArrayFileNameGet.
    std::strcpy(devices->devices[1].config.lock.conf, "lock4.json");
    devices->devices[2] = device("therm", 6, DEVICE_TYPE_THERMOMETER);
    const int rc = devicesConfigSave(devices.get());
    if (rc != 0) {
        std::fprintf(stderr, "devicesConfigSave: %d\n", rc);
        return 1;
    }
    return 0;
}

std::string quoted(const char* text, size_t size)
{
    std::string out = "\"";
    // Stops after size bytes or at the first NUL, so a fixed 56-byte field without a terminator is
    // bounded; quote and backslash are escaped and control bytes become spaces, e.g. ab"c gives
    // "ab\"c".
    for (size_t i = 0; i < size && text[i]; ++i) {
        const char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    return out + "\"";
}

std::map<uint32_t, int> answers(const std::string& path)
{
    std::map<uint32_t, int> out;
    std::ifstream in(path);
    uint32_t code;
    int answer;
    // Reads code/answer pairs until a read fails; a later line for the same code overrides an
    // earlier one, and a missing file gives an empty map, so every answer is 1.
    while (in >> code >> answer) {
        out[code] = answer;
    }
    return out;
}

// The lock's card-list file, kept as the driver keeps it.
void keepCardList(const ExtdevRequest& r, uint8_t answer)
{
    // A zero answer means the command was refused, so the file is left as it was; list requests
    // are not mirrored.
    if (answer == 0 || r.type != EXTDEV_REQUEST_COMMAND) {
        return;
    }
    auto devices = std::make_unique<DevicesSettings>();
    // index[0] is the device's position in the settings, checked against number before use.
    if (devicesConfigLoad(devices.get()) != 0 || r.index[0] >= devices->number) {
        return;
    }
    const char* file = deviceLockCardArrayFileNameGet(&devices->devices[r.index[0]]);
    if (!file || !file[0]) {
        return;
    }
    auto list = std::make_unique<LockCardList>();
    lockCardsLoad(list.get(), file);
    uint64_t card;
    uint32_t type;
    // Payload layout: card id in bytes 0–7, type in 8–11, name in 12–67, copied into 57 bytes so
    // it is NUL-terminated.
    std::memcpy(&card, r.command.data, 8);
    std::memcpy(&type, r.command.data + 8, 4);
    switch (r.command.code) {
    case EXTDEV_CMD_LOCK_CARD_ADD: {
        char name[57] = {};
        std::memcpy(name, r.command.data + 12, 56);
        lockCardsAddUniqueCard(list.get(), card, type, name);
        break;
    }
    case EXTDEV_CMD_LOCK_CARD_DELETE: lockCardRemove(list.get(), card, type); break;
    case EXTDEV_CMD_LOCK_CARDS_CLEAR: list->cardNum = 0; break;
    // Other codes return before saving, so the file is not rewritten.
    default: return;
    }
    lockCardsSave(list.get(), file);
}

int serve(const std::string& logPath, int delayMs)
{
    if (extdevServerBegin() != 0 || pduTrapQueueServerBegin() != 0) {
        std::fprintf(stderr, "extdevpeer: can't open the channels\n");
        return 1;
    }
    std::FILE* log = std::fopen(logPath.c_str(), "a");
    if (!log) {
        return 1;
    }
    // Printed only after both servers are open, so a test waiting for it can send at once.
    std::printf("ready\n");
    std::fflush(stdout);
    while (!gStop) {
        ExtdevRequest r{};
        if (extdevQueueReceive(&r) == 0) {
            // Reread per request so a test can change an answer between requests; values are
            // truncated to a byte, e.g. 256 becomes 0.
            const auto table = answers(logPath + ".answers");
            const auto it = table.find(r.command.code);
            const uint8_t answer = static_cast<uint8_t>(it == table.end() ? 1 : it->second);
            keepCardList(r, answer);
            uint64_t card;
            uint32_t type;
            uint16_t uri;
            std::memcpy(&card, r.command.data, 8);
            std::memcpy(&type, r.command.data + 8, 4);
            // The uri comes from bytes 70–71 and is logged for every command, whatever its code.
            std::memcpy(&uri, r.command.data + 70, 2);
            std::string indexes;
            // Only list requests carry several indexes, capped at kExtdevMaxIndexes.
            const int count = r.type == EXTDEV_REQUEST_COMMAND_LIST ? r.count : 1;
            for (int i = 0; i < count && i < kExtdevMaxIndexes; ++i) {
                indexes += (i ? "," : "") + std::to_string(r.index[i]);
            }
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::fprintf(log,
                         "{\"t\":%.6f,\"type\":%u,\"code\":%u,\"indexes\":[%s],\"card\":%llu,\"cardType\":%u,"
                         "\"name\":%s,\"uri\":%u,\"answer\":%u}\n",
                         now.tv_sec + now.tv_nsec / 1e9, r.type, r.command.code, indexes.c_str(),
                         static_cast<unsigned long long>(card), type,
                         quoted(reinterpret_cast<const char*>(r.command.data + 12), 56).c_str(), uri, answer);
            std::fflush(log);
            // Requests without a reply address get neither the delay nor an answer.
            if (r.replyAddress[0]) {
                if (delayMs > 0) {
                    usleep(static_cast<useconds_t>(delayMs) * 1000);
                }
                extdevQueueAnswer(r.replyAddress, answer);
            }
            continue;
        }
        int32_t id;
        uint32_t index;
        char text[128];
        // Reached only when no extdev request was waiting, so requests take priority over traps.
        if (pduTrapQueueServerReceive(&id, &index, text) == 0) {
            std::fprintf(log, "{\"trap\":%d,\"index\":%u,\"text\":%s}\n", id, index, quoted(text, sizeof text).c_str());
            std::fflush(log);
            continue;
        }
        // Neither queue had anything; the 5 ms pause between rounds also bounds how long a stop
        // signal waits while idle.
        usleep(5000);
    }
    extdevServerEnd();
    pduTrapQueueServerEnd();
    std::fclose(log);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    // Any argument list other than the two forms prints the usage and exits with 2.
    if (argc == 2 && std::strcmp(argv[1], "setup") == 0) {
        return setup();
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "serve") == 0) {
        return serve(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
    }
    std::fprintf(stderr, "usage: extdevpeer setup | serve LOG [MS]\n");
    return 2;
}
