/*
 * Runs the simulator's text control socket. ControlServer's thread accepts Unix stream clients,
 * cuts their input into lines and passes each line to runCommand. runCommand dispatches on the
 * first word: subsystems with their own locks (board store, humidity sensor, RTC, panel, cameras,
 * storage, bench, rig) are called directly, and the serial lines and their devices are handled
 * under sim.mu. A command whose reply must wait fills a Pending instead of answering. The server
 * holds back that client's later lines and polls the Pending on each pass of its loop until it
 * yields the reply.
 */
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

#include "bench.h"
#include "camera.h"
#include "mdu.h"
#include "rig.h"

namespace pdusim {

namespace {

// A command line longer than this is refused (board values included).
constexpr size_t kMaxLine = 256 * 1024;
// Keys of one board mget: a client reads one device's quantities at once.
constexpr size_t kMaxMgetKeys = 64;

// Splits on runs of whitespace, so leading, trailing and repeated blanks give no empty words: "  a
// b " becomes {"a", "b"}.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The reply to "help". It starts with "ok" like every other reply and stays one line, because the
// fragments join without line ends.
const char* kHelp =
    "ok commands: ping | lines | devices [line] | dev info|get|set|regs|pin|unplug [--for N]|plug [--keep]|panel ... | "
    "freeze <line> | unfreeze <line> | line check <line> on|off | pacing [line|all] [on|off] | framelog <line> "
    "[n|clear] | "
    "board get <key> | board mget <key> <key> ... | board set <key> <value> | board del <key> | board list [prefix] | "
    "storage plug <usbc|usba1|usba2|sd> <size[K|M|G]> [name id] | storage unplug <n> | "
    "board history <key> [n] | board pulse <line> | board wait <key> <seen|-> <ms> | "
    "rhsensor load <pinsIn|-> <pinsOut|-> | rhsensor unload | rhsensor read | rhsensor status | "
    "rtc [offset <s>|drift <ppm>|stop|run|set <seconds>|state ok|absent|fail|correction [v]|sysclock [ok|fail]] | "
    "fb png <file> | backlight | key ENTER|UP|DOWN [held-ms] | key down|up <code> | key event <type> <code> <value> | "
    "rig | cam list | cam info <port> | cam plug|unplug <port> | cam fault <port> busy [N]|gone|badframes N|buffers N "
    "| "
    "bench fault <name> [on|off] | bench faults | bench list | bench clear | bench term [send <text>|wait <text> <ms>]";

// Callers return this as the whole reply line.
std::string err(const std::string& t) { return "err " + t; }

// Parses a decimal line number and finds its Line. On failure it returns nullptr and leaves the
// complete error reply in e, so callers return e unchanged.
Line* lineOf(Sim& sim, const std::string& s, std::string& e)
{
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end) {
        e = err("bad line " + s);
        return nullptr;
    }
    Line* l = sim.line(int(n));
    if (!l) e = err("no line " + s);
    return l;
}

// Joins data bits, parity and stop bits: 8, N and 1 give "8N1".
std::string format(const LineConfig& s) { return std::to_string(s.dataBits) + s.parity + std::to_string(s.stopBits); }

// Runs under sim.mu, taken by runCommand. The line and device are looked up before the verb is
// examined, so a bad line or device is reported first, even for an unknown verb.
std::string devCommand(Sim& sim, const std::vector<std::string>& a)
{
    // dev <verb> <line> <device> ...
    if (a.size() < 4) return err("usage: dev info|get|set|regs|pin|unplug|plug|panel <line> <device> ...");
    const std::string& verb = a[1];
    std::string e;
    Line* l = lineOf(sim, a[2], e);
    if (!l) return e;
    Device* d = l->bus.find(a[3]);
    if (!d) return err("no device " + a[3] + " on line " + a[2]);
    // One timestamp for the whole command, so every value it reads or writes refers to the same
    // instant.
    double now = monoNow();
    if (verb == "info") return "ok " + d->info(now);
    if (verb == "panel") {
        FieldResult r = d->get("panel", now);
        return r.ok ? "ok " + r.text : err(r.text);
    }
    if (verb == "unplug" || verb == "plug") {
        // Plugged back in, a device powers up; with --keep only its cable was out.
        // With --for N the cable is out for the next N requests addressed to it.
        const char* usage = "usage: dev unplug <line> <device> [--for N] | dev plug <line> <device> [--keep]";
        // The else-if refuses a fifth word other than --keep, any fifth word after unplug, and
        // more than five words unless the command is "unplug ... --for N". For example, "dev
        // unplug 1 x --keep" is refused.
        bool keep = a.size() == 5 && a[4] == "--keep";
        int missNext = 0;
        if (verb == "unplug" && a.size() == 6 && a[4] == "--for") {
            auto n = parseInt(a[5]);
            if (!n || *n < 1) return err(usage);
            missNext = (int)*n;
        } else if (a.size() > 5 || (a.size() == 5 && (!keep || verb == "unplug"))) {
            return err(usage);
        }
        // A device is powered up only when it comes back from unplugged without --keep. Plugging
        // an already plugged device does not reset it.
        if (verb == "plug" && !d->plugged && !keep) d->powerUp(now);
        d->plugged = verb == "plug";
        // Every plug, and every unplug without --for, sets the count to 0, so it also cancels an
        // earlier --for.
        d->missNext = missNext;
        return "ok";
    }
    if (verb == "get") {
        if (a.size() != 5) return err("usage: dev get <line> <device> <field>");
        FieldResult r = d->get(a[4], now);
        return r.ok ? "ok " + r.text : err(r.text);
    }
    if (verb == "set") {
        if (a.size() != 6) return err("usage: dev set <line> <device> <field> <value>");
        FieldResult r = d->set(a[4], a[5], now);
        return r.ok ? "ok" : err(r.text);
    }
    if (verb == "regs") {
        if (a.size() != 6 && a.size() != 7)
            return err("usage: dev regs <line> <device> <first> <count> [holding|input]");
        auto first = parseInt(a[4]);
        auto count = parseInt(a[5]);
        // count must be 1..1000 and the last register must be at most 0xFFFF. For example, first
        // 65530 with count 6 passes, while count 7 is refused.
        if (!first || !count || *first < 0 || *count < 1 || *count > 1000 || *first + *count > 0x10000)
            return err("bad register range");
        Space s = Space::Holding;
        if (a.size() == 7) {
            if (a[6] == "input")
                s = Space::Input;
            else if (a[6] != "holding")
                return err("register kind is holding or input");
        }
        std::string out = "ok";
        // Eight bytes fit " %04X" for a 16-bit value: a blank, four hex digits and the terminator.
        // A register that peek cannot read is shown as "----".
        char buf[8];
        for (long r = *first; r < *first + *count; ++r) {
            auto v = d->peek(s, uint16_t(r), now);
            if (v)
                std::snprintf(buf, sizeof buf, " %04X", *v);
            else
                std::snprintf(buf, sizeof buf, " ----");
            out += buf;
        }
        return out;
    }
    if (verb == "pin") {
        if (a.size() != 7) return err("usage: dev pin <line> <device> holding|input <register> <value|off>");
        // Only register devices can be pinned; any other device type gets an error.
        auto* rd = dynamic_cast<RegisterDevice*>(d);
        if (!rd) return err("device has no registers");
        Space s;
        if (a[4] == "input")
            s = Space::Input;
        else if (a[4] == "holding")
            s = Space::Holding;
        else
            return err("register kind is holding or input");
        auto reg = parseInt(a[5]);
        if (!reg || *reg < 0 || *reg > 0xFFFF) return err("bad register " + a[5]);
        if (a[6] == "off") {
            rd->unpin(s, uint16_t(*reg));
            return "ok";
        }
        auto v = parseInt(a[6]);
        // Signed input from -32768 is accepted and wraps through uint16_t, so -1 is pinned as
        // 0xFFFF.
        if (!v || *v < -32768 || *v > 0xFFFF) return err("bad value " + a[6]);
        rd->pin(s, uint16_t(*reg), uint16_t(*v));
        return "ok";
    }
    return err("unknown dev command " + verb);
}

// "-" means no pins at all. Otherwise the text is a comma-separated list of integers, each within
// ±1000000, and one bad item rejects the whole list.
std::optional<std::vector<int>> pinsOf(const std::string& text)
{
    std::vector<int> pins;
    if (text == "-") return pins;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        auto v = parseInt(item);
        if (!v || *v < -1000000 || *v > 1000000) return std::nullopt;
        pins.push_back(int(*v));
    }
    return pins;
}

