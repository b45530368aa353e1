/*
 * Sets up and drives the test bench around the simulated board. startBench writes the scenario's
 * sysfs entries and plugs its storage devices; stopBench pulls the storage, removes what was made
 * in reverse order and detaches the private layers. Bench faults are a table of names, each bound
 * to an Apply function taking `on`. setFault runs an entry only when its state changes and records
 * it in `bench.faults` under `bench.mu`. Key faults keep the board value from before the first
 * hold in `savedKeys` and restore or erase it on release. Bytes the board sends on the terminal
 * line collect in `terminal.unread`, which `bench term` drains, waits on or types into.
 */
#include "bench.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "control.h"
#include "host_entries.h"
#include "rig.h"
#include "sim.h"

namespace pdusim {

namespace {

namespace fs = std::filesystem;

// Unread terminal text kept at most; older bytes go first.
constexpr size_t kTerminalKeep = 64 * 1024;

// Replies carry this "err " prefix; plugStorage and pullStorage cut these four characters off
// again to pass on only the reason.
std::string err(const std::string& t) { return "err " + t; }

// Splits on any whitespace; an empty or blank string gives an empty vector.
std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// ---- sysfs entries ----------------------------------------------------------

std::string hostPath(const BenchSetup& b, const std::string& path) { return b.devRoot + path; }

// A trailing "/" marks a folder entry of the scenario; the empty path is not a folder.
bool isFolder(const std::string& path) { return !path.empty() && path.back() == '/'; }

// A private layer over `dir` (a folder of the host's sysfs): a tmpfs with
// the host's entries bound back in, so what is made in it stays in this
// mount namespace. (Not an overlay: newer kernels refuse sysfs below one.)
bool layOverlay(BenchSetup& b, const std::string& dir, std::string& e)
{
    std::string warnings;
    if (!sandbox::coverWithHostEntries(dir, "pdusim-sysfs", e, warnings)) return false;
    // Recorded so stopBench can detach the layers, newest first, after the made entries are gone.
    b.overlays.push_back(dir);
    return true;
}

// Makes the folders down to `dir`; a folder of the host's sysfs on the way
// gets a private layer first.
// Remembers a folder or file made here, taken away again at stop.
bool made(BenchSetup& b, const std::string& path)
{
    // Always true, so makeFolders can end with `return made(...)`; stopBench removes these paths
    // in reverse order.
    b.made.push_back(path);
    return true;
}

// Recurses up to the first folder that exists, then creates downward. For "/sys/kernel/pcf8574m"
// with "/sys/kernel" present, the recursion returns true and only pcf8574m is made. `parent !=
// dir` ends the climb at the root, whose parent path is itself.
bool makeFolders(BenchSetup& b, const std::string& dir, std::string& e)
{
    std::error_code ec;
    // An existing folder, host or scenario, is not recorded, so stop never removes it.
    if (fs::is_directory(dir, ec)) return true;
    const std::string parent = fs::path(dir).parent_path().string();
    if (parent != dir && !makeFolders(b, parent, e)) return false;
    if (::mkdir(dir.c_str(), 0755) == 0) return made(b, dir);
    if (errno == EEXIST && fs::is_symlink(dir, ec)) {
        // A host entry of the same name (a network interface): replaced here.
        if (::unlink(dir.c_str()) == 0 && ::mkdir(dir.c_str(), 0755) == 0) return made(b, dir);
    }
    // Only on the real sysfs (no devRoot), and only once per parent: if the parent already has a
    // layer, another failure ends in the error below instead of layering again. errno here comes
    // from the last failing call, mkdir or unlink.
    if (b.devRoot.empty() && (errno == EROFS || errno == EACCES || errno == EPERM || errno == EEXIST) &&
        std::find(b.overlays.begin(), b.overlays.end(), parent) == b.overlays.end()) {
        if (!layOverlay(b, parent, e)) return false;
        // The layer binds the host's entries back in, so a same-named host link can be there again
        // and is removed before mkdir.
        if (fs::is_symlink(dir, ec)) ::unlink(dir.c_str());
        if (::mkdir(dir.c_str(), 0755) == 0) return made(b, dir);
    }
    e = "mkdir " + dir + ": " + std::strerror(errno);
    return false;
}

// Scenario paths are prefixed with devRoot. A folder entry drops its trailing "/". A file already
// present is overwritten but not recorded, so stop leaves it in place.
bool writeEntry(BenchSetup& b, const std::string& path, const std::string& content, std::string& e)
{
    const std::string p = hostPath(b, path);
    if (isFolder(path)) return makeFolders(b, p.substr(0, p.size() - 1), e);
    if (!makeFolders(b, fs::path(p).parent_path().string(), e)) return false;
    std::error_code ec;
    if (!fs::exists(p, ec)) made(b, p);
    std::ofstream out(p, std::ios::trunc);
    out << content;
    out.close();
    // Checked after close so a failed open, write or flush all report the error.
    if (!out) {
        e = "cannot write " + p;
        return false;
    }
    return true;
}

// The scenario's entries at or below `prefix`, made again.
std::string remakeEntries(BenchSetup& b, const std::string& prefix)
{
    // Prefix match via rfind(prefix, 0): with prefix "/sys/class/net/eth1/" both the folder and
    // its "speed" file are written again. Stops at the first failure and returns its text; "" when
    // all succeed.
    std::string e;
    for (const auto& [path, content] : b.sysfs)
        if (path.rfind(prefix, 0) == 0 && !writeEntry(b, path, content, e)) return e;
    return "";
}

std::string removeEntry(BenchSetup& b, const std::string& path)
{
    std::error_code ec;
    // remove_all with an error_code: a path already gone gives no error, so switching on twice is
    // harmless.
    fs::remove_all(hostPath(b, path), ec);
    return ec ? "cannot remove " + path + ": " + ec.message() : "";
}

// ---- faults -------------------------------------------------------------------

using Apply = std::function<std::string(Sim&, bool on)>;

// `apply` returns "" on success, otherwise the reason, which setFault wraps with err().
struct BenchFault {
    const char* name;
    Apply apply;
};

// Only the first hold records the prior value (nullopt when the key was absent), so holding a key
// again keeps the value from before the fault.
void holdKey(Sim& sim, const std::string& key, const std::string& value)
{
    auto& saved = sim.bench.savedKeys;
    if (!saved.count(key)) {
        std::string v;
        saved[key] = sim.board.get(key, v) ? std::optional<std::string>(v) : std::nullopt;
    }
    sim.model.set(key, value, monoNow());
}

// Not held: nothing to do. Otherwise the saved value goes back through the model, or the key is
// erased when there was none.
void releaseKey(Sim& sim, const std::string& key)
{
    auto& saved = sim.bench.savedKeys;
    auto it = saved.find(key);
    if (it == saved.end()) return;
    if (it->second)
        sim.model.set(key, *it->second, monoNow());
    else
        sim.board.erase(key);
    saved.erase(it);
}

Apply keyFault(const std::string& key, const std::string& value)
{
    return [key, value](Sim& sim, bool on) {
        on ? holdKey(sim, key, value) : releaseKey(sim, key);
        return std::string();
    };
}

// The ROM ids on the 1-Wire bus, as the scenario lists them.
std::vector<std::string> roms(Sim& sim)
{
    // While "one-sensor" holds onewire.roms the board shows only the first id, so the saved list
    // is read to see the scenario's full list.
    auto saved = sim.bench.savedKeys.find("onewire.roms");
    std::string v;
    if (saved != sim.bench.savedKeys.end())
        v = saved->second.value_or("");
    else
        sim.board.get("onewire.roms", v);
    return words(v);
}

std::string secondSensor(Sim& sim, bool on, bool gone)
{
    auto ids = roms(sim);
    // Switching off with fewer than two ids is no error, so `bench clear` still succeeds.
    if (ids.size() < 2) return on ? "the bench has no second 1-Wire sensor" : "";
    // "one-sensor" shortens the list to the first id; "sensor-80" holds the second id's
    // temperature at 80.
    if (gone) {
        if (on)
            holdKey(sim, "onewire.roms", ids[0]);
        else
            releaseKey(sim, "onewire.roms");
    } else {
        const std::string key = "onewire." + ids[1] + ".temp";
        on ? holdKey(sim, key, "80") : releaseKey(sim, key);
    }
    return "";
}

// The storage slot (0-based) on a port, -1 without one.
int slotOnPort(Sim& sim, int port)
{
    // Scans slots 0..7 and compares each storage.N.port with the port number as text.
    for (int slot = 0; slot < 8; ++slot) {
        std::string v;
        if (sim.board.get("storage." + std::to_string(slot) + ".port", v) && v == std::to_string(port)) return slot;
    }
    return -1;
}

std::string plugStorage(Sim& sim, const BenchStorage& s)
{
    // Name words and an id (default "SIM") are appended only when a name is given. A reply "ok N"
    // puts N, parsed after its three-character prefix, into `plugged`.
    std::vector<std::string> a = {"storage", "plug", s.port, s.size};
    if (!s.name.empty()) {
        for (auto& w : words(s.name)) a.push_back(w);
        a.push_back(s.id.empty() ? "SIM" : s.id);
    }
    std::string r = storageCommand(sim, a);
    if (r.rfind("ok ", 0) != 0) return r.substr(r.rfind("err ", 0) == 0 ? 4 : 0);
    sim.bench.plugged.push_back(std::atoi(r.c_str() + 3));
    return "";
}

std::string pullStorage(Sim& sim)
{
    std::string e;
    // Unplugs every recorded device even after a failure; the first error is kept and the list is
    // cleared in any case.
    for (int n : sim.bench.plugged) {
        std::string r = storageCommand(sim, {"storage", "unplug", std::to_string(n)});
        if (r != "ok" && e.empty()) e = r.substr(4);
    }
    sim.bench.plugged.clear();
    return e;
}

std::string usb2Corrupt(Sim& sim, bool on)
{
    constexpr int kUsb2Port = 2;
    int slot = slotOnPort(sim, kUsb2Port);
    if (slot < 0) return on ? "no USB-2 storage on the bench" : "";
    const std::string key = "storage." + std::to_string(slot) + ".corrupt";
    // The corrupt flag is written straight to the board's key store, not through the model.
    if (on)
        sim.board.set(key, "1");
    else
        sim.board.erase(key);
    return "";
}

std::string storageMissing(Sim& sim, bool on)
{
    // On pulls every device. Off plugs the scenario's devices again only when none is plugged, in
    // scenario order, stopping at the first failure.
    if (on) return pullStorage(sim);
    if (!sim.bench.plugged.empty()) return "";
    for (const auto& s : sim.bench.storage)
        if (std::string e = plugStorage(sim, s); !e.empty()) return e;
    // Plugged again, the USB-2 device keeps failing while its fault is on.
    bool corrupt = false;
    {
        // `faults` is shared with setFault, hence the lock; setFault does not hold it while this
        // runs.
        std::lock_guard<std::mutex> l(sim.bench.mu);
        corrupt = sim.bench.faults.count("usb2-corrupt") > 0;
    }
    return corrupt ? usb2Corrupt(sim, true) : "";
}

// The scenario's text of a sysfs entry.
std::string sysfsContent(Sim& sim, const std::string& path)
{
    // First entry with the exact path; "" when the scenario lists none, so switching off then
    // writes an empty file.
    for (const auto& [p, c] : sim.bench.sysfs)
        if (p == path) return c;
    return "";
}

Apply sysfsGone(const std::string& path)
{
    // On removes the whole tree; off writes again every scenario entry at or below that path.
    return [path](Sim& sim, bool on) { return on ? removeEntry(sim.bench, path) : remakeEntries(sim.bench, path); };
}

Apply sysfsText(const std::string& path, const std::string& text)
{
    return [path, text](Sim& sim, bool on) {
        std::string e;
        writeEntry(sim.bench, path, on ? text : sysfsContent(sim, path), e);
        return e;
    };
}

// Two modes. "unit2-12" swaps the stand's board code for 12, saving the old one on `on` and
// putting it back on `off`. setFault's state check keeps a second `on` from overwriting the saved
// code. "stand-silent" marks the stand's relay and meter devices on every line unplugged.
std::string standFault(Sim& sim, bool on, bool silent)
{
    if (!sim.stand) return on ? "the bench has no stand" : "";
    if (!silent) {
        constexpr uint16_t kOtherBoardCode = 12;
        std::lock_guard<std::mutex> l(sim.stand->mu);
        if (on) sim.bench.savedBoardCode = sim.stand->boardCode;
        sim.stand->boardCode = on ? kOtherBoardCode : sim.bench.savedBoardCode;
        return "";
    }
    std::lock_guard<std::mutex> lock(sim.mu);
    for (auto& line : sim.lines)
        for (auto& d : line->bus.devices)
            if (d->type() == "standrelays" || d->type() == "standmeter") d->plugged = !on;
    return "";
}

// A fault switch of the test rig (rig.h).
Apply rigRow(const char* name)
{
    // The table name is passed on unchanged as the rig's fault name.
    return [name](Sim& sim, bool on) { return rigFault(sim, name, on); };
}

const std::vector<BenchFault>& faultTable()
{
    // Built once on first use; its order is the order `bench list` prints.
    static const std::vector<BenchFault> table = {
        {"hit", keyFault("hit.stuck", "1")},
        {"one-sensor", [](Sim& sim, bool on) { return secondSensor(sim, on, true); }},
        {"sensor-80", [](Sim& sim, bool on) { return secondSensor(sim, on, false); }},
        {"no-key",
         [](Sim& sim, bool on) {
             sim.panel.setKeyFault(on ? Panel::KeyFault::Lost : Panel::KeyFault::None);
             return std::string();
         }},
        {"wrong-key",
         [](Sim& sim, bool on) {
             sim.panel.setKeyFault(on ? Panel::KeyFault::Wrong : Panel::KeyFault::None);
             return std::string();
         }},
        {"no-press", keyFault("gpio.128.stuck", "1")},
        {"rtc-stopped",
         [](Sim& sim, bool on) {
             on ? sim.model.rtc().stop(Rtc::hostNow()) : sim.model.rtc().run(Rtc::hostNow());
             return std::string();
         }},
        {"rtc-absent",
         [](Sim& sim, bool on) {
             sim.model.rtc().setState(on ? Rtc::State::Absent : Rtc::State::Ok);
             return std::string();
         }},
        {"usb2-corrupt", usb2Corrupt},
        {"storage-missing", storageMissing},
        {"eth1-100", sysfsText("/sys/class/net/eth1/speed", "100\n")},
        {"eth1-missing", sysfsGone("/sys/class/net/eth1/")},
        {"chip2", sysfsGone("/sys/kernel/m90e32as_emeter/channel4/")},
        {"eeprom", keyFault("eeprom.fail", "1")},
        {"unit2-12", [](Sim& sim, bool on) { return standFault(sim, on, false); }},
        {"stand-silent", [](Sim& sim, bool on) { return standFault(sim, on, true); }},
        {"rig-silent", rigRow("rig-silent")},
        {"bad-checksum", rigRow("bad-checksum")},
        {"din2", rigRow("din2")},
        {"dout", rigRow("dout")},
        {"ain1", rigRow("ain1")},
        {"no-trip", rigRow("no-trip")},
        {"no-reset", rigRow("no-reset")},
        {"loop", rigRow("loop")},
        {"detector", rigRow("detector")},
        {"supply-never-on", rigRow("supply-never-on")},
        {"supply-never-off", rigRow("supply-never-off")},
        {"double-answer", rigRow("double-answer")},
    };
    return table;
}

// Linear search by name. A fault already in the wanted state answers "ok" without running again.
// The lock is dropped while `apply` runs because storageMissing takes `bench.mu` itself, and
// std::mutex is not recursive. The state is recorded only after `apply` succeeds, so a failed
// switch leaves `faults` unchanged.
std::string setFault(Sim& sim, const std::string& name, bool on)
{
    for (const BenchFault& f : faultTable()) {
        if (name != f.name) continue;
        {
            std::lock_guard<std::mutex> l(sim.bench.mu);
            if (sim.bench.faults.count(name) == size_t(on)) return "ok";
        }
        if (std::string e = f.apply(sim, on); !e.empty()) return err(e);
        std::lock_guard<std::mutex> l(sim.bench.mu);
        if (on)
            sim.bench.faults.insert(name);
        else
            sim.bench.faults.erase(name);
        return "ok";
    }
    return err("unknown fault " + name);
}

// ---- the operator's terminal ----------------------------------------------------

std::string escaped(const std::string& s)
{
    // Mirrors unescaped for control bytes: "\n" becomes "\\n", 0x1B becomes "\\x1B". Bytes from
    // 0x80 up and spaces pass unchanged.
    std::string out;
    char hex[8];
    for (unsigned char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

// Returns nullopt on a trailing backslash, an unknown escape or bad hex digits. "\s" gives a
// space, which `bench term wait` needs because its TEXT is a single word.
std::optional<std::string> unescaped(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return std::nullopt;
        switch (s[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 's': out += ' '; break;
        case 'x': {
            // Two characters must follow the 'x'.
            if (i + 2 >= s.size()) return std::nullopt;
            char hex[3] = {s[i + 1], s[i + 2], 0};
            char* end = nullptr;
            long v = std::strtol(hex, &end, 16);
            // strtol alone would accept "+1" or " 1"; both characters must be hex digits.
            if (*end || !std::isxdigit((unsigned char)hex[0]) || !std::isxdigit((unsigned char)hex[1]))
                return std::nullopt;
            out += char(v);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// The rest of the line after `skip` words.
std::string restAfter(const std::string& line, int skip)
{
    // Skips `skip` words and returns everything after the one separator that follows the last of
    // them. For "bench term send  hi" with skip 3 the result is " hi", so further spaces are kept.
    // It is "" when the line ends right after those words.
    size_t p = 0;
    for (int i = 0; i < skip; ++i) {
        p = line.find_first_not_of(" \t", p);
        p = line.find_first_of(" \t", p);
        if (p == std::string::npos) return "";
    }
    return line.substr(p + 1);
}

std::string terminalCommand(Sim& sim, const std::string& line, const std::vector<std::string>& a, Pending* pending)
{
    const char* usage = "usage: bench term | bench term send TEXT | bench term wait TEXT MS";
    Terminal& t = sim.bench.terminal;
    if (sim.bench.terminalLine == 0) return err("the scenario has no terminal line");
    // Plain `bench term`: the unread text is drained and returned escaped.
    if (a.size() == 2) {
        std::lock_guard<std::mutex> l(t.mu);
        std::string text = escaped(t.unread);
        t.unread.clear();
        return text.empty() ? "ok" : "ok " + text;
    }
    if (a[2] == "send" && a.size() >= 4) {
        // TEXT is taken from the raw line, not from the split words, so its spacing survives.
        auto text = unescaped(restAfter(line, 3));
        if (!text) return err("bad escape in " + restAfter(line, 3));
        std::lock_guard<std::mutex> l(t.mu);
        if (t.master < 0) return err("terminal line not open");
        size_t done = 0;
        while (done < text->size()) {
            // Loops over partial writes and retries on EINTR; a zero or failing write ends with
            // the errno text.
            ssize_t w = ::write(t.master, text->data() + done, text->size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return err(std::string("write: ") + std::strerror(errno));
            done += size_t(w);
        }
        return "ok";
    }
    if (a[2] == "wait" && a.size() == 5) {
        auto want = unescaped(a[3]);
        auto ms = parseInt(a[4]);
        // The wait is limited to 0..600000 ms.
        if (!want || !ms || *ms < 0 || *ms > 600000) return err(usage);
        const double deadline = monoNow() + double(*ms) / 1000.0;
        // Looks for TEXT anywhere in `unread` without consuming it; a later `bench term` still
        // returns that text.
        auto poll = [&sim, want = *want, deadline](double now) -> std::optional<std::string> {
            Terminal& term = sim.bench.terminal;
            std::lock_guard<std::mutex> l(term.mu);
            if (term.unread.find(want) != std::string::npos) return std::string("ok");
            if (now >= deadline) return err("timeout");
            return std::nullopt;
        };
        if (auto r = poll(monoNow())) return *r;
        // Without `pending` the caller's thread blocks, checking every 10 ms until a match or the
        // deadline.
        if (!pending) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (auto r = poll(monoNow())) return *r;
            }
        }
        *pending = Pending{std::min(deadline, monoNow() + 0.02), poll};
        return "";
    }
    return err(usage);
}

}  // namespace

// devRoot is stored first because hostPath prefixes every entry with it. The first failure returns
// false with the reason; what was made before it stays recorded for stopBench.
bool startBench(Sim& sim, const std::string& devRoot, std::string& e)
{
    BenchSetup& b = sim.bench;
    b.devRoot = devRoot;
    for (const auto& [path, content] : b.sysfs)
        if (!writeEntry(b, path, content, e)) return false;
    for (const auto& s : b.storage)
        if (std::string why = plugStorage(sim, s); !why.empty()) {
            e = "storage " + s.port + ": " + why;
            return false;
        }
    return true;
}

void stopBench(Sim& sim)
{
    BenchSetup& b = sim.bench;
    pullStorage(sim);
    std::error_code ec;
    // Reverse order removes what was made last first; errors are ignored so everything is
    // attempted.
    for (auto it = b.made.rbegin(); it != b.made.rend(); ++it) fs::remove_all(*it, ec);
    b.made.clear();
    // MNT_DETACH detaches the layers even while something still has them open.
    for (auto it = b.overlays.rbegin(); it != b.overlays.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    b.overlays.clear();
}

void benchLineSent(Sim& sim, int line, const uint8_t* data, size_t n)
{
    // Bytes from any other line are ignored.
    if (line != sim.bench.terminalLine) return;
    Terminal& t = sim.bench.terminal;
    std::lock_guard<std::mutex> l(t.mu);
    t.unread.append(reinterpret_cast<const char*>(data), n);
    // Trims from the front, so the newest 64 KiB are kept.
    if (t.unread.size() > kTerminalKeep) t.unread.erase(0, t.unread.size() - kTerminalKeep);
}

std::string benchCommand(Sim& sim, const std::string& line, const std::vector<std::string>& a, Pending* pending)
{
    const char* usage = "usage: bench fault NAME [on|off] | bench faults | bench list | bench clear | bench term ...";
    if (a.size() < 2) return err(usage);
    if (a[1] == "term") return terminalCommand(sim, line, a, pending);
    if (a[1] == "fault" && (a.size() == 3 || a.size() == 4)) {
        if (a.size() == 4 && a[3] != "on" && a[3] != "off") return err(usage);
        // `bench fault NAME` without on or off switches the fault on.
        return setFault(sim, a[2], a.size() == 3 || a[3] == "on");
    }
    if (a.size() != 2) return err(usage);
    if (a[1] == "list") {
        std::string out = "ok";
        for (const BenchFault& f : faultTable()) out += std::string(" ") + f.name;
        return out;
    }
    std::vector<std::string> on;
    {
        std::lock_guard<std::mutex> l(sim.bench.mu);
        // The names are copied so setFault, which takes `bench.mu` itself, runs without the lock
        // held.
        on.assign(sim.bench.faults.begin(), sim.bench.faults.end());
    }
    if (a[1] == "faults") {
        std::string out = "ok";
        for (const auto& n : on) out += " " + n;
        return out;
    }
    if (a[1] == "clear") {
        // Stops at the first fault that cannot be switched off and returns its error; the rig is
        // reset only when all went off.
        for (const auto& n : on)
            if (std::string r = setFault(sim, n, false); r != "ok") return r;
        // The rig as at power-up: no masks, loads or link, limiters reset.
        rigClearFaults(sim);
        return "ok";
    }
    return err(usage);
}

}  // namespace pdusim
