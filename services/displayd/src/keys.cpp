// The keys: the key device, presses turned into short presses, long presses
// and repeats, the queue to the page model, and the screensaver's timing.
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "displayd.h"

namespace displayd {

void Displayd::keyDeviceOpen()
{
    keyDeviceClose();
    keyFd_ = open(keyPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (keyFd_ < 0) {
        syslog(LOG_ERR, "Can't open input device: %s", std::strerror(errno));
    }
}

void Displayd::keyDeviceClose()
{
    if (keyFd_ >= 0) {
        close(keyFd_);
        keyFd_ = -1;
    }
}

void Displayd::keysPoll()
{
    if (keyFd_ >= 0) {
        pollfd p{keyFd_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = read(keyFd_, keyReader.space(), keyReader.room());
            if (n > 0) {
                idleMs = 0;
                page.editStep = 1;
                saverOn = false;
                keyReader.took(size_t(n), [this](const input_event& ev) {
                    if (ev.type == EV_KEY) {
                        keyInputEvent(ev);
                    }
                });
            }
        }
    }
    idleMs += timing::kPassMs;
    keyTimingStep();
    screensaverStep();
}

void Displayd::keyInputEvent(const input_event& ev)
{
    if (ev.code != kKeyEnter && ev.code != kKeyUp && ev.code != kKeyDown) {
        return;
    }
    const uint64_t now = platform.monotonicMs();
    idleMs = 0;
    page.editStep = 1;
    saverOn = false;
    backlightSet(displaySettings.brightness);
    if (page.kind == KIND_SCREENSAVER) {
        saverTicks = 0;
    }
    if (ev.value == 1) {
        key = PanelKeyEvent{};
        key.code = ev.code;
        key.pressed = true;
        key.pressTime = now;
        key.pressStamp = keyStampMs(ev);
        key.checkFrom = now + timing::kKeyCheckDelayMs;
        key.kindAtPress = page.kind;
        key.gameArmed = ev.code == kKeyUp && page.kind == KIND_OVERVIEW && page.item == ITEM_INFO;
    } else if (ev.value == 0) {
        // A press lasts as long as the key device's times say: a busy
        // processor that reads press and release in one pass still tells a
        // long press from a short one (read times serve if the clock went back).
        const uint64_t up = keyStampMs(ev);
        const uint64_t held = up >= key.pressStamp ? up - key.pressStamp : now - key.pressTime;
        if (!key.longDone) {
            if (held <= timing::kShortPressMaxMs) {
                keyEventPush();
            } else if (key.pressed) {
                keyHeld(now, held);  // the passes that would have seen it held came late
            }
        }
        key.pressed = false;
        key.isLong = false;
        key.gameArmed = false;
        key.gameEntry = false;
    }
    // Value 2, the kernel's own repeat, only counts as activity.
}

void Displayd::keyTimingStep()
{
    if (!key.pressed) {
        if (page.kind == KIND_GAME) {
            gameTick(idleMs);
        } else if (page.kind == KIND_ALERT) {
            // The alert stays up, lit.
        } else if (idleMs >= uint64_t(displaySettings.timeout) * 60000u && !saverOn) {
            saverOn = true;
            page.kind = KIND_SCREENSAVER;
            page.redraw = true;
            backlightSet(timing::kSaverBacklight);
        }
        return;
    }
    const uint64_t now = platform.monotonicMs();
    if (now >= key.checkFrom) {
        keyHeld(now, now - key.pressTime);
    }
}

// What a key held `held` ms does: a long press, the game's entry, repeats.
void Displayd::keyHeld(uint64_t now, uint64_t held)
{
    if (key.gameArmed && held >= timing::kGameEntryMs) {
        key.isLong = key.longDone = key.gameEntry = true;
        keyEventPush();
        key.gameArmed = false;
        return;
    }
    if (key.code == kKeyUp || key.code == kKeyDown) {
        if (page.kind != KIND_ADDRESS_EDIT) {
            return;
        }
        if (!key.longDone && held >= timing::kLongPressMs) {
            key.longDone = key.isLong = true;
            key.lastRepeat = now;
        }
        if (key.isLong && now - key.lastRepeat >= timing::kEditRepeatMs) {
            keyEventPush();
            page.editStep = int8_t((page.editStep + 1) % 10);
            key.lastRepeat = now;
        }
        return;
    }
    if (key.code != kKeyEnter || key.suppressed) {
        return;
    }
    if (key.kindAtPress != KIND_MENU && page.kind == KIND_MENU) {
        // A long press has just gone back to the menu: nothing more for it.
        key.suppressed = true;
        return;
    }
    if (!key.longDone && held >= timing::kLongPressMs) {
        key.longDone = key.isLong = true;
        keyEventPush();
        key.lastRepeat = now;
    } else if (key.isLong &&
               now - key.lastRepeat >= (page.kind == KIND_MENU ? timing::kMenuEnterRepeatMs : timing::kEnterRepeatMs)) {
        keyEventPush();
        key.lastRepeat = now;
    }
}

void Displayd::screensaverStep()
{
    if (page.kind != KIND_SCREENSAVER) {
        saverTicks = 0;
        return;
    }
    if (saverTicks % timing::kSaverMoveTicks == 0) {
        if (page.saverX <= 10) {
            ++page.saverX;
        } else {
            page.saverX = 0;
            if (page.saverY <= 100) {
                ++page.saverY;
            } else {
                page.saverY = 0;
            }
        }
    }
    ++saverTicks;
}

void Displayd::keyEventPush()
{
    if (queueCount < timing::kKeyQueueSize) {
        queue[queueCount++] = key;
    }
}

bool Displayd::keyEventPop(PanelKeyEvent* event)
{
    if (queueCount == 0) {
        return false;
    }
    *event = queue[0];
    std::memmove(queue, queue + 1, sizeof queue[0] * size_t(queueCount - 1));
    --queueCount;
    return true;
}

}  // namespace displayd
