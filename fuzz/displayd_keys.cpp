// displayd's key device: the bytes a read gives (any length, records split
// anywhere) put together into input_event records of the host's layout, and
// the keys they carry run through the page model, with the clock stepped
// between reads. The page state must stay within its ranges whatever the keys.
#include <cstring>

#include "displayd.h"
#include "fuzz_util.h"

namespace {

class FuzzPlatform : public displayd::Platform {
public:
    uint64_t now = 1000;
    uint64_t monotonicMs() override { return now; }
    void sleepMs(uint32_t ms) override { now += ms; }
    void heartbeat() override {}
    bool running() override { return true; }
    void backlightWrite(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (fuzz::quietSyslog(), true);
    (void)quiet;
    using namespace displayd;
    FuzzPlatform platform;
    Displayd d(platform, "");
    if (!d.displayBringUp()) {
        return 0;
    }
    // A unit of three phases and six banks with twelve outlets, a LAN record
    // of two interfaces: every page has something to step through.
    d.relays.pdu[0].phaseNum = 3;
    d.relays.pdu[0].bankNum = 6;
    d.relays.pdu[0].loadNum = 12;
    std::strcpy(d.lan.iface[0].ip, "192.168.0.10");
    std::strcpy(d.lan.iface[0].mask, "255.255.255.0");
    d.inputsReport.dinNumber = 2;
    d.extdev.num = 3;
    d.displaySettings = DisplaySettings{1, 0, 200, 1};
    d.pageStateInit();

    // Each read: a length byte (its top bits step the clock) and that many bytes.
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        const size_t n = std::min<size_t>(op & 0x3F, size - i);
        const size_t take = std::min(n, d.keyReader.room());
        std::memcpy(d.keyReader.space(), data + i, take);
        d.keyReader.took(take, [&](const input_event& ev) {
            if (ev.type == EV_KEY) d.keyInputEvent(ev);
        });
        i += n;
        platform.now += uint64_t(op >> 6) * 700 + timing::kPassMs;
        d.keyTimingStep();
        d.screensaverStep();
        d.alertSnoozeStep();
        d.breakerAlertCheck();
        d.updatePage();
        d.display.timerHandler();

        FUZZ_CHECK(d.page.kind <= KIND_ALERT, "kind %u", d.page.kind);
        FUZZ_CHECK(d.page.item <= ITEM_GAME_END && d.page.item != 5, "item %u", d.page.item);
        FUZZ_CHECK(d.page.lanIdx <= 1 && d.page.octetIdx <= 3, "lan %u octet %u", d.page.lanIdx, d.page.octetIdx);
        FUZZ_CHECK(d.queueCount >= 0 && d.queueCount <= timing::kKeyQueueSize, "queue %d", d.queueCount);
        FUZZ_CHECK(d.keyReader.held() < InputEventReader::kRecord, "held %zu", d.keyReader.held());
        FUZZ_CHECK(d.display.objectCount() <= panel::Display::kMaxObjects, "objects");
        if (d.page.kind == KIND_MENU) FUZZ_CHECK(d.page.cursor < kMenuItems, "menu cursor %u", d.page.cursor);
        if (d.page.kind == KIND_GAME && d.page.item == ITEM_GAME_BOARD)
            FUZZ_CHECK(d.page.cursor < 9, "cell %u", d.page.cursor);
        for (int8_t c : d.game.cells) FUZZ_CHECK(c >= -1 && c <= 1, "cell mark %d", c);
    }
    return 0;
}
