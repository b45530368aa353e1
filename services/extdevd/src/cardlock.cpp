// Card lock driver (type 4): "VAR-LOCK-CARD" and "VAR-LOCK-CARD-IP65". Every
// poll reads the lock's door contact, card event and card counts, passes
// every swiped card to access control and carries out the lock commands;
// the cards written into a lock are kept in its card-list file.
//
// Holding registers: 1 firmware, 20 model code, 32-53 the poll block (32
// door, 38 event code, 40-41 card, 42-47 event stamp, 50 and 53 card
// counts), 0x0043 / 0x0047 add / delete a card word, 0x0060 a card frame,
// 0x2000 address, 0x2001 open time, 0x2004 open, 0x2006 delete all.
#include <syslog.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "core.h"
#include "doorhub.h"
#include "drivers.h"
#include "framework.h"
#include "pdu/acs_channel.h"
#include "pdu/acs_settings.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/lockcards.h"
#include "pdu/log.h"
#include "pdu/mail.h"
#include "pdu/trap.h"
#include "pdu/util.h"
#include "rawframe.h"

namespace extdevd {

namespace {

constexpr uint32_t kFnReadHolding = 3;
constexpr uint32_t kFnWriteMultiple = 16;
constexpr uint16_t kRegFirmware = 1;
constexpr uint16_t kRegModel = 20;
constexpr uint16_t kModelCount = 7;
constexpr uint16_t kRegBlock = 32;
// 22 registers cover the poll block 32-53 (32 + 22 - 1 = 53), so decodeBlock expects 44 data
// bytes.
constexpr uint16_t kBlockCount = 22;
constexpr uint16_t kRegAddCard = 0x0043;
constexpr uint16_t kRegDeleteCard = 0x0047;
constexpr uint16_t kRegCardFrame = 0x0060;
constexpr uint16_t kRegAddress = 0x2000;
constexpr uint16_t kRegOpenTime = 0x2001;
constexpr uint16_t kRegOpen = 0x2004;
constexpr uint16_t kRegClear = 0x2006;
constexpr uint16_t kOpenValue = 0x0033;
constexpr uint16_t kClearValue = 0x0011;
// The tries counts set how often a raw exchange is sent before it counts as failed. Every try,
// successful or not, is followed by kTryPauseUs.
constexpr int kOpenTries = 3;
constexpr int kAddressTries = 2;
constexpr int kOpenTimeTries = 2;
constexpr int kReadTries = 5;
constexpr int kFrameTries = 3;
constexpr int kCardWordRounds = 3;
constexpr uint32_t kTryPauseUs = 5000;
constexpr uint32_t kOpenTimePauseUs = 300000;
constexpr uint32_t kClearPauseUs = 1500000;
// An address is rewritten in the lock itself only when the lock stands alone and its current
// address is between 1 and this value.
constexpr uint8_t kStandaloneReaddressMax = 49;
// Failed polls allowed before a warning: more than 2 while the device is still starting, and more
// than 10 afterwards, when it is also marked lost.
constexpr uint32_t kLostWhileStarting = 2;
constexpr uint32_t kLostAfter = 10;
// 0x0101 and 0x0104 count as new firmware and accept the other card types. 0x0103 changes the card
// word's flag on model 5393 and is reported unsupported on model 5383.
constexpr uint16_t kFw0101 = 0x0101, kFw0103 = 0x0103, kFw0104 = 0x0104;
constexpr uint32_t kModel5383 = 5383, kModel5393 = 5393, kModel5400 = 5400;
constexpr uint8_t kFrameAdd = 1, kFrameDelete = 2;
constexpr uint8_t kFormatType3 = 0x30, kFormatType4 = 0x1A;
// The second factor must be an analog input of template 3, and it allows access only while that
// input's state is 10.
constexpr uint32_t kAinSecondFactor = 3;
constexpr uint32_t kAinStateSecondFactorOn = 10;
constexpr size_t kLineMax = 254;

// decodeBlock stores one of these in lastEvent, or the lock's event code itself for codes 3-6.
enum CardLockEvent : uint32_t { kEventNone = 0, kEventFailed = 1, kEventUnlock = 2 };

// The card lists of the locks, by their position among the card locks (too
// large for the run-time part).
LockCardList gCardLists[kDevicesMax];

LockCardList& cardsOf(const DeviceRuntime* d) { return gCardLists[d->typeIndex % kDevicesMax]; }

// Only d->mbHandle has the device in user, set by init. The temporary device in cardWordWrite
// carries a CardWord there instead, so deviceOf is used only by callbacks registered on mbHandle.
DeviceRuntime* deviceOf(MbDevice* m) { return static_cast<DeviceRuntime*>(m->user); }

// The attribute lets the compiler check each call's format string (parameter 4) against its
// arguments (from 5 on).
void push(CardLockRuntime& l, bool trap, bool mail, const char* format, ...) __attribute__((format(printf, 4, 5)));
void push(CardLockRuntime& l, bool trap, bool mail, const char* format, ...)
{
    DeviceLogMessage m{};
    m.trap = trap ? 1 : 0;
    m.mail = mail ? 1 : 0;
    // A card holder's name at the cut keeps its last character whole.
    va_list args;
    va_start(args, format);
    pduFormatField(m.text, sizeof m.text, format, args);
    va_end(args);
    // Messages are only queued here. flush sends them to mail, traps and syslog at the end of a
    // poll or a command.
    logMessagePush(&l.messages, &m);
}

// Both 5383 and 5393 give the same name. Any other code gives "", which exchange then stores as
// the model and flags as a settings change.
const char* modelName(uint32_t code)
{
    switch (code) {
    case kModel5383:
    case kModel5393: return "VAR-LOCK-CARD";
    case kModel5400: return "VAR-LOCK-CARD-IP65";
    default: return "";
    }
}

bool newFirmware(const CardLockRuntime& l) { return l.firmware == kFw0101 || l.firmware == kFw0104; }

// ---- raw exchanges ----

bool registerWrite(const DeviceRuntime* d, uint16_t reg, uint16_t value, int tries)
{
    // The const is cast away only to queue the extended-log message on the lock's own message
    // list.
    CardLockRuntime& l = const_cast<DeviceRuntime*>(d)->typeData.lock;
    if (extendedLogEnabled()) push(l, false, false, "holding register write: reg=0x%04X, value=0x%04X", reg, value);
    rawframe::BoardLink line((int)(d->bus & 0xFF));
    rawframe::Frame f = rawframe::writeSingle(l.address, reg, value);
    for (int i = 0; i < tries; ++i) {
        uint8_t a[rawframe::kCapacity];
        int n = line.rawExchange(f.bytes, f.length, a, sizeof a);
        sleepMicroseconds(kTryPauseUs);
        // An answer is accepted only when it is at least 8 bytes and its Modbus CRC over the whole
        // frame comes out 0. It must also carry the lock's address, the write-single function and
        // the echoed register and value.
        if (n >= 8 && crc_modbus(a, n) == 0 && a[0] == l.address && a[1] == rawframe::kWriteSingle &&
            mbReadU16(a + 2) == reg && mbReadU16(a + 4) == value)
            return true;
    }
    return false;
}

bool registerRead(const DeviceRuntime* d, uint16_t reg, uint16_t count, uint16_t* out)
{
    const CardLockRuntime& l = d->typeData.lock;
    rawframe::BoardLink line((int)(d->bus & 0xFF));
    rawframe::Frame f = rawframe::readRegisters(l.address, rawframe::kReadHolding, reg, count);
    for (int i = 0; i < kReadTries; ++i) {
        uint8_t a[rawframe::kCapacity];
        int n = line.rawExchange(f.bytes, f.length, a, sizeof a);
        sleepMicroseconds(kTryPauseUs);
        // A read of count registers is answered with address, function, byte count, 2*count data
        // bytes and a 2-byte CRC. For count 7 that is at least 19 bytes, which is more than 2*7+4.
        if (n > 2 * count + 4 && crc_modbus(a, n) == 0 && a[0] == l.address && a[1] == rawframe::kReadHolding &&
            a[2] == 2 * count) {
            // Register values start after the three-byte header and are written to out only when
            // the whole answer checks out.
            for (int k = 0; k < count; ++k) out[k] = mbReadU16(a + 3 + 2 * k);
            return true;
        }
    }
    return false;
}

// Handed to buildCardWord through the temporary device's user pointer.
struct CardWord {
    uint16_t flag;
    uint32_t card;
};

int buildCardWord(MbDevice* m, uint8_t* data, int length)
{
    // The card word fills three registers, six bytes: the flag as one register, then the card's
    // four bytes. The return value is that byte count, and 0 means there was no room for the word.
    if (length < 6) return 0;
    const CardWord& w = *static_cast<CardWord*>(m->user);
    mbWriteU16(data, w.flag);
    for (int i = 0; i < 4; ++i) data[2 + i] = (uint8_t)(w.card >> (8 * i));  // least significant first
    return 6;
}

bool cardWordWrite(const DeviceRuntime* d, uint16_t reg, uint16_t flag, uint64_t card)
{
    // Uses a temporary device at the lock's address instead of mbHandle, so the poll block's read
    // task is not run with the write. w lives on this stack frame, and the device is removed
    // before the function returns.
    MbDevice* m = mbDeviceAdd((int)(d->bus & 0xFF), d->typeData.lock.address, nullptr);
    if (m == nullptr) return false;
    CardWord w{flag, (uint32_t)card};
    m->user = &w;
    ModbusTask task{kFnWriteMultiple, reg, 3, buildCardWord, nullptr, nullptr};
    mbDeviceAddTask(m, &task);
    bool done = false;
    // Up to three protocol rounds, stopping at the first that returns 1. The card is cut to its
    // low 32 bits when w is built.
    for (int i = 0; i < kCardWordRounds && !done; ++i) done = mbProtocolHandler(m) == 1;
    mbDeviceRemove(m);
    return done;
}

bool cardFrameWrite(const DeviceRuntime* d, uint8_t operation, uint32_t type, uint64_t card)
{
    // Bytes 2-7 stay zero. The card's low 32 bits go into bytes 8-11, least significant first, and
    // the bytes are paired high-first into six registers. Card 0x01020304 gives regs[4] = 0x0403
    // and regs[5] = 0x0201. Only HID Prox takes kFormatType4; every other type takes kFormatType3.
    uint8_t bytes[12] = {operation, type == RFID_CARD_HID_PROX ? kFormatType4 : kFormatType3};
    for (int i = 0; i < 4; ++i) bytes[8 + i] = (uint8_t)(card >> (8 * i));
    uint16_t regs[6];
    for (int k = 0; k < 6; ++k) regs[k] = (uint16_t)(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    rawframe::BoardLink line((int)(d->bus & 0xFF));
    return rawframe::send(line, rawframe::writeMultiple(d->typeData.lock.address, kRegCardFrame, regs, 6), kFrameTries);
}

bool deleteAll(const DeviceRuntime* d)
{
    rawframe::BoardLink line((int)(d->bus & 0xFF));
    return rawframe::send(line, rawframe::writeSingle(d->typeData.lock.address, kRegClear, kClearValue), kFrameTries);
}

// ---- the poll block ----

uint32_t swipedType(const CardLockRuntime& l, const LockCardList& cards, uint32_t card)
{
    // Event code 2 serves both Mifare kinds. On new firmware the card list decides between them,
    // Classic first, and a card found in neither counts as Classic. Old firmware always gives
    // Classic.
    if (!newFirmware(l)) return RFID_CARD_MIFARE_CLASSIC;
    if (lockCardGetIdxByID(&cards, card, RFID_CARD_MIFARE_CLASSIC) >= 0) return RFID_CARD_MIFARE_CLASSIC;
    if (lockCardGetIdxByID(&cards, card, RFID_CARD_MIFARE_PLUS) >= 0) return RFID_CARD_MIFARE_PLUS;
    return RFID_CARD_MIFARE_CLASSIC;
}

int decodeBlock(MbDevice* m, uint8_t* data, int length)
{
    // Nothing changes unless the byte count equals both the bytes that follow and 44. Otherwise
    // the block is refused with 0.
    if (length < 1 || data[0] != length - 1 || data[0] != 2 * kBlockCount) return 0;
    DeviceRuntime* d = deviceOf(m);
    CardLockRuntime& l = d->typeData.lock;
    const LockCardList& cards = cardsOf(d);
    // Maps a register number to its offset, for example register 38 to data + 13.
    auto reg = [&](int r) { return mbReadU16(data + 1 + 2 * (r - kRegBlock)); };
    const uint32_t now = monotonicSeconds();
    // The unblock lasts waitOpeningLock seconds on the monotonic clock from the swipe or open
    // command that started it.
    if (l.unblocked && now - l.unblockStart > l.config.waitOpeningLock) l.unblocked = false;
    l.dataTime = wallSeconds();

    const uint16_t door = reg(32);
    const uint16_t code = reg(38);
    // The card number is read from the raw bytes of registers 40-41, least significant byte first,
    // not through mbReadU16.
    const uint8_t* cardBytes = data + 1 + 2 * (40 - kRegBlock);
    const uint32_t card = (uint32_t)cardBytes[0] | (uint32_t)cardBytes[1] << 8 | (uint32_t)cardBytes[2] << 16 |
        (uint32_t)cardBytes[3] << 24;
    // An event is new only when the stamp in registers 42-47 changed. The first block of a run
    // only records the stamp, since stampSeen is not restored, so an event the lock already held
    // is never reported twice.
    bool fresh = false;
    for (int k = 0; k < 6; ++k)
        if (reg(42 + k) != l.stamp[k]) fresh = true;
    for (int k = 0; k < 6; ++k) l.stamp[k] = reg(42 + k);
    fresh = fresh && l.stampSeen;
    l.stampSeen = true;

    // Reset on every block, so poll passes only this block's swipe to access control.
    l.lastEvent = kEventNone;
    if (fresh) {
        uint32_t type = 0;
        uint32_t kind = kEventNone;
        // Codes 1, 11 and 13 are refused swipes and codes 2, 12 and 14 are unlocks, each fixing a
        // card type. Codes 3-6 are kept as the event, and any other code means no event.
        switch (code) {
        case 1:
            kind = kEventFailed;
            type = RFID_CARD_MIFARE_CLASSIC;
            break;
        case 11:
            kind = kEventFailed;
            type = RFID_CARD_EM_MARINE;
            break;
        case 13:
            kind = kEventFailed;
            type = RFID_CARD_HID_PROX;
            break;
        case 2:
            kind = kEventUnlock;
            type = swipedType(l, cards, card);
            break;
        case 12:
            kind = kEventUnlock;
            type = RFID_CARD_EM_MARINE;
            break;
        case 14:
            kind = kEventUnlock;
            type = RFID_CARD_HID_PROX;
            break;
        case 3:
        case 4:
        case 5:
        case 6: kind = code; break;
        default: break;
        }
        l.lastEvent = kind;
        // A refused card becomes both the last failed and the last swiped card. Its message goes
        // to mail only, not to traps.
        if (kind == kEventFailed) {
            l.lastFailedCard = l.lastSwipedCard = card;
            l.lastFailedCardType = l.lastSwipedCardType = type;
            l.lastSwipedTime = wallSeconds();
            l.lastSwipedSuccess = false;
            push(l, false, true, "Unsuccessful attempt by card #%" PRIu64 "(%s)", (uint64_t)card,
                 rfidCardTypeToStr(type));
        } else if (kind == kEventUnlock) {
            // An unlock starts the unblocked period that the expiry check at the top of this
            // function ends.
            l.unblocked = true;
            l.unblockStart = now;
            l.lastSwipedCard = card;
            l.lastSwipedCardType = type;
            l.lastSwipedTime = l.lastUnlockTime = wallSeconds();
            l.lastSwipedSuccess = true;
            // The holder's name is added only when the list has this card with this type.
            int i = lockCardGetIdxByID(&cards, card, type);
            if (i >= 0)
                push(l, false, true, "unlock by card %s#%" PRIu64 "(%s)", cards.cards[i].employeeName, (uint64_t)card,
                     rfidCardTypeToStr(type));
            else
                push(l, false, true, "unlock by card #%" PRIu64 "(%s)", (uint64_t)card, rfidCardTypeToStr(type));
        }
    }

    const uint32_t oldMode = l.mode;
    const uint16_t oldDoor = l.doorContact;
    // The mode combines door and lock. Door 0 gives 1, or 3 when unblocked; door 1 gives 2, or 4
    // when unblocked. Any other door value keeps the last mode, and 0 means never read.
    if (door == 1)
        l.mode = l.unblocked ? 4 : 2;
    else if (door == 0)
        l.mode = l.unblocked ? 3 : 1;
    // Announcements need a change from a mode already known. Because the mode's parity follows the
    // door, a door change always changes the mode. Example: mode 1 going to door 1 while unblocked
    // makes mode 4, which announces Unblocked and then Opened.
    if (l.mode != oldMode && oldMode != 0) {
        const bool wasUnlocked = oldMode >= 3, isUnlocked = l.mode >= 3;
        if (!wasUnlocked && isUnlocked) push(l, true, true, "Unblocked");
        if (wasUnlocked && !isUnlocked) push(l, true, true, "Blocked");
        if (door != oldDoor) {
            if (door == 1) {
                l.lastOpenTime = wallSeconds();
                push(l, true, true, "Opened");
            } else {
                push(l, true, true, "Closed");
            }
        }
    }
    l.doorContact = door;

    // Register 50 counts the Classic and Plus cards together, as they share the card word.
    // Register 53 holds the HID Prox count in its high byte and the EM-Marine count in its low
    // byte. Any count differing from the list is reported as an error.
    const uint16_t n12 = reg(50), n34 = reg(53);
    l.countMismatch = n12 !=
            lockCardsGetCardTypeNum(&cards, RFID_CARD_MIFARE_CLASSIC) +
                lockCardsGetCardTypeNum(&cards, RFID_CARD_MIFARE_PLUS) ||
        (n34 >> 8) != lockCardsGetCardTypeNum(&cards, RFID_CARD_HID_PROX) ||
        (n34 & 0xFF) != lockCardsGetCardTypeNum(&cards, RFID_CARD_EM_MARINE);
    return 1;
}

void modbusError(MbDevice* m, int code, const uint8_t* data, int length)
{
    DeviceRuntime* d = deviceOf(m);
    // Protocol errors are logged only with extended logging, and only on mbHandle, whose user is
    // the device.
    if (d == nullptr || code == MB_RESULT_OK || !extendedLogEnabled()) return;
    CardLockRuntime& l = d->typeData.lock;
    if (code == MB_RESULT_TIMEOUT)
        push(l, false, false, "Modbus no answer");
    else if (code == MB_RESULT_RETRY)
        push(l, false, false, "Modbus CRC error");
    else if (code == MB_RESULT_EXCEPTION)
        push(l, false, false, "Modbus DATA error 0x%02X", length > 0 ? data[0] : 0);
}

void flush(DeviceRuntime* d)
{
    CardLockRuntime& l = d->typeData.lock;
    DeviceLogMessage m;
    char name[21];
    while (logMessagePop(&l.messages, &m)) {
        char line[kLineMax + 1];
        // Each line starts with the device's display name and is cut to kLineMax characters. Mail
        // and traps each also need the device's common setting, while syslog always gets the line.
        std::snprintf(line, sizeof line, "%s: %.*s", deviceDisplayName(d, name), (int)sizeof m.text, m.text);
        if (m.mail && commonGetEmails(&d->common)) pduSMTPSend("Extdev report", line);
        if (m.trap && commonGetTraps(&d->common)) pduTrapQueueClientSend(TRAP_LOCK, d->typeIndex, "%s", line);
        syslog(LOG_INFO, "%s %s", PDU_EVENT_MARK, line);
    }
}

// The lock's exchange of this poll: set-up writes and reads first, then the
// block. False when any step got no answer.
bool exchange(DeviceRuntime* d)
{
    CardLockRuntime& l = d->typeData.lock;
    const bool ext = extendedLogEnabled();
    // The open time is written in tenths of a second, so 5 s becomes 50. It is followed by a 0.3 s
    // pause. A failed step returns before the block and its flag stays false, so the next poll
    // starts again from that step.
    if (!l.openTimeWritten) {
        if (!registerWrite(d, kRegOpenTime, (uint16_t)(l.config.waitOpeningLock * 10), kOpenTimeTries)) return false;
        l.openTimeWritten = true;
        sleepMicroseconds(kOpenTimePauseUs);
    }
    if (!l.modelRead) {
        if (ext) push(l, false, false, "Reading model");
        uint16_t regs[kModelCount];
        if (!registerRead(d, kRegModel, kModelCount, regs)) return false;
        l.modelCode = regs[0];
        const char* name = modelName(l.modelCode);
        // A changed model name sets settingsChanged, which makes poll return POLL_SETTINGS_CHANGED
        // so the name is stored.
        if (std::strncmp(l.config.strModel, name, sizeof l.config.strModel) != 0) {
            std::snprintf(l.config.strModel, sizeof l.config.strModel, "%s", name);
            l.settingsChanged = true;
        }
        l.modelRead = true;
    }
    if (!l.firmwareRead) {
        if (ext) push(l, false, false, "Reading sw version");
        uint16_t v;
        if (!registerRead(d, kRegFirmware, 1, &v)) return false;
        l.firmware = v;
        l.firmwareRead = true;
    }
    // Logged once per run, when firmware 0x0103 meets model 5383.
    if (l.firmware == kFw0103 && l.modelCode == kModel5383 && !l.unsupportedWarned) {
        push(l, false, false, "device has unsupported software version 259 (5383 model)");
        l.unsupportedWarned = true;
    }
    // The block read goes through decodeBlock, which updates the lock's state before poll looks at
    // it.
    return mbProtocolHandler(d->mbHandle) == 1;
}

// The second-factor device named in the settings: 1 usable, 0 not named,
// -1 named but not an analog input of template 3 in the loaded inputs.
int secondFactor(const CardLockRuntime& l, const InputAinSettings** entry, int* index)
{
    // A uri of 0 or below means no second factor. The index is that of the analog input in the
    // loaded settings.
    if (l.config.device2FA_uri <= 0) return 0;
    const InputsSettingsRecord* in = inputsConfigGet();
    int k = inputsAinIdxGetByUri((uint32_t)l.config.device2FA_uri);
    if (k < 0 || k >= in->ainNumber || in->ains[k].type != kAinSecondFactor) return -1;
    *entry = &in->ains[k];
    *index = k;
    return 1;
}

// ---- operations ----

int init(DeviceRuntime* d)
{
    // Fails with -1 for a device of another type or a bus without a serial handler. Only the block
    // read is a protocol task; every other exchange here is a raw frame or a temporary device.
    if (d->type != DEVICE_TYPE_CARD_LOCK || serialGetHandler((int)(d->bus & 0xFF)) == nullptr) return -1;
    d->mbHandle = mbDeviceAdd((int)(d->bus & 0xFF), d->typeData.lock.address, modbusError);
    if (d->mbHandle == nullptr) return -1;
    d->mbHandle->user = d;
    const ModbusTask block{kFnReadHolding, kRegBlock, kBlockCount, decodeBlock, nullptr, nullptr};
    mbDeviceAddTask(d->mbHandle, &block);
    return 0;
}

void deinit(DeviceRuntime* d)
{
    mbDeviceRemove(d->mbHandle);
    d->mbHandle = nullptr;
}

int poll(DeviceRuntime* d)
{
    CardLockRuntime& l = d->typeData.lock;
    if (d->lineTaken) {
        d->status = PDU_STATUS_WARNING;
        return POLL_LINE_TAKEN;
    }
    const InputAinSettings* factor = nullptr;
    int factorIndex = -1;
    int sf = secondFactor(l, &factor, &factorIndex);
    // A wrong second-factor device is dropped only once the inputs settings are loaded, and
    // POLL_SETTINGS_CHANGED gets the cleared uri stored. Before they load, a -1 result falls
    // through and the lock is polled without a second factor.
    if (sf < 0 && inputsConfigLoaded()) {
        char name[21];
        syslog(LOG_ERR, "%s \"%s\": wrong 2FA device selected (uri= %d). Deleting it, working in 1FA mode",
               PDU_EVENT_MARK, deviceDisplayName(d, name), (int)l.config.device2FA_uri);
        l.config.device2FA_uri = -1;
        return POLL_SETTINGS_CHANGED;
    }
    if (sf > 0) {
        const InputsReport* r = inputsReportCopyGet();
        // The report's analog input at the settings' index must still be of template 3 and in
        // state 10.
        bool on = factorIndex < r->ainNumber && r->ains[factorIndex].type == kAinSecondFactor &&
            r->ains[factorIndex].state == kAinStateSecondFactorOn;
        // Without the second factor the lock is not polled at all. The last failed card and the
        // count error are cleared so neither is shown, and the poll counts as answered.
        if (!on) {
            l.lastFailedCard = 0;
            l.countMismatch = false;
            return POLL_ANSWERED;
        }
    }
    const uint32_t oldMode = l.mode;
    const bool answered = exchange(d);
    if (answered) {
        d->status = PDU_STATUS_NORMAL;
        d->errorCount = 0;
        // An answer resets the error count and sets state 10 + mode, so mode 3 gives 13; mode 0
        // gives DEVICE_STATE_NORMAL.
        d->state = l.mode == 0 ? (uint32_t)DEVICE_STATE_NORMAL : 10 + l.mode;
    } else if (d->state == DEVICE_STATE_STARTING) {
        if (d->errorCount > kLostWhileStarting)
            d->status = PDU_STATUS_WARNING;
        else
            ++d->errorCount;
    } else if (d->errorCount > kLostAfter) {
        d->status = PDU_STATUS_WARNING;
        d->state = DEVICE_STATE_LOST;
    } else {
        ++d->errorCount;
    }
    // A mode change is published at once by rebuilding the whole report for the device table.
    if (l.mode != oldMode) {
        ExtdevReport& report = serviceState().report;
        devicesReportBuild(deviceTableGet(), &report);
        reportPublishNow(&report);
    }
    int result = answered ? POLL_ANSWERED : POLL_NO_ANSWER;
    // A changed model or a new card-list name (isNew) makes this poll report a settings change, so
    // the settings are stored.
    if (l.settingsChanged || d->isNew) {
        l.settingsChanged = false;
        d->isNew = false;
        result = POLL_SETTINGS_CHANGED;
    }
    // Access control hears of a swipe only from an answered poll whose block carried a new refused
    // or unlock event.
    if (answered && (l.lastEvent == kEventFailed || l.lastEvent == kEventUnlock))
        pduAcsCardSwiped((int32_t)d->uri, l.lastSwipedCard, l.lastSwipedCardType);
    flush(d);
    return result;
}

// Flag 1 only for firmware 0x0103 on model 5393, and 0 for every other lock.
uint16_t cardWordFlag(const CardLockRuntime& l) { return l.firmware == kFw0103 && l.modelCode == kModel5393 ? 1 : 0; }

// What the lock keeps of a card: the 32 bits its card word and card frame
// carry, in the word (types 1 and 2 share it) or in a frame of its type.
bool sameHeld(const LockCard& c, uint64_t card, uint32_t type)
{
    // Plus cards are compared as Classic, since both are kept in the card word. A Plus card 42
    // therefore clashes with a Classic card 42, and so do two numbers alike in their low 32 bits.
    auto store = [](uint32_t t) { return t == RFID_CARD_MIFARE_PLUS ? RFID_CARD_MIFARE_CLASSIC : t; };
    return (uint32_t)c.cardID == (uint32_t)card && store(c.cardType) == store(type);
}

bool heldAlready(const LockCardList& cards, uint64_t card, uint32_t type)
{
    // The loop is bounded by both the list's count and its capacity.
    for (int i = 0; i < cards.cardNum && i < kLockCardsMax; ++i)
        if (sameHeld(cards.cards[i], card, type)) return true;
    return false;
}

uint8_t addCard(DeviceRuntime* d, uint64_t card, uint32_t type, const char* name)
{
    CardLockRuntime& l = d->typeData.lock;
    LockCardList& cards = cardsOf(d);
    const char* t = rfidCardTypeToStr(type);
    // acsCardFits decides whether the number fits the lock.
    if (!acsCardFits(card)) {
        // The lock would hold its low 32 bits: another card.
        push(l, false, false, "Can't add card %" PRIu64 "(%s),%s. Card number beyond 32 bits", card, t, name);
        return 0;
    }
    const bool byName = lockCardGetIdxByName(&cards, name) >= 0;
    // Unique as the lock holds it: a card it would keep as one it has is the
    // same card to it, and the counts would never match the list.
    const bool byId = heldAlready(cards, card, type);
    if (byName || byId) {
        push(l, false, false, "Can't add card %" PRIu64 "(%s),%s. %s", card, t, name,
             byName && byId ? "Not unique name and ID"
                 : byId     ? "Not unique ID"
                            : "Not unique name");
        return 0;
    }
    bool written;
    // Classic cards use the card word with its firmware flag, and Plus cards use it with flag 0.
    // The other types in range go in a card frame and, like Plus, need new firmware.
    if (type == RFID_CARD_MIFARE_CLASSIC) {
        written = cardWordWrite(d, kRegAddCard, cardWordFlag(l), card);
    } else if (type >= RFID_CARD_MIFARE_PLUS && type <= RFID_CARD_HID_PROX) {
        if (!newFirmware(l)) {
            push(l, false, false, "Can't add new card %u(%s),%s: device doesn't support it", (uint32_t)card, t, name);
            return 0;
        }
        written = type == RFID_CARD_MIFARE_PLUS ? cardWordWrite(d, kRegAddCard, 0, card)
                                                : cardFrameWrite(d, kFrameAdd, type, card);
    } else {
        syslog(LOG_ERR, "Unknown card type: %d", (int)type);
        return 0;
    }
    if (!written) return 0;
    // Once the lock took the card, 1 is returned even when the list or its file could not keep it;
    // the messages tell which.
    int rc = lockCardsAddUniqueCard(&cards, card, type, name);
    if (rc != 0)
        push(l, false, false, "Can't add new card %" PRIu64 "(%s),%s to card array, err: %d", card, t, name, rc);
    rc = lockCardsSave(&cards, l.config.conf);
    if (rc == 0)
        push(l, false, false, "Card %" PRIu64 "(%s),%s successfully added", card, t, name);
    else
        push(l, false, false, "Can't save new card %" PRIu64 "(%s),%s to file, err: %d", card, t, name, rc);
    return 1;
}

uint8_t deleteCard(DeviceRuntime* d, uint64_t card, uint32_t type)
{
    CardLockRuntime& l = d->typeData.lock;
    LockCardList& cards = cardsOf(d);
    const char* t = rfidCardTypeToStr(type);
    // A card absent from the list, by number and type, is refused before anything is written to
    // the lock.
    if (lockCardGetIdxByID(&cards, card, type) < 0) return 0;
    if (!acsCardFits(card)) {
        // A number the lock cannot hold was never written whole: deleting its
        // low 32 bits could take another card. It leaves the list only; a
        // lock that kept those bits disagrees with the list in its counts and
        // is cleared and written again.
        lockCardRemove(&cards, card, type);
        const int rc = lockCardsSave(&cards, l.config.conf);
        push(l, false, false, "Card %" PRIu64 "(%s) beyond 32 bits deleted from the card list%s", card, t,
             rc == 0 ? "" : ", can't save card list");
        return 1;
    }
    bool written;
    if (type == RFID_CARD_MIFARE_CLASSIC) {
        written = cardWordWrite(d, kRegDeleteCard, cardWordFlag(l), card);
    } else if (type >= RFID_CARD_MIFARE_PLUS && type <= RFID_CARD_HID_PROX) {
        if (!newFirmware(l)) {
            push(l, false, false, "Can't delete card %u(%s): device doesn't support it", (uint32_t)card, t);
            return 0;
        }
        written = type == RFID_CARD_MIFARE_PLUS ? cardWordWrite(d, kRegDeleteCard, 0, card)
                                                : cardFrameWrite(d, kFrameDelete, type, card);
    } else {
        syslog(LOG_ERR, "Unknown card type: %d", (int)type);
        return 0;
    }
    if (!written) return 0;
    // The card leaves the list only after the lock confirmed the delete.
    lockCardRemove(&cards, card, type);
    // The lock no longer holds the card; the message says whether the list kept up.
    int rc = lockCardsSave(&cards, l.config.conf);
    if (rc == 0)
        push(l, false, false, "Card %" PRIu64 "(%s) successfully deleted", card, t);
    else
        push(l, false, false, "Card %" PRIu64 "(%s) deleted, can't save card list, err: %d", card, t, rc);
    return 1;
}

uint8_t command(DeviceRuntime* d, ExtdevCommand c)
{
    CardLockRuntime& l = d->typeData.lock;
    char name[21];
    uint8_t answer = 0;
    switch (c.code) {
    case EXTDEV_CMD_LOCK_OPEN:
        // A confirmed open starts the unblocked period here, so decodeBlock's expiry runs from
        // this moment.
        if (registerWrite(d, kRegOpen, kOpenValue, kOpenTries)) {
            l.unblocked = true;
            l.unblockStart = monotonicSeconds();
            l.lastUnlockTime = wallSeconds();
            answer = 1;
        }
        break;
    case EXTDEV_CMD_LOCK_CARDS_CLEAR:
        // The list is emptied only after the lock confirmed the delete-all. The 1.5 s pause
        // follows.
        if (deleteAll(d)) {
            LockCardList& cards = cardsOf(d);
            std::memset(&cards, 0, sizeof cards);
            int rc = lockCardsSave(&cards, l.config.conf);
            if (rc == 0)
                push(l, false, false, "All cards successfully deleted");
            else
                push(l, false, false, "All cards deleted, can't save card list, err: %d", rc);
            sleepMicroseconds(kClearPauseUs);
            answer = 1;
        }
        break;
    case EXTDEV_CMD_LOCK_CARD_ADD: {
        uint64_t card;
        uint32_t type;
        char employee[kLockCardNameLength];
        // Command data layout: card number in 8 bytes at offset 0, type in 4 bytes at 8, holder's
        // name from 12, cut to kLockCardNameLength - 1 characters and terminated here.
        std::memcpy(&card, c.data, sizeof card);
        std::memcpy(&type, c.data + 8, sizeof type);
        std::memcpy(employee, c.data + 12, kLockCardNameLength - 1);
        employee[kLockCardNameLength - 1] = '\0';
        answer = addCard(d, card, type, employee);
        break;
    }
    case EXTDEV_CMD_LOCK_CARD_DELETE: {
        uint64_t card;
        uint32_t type;
        std::memcpy(&card, c.data, sizeof card);
        std::memcpy(&type, c.data + 8, sizeof type);
        answer = deleteCard(d, card, type);
        break;
    }
    case EXTDEV_CMD_LOCK_CARDMENU_CLEAR:
        l.lastFailedCard = 0;
        answer = 1;
        break;
    // Both second-factor commands mark the settings for storing and store them at once. They
    // return 1 without flushing queued messages.
    case EXTDEV_CMD_LOCK_2FA_DISABLE:
        syslog(LOG_ERR, "\"%s\": 2FA disabled", deviceDisplayName(d, name));
        l.config.device2FA_uri = -1;
        d->storePending = true;
        devicesSettingsStore(deviceTableGet());
        syslog(LOG_INFO, "Update device config (initiated by device)");
        return 1;
    case EXTDEV_CMD_LOCK_2FA_ASSIGN: {
        uint16_t uri;
        // The new second-factor uri is a 16-bit value at offset 70 of the command data.
        std::memcpy(&uri, c.data + 70, sizeof uri);
        syslog(LOG_ERR, "\"%s\": 2FA enabled, dev uri: %u", deviceDisplayName(d, name), uri);
        l.config.device2FA_uri = uri;
        d->storePending = true;
        devicesSettingsStore(deviceTableGet());
        syslog(LOG_INFO, "Update device config (initiated by device)");
        return 1;
    }
    default:
        syslog(LOG_ERR, "Unknown lock cmd: %d", (int)c.code);
        answer = 0;
        break;
    }
    flush(d);
    return answer;
}

void reportFill(ExtdevReportEntry* e, const DeviceRuntime* d)
{
    const CardLockRuntime& l = d->typeData.lock;
    CardLockReport& r = e->part.lock;
    r.lastFailedCard = l.lastFailedCard;
    r.lastFailedCardType = l.lastFailedCardType;
    r.lastSwipedCard = l.lastSwipedCard;
    r.lastSwipedCardType = l.lastSwipedCardType;
    r.lastSwipedCardTimestamp = l.lastSwipedTime;
    r.lastSwipedCardSuccess = l.lastSwipedSuccess ? 1 : 0;
    r.lastUnlockTimestamp = l.lastUnlockTime;
    r.lastOpenTimestamp = l.lastOpenTime;
    r.dataTimestamp = l.dataTime;
    r.notSupported = l.firmware == kFw0103 && l.modelCode == kModel5383 ? 1 : 0;
    r.error = l.countMismatch ? 1 : 0;
    // Mode 1 gives lock status 1, mode 3 gives 2, and modes 2 and 4 (door 1) give 3; mode 0 gives
    // 0. lockOpen follows the unblocked modes 3 and 4.
    r.lockStatus = l.mode == 1 ? 1 : l.mode == 3 ? 2 : (l.mode == 2 || l.mode == 4) ? 3 : 0;
    r.lockOpen = l.mode == 3 || l.mode == 4 ? 1 : 0;
    r.doorhubUri = l.config.doorhubUri;
}

void settingsApply(DeviceRuntime* d, const uDevicesConfig_t* s)
{
    CardLockRuntime& l = d->typeData.lock;
    const CardLockConfig& c = s->lock;
    char name[21];
    uint8_t address = (uint8_t)c.address;
    const bool behindHub = c.doorhubUri >= 0;
    // Behind a door hub the address comes from the hub's offset for a lock, falling back to the
    // configured address when the hub is not found.
    if (behindHub && !doorhubAddressFor((SensorUri)c.doorhubUri, DOORHUB_OFFSET_LOCK, &address)) {
        address = (uint8_t)c.address;
        syslog(LOG_ERR, "Can't find doorhub with uri %u for lock \"%s\". Using address %u", (unsigned)c.doorhubUri,
               deviceDisplayName(d, name), address);
    }
    // The lock itself is told its new address only when it stands alone, its old address is 1-49
    // and it has a handle. The handle and the stored address take the new address whatever that
    // write returned.
    if (address != l.address) {
        if (!behindHub && l.address != 0 && l.address <= kStandaloneReaddressMax && d->mbHandle != nullptr)
            registerWrite(d, kRegAddress, address, kAddressTries);
        if (d->mbHandle != nullptr) d->mbHandle->address = address;
        l.address = address;
    }
    // A changed open time clears openTimeWritten, so the next exchange writes it to the lock.
    if (c.waitOpeningLock != l.waitOpeningApplied) l.openTimeWritten = false;
    l.waitOpeningApplied = c.waitOpeningLock;
    l.config = c;
    l.config.model = 0;
    // A disabled lock keeps its settings, but no card-list file is created or loaded.
    if (!deviceEnabled(d)) return;
    if (l.config.conf[0] == '\0') {
        // A new name for the lock's card list, never one another lock's file has.
        for (int attempt = 0; attempt < 100; ++attempt) {
            char file[sizeof l.config.conf];
            // The name is monotonic seconds, then typeIndex, then "-attempt" after the first try.
            // At 1234 s, index 2 gives "12342.json", and a third retry gives "12342-3.json". A
            // taken name tries the next attempt; any other error leaves conf empty.
            std::snprintf(file, sizeof file, "%ld%d%s.json", (long)monotonicSeconds(), (int)d->typeIndex,
                          attempt ? std::to_string(attempt).insert(0, "-").c_str() : "");
            int rc = lockCardsCreate(file);
            if (rc == PDU_FILE_NAME_TWICE) continue;
            if (rc != 0) break;
            std::memcpy(l.config.conf, file, sizeof file);
            syslog(LOG_INFO, "%s: Card's file name %s", deviceDisplayName(d, name), file);
            // isNew makes the next poll report a settings change, so the new file name is stored.
            d->isNew = true;
            break;
        }
    }
    // A name refused by lockCardsFileNameValid, including an empty one, leaves the lock with an
    // empty card list.
    if (!lockCardsFileNameValid(l.config.conf)) {
        if (l.config.conf[0] != '\0')
            syslog(LOG_ERR, "%s: card list name \"%.64s\" refused", deviceDisplayName(d, name), l.config.conf);
        std::memset(&cardsOf(d), 0, sizeof(LockCardList));
        return;
    }
    lockCardsLoad(&cardsOf(d), l.config.conf);
}

void settingsStore(const DeviceRuntime* d, uDevicesConfig_t* s)
{
    // Zeroed first so no bytes of another device type's settings stay in the union.
    std::memset(s, 0, sizeof *s);
    s->lock = d->typeData.lock.config;
}

// What its Opened, Closed, Blocked and Unblocked compare against: a process
// started again goes on from the door and lock it announced, and only a lock
// never announced (mode 0) takes its first reading silently. The unblock's
// start is on the monotonic clock, which runs on across a restart.
void history(DeviceRuntime* d, HistoryFields& f)
{
    CardLockRuntime& l = d->typeData.lock;
    f.field(l.mode);
    f.field(l.doorContact);
    f.field(l.unblocked);
    f.field(l.unblockStart);
}

}  // namespace

DeviceTypeOps cardLockOps()
{
    // Filled by position, so the order must follow DeviceTypeOps' fields. The third slot, left
    // empty, is where atsOps sets firmwareUpdate by name.
    return {init, deinit, nullptr, poll, command, reportFill, settingsApply, settingsStore, history};
}

}  // namespace extdevd
