// displayd's pages on the drawing layer, page by page with fixture data
// (reportfixture reports, the pictures' fixture settings): the time of a full
// render from a cleared screen (objects made, every pixel drawn, the frame
// flushed to a frame buffer file), the time of one update pass (live values
// changed, what changed drawn and flushed), the heap in use while the page
// runs, the page's objects and the object pool, beside a bare frame flush and
// the 30-ms pass budget. A program, not a test:
//
//   sim/sandbox --build BUILD -- BUILD/bin/displayd_bench [rounds]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "displayd.h"
#include "panel/fbdev.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdusim/testkit.h"

using namespace displayd;

namespace {

// A clock that moves only when told: sleepMs adds to now instead of waiting, so the service's
// sleeps cost no bench time, and running() never asks it to stop. The clock starts at 1000 ms.
class BenchPlatform : public Platform {
public:
    uint64_t now = 1000;
    uint64_t monotonicMs() override { return now; }
    void sleepMs(uint32_t ms) override { now += ms; }
    void heartbeat() override {}
    bool running() override { return true; }
    void backlightWrite(int) override {}
};

double microseconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Sorts a copy. For an even count it returns the upper middle value: of four samples, index 2.
// main keeps at least three rounds, so no vector is empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// glibc's bytes handed out by malloc from its arenas; blocks malloc serves by mmap are outside
// this count.
size_t heapInUse() { return mallinfo2().uordblks; }

// Creates missing parent directories; a file that cannot be opened is silently left unwritten.
void writeFile(const std::string& path, const std::string& text)
{
    pdu_make_parents(path.c_str());
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

// Pipes the JSON to reportfixture's write command; true only when that command exits 0.
bool fixture(const std::string& json)
{
    FILE* p = popen((pdusim::testkit::binCommand("reportfixture") + " write -").c_str(), "w");
    if (!p) return false;
    std::fputs(json.c_str(), p);
    return pclose(p) == 0;
}

std::string readFile(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// kind, item and cursor are copied into the service's page state every round; prepare, when set,
// runs after them for what the page needs beyond that.
struct Page {
    const char* name;
    uint32_t kind, item;
    uint8_t cursor;
    std::function<void(Displayd&)> prepare;  // extra state
};

}  // namespace

int main(int argc, char** argv)
{
    // At least 3 rounds, default 200; a non-number parses as 0 and gets 3.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
    const std::string fixtures = std::string(PDU_SOURCE_TREE) + "/services/displayd/test/fixtures";
    writeFile(PDU_LAN_CONFIG_PATH, readFile(fixtures + "/lan.json"));
    writeFile(PDU_INPUTS_CONFIG_PATH, "{\"ob\":[],\"din\":[],\"ain\":[]}");
    writeFile(PDU_MODEL_PARAMS_PATH, "{\"bank\":6}");
    writeFile(PDU_DISPLAY_SETTINGS_PATH, "{\"enabled\":1,\"rotated\":0,\"brightness\":200,\"timeout\":5}");
    writeFile(PDU_ETH0_MAC_PATH, "02:02:4f:67:2f:a1\n");
    writeFile("/tmp/misc/model", "V-3MC3-32-24xC13-A-MCL-1820-3-3PN\n");
    // Six banks with currents 3 to 8, the third bank's breakerState 2 and the rest 1, three
    // phases, and 24 loads of which each with l % 3 == 0 is off (loads 0, 3, 6, …).
    std::string relays = "{\"report\":\"relays\",\"num\":1,\"pdu\":[{\"name\":\"PDU\",\"banks\":[";
    for (int b = 0; b < 6; ++b)
        relays += std::string(b ? "," : "") + "{\"voltage\":230,\"current\":" + std::to_string(3 + b) +
            ",\"power\":0.9,\"activeEnergy\":12345,\"breakerState\":" + (b == 2 ? "2" : "1") + "}";
    relays += "],\"phases\":[{\"voltage\":230,\"current\":7},{\"voltage\":231,\"current\":9},{\"voltage\":229,"
              "\"current\":11}],\"loads\":[";
    for (int l = 0; l < 24; ++l)
        relays += std::string(l ? "," : "") + "{\"isOn\":" + (l % 3 ? "1" : "0") + ",\"current\":0.5}";
    relays += "]}]}";
    // The three reports are written in turn; the first failure stops the rest.
    if (!fixture(relays) || !fixture(readFile(fixtures + "/inputs-all.json")) ||
        !fixture(readFile(fixtures + "/extdev-all.json"))) {
        std::fprintf(stderr, "displayd_bench: reportfixture failed (run me in sim/sandbox)\n");
        return 1;
    }
    // A zeroed file of one whole frame, the same size the bare-flush loop uses for its mapped
    // case.
    writeFile("/tmp/fb0", std::string(panel::kFrameBytes, '\0'));

    BenchPlatform platform;
    Displayd d(platform, "/tmp/fb0", "/nonexistent");
    if (d.reportsAttach() != 0 || !d.startUp()) {
        std::fprintf(stderr, "displayd_bench: the service did not start\n");
        return 1;
    }
    d.pageStateInit();

    const std::vector<Page> pages = {
        {"menu", KIND_MENU, ITEM_POWER, 0, nullptr},
        {"power 3x6", KIND_OVERVIEW, ITEM_POWER, 0, nullptr},
        {"power detail", KIND_DETAIL, ITEM_POWER, 0, nullptr},
        {"socket list", KIND_OVERVIEW, ITEM_SOCKETS, 0, nullptr},
        {"socket detail", KIND_DETAIL, ITEM_SOCKETS, 1, nullptr},
        {"ethernet", KIND_OVERVIEW, ITEM_ETHERNET, 0, nullptr},
        {"ethernet detail", KIND_DETAIL, ITEM_ETHERNET, 0, nullptr},
        {"address edit", KIND_ADDRESS_EDIT, ITEM_ETHERNET, 0, nullptr},
        {"save confirm", KIND_SAVE_CONFIRM, ITEM_ETHERNET, 0, nullptr},
        {"devices", KIND_OVERVIEW, ITEM_DEVICES, 0, nullptr},
        {"device detail", KIND_DETAIL, ITEM_DEVICES, 2, nullptr},
        {"info unit", KIND_OVERVIEW, ITEM_INFO, 0, nullptr},
        {"info ctrl", KIND_OVERVIEW, ITEM_INFO, 1, nullptr},
        {"screensaver", KIND_SCREENSAVER, ITEM_POWER, 0, nullptr},
        {"alert", KIND_ALERT, ITEM_POWER, 0, [](Displayd& x) { x.breakersTrippedCount(); }},
        {"game mode", KIND_GAME, ITEM_GAME_MODE, 0, nullptr},
        {"game board", KIND_GAME, ITEM_GAME_BOARD, 4,
         [](Displayd& x) {
             x.gameReset();
             x.game.cells[0] = 1;
             x.game.cells[4] = 0;
         }},
        {"game end", KIND_GAME, ITEM_GAME_END, 0, [](Displayd& x) { x.game.status = 2; }},
    };

    std::printf("displayd pages on the drawing layer, %d rounds each (medians; heap: most in use)\n", rounds);
    std::printf("budget of one pass: %u ms = %u us\n\n", timing::kPassMs, timing::kPassMs * 1000);
    std::printf("%-16s %12s %12s %8s %12s %10s\n", "page", "full us", "update us", "objects", "heap bytes",
                "of budget");
    // Taken after start-up, so the heap column is growth over the running service; it can be
    // negative, hence the signed print.
    const size_t heapBase = heapInUse();
    for (const Page& pg : pages) {
        std::vector<double> full, update;
        size_t heapMost = 0;
        int objects = 0;
        for (int r = 0; r < rounds; ++r) {
            d.page.kind = pg.kind;
            d.page.item = pg.item;
            d.page.cursor = pg.cursor;
            if (pg.prepare) pg.prepare(d);
            d.page.redraw = d.page.update = true;
            auto t0 = std::chrono::steady_clock::now();
            d.updatePage();  // the screen cleared, the page's objects made
            // invalidateAll makes the handler draw every pixel, not only changed regions, so the
            // full time covers the whole screen.
            d.display.invalidateAll();
            d.display.timerHandler();  // every pixel drawn and flushed
            full.push_back(microseconds(std::chrono::steady_clock::now() - t0));
            // The count after the last round's full render is the one printed.
            objects = d.display.objectCount();
            // A pass with live values changed.
            d.relays.pdu[0].banks[0].current = float(r % 50) * 0.7f;
            d.relays.pdu[0].loads[1].isOn = uint8_t(r & 1);
            d.relays.pdu[0].phases[0].voltage = 225.0f + float(r % 10);
            // Only odd rounds set the update flag, so the update median mixes passes with and
            // without it.
            d.page.update = (r & 1) != 0;
            t0 = std::chrono::steady_clock::now();
            d.updatePage();
            // The display's tick advances by one pass length before its handler runs.
            d.display.tickInc(timing::kPassMs);
            d.display.timerHandler();
            update.push_back(microseconds(std::chrono::steady_clock::now() - t0));
            // The heap is sampled once per round, after the update pass.
            heapMost = std::max(heapMost, heapInUse());
        }
        const double u = median(update);
        // The last column is the update median over the pass: 600 µs with kPassMs 30 prints
        // 2.000%.
        std::printf("%-16s %12.1f %12.1f %8d %12zd %9.3f%%\n", pg.name, median(full), u, objects,
                    ssize_t(heapMost) - ssize_t(heapBase), u * 100.0 / (timing::kPassMs * 1000.0));
    }

    // A bare flush of the whole frame, mapped and written.
    std::printf("\n%-32s %12s\n", "bare frame flush (1024 bytes)", "us");
    // A full-frame file and an empty one; fb.mapped() picks the label each row prints under.
    for (bool map : {true, false}) {
        writeFile("/tmp/fb1", map ? std::string(panel::kFrameBytes, '\0') : "");
        panel::FrameBufferDevice fb("/tmp/fb1");
        fb.open();
        std::vector<double> t;
        // Ten times the rounds, each flushing rows 0 to kFrameHeight − 1 of the last frame the
        // service drew.
        for (int r = 0; r < rounds * 10; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            fb.flush(d.display.frame(), 0, panel::kFrameHeight - 1);
            t.push_back(microseconds(std::chrono::steady_clock::now() - t0));
        }
        std::printf("%-32s %12.2f\n", fb.mapped() ? "  mapped" : "  written (pwrite)", median(t));
    }
    std::printf("\nobject pool: %d objects, %zu bytes; service state record: %zu bytes\n", panel::Display::kMaxObjects,
                panel::Display::objectMemory(), sizeof(Displayd));
    return 0;
}
