/*
 * Takes one request frame from a serial line, hands it to the devices on that line, and builds the
 * frame the master gets back, with a short note whenever there is no single clean answer. Devices
 * can be unplugged, frozen together through the bus, or tuned to their own line format. A frame
 * log keeps a bounded, time-stamped record of the traffic and renders its last entries as one line
 * of text.
 */
#include "bus.h"

#include <cstdio>
#include <cstdlib>

namespace pdusim {

namespace {

// A device with baud 0 hears every frame. Any other device needs a known side at its own baud,
// with one stop bit and no odd parity. With a null side it hears nothing and is counted as deaf.
bool hears(const Device& d, const SideFormat* side)
{
    if (d.baud == 0) return true;
    return side && side->baud == d.baud && side->stopBits == 1 && !side->odd;
}

}  // namespace

Bus::Outcome Bus::process(const Bytes& frame, double now, const SideFormat* side)
{
    Outcome out;
    // The CRC is checked before anything else, so a frozen bus still reports corrupt frames. A
    // frame under 4 bytes cannot hold an address, a function code and a CRC.
    if (!crcOk(frame)) {
        out.note = frame.size() < 4 ? "short" : "crc-error";
        return out;
    }
    if (frozen) {
        out.note = "frozen";
        return out;
    }
    uint8_t addr = frame[0];
    // The PDU is the frame without its address byte and its two CRC bytes.
    Bytes pdu(frame.begin() + 1, frame.end() - 2);
    // Address 0 is a broadcast: every plugged device that hears it acts on it with the broadcast
    // flag, and whatever they return is dropped.
    if (addr == 0) {
        for (auto& d : devices)
            if (d->plugged && hears(*d, side)) d->handle(pdu, true, now);
        out.note = "broadcast";
        return out;
    }
    std::vector<Bytes> answers;
    bool unplugged = false, deaf = false;
    for (auto& d : devices) {
        if (!d->answersAt(addr)) continue;
        if (!hears(*d, side)) {
            deaf = true;  // noise at its speed
            continue;
        }
        if (!d->plugged) {
            unplugged = true;
            // missNext counts the requests an unplugged device still misses; when it reaches 0 the
            // device is plugged again, ready for the next request.
            if (d->missNext > 0 && --d->missNext == 0) d->plugged = true;
            continue;
        }
        if (auto a = d->handle(pdu, false, now)) answers.push_back(std::move(*a));
    }
    if (answers.empty()) {
        // When several reasons apply, unplugged is reported before a speed mismatch, and a
        // mismatch before no device.
        out.note = unplugged ? "unplugged" : deaf ? "mismatch" : "no-device";
        return out;
    }
    Bytes ans;
    ans.reserve(answers[0].size() + 3);
    ans.push_back(addr);
    for (uint8_t b : answers[0]) ans.push_back(b);
    appendCrc(ans);
    if (answers.size() > 1) {
        // Two drivers on the wire at once: the master gets a mix of both.
        for (size_t k = 1; k < answers.size(); ++k)
            for (size_t i = 0; i < answers[k].size() && i + 1 < ans.size(); ++i) ans[i + 1] |= answers[k][i];
        // Flipping bits of the last CRC byte makes the mix differ from the first answer even when
        // both answers were identical.
        ans.back() ^= 0x5A;
        out.note = "collision";
    } else if (ans[1] & 0x80) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "exception-%02X", ans[2]);
        out.note = buf;
    }
    out.answer = std::move(ans);
    return out;
}

Device* Bus::find(const std::string& sel) const
{
    for (auto& d : devices)
        if (d->id() == sel) return d.get();
    char* end = nullptr;
    // Base 0 also accepts hex ("0x11") and octal. Trailing text or an address outside 0..255 finds
    // nothing.
    long a = std::strtol(sel.c_str(), &end, 0);
    if (sel.empty() || *end || a < 0 || a > 255) return nullptr;
    for (auto& d : devices)
        if (d->answersAt(uint8_t(a))) return d.get();
    return nullptr;
}

std::string FrameLog::render(size_t n) const
{
    std::string s;
    // With fewer than n entries, all of them are rendered.
    size_t start = entries_.size() > n ? entries_.size() - n : 0;
    char buf[48];
    for (size_t i = start; i < entries_.size(); ++i) {
        const FrameLogEntry& e = entries_[i];
        if (!s.empty()) s += " | ";
        std::snprintf(buf, sizeof buf, "%.6f %s ", e.t, e.in ? "in" : "out");
        s += buf;
        s += hex(e.bytes);
        if (!e.note.empty()) s += " " + e.note;
    }
    return s;
}

}  // namespace pdusim