// A board key's value as `board get` reads it: "" with the value, else the
// error's text.
std::string boardValue(Sim& sim, const std::string& key, double now, std::string& value)
{
    std::string e;
    // clockGet returns true for the keys it owns; e is then the result and is empty on success,
    // with value filled. Any other key goes to the model store.
    if (sim.model.clockGet(key, value, e, Rtc::hostNow())) return e;
    if (!sim.model.get(key, value, now)) return "no such key " + key;
    return "";
}

// Not under sim.mu. The raw line is passed in because set takes its value from the text, not from
// the split words.
std::string boardCommand(Sim& sim, const std::string& line, const std::vector<std::string>& a, Pending* pending)
{
    if (a.size() < 2) return err("usage: board get|mget|set|del|list|history|pulse|wait ...");
    double now = monoNow();
    if (a[1] == "get") {
        if (a.size() != 3) return err("usage: board get <key>");
        std::string v;
        std::string e = boardValue(sim, a[2], now, v);
        return e.empty() ? "ok " + v : err(e);
    }
    if (a[1] == "mget") {
        // The values in the order asked; "-" stands for a key without a value
        // that fits the list (missing, failing, empty or holding blanks).
        if (a.size() < 3 || a.size() - 2 > kMaxMgetKeys)
            return err("usage: board mget <key> ... (1.." + std::to_string(kMaxMgetKeys) + " keys)");
        std::string out = "ok";
        for (size_t i = 2; i < a.size(); ++i) {
            std::string v;
            // A value goes into the blank-separated reply only if it was read, is non-empty, is
            // not "-" itself and holds no blank. For example, "12 V" is reported as "-".
            bool fits = boardValue(sim, a[i], now, v).empty() && !v.empty() && v != "-" &&
                v.find_first_of(" \t") == std::string::npos;
            out += " " + (fits ? v : std::string("-"));
        }
        return out;
    }
    if (a[1] == "set") {
        if (a.size() < 3) return err("usage: board set <key> <value>");
        // The value is the rest of the line after one blank, blanks included.
        size_t p = line.find("set");
        p = line.find_first_not_of(" \t", p + 3);
        p = line.find_first_of(" \t", p);
        std::string value = p == std::string::npos ? "" : line.substr(p + 1);
        std::string e;
        // Clock keys go to clockSet, where an empty e means success. Other keys are written only
        // when writeError gives no text for them.
        if (sim.model.clockSet(a[2], value, e, Rtc::hostNow())) return e.empty() ? "ok" : err(e);
        if (e = sim.model.writeError(a[2]); !e.empty()) return err(e);
        sim.model.set(a[2], value, now);
        return "ok";
    }
    if (a[1] == "del") {
        if (a.size() != 3) return err("usage: board del <key>");
        // Deletes straight from sim.board, bypassing the model.
        return sim.board.erase(a[2]) ? "ok" : err("no such key " + a[2]);
    }
    if (a[1] == "list") {
        std::string out = "ok";
        for (auto& k : sim.board.keys(a.size() > 2 ? a[2] : "")) out += " " + k;
        return out;
    }
    if (a[1] == "history") {
        if (a.size() != 3 && a.size() != 4) return err("usage: board history <key> [n]");
        // size_t(-1) asks for the whole history when no count is given.
        size_t n = size_t(-1);
        if (a.size() == 4) {
            auto v = parseInt(a[3]);
            if (!v || *v < 0) return err("bad count " + a[3]);
            n = size_t(*v);
        }
        return "ok " + sim.model.history(a[2], n);
    }
    if (a[1] == "pulse") {
        auto l = a.size() == 3 ? parseInt(a[2]) : std::nullopt;
        if (!l || *l < 0) return err("usage: board pulse <line>");
        sim.model.pulse(int(*l));
        return "ok";
    }
    if (a[1] == "wait") {
        // Answers the key's value once it differs from <seen> ("-": missing), or at the time-out.
        auto ms = a.size() == 5 ? parseInt(a[4]) : std::nullopt;
        if (!ms || *ms < 0 || *ms > 600000) return err("usage: board wait <key> <seen|-> <ms>");
        std::string key = a[2], seen = a[3];
        double deadline = now + double(*ms) / 1000.0;
        // key and seen are captured by value because the lambda outlives this call once stored in
        // a Pending. At or after the deadline it answers "ok" with the current value whether or
        // not it changed, so the reply does not show that it timed out. With seen "-", it waits
        // for a missing key to appear.
        auto poll = [&sim, key, seen, deadline](double t) -> std::optional<std::string> {
            std::string v;
            if (!sim.model.get(key, v, t)) v = "-";
            if (v != seen || t >= deadline) return "ok " + v;
            return std::nullopt;
        };
        if (auto r = poll(now)) return *r;
        // Without a Pending, the caller's thread polls every 10 ms until a reply comes.
        if (!pending) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (auto r = poll(monoNow())) return *r;
            }
        }
        *pending = Pending{deadline, poll};
        return "";
    }
    return err("unknown board command " + a[1]);
}

