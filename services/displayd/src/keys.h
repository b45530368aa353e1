// The panel's keys: the key event being built and the reader of the key
// device's records.
#pragma once

#include <linux/input.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "timing.h"

namespace displayd {

constexpr uint16_t kKeyEnter = KEY_ENTER;  // 28
constexpr uint16_t kKeyUp = KEY_UP;        // 103
constexpr uint16_t kKeyDown = KEY_DOWN;    // 108

struct PanelKeyEvent {
    uint16_t code;
    bool pressed;
    bool isLong;
    uint64_t pressTime;   // monotonic ms, when the press was read
    uint64_t pressStamp;  // ms, the key device's own time of the press
    uint64_t lastRepeat;  // monotonic ms
    uint64_t checkFrom;   // press time + 300
    bool longDone;
    bool suppressed;
    bool gameArmed;
    bool gameEntry;
    uint32_t kindAtPress;
};

// The key device's own time of an event, in ms.
inline uint64_t keyStampMs(const input_event& ev)
{
    return uint64_t(ev.input_event_sec) * 1000u + uint64_t(ev.input_event_usec) / 1000u;
}

// Whole `struct input_event` records of the host's own layout (24 bytes on
// x86-64, 16 on ARMv7) out of the bytes a key device gives; a record split
// between two reads is put together again.
class InputEventReader {
public:
    static constexpr size_t kRecord = sizeof(input_event);
    static constexpr size_t kCapacity = kRecord * timing::kMaxKeyRecords;

    // Room for the next read: at most kCapacity bytes in all, a split
    // record's start included.
    uint8_t* space() { return buffer_ + held_; }
    size_t room() const { return kCapacity - held_; }
    // Takes n bytes read into space() and hands each whole record to
    // onEvent; a partial record is kept for the next read.
    template <class F>
    void took(size_t n, F&& onEvent)
    {
        if (n > room()) {
            n = room();
        }
        held_ += n;
        size_t at = 0;
        while (held_ - at >= kRecord) {
            input_event ev;
            std::memcpy(&ev, buffer_ + at, kRecord);
            onEvent(ev);
            at += kRecord;
        }
        std::memmove(buffer_, buffer_ + at, held_ - at);
        held_ -= at;
    }
    size_t held() const { return held_; }

private:
    uint8_t buffer_[kCapacity];
    size_t held_ = 0;
};

}  // namespace displayd
