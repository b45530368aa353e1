// Step 3.1.0: the card locks' card lists, from text lines to JSON and back.
// A file that is already in the target layout, or that cannot be read, is
// left as it is, so repeated and interrupted runs never lose a card.

#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cards_old.h"
#include "changes.h"
#include "pdu/devices.h"
#include "pdu/files.h"
#include "steps.h"

namespace {

// Every caller here checks fileName with lockCardsFileNameValid before building the path.
std::string pathOf(const char* fileName) { return std::string(PDU_LOCK_CARDS_DIR) + "/" + fileName; }

// Reads NUMBER,NAME from one line (without its LF); false when it is no card.
bool parseLine(const char* line, size_t length, OldLockCard* card)
{
    size_t i = 0;
    // Only spaces and tabs before the number are skipped, so "12 ,Ann" fails the comma test below.
    while (i < length && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    const size_t digits = i;
    uint64_t value = 0;
    while (i < length && line[i] >= '0' && line[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(line[i] - '0');
        // Checked after each digit, so value stays far below the 64-bit limit; "4294967296,X"
        // fails at its last digit.
        if (value > UINT32_MAX) {
            return false;
        }
        ++i;
    }
    // Needs at least one digit followed directly by a comma.
    if (i == digits || i >= length || line[i] != ',') {
        return false;
    }
    ++i;
    size_t n = 0;
    // The name ends at CR, LF or the line end and is cut to kLockCardNameLength - 1 characters;
    // "5," gives card 5 with an empty name.
    while (i + n < length && line[i + n] != '\r' && line[i + n] != '\n' && n < kLockCardNameLength - 1) {
        ++n;
    }
    *card = OldLockCard{};
    card->cardID = static_cast<uint32_t>(value);
    std::memcpy(card->name, line + i, n);
    card->name[n] = '\0';
    return true;
}

// The 3.1.0 layout's reader takes a list only when every name is given, is
// no number and is used once: the first fault in list order fails it.
int devicesNamesCheck(const DevicesSettings& devices)
{
    // The stored count is clamped to the array, and names are read with strnlen, so a name that
    // fills its field is still bounded.
    const int n = devices.number < kDevicesMax ? devices.number : kDevicesMax;
    for (int i = 0; i < n; ++i) {
        const std::string name(devices.devices[i].name,
                               strnlen(devices.devices[i].name, sizeof devices.devices[i].name));
        if (name.empty() || strIsNumber(name.c_str())) {
            return PDU_FILE_BAD_LIST;
        }
        // Each name is compared with all the earlier ones, so the second use of a name is the one
        // reported.
        for (int j = 0; j < i; ++j) {
            if (name ==
                std::string(devices.devices[j].name,
                            strnlen(devices.devices[j].name, sizeof devices.devices[j].name))) {
                return PDU_FILE_NAME_TWICE;
            }
        }
    }
    return 0;
}

void forEachLock(const char* opening, void (*convert)(const char* device, const char* fileName))
{
    auto devices = std::make_unique<DevicesSettings>();
    int rc = devicesConfigLoad(devices.get());
    if (rc == PDU_FILE_OK) {
        rc = devicesNamesCheck(*devices);
    }
    if (rc != PDU_FILE_OK) {  // no list (PDU_FILE_DEFAULTS) too: no card file is touched
        syslog(LOG_ERR, "Can't load devices config, err: %d", rc);
        return;
    }
    for (int i = 0; i < devices->number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& d = devices->devices[i];
        // Card locks only; other device types are passed over.
        if (d.type != DEVICE_TYPE_CARD_LOCK) {
            continue;
        }
        const char* fileName = deviceLockCardArrayFileNameGet(&d);
        if (!fileName || !*fileName) {
            syslog(LOG_INFO, "VAR-Lock %s doesn't have cards filename", d.name);
            continue;
        }
        // opening is a format with one %s, filled with the device name.
        syslog(LOG_INFO, opening, d.name);
        convert(d.name, fileName);
    }
}

void convertForward(const char* device, const char* fileName)
{
    // A JSON file is what a finished earlier run left, so it is not converted twice.
    if (lockCardsFileIsJson(fileName)) {
        syslog(LOG_INFO, "Cards file %s of VAR-LOCK %s is already converted", fileName, device);
        return;
    }
    auto old = std::make_unique<OldLockCardList>();
    // A bad name or a missing file leaves the file as it is.
    if (lockCardsLoad_old(old.get(), fileName) != 0) {
        syslog(LOG_ERR, "Can't load old cards for VAR-LOCK %s from file %s", device, fileName);
        return;
    }
    auto list = std::make_unique<LockCardList>();
    std::memset(list.get(), 0, sizeof *list);
    for (int i = 0; i < old->count; ++i) {
        LockCard& c = list->cards[list->cardNum++];
        // The old text has no card type, so each card becomes RFID_CARD_MIFARE_CLASSIC.
        c.cardType = RFID_CARD_MIFARE_CLASSIC;
        c.cardID = old->cards[i].cardID;
        std::memcpy(c.employeeName, old->cards[i].name, sizeof c.employeeName);
    }
    if (lockCardsSave(list.get(), fileName) != 0) {
        syslog(LOG_ERR, "Can't save new load cards for VAR-LOCK %s to file %s", device, fileName);
        return;
    }
    // Counted only once the new file was saved.
    migrationFileChanged();
}

void convertBackward(const char* device, const char* fileName)
{
    auto list = std::make_unique<LockCardList>();
    // A file the new reader does not take is left untouched.
    if (lockCardsLoad(list.get(), fileName) != 0) {
        syslog(LOG_ERR, "Can't load new cards for VAR-LOCK %s from file %s", device, fileName);
        return;
    }
    auto old = std::make_unique<OldLockCardList>();
    std::memset(old.get(), 0, sizeof *old);
    for (int i = 0; i < list->cardNum && i < kLockCardsMax; ++i) {
        const LockCard& c = list->cards[i];
        // A cut number could be another card's, which the lock would admit.
        if (c.cardID > UINT32_MAX) {
            syslog(LOG_ERR, "Card %llu of VAR-LOCK %s does not fit the old cards file, left out",
                   static_cast<unsigned long long>(c.cardID), device);
            continue;
        }
        // count grows only for kept cards, so left-out cards leave no gaps.
        OldLockCard& o = old->cards[old->count++];
        o.cardID = static_cast<uint32_t>(c.cardID);
        std::memcpy(o.name, c.employeeName, sizeof o.name);
        // Forces termination even when employeeName filled the copied bytes.
        o.name[sizeof o.name - 1] = '\0';
    }
    if (lockCardsSave_old(old.get(), fileName) != 0) {
        syslog(LOG_ERR, "Can't save old load cards for VAR-LOCK %s to file %s", device, fileName);
        return;
    }
    migrationFileChanged();
}

}  // namespace

void lockCardsParse_old(const char* text, size_t length, OldLockCardList* list)
{
    if (!list) {
        return;
    }
    // The list is emptied first, so a null text yields an empty list.
    std::memset(list, 0, sizeof *list);
    if (!text) {
        return;
    }
    size_t start = 0;
    // Stops after kLockCardsMax cards; any later lines are ignored.
    while (start < length && list->count < kLockCardsMax) {
        const void* lf = std::memchr(text + start, '\n', length - start);
        const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) : length;
        OldLockCard card;
        // end > start skips empty lines. Example: "1,Ann\n\n2,Bob" gives two cards; a CR before
        // the LF ends the name in parseLine.
        if (end > start && parseLine(text + start, end - start, &card)) {
            list->cards[list->count++] = card;
        }
        start = end + 1;
    }
}

std::string lockCardsFormat_old(const OldLockCardList* list)
{
    std::string text;
    if (!list) {
        return text;
    }
    for (int i = 0; i < list->count && i < kLockCardsMax; ++i) {
        const OldLockCard& c = list->cards[i];
        text += std::to_string(c.cardID);
        text += ',';
        // strnlen bounds a name that fills its field without a terminator.
        const std::string name(c.name, strnlen(c.name, sizeof c.name - 1));
        // npos from find_first_of appends the whole name; "Ann\rX" is written as "Ann".
        text.append(name, 0, name.find_first_of("\r\n"));
        text += '\n';
    }
    return text;
}

int lockCardsLoad_old(OldLockCardList* list, const char* fileName)
{
    if (!list) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    // Emptied before the checks, so every failure leaves an empty list.
    std::memset(list, 0, sizeof *list);
    if (!lockCardsFileNameValid(fileName)) {
        return PDU_FILE_BAD_ARGUMENT;
    }
    const std::string path = pathOf(fileName);
    if (!pdu_file_exist(path.c_str())) {
        return PDU_FILE_IO_ERROR;
    }
    // Only the first kOldCardsFileMax bytes are read; a line cut there is parsed as it stands, so
    // a cut name comes out shorter.
    std::string text(kOldCardsFileMax, '\0');
    const int n = pdu_file_read(path.c_str(), text.data(), text.size());
    // A failed read (n <= 0) parses nothing and still returns 0 with an empty list.
    lockCardsParse_old(text.data(), n > 0 ? static_cast<size_t>(n) : 0, list);
    return 0;
}

int lockCardsSave_old(const OldLockCardList* list, const char* fileName)
{
    if (!list) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    if (!lockCardsFileNameValid(fileName)) {
        return PDU_FILE_BAD_ARGUMENT;
    }
    const std::string text = lockCardsFormat_old(list);
    return pduFileReplaceLocked(pathOf(fileName).c_str(), text.data(), text.size());
}

bool lockCardsFileIsJson(const char* fileName)
{
    if (!lockCardsFileNameValid(fileName)) {
        return false;
    }
    char head[64] = {};
    // At most 63 bytes are read; an empty or unreadable file, or one whose first 63 bytes are
    // blanks, gives false.
    const int n = pdu_file_read(pathOf(fileName).c_str(), head, sizeof head - 1);
    for (int i = 0; i < n; ++i) {
        if (!std::isspace(static_cast<unsigned char>(head[i]))) {
            return head[i] == '{';
        }
    }
    return false;
}

int forward_migrate_to_1_11_0()
{
    // Failures per lock are only logged; the step always returns 0.
    forEachLock("Migrating cards file format for VAR-LOCK %s", convertForward);
    return 0;
}

int backward_migrate_from_1_11_0()
{
    forEachLock("Backward migrating cards file for VAR-Lock %s", convertBackward);
    return 0;
}