std::string rhsensorCommand(Sim& sim, const std::vector<std::string>& a, Pending* pending)
{
    const char* usage = "usage: rhsensor load <pinsIn|-> <pinsOut|-> | unload | read | status";
    if (a.size() < 2) return err(usage);
    BoardModel& m = sim.model;
    if (a[1] == "load") {
        auto in = a.size() == 4 ? pinsOf(a[2]) : std::nullopt;
        auto out = a.size() == 4 ? pinsOf(a[3]) : std::nullopt;
        if (!in || !out) return err(usage);
        std::string log;
        // rhLoad returns "" on success. Its log is reported in both cases, joined to a failure's
        // text with " || ".
        std::string failure = m.rhLoad(*in, *out, log);
        return failure.empty() ? "ok " + log : err(failure + " || " + log);
    }
    if (a[1] == "unload") {
        std::string log;
        return m.rhUnload(log) ? "ok " + log : err("not loaded");
    }
    if (a[1] == "status") return "ok " + m.rhStatus();
    if (a[1] == "read") {
        if (!m.rhLoaded()) return err("not loaded");
        // rhOpen gives the monotonic time the reading becomes ready; the poll gives nothing before
        // then.
        double ready = m.rhOpen(monoNow());
        auto poll = [&sim, ready](double t) -> std::optional<std::string> {
            if (t < ready) return std::nullopt;
            // Unloaded while the reader waited in its open: the reader still reads.
            return sim.model.rhLoaded() ? "ok " + sim.model.rhRead(t) : err("not loaded");
        };
        if (auto r = poll(monoNow())) return *r;
        if (!pending) {
            // Passing at least ready to poll guarantees it returns a reply, so the dereference
            // always has a value.
            std::this_thread::sleep_for(std::chrono::duration<double>(ready - monoNow()));
            return *poll(std::max(ready, monoNow()));
        }
        *pending = Pending{ready, poll};
        return "";
    }
    return err(usage);
}

