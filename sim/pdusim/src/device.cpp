/*
 * Base behaviour for simulated bus devices. RegisterDevice::handle first lets the model advance
 * its time-driven state. It then offers the request to the firmware-update target in Device, which
 * claims writes to its two control registers and can leave the device silent. Anything else is
 * dispatched by function code to register reads, single or multiple writes, the server-id report,
 * or the model's own extra functions. Writes run in three phases: checkWrite on every register,
 * then writeReg, then one afterWrite, so a value refused by checkWrite changes nothing. Pinned
 * registers override what the model reads, and small helpers parse and format control values.
 */
#include "device.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pdusim {

std::string Device::info(double) { return "id=" + id() + " type=" + type(); }

// The base device has no fields, so every get fails and names the field it was asked for.
FieldResult Device::get(const std::string& field, double) { return FieldResult::fail("unknown field " + field); }

FieldResult Device::set(const std::string& field, const std::string&, double)
{
    return FieldResult::fail("unknown field " + field);
}

// Serves functions 0x03 and 0x04. The PDU must be exactly the code, a 16-bit start and a 16-bit
// count. The 1-125 limit keeps the byte count within one byte (125 * 2 = 250).
std::optional<Bytes> RegisterDevice::readRegs(uint8_t fc, Space s, const Bytes& pdu, double now)
{
    if (pdu.size() != 5) return exception(fc, kExIllegalValue);
    uint16_t first = be16(&pdu[1]);
    uint16_t count = be16(&pdu[3]);
    if (count < 1 || count > 125) return exception(fc, kExIllegalValue);
    // The range may end at 0xFFFF but may not wrap: start 0xFFF0 with count 16 sums to 0x10000 and
    // passes, while count 17 is refused.
    if (uint32_t(first) + count > 0x10000) return exception(fc, kExIllegalAddress);
    Bytes ans{fc, uint8_t(count * 2)};
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t reg = uint16_t(first + i);
        uint16_t v = 0;
        // The first unmapped or failing register aborts the whole read with its exception code,
        // and no partial answer is returned.
        if (uint8_t ex = readReg(s, reg, v, now)) return exception(fc, ex);
        // A pin replaces the value only after the model's own read succeeded, so pinning cannot
        // make an unmapped register readable.
        if (auto p = pins_.find(key(s, reg)); p != pins_.end()) v = p->second;
        putBe16(ans, v);
    }
    return ans;
}

// Returns nullopt for anything that is not a 0x06 or 0x10 write to the control or block register,
// so the caller goes on with normal handling. Any answer built here, exceptions included, ends the
// request.
std::optional<Bytes> Device::updateHandle(const Bytes& pdu, double now)
{
    constexpr uint16_t kControl = 0x7F00, kBlock = 0x7F08;
    if (pdu.size() < 5 || (pdu[0] != 0x06 && pdu[0] != 0x10)) return std::nullopt;
    uint16_t reg = be16(&pdu[1]);
    if (reg != kControl && reg != kBlock) return std::nullopt;
    if (pdu[0] == 0x06) {
        // A single-register write can only finish a transfer, and only with this exact word on the
        // control register.
        if (reg != kControl || be16(&pdu[3]) != 0xA55A) return Bytes{0x86, kExIllegalValue};
        // Finishing before every announced block arrived, or with no transfer running, marks the
        // update failed and ends it.
        if (!update_.active || update_.received != update_.blocks) {
            update_.last = "failed";
            update_.active = false;
            return Bytes{0x86, kExIllegalFunction};
        }
        update_.active = false;
        update_.last = "done";
        // The version was stored as major << 8 | minor, so 0x0203 hands over major 2 and minor 3.
        firmwareTaken(update_.version >> 8, update_.version & 0xFF, now);
        return pdu;
    }
    if (pdu.size() < 6) return Bytes{0x90, kExIllegalValue};
    uint16_t count = be16(&pdu[3]);
    // The byte count must be twice the register count and must match the bytes actually present
    // after it.
    if (pdu[5] != count * 2 || pdu.size() != size_t(6 + pdu[5]) || count < 1) return Bytes{0x90, kExIllegalValue};
    const uint8_t* w = &pdu[6];
    if (reg == kControl) {
        // A start frame is exactly five registers whose first word must match. The version comes
        // from word 2 and the block count from word 5; words 3 and 4 are not read.
        if (count != 5 || be16(w) != 0x5550) return Bytes{0x90, kExIllegalValue};
        update_.active = true;
        update_.version = be16(w + 2);
        update_.blocks = be16(w + 8);
        update_.received = 0;
        update_.last = "0/" + std::to_string(update_.blocks);
    } else {
        if (!update_.active) return Bytes{0x90, kExIllegalFunction};
        int index = be16(w);
        // failAt -1 never matches, because the index is read from 16 bits and is always 0-65535.
        if (index == update_.failAt) {
            // With plugged false, handle answers nothing for the rest of the device's life unless
            // something sets plugged again.
            plugged = false;  // silent from here on, as a device that hung
            update_.active = false;
            update_.last = "failed";
            return std::nullopt;
        }
        // Blocks must arrive in order from 0. A repeated or skipped index is refused and leaves
        // the count where it was.
        if (index != update_.received) return Bytes{0x90, kExIllegalValue};
        ++update_.received;
        update_.last = std::to_string(update_.received) + "/" + std::to_string(update_.blocks);
    }
    // Answers like a normal 0x10 write: function code, start register and count.
    return Bytes(pdu.begin(), pdu.begin() + 5);
}

std::string Device::updateText() const { return " update=" + update_.last; }

std::optional<FieldResult> Device::updateSet(const std::string& field, const std::string& value)
{
    // Other fields return nullopt so that the caller can try its own fields next.
    if (field != "update_fail_at") return std::nullopt;
    auto v = parseInt(value);
    if (!v) return FieldResult::fail("bad value " + value);
    update_.failAt = int(*v);
    return FieldResult::value("");
}

std::optional<Bytes> RegisterDevice::handle(const Bytes& pdu, bool broadcast, double now)
{
    // advance runs before the update target so that time-driven state is current for every
    // request, including update frames.
    if (pdu.empty()) return std::nullopt;
    advance(now);
    // On broadcast the update state still changes but the answer is dropped.
    if (auto u = updateHandle(pdu, now)) return broadcast ? std::nullopt : u;
    if (!plugged) return std::nullopt;  // went silent in the middle of an update
    uint8_t fc = pdu[0];
    switch (fc) {
    case 0x03:
        // Reads are never answered on broadcast.
        if (broadcast) return std::nullopt;
        return readRegs(fc, Space::Holding, pdu, now);
    case 0x04:
        if (broadcast) return std::nullopt;
        return readRegs(fc, Space::Input, pdu, now);
    case 0x06: {
        if (pdu.size() != 5) return exception(fc, kExIllegalValue);
        uint16_t reg = be16(&pdu[1]);
        uint16_t val = be16(&pdu[3]);
        if (uint8_t ex = checkWrite(reg, val, now)) return exception(fc, ex);
        if (uint8_t ex = writeReg(reg, val, broadcast, now)) return exception(fc, ex);
        if (uint8_t ex = afterWrite(reg, 1, broadcast, now)) return exception(fc, ex);
        return pdu;  // echo
    }
    case 0x10: {
        if (pdu.size() < 6) return exception(fc, kExIllegalValue);
        uint16_t first = be16(&pdu[1]);
        uint16_t count = be16(&pdu[3]);
        uint8_t bytes = pdu[5];
        // The limit of 123 registers keeps the PDU within 6 + 246 bytes, and the byte count must
        // agree with both the count and the frame length.
        if (count < 1 || count > 123 || bytes != count * 2 || pdu.size() != size_t(6 + bytes))
            return exception(fc, kExIllegalValue);
        if (uint32_t(first) + count > 0x10000) return exception(fc, kExIllegalAddress);
        // All values are checked before any is written, so a checkWrite refusal leaves every
        // register untouched. writeReg may still refuse part-way, after earlier registers were
        // applied.
        for (uint16_t i = 0; i < count; ++i)
            if (uint8_t ex = checkWrite(uint16_t(first + i), be16(&pdu[6 + 2 * i]), now)) return exception(fc, ex);
        for (uint16_t i = 0; i < count; ++i)
            if (uint8_t ex = writeReg(uint16_t(first + i), be16(&pdu[6 + 2 * i]), broadcast, now))
                return exception(fc, ex);
        if (uint8_t ex = afterWrite(first, count, broadcast, now)) return exception(fc, ex);
        return Bytes(pdu.begin(), pdu.begin() + 5);
    }
    case 0x11: {
        if (broadcast) return std::nullopt;
        std::string text = serverIdText();
        // The answer holds a byte count of 2 plus the text length, the current address, a status
        // byte 0xFF, and then the text.
        Bytes ans{fc, uint8_t(2 + text.size()), address(), 0xFF};
        ans.insert(ans.end(), text.begin(), text.end());
        return ans;
    }
    default:
        // Extra functions are also silenced on broadcast. When the model returns nullopt, a
        // unicast request gets an illegal-function exception.
        if (auto a = handleOther(pdu, broadcast, now)) return broadcast ? std::nullopt : a;
        if (broadcast) return std::nullopt;
        return exception(fc, kExIllegalFunction);
    }
}

// Follows the same path as a bus read, including advance and pins, but reports any exception only
// as nullopt.
std::optional<uint16_t> RegisterDevice::peek(Space s, uint16_t reg, double now)
{
    uint16_t v = 0;
    advance(now);
    if (readReg(s, reg, v, now)) return std::nullopt;
    if (auto p = pins_.find(key(s, reg)); p != pins_.end()) v = p->second;
    return v;
}

FieldResult RegisterDevice::set(const std::string& field, const std::string& value, double now)
{
    return Device::set(field, value, now);
}

std::optional<double> parseNumber(const std::string& s)
{
    if (s.empty()) return std::nullopt;
    // Hex text is taken as an integer through parseInt, so "0x1F" yields 31.0.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        if (auto v = parseInt(s)) return double(*v);
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // Rejects overflow, text with nothing parsed, trailing characters, and infinities or NaN;
    // "1.5x" and "inf" both fail.
    if (errno || end == s.c_str() || *end || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<long> parseInt(const std::string& s)
{
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex, and leading-zero octal, so "010" gives 8. A range error or
    // any trailing character rejects the text.
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || end == s.c_str() || *end) return std::nullopt;
    return v;
}

std::string fmt(double v)
{
    char buf[64];
    // %.6g keeps six significant digits: 1234567 prints as "1.23457e+06" and 0.5 as "0.5".
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace pdusim