// A USB stick or memory card: a tmpfs of its size mounted where the platform
// mounts slot n ("/run/media/storage<n>"), its port, name and ID in the board
// store for libboard. Unplugging unmounts it and leaves the folder behind, a
// stale mount point, as a pulled device does.
}  // namespace

// Slots are 0..3 internally: the folder is "storage<slot>", while the reply and the unplug
// argument count from 1 ("ok 1" for slot 0). A slot is taken while its "storage.<slot>.port" key
// exists. Port names map to the numbers stored under that key.
std::string storageCommand(Sim& sim, const std::vector<std::string>& a)
{
    const char* usage = "usage: storage plug <usbc|usba1|usba2|sd> <size[K|M|G]> [name id] | storage unplug <n>";
    constexpr int kSlots = 4;
    auto folder = [](int slot) { return "/run/media/storage" + std::to_string(slot); };
    auto key = [](int slot, const char* what) { return "storage." + std::to_string(slot) + "." + what; };
    std::string value;
    // Exactly five words are refused, since a name must be followed by an ID. Four words use the
    // default name and ID. Six or more give name words followed by the ID.
    if (a.size() >= 3 && a[1] == "plug" && a.size() != 5) {
        static const std::vector<std::pair<std::string, int>> ports = {
            {"usbc", 1}, {"usba1", 2}, {"usba2", 4}, {"sd", 5}};
        int port = 0;
        for (const auto& p : ports)
            if (p.first == a[2]) port = p.second;
        if (port == 0 || a.size() < 4) return err(usage);
        char* end = nullptr;
        // Units are binary: "64M" is 64 << 20 = 67108864 bytes. Any other suffix, such as "64MB",
        // is refused. A zero result, including "0" or a lone "K", is refused as well.
        unsigned long long size = std::strtoull(a[3].c_str(), &end, 10);
        const std::string unit = end ? end : "";
        if (unit == "K")
            size <<= 10;
        else if (unit == "M")
            size <<= 20;
        else if (unit == "G")
            size <<= 30;
        else if (!unit.empty())
            return err(usage);
        if (size == 0) return err(usage);
        int slot = 0;
        while (slot < kSlots && sim.board.get(key(slot, "port"), value)) ++slot;
        if (slot == kSlots) return err("no free storage slot");
        ::mkdir("/run/media", 0755);
        ::mkdir(folder(slot).c_str(), 0755);
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        if (::mount("tmpfs", folder(slot).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return err(std::string("mount: ") + std::strerror(errno));
        // The port key, which marks the slot taken, is set only after the mount succeeds, so a
        // failed mount leaves the slot free.
        sim.board.set(key(slot, "port"), std::to_string(port));
        // The name may hold blanks: the words between the size and the ID.
        std::string name = "Flash Disk " + std::to_string(slot + 1);
        if (a.size() >= 6) {
            name = a[4];
            for (size_t i = 5; i + 1 < a.size(); ++i) name += " " + a[i];
        }
        sim.board.set(key(slot, "name"), name);
        // The defaults for slot 0 are name "Flash Disk 1" and ID "SIM1000".
        sim.board.set(key(slot, "id"), a.size() >= 6 ? a.back() : "SIM" + std::to_string(1000 + slot));
        return "ok " + std::to_string(slot + 1);
    }
    if (a.size() == 3 && a[1] == "unplug") {
        // atoi gives 0 for a non-number, making the slot -1, which is refused.
        const int slot = std::atoi(a[2].c_str()) - 1;
        if (slot < 0 || slot >= kSlots || !sim.board.get(key(slot, "port"), value)) return err("no storage " + a[2]);
        // MNT_DETACH detaches the mount even while files on it are open; the folder stays.
        if (::umount2(folder(slot).c_str(), MNT_DETACH) != 0)
            return err(std::string("umount: ") + std::strerror(errno));
        // Also erases any "corrupt" key, so the slot's next device inherits none of these.
        for (const char* what : {"port", "name", "id", "corrupt"}) sim.board.erase(key(slot, what));
        return "ok";
    }
    return err(usage);
}

// Strips one trailing CR so CRLF clients work. Commands whose subsystems have their own locks are
// dispatched before sim.mu is taken.
std::string runCommand(Sim& sim, const std::string& rawLine, Pending* pending)
{
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto a = split(line);
    if (a.empty()) return err("empty command");
    const std::string& cmd = a[0];
    // The board store has its own lock: libboard's calls never wait for the bus.
    if (cmd == "board") return boardCommand(sim, line, a, pending);
    if (cmd == "rhsensor") return rhsensorCommand(sim, a, pending);
    if (cmd == "rtc") return sim.model.rtc().command(a, Rtc::hostNow());
    // The panel's files are its own: no bus lock.
    if (cmd == "fb" || cmd == "key" || cmd == "backlight") return sim.panel.command(a, pending);
    // Cameras have their own locks: their frame clocks never wait for the bus.
    if (cmd == "cam") return cameraCommand(sim, a);
    if (cmd == "storage") return storageCommand(sim, a);
    if (cmd == "bench") return benchCommand(sim, line, a, pending);
    // The rig has its own lock: its frames never wait for a command.
    // Its fault switches are the bench's (bench fault NAME).
    if (cmd == "rig") {
        if (a.size() != 1) return err("usage: rig");
        return sim.rig ? "ok " + sim.rig->info() : err("no rig in this scenario");
    }
    if (cmd == "ping") return "ok pdusim";
    if (cmd == "help") return kHelp;

    // Held until the reply is built, for every line and device command below.
    std::lock_guard<std::mutex> lock(sim.mu);
    if (cmd == "lines") {
        std::string out = "ok";
        for (auto& l : sim.lines) {
            // One entry per line, in the form
            // number:path:baud:format:pacing=..:frozen=..:check=..:devices=N:requests=N:answers=N.
            out += " " + std::to_string(l->cfg.number) + ":" + l->cfg.path + ":" + std::to_string(l->cfg.baud) + ":" +
                format(l->cfg) + ":pacing=" + (l->pacing ? "on" : "off") + ":frozen=" + (l->bus.frozen ? "1" : "0") +
                ":check=" + (l->lineCheck ? "on" : "off") + ":devices=" + std::to_string(l->bus.devices.size()) +
                ":requests=" + std::to_string(l->requests) + ":answers=" + std::to_string(l->answers);
        }
        return out;
    }
    if (cmd == "devices") {
        std::string out = "ok";
        std::string e;
        Line* only = nullptr;
        // An optional line number limits the list to that line's devices; a bad number is the
        // reply.
        if (a.size() > 1 && !(only = lineOf(sim, a[1], e))) return e;
        for (auto& l : sim.lines) {
            if (only && only != l.get()) continue;
            for (auto& d : l->bus.devices) {
                out += " " + std::to_string(l->cfg.number) + ":" + std::to_string(d->address()) + ":" + d->id() + ":" +
                    d->type();
                // MDUs add their model name.
                if (auto* m = dynamic_cast<Mdu*>(d.get()))
                    out += ":" + mduModelName(m->config().family, m->config().variant);
                out += d->plugged ? ":plugged" : ":unplugged";
            }
        }
        return out;
    }
    if (cmd == "dev") return devCommand(sim, a);
    // Must come before the freeze branch: "line check 1" has three words and would otherwise be
    // taken as "line <verb> <line>". Here it gets the usage error instead.
    if (cmd == "line" && a.size() > 1 && a[1] == "check") {
        if (a.size() != 4 || (a[3] != "on" && a[3] != "off")) return err("usage: line check <line> on|off");
        std::string e;
        Line* l = lineOf(sim, a[2], e);
        if (!l) return e;
        l->lineCheck = a[3] == "on";
        return "ok";
    }
    // Accepts "freeze N", "unfreeze N", "line freeze N" and "line unfreeze N".
    if (cmd == "freeze" || cmd == "unfreeze" || (cmd == "line" && a.size() == 3)) {
        bool freeze = cmd == "freeze" || (cmd == "line" && a[1] == "freeze");
        if (cmd == "line" && a[1] != "freeze" && a[1] != "unfreeze") return err("usage: line freeze|unfreeze <line>");
        if (a.size() != (cmd == "line" ? 3u : 2u)) return err("usage: freeze|unfreeze <line>");
        std::string e;
        Line* l = lineOf(sim, a.back(), e);
        if (!l) return e;
        l->bus.frozen = freeze;
        return "ok";
    }
    if (cmd == "pacing") {
        if (a.size() == 1) {
            std::string out = "ok";
            for (auto& l : sim.lines) out += " " + std::to_string(l->cfg.number) + "=" + (l->pacing ? "on" : "off");
            return out;
        }
        // Forms accepted: "pacing" lists every line, "pacing on" or "pacing all on" switches all
        // lines, and "pacing 2 off" switches one line.
        std::string which = a.size() == 3 ? a[1] : "all";
        const std::string& mode = a.back();
        if (a.size() > 3 || (mode != "on" && mode != "off")) return err("usage: pacing [<line>|all] on|off");
        if (which == "all") {
            for (auto& l : sim.lines) l->pacing = mode == "on";
            return "ok";
        }
        std::string e;
        Line* l = lineOf(sim, which, e);
        if (!l) return e;
        l->pacing = mode == "on";
        return "ok";
    }
    if (cmd == "framelog") {
        if (a.size() < 2 || a.size() > 3) return err("usage: framelog <line> [n|clear]");
        std::string e;
        Line* l = lineOf(sim, a[1], e);
        if (!l) return e;
        if (a.size() == 3 && a[2] == "clear") {
            l->log.clear();
            return "ok";
        }
        // Defaults to every entry; a count caps it. The reply is "ok <n>" followed by the rendered
        // entries, if any.
        size_t n = l->log.entries().size();
        if (a.size() == 3) {
            auto v = parseInt(a[2]);
            if (!v || *v < 0) return err("bad count " + a[2]);
            n = std::min(n, size_t(*v));
        }
        std::string body = l->log.render(n);
        return "ok " + std::to_string(n) + (body.empty() ? "" : " " + body);
    }
    return err("unknown command " + cmd);
}

// Stops the thread before the members it uses are destroyed.
ControlServer::~ControlServer() { stop(); }

// Stores the path first so stop can unlink it. If start fails after the socket is created, listen_
// stays open until stop or the destructor closes it and unlinks the path.
bool ControlServer::start(const std::string& path, std::string& e)
{
    path_ = path;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminator.
    if (path.size() >= sizeof sa.sun_path) {
        e = "socket path too long: " + path;
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    // A socket file left behind by a killed run is replaced; a live one is not.
    if (inUse(path)) {
        e = "another pdusim answers at " + path;
        return false;
    }
    ::unlink(path.c_str());
    // Non-blocking, so run can drain the accept queue until accept4 reports none left.
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        e = "can't bind " + path + ": " + std::strerror(errno);
        return false;
    }
    ::chmod(path.c_str(), 0666);
    if (::listen(listen_, 64) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        e = "can't listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    // The thread starts last, once the listening socket and the wake pipe exist.
    thread_ = std::thread([this] { run(); });
    return true;
}

// A connect succeeds only when something listens on the path; a stale file refuses it. A path too
// long to fit is reported as not in use.
bool ControlServer::inUse(const std::string& path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(probe);
    return live;
}

// The byte written to the wake pipe makes run's poll return and leave its loop. The join comes
// before any descriptor is closed, so the thread never uses a closed one. A second call finds
// nothing joinable and every descriptor already at -1.
void ControlServer::stop()
{
    if (thread_.joinable()) {
        char c = 1;
        [[maybe_unused]] ssize_t r = ::write(wake_[1], &c, 1);
        thread_.join();
    }
    if (listen_ >= 0) {
        ::close(listen_);
        listen_ = -1;
        ::unlink(path_.c_str());
    }
    for (int& fd : wake_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

// One thread serves all clients, and commands run on it, so a command that blocks stalls every
// client. Clients live in a std::list so erasing one keeps the loop's iterator valid.
void ControlServer::run()
{
    struct Client {
        int fd;
        std::string in, out;
        bool eof = false;             // the client sent all it will send
        bool closing = false;         // close once the reply is out
        std::optional<Pending> wait;  // a reply that is not ready yet
    };
    std::list<Client> clients;
    std::vector<pollfd> pfs;
    for (;;) {
        // Waiting replies: ready ones go out; the earliest time decides the poll's time-out.
        int timeout = -1;
        double now = monoNow();
        for (auto& c : clients) {
            if (!c.wait) continue;
            if (auto r = c.wait->poll(now)) {
                c.out = *r + "\n";
                c.wait.reset();
                continue;
            }
            // Rounds up and keeps at least 1 ms, so 0.4 ms left becomes 1 ms rather than a zero
            // time-out that spins.
            int ms = int(std::ceil((c.wait->readyAt - now) * 1000.0));
            ms = std::max(ms, 1);
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
        pfs.clear();
        pfs.push_back({wake_[0], POLLIN, 0});
        pfs.push_back({listen_, POLLIN, 0});
        // A client that sent all it will send and waits for its reply is only watched for hang-ups.
        for (auto& c : clients) pfs.push_back({c.fd, short(!c.out.empty() ? POLLOUT : c.eof ? 0 : POLLIN), 0});
        if (::poll(pfs.data(), pfs.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the wake pipe ends the loop.
        if (pfs[0].revents) break;
        if (pfs[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                clients.push_back({fd, "", ""});
            }
        }
        size_t k = 2;
        for (auto it = clients.begin(); it != clients.end(); ++k) {
            Client& c = *it;
            // Clients accepted during this pass have no pollfd yet and get no events until the
            // next pass.
            short re = k < pfs.size() ? pfs[k].revents : 0;
            bool drop = false;
            // Only one direction is serviced per pass: a queued reply is sent before any further
            // input is read.
            if (re & POLLOUT) {
                ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0)
                    c.out.erase(0, size_t(w));
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    drop = true;
            } else if (re & POLLIN) {
                char buf[4096];
                ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n > 0)
                    c.in.append(buf, size_t(n));
                else if (n == 0)
                    c.eof = true;
                else if (errno != EAGAIN && errno != EINTR)
                    drop = true;
            } else if (re & (POLLHUP | POLLERR | POLLNVAL)) {
                drop = true;
            }
            if (!drop) {
                // Commands are answered in order: the next is taken once the reply is out.
                size_t nl;
                // Answers one line at a time. A line is taken only when no reply is queued or
                // waiting, so replies leave in the order the commands arrived.
                while (!c.closing && c.out.empty() && !c.wait && (nl = c.in.find('\n')) != std::string::npos) {
                    std::string cmd = c.in.substr(0, nl);
                    c.in.erase(0, nl + 1);
                    Pending p;
                    std::string reply = runCommand(sim_, cmd, &p);
                    if (p.poll)
                        c.wait = std::move(p);
                    else
                        c.out = reply + "\n";
                }
                // More than kMaxLine bytes of unprocessed input, whether a line without a line end
                // or lines queued behind a reply, get an error and close the client once that
                // error is sent.
                if (!c.closing && c.in.size() > kMaxLine) {
                    c.out += "err line too long\n";
                    c.closing = true;
                    c.in.clear();
                }
                // After EOF, leftover text without a line end runs as the final command.
                if (c.eof && !c.closing && c.out.empty() && !c.wait && !c.in.empty()) {
                    Pending p;
                    std::string reply = runCommand(sim_, c.in, &p);  // a last line without its line end
                    if (p.poll)
                        c.wait = std::move(p);
                    else
                        c.out = reply + "\n";
                    c.in.clear();
                }
                // The client is dropped only after EOF or an overflow, once its reply is sent,
                // nothing waits and no complete line remains.
                if ((c.eof || c.closing) && c.out.empty() && !c.wait && c.in.find('\n') == std::string::npos)
                    drop = true;
            }
            if (drop) {
                ::close(c.fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    // On shutdown, clients with waiting or unsent replies are closed without them.
    for (auto& c : clients) ::close(c.fd);
}

}  // namespace pdusim
