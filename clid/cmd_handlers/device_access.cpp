// device N settings: the access templates (card lock, keypad panel, door
// hub), their views and actions (open, card memory, lock search).

#include <cinttypes>
#include <cstring>
#include <memory>

#include "cmd_handlers.h"
#include "device_templates.h"
#include "pdu/extdevcmd.h"
#include "pdu/labels.h"
#include "pdu/lockcards.h"

namespace devtpl {

namespace {

// Device addresses accepted for the lock, keypad panel and door hub: 1 to 254, stored in their
// integer fields by a plain cast.
constexpr long kAddressLow = 1;
constexpr long kAddressHigh = 254;
// Range for the lock's "timeout" word, stored in waitOpeningLock; a value outside 5 to 20 answers
// CMD_BAD_VALUE.
constexpr long kOpenTimeoutLow = 5;
constexpr long kOpenTimeoutHigh = 20;
// cardAdd cuts a typed name to this many characters by writing a terminator at this index before
// checking and sending it.
constexpr size_t kCardNameMax = 56;
// cardId rejects text longer than this before parsing, on top of the numeric bound below.
constexpr size_t kCardIdMax = 12;
// Largest card number, 2^32 - 1. "4294967296" has ten characters, so it passes the length check
// but fails this bound.
constexpr unsigned long kCardIdHigh = 4294967295UL;
// Only these rates are accepted for "baud" and "devicesbaud". The first and last entries also
// serve as the parse bounds, so the list must stay sorted ascending.
const long kHubBauds[] = {9600, 19200, 38400, 57600, 115200};
// Temperatures of the hub are signed bytes: the console's upper bound stops
// where the byte does.
constexpr long kHubTempLow = -100;
// Upper bound for the NTC's low thresholds (warnlow, alarmlow); its high thresholds may go up to
// kHubTempHigh.
constexpr long kHubTempLowMax = 100;
constexpr long kHubTempHigh = 127;
// Top of the hysteresis range for the NTC and for each sensor's temp and humid, with 0 as the
// bottom.
constexpr long kHubHystMax = 50;
constexpr long kHumidMax = 100;
// Sensors are numbered 1 to 3 on the console and stored at sensors[0] to sensors[2].
constexpr int kHubSensors = 3;

// Names the door template codes stored by doorhubSettingsSet: 1 for "door_nc" and 2 for "door_no".
// Any other code reads "unknown".
const char* doorTemplateWord(uint32_t t) { return t == 1 ? "door_nc" : t == 2 ? "door_no" : "unknown"; }

const char* sensorTemplateWord(uint32_t t)
{
    // The words match those hubSensorSet accepts for each code, so a view shows the word that
    // would set it.
    return t == DOORHUB_SENSOR_NTC ? "ntc"
        : t == DOORHUB_SENSOR_HTS1 ? "hts1"
        : t == DOORHUB_SENSOR_TS1  ? "1wire"
                                   : "unknown";
}

// The next word as a number within [low, high]; missing or bad: 4.
bool nextValue(long low, long high, long* v)
{
    Word value;
    return parseNumberDec(value.next(), low, high, v) != 0;
}

// Lists the lock's card memory from the file whose name is held in c.conf. A failed load and an
// empty list both print "No data" and still answer CMD_OK.
int cardList(const CardLockConfig& c, OutputBuffer* ob)
{
    auto list = std::make_unique<LockCardList>();
    // The conf field need not end in a terminator, so the buffer is one byte larger than the field
    // to hold the text plus '\0'.
    char file[sizeof c.conf + 1];
    fieldText(file, sizeof file, c.conf, sizeof c.conf);
    if (lockCardsLoad(list.get(), file) != 0 || list->cardNum == 0) {
        outputBufferPrintf(ob, "No data\n");
        return CMD_OK;
    }
    // The loop stops at kLockCardsMax even when the loaded cardNum claims more, so cards[] is not
    // read past that bound. Lines are numbered from 1.
    for (int k = 0; k < list->cardNum && k < kLockCardsMax; ++k) {
        char name[kLockCardNameLength + 1];
        fieldText(name, sizeof name, list->cards[k].employeeName, sizeof list->cards[k].employeeName);
        outputBufferPrintf(ob, "%3d: %" PRIu64 ",%s\n", k + 1, list->cards[k].cardID, name);
    }
    return CMD_OK;
}

// A card number as typed: decimal, 0 to 2^32 - 1.
bool cardId(const char* text, uint64_t* id)
{
    unsigned long v = 0;
    // On rejection *id is left untouched. On success the unsigned long is widened into the 64-bit
    // card number the lock commands take.
    if (std::strlen(text) > kCardIdMax || !parseUnsignedNumber(text, 0, kCardIdHigh, &v)) return false;
    *id = v;
    return true;
}

// Adds one card to the lock at index from the next two words, name then id, and sends it over the
// extdev queue. The card type is fixed to MIFARE Classic.
int cardAdd(int index, OutputBuffer* ob)
{
    // The queue is opened before the words are checked, so every return below first closes it with
    // extdevApiEnd, and so does a failed open.
    if (extdevApiBegin(false) != 0) {
        extdevApiEnd();
        outputBufferPrintf(ob, "Unable to open extdev service queue\n");
        return CMD_INTERNAL_ERROR;
    }
    Word name;
    Word id;
    name.next();
    id.next();
    name.text[kCardNameMax] = '\0';
    uint64_t card = 0;
    // The name must be non-empty and plain per pduLabelIsPlain, and the id must be a valid card
    // number. Every failure shares one message and answers CMD_BAD_VALUE.
    if (name.empty() || id.empty() || !cardId(id.text, &card) || !pduLabelIsPlain(name.text)) {
        extdevApiEnd();
        outputBufferPrintf(ob, "Please provide <name> and <id> parameters\n");
        return CMD_BAD_VALUE;
    }
    const uint8_t i = static_cast<uint8_t>(index);
    // The card menu clear runs only when the add succeeded, because && stops at the first nonzero
    // result. Either one failing reports a send error.
    const bool sent =
        extdevVarlockCardAdd(i, card, RFID_CARD_MIFARE_CLASSIC, name.text) == 0 && extdevVarlockCardmenuClear(i) == 0;
    extdevApiEnd();
    if (!sent) {
        outputBufferPrintf(ob, "Unable to send data to extdev service queue\n");
        return CMD_INTERNAL_ERROR;
    }
    return CMD_OK;
}

int cardRemove(int index, OutputBuffer* ob)
{
    Word id;
    uint64_t card = 0;
    // Unlike cardAdd, the id is checked before the queue is opened, so a bad id returns without
    // touching the queue.
    if (!cardId(id.next(), &card)) return CMD_INTERNAL_ERROR;
    if (extdevApiBegin(false) != 0) {
        extdevApiEnd();
        outputBufferPrintf(ob, "Unable to open extdev service queue\n");
        return CMD_INTERNAL_ERROR;
    }
    const int sent = extdevVarlockCardDelete(static_cast<uint8_t>(index), card, RFID_CARD_MIFARE_CLASSIC);
    extdevApiEnd();
    if (sent != 0) {
        outputBufferPrintf(ob, "Unable to send data to extdev service queue\n");
        return CMD_INTERNAL_ERROR;
    }
    return CMD_OK;
}

// Writes the next word into a 21-byte name field through nameSet. A word that is empty, longer
// than kNameMax or not plain per pduLabelIsPlain leaves the field unchanged and answers
// CMD_BAD_VALUE.
int hubName(char (&field)[21])
{
    Word name;
    name.next();
    if (name.empty() || std::strlen(name.text) > kNameMax || !pduLabelIsPlain(name.text)) return CMD_BAD_VALUE;
    nameSet(field, name.text);
    return CMD_OK;
}

// "warnlow", "warnhigh", "alarmlow", "alarmhigh" of a threshold set.
template <typename T>
int thresholdSet(const char* which, T* warnLow, T* warnHigh, T* alarmLow, T* alarmHigh, long low, long lowMax,
                 long high)
{
    // Each slot pairs a word with its field and bounds. The two low thresholds use [low, lowMax]
    // and the two high ones use [low, high].
    struct Slot {
        const char* word;
        T* field;
        long low, high;
    };
    const Slot slots[] = {{"warnlow", warnLow, low, lowMax},
                          {"warnhigh", warnHigh, low, high},
                          {"alarmlow", alarmLow, low, lowMax},
                          {"alarmhigh", alarmHigh, low, high}};
    // Example with the NTC's bounds (-100, 100, 127): "warnlow 120" is refused and "warnhigh 120"
    // is stored as 120. An unknown word answers CMD_BAD_VALUE without reading a value.
    for (const Slot& s : slots) {
        if (std::strcmp(which, s.word) != 0) continue;
        long v = 0;
        if (!nextValue(s.low, s.high, &v)) return CMD_BAD_VALUE;
        *s.field = static_cast<T>(v);
        return CMD_OK;
    }
    return CMD_BAD_VALUE;
}

// Handles "sensor <1..3>" followed by name, template, or temp/humid with hyst or a threshold word.
// The sensor number is read first and picks the entry that all later steps change.
int hubSensorSet(DoorhubConfig* c)
{
    long k = 0;
    if (!nextValue(1, kHubSensors, &k)) return CMD_BAD_VALUE;
    // k lies within 1..kHubSensors here, so the index runs from 0 to 2.
    DoorhubSensorConfig& s = c->sensors[k - 1];
    Word what;
    what.next();
    if (what.is("name")) return hubName(s.name);
    if (what.is("template")) {
        Word t;
        t.next();
        if (t.is("hts1"))
            s.sensorTemplate = DOORHUB_SENSOR_HTS1;
        else if (t.is("ntc"))
            s.sensorTemplate = DOORHUB_SENSOR_NTC;
        else if (t.is("1wire"))
            s.sensorTemplate = DOORHUB_SENSOR_TS1;
        else
            return CMD_BAD_VALUE;
        return CMD_OK;
    }
    const bool temp = what.is("temp");
    if (!temp && !what.is("humid")) return CMD_BAD_VALUE;
    Word which;
    which.next();
    long v = 0;
    // "hyst" is checked before the threshold words because thresholdSet answers CMD_BAD_VALUE for
    // any word outside its table.
    if (which.is("hyst")) {
        if (!nextValue(0, kHubHystMax, &v)) return CMD_BAD_VALUE;
        (temp ? s.temp_hyst : s.humid_hyst) = static_cast<uint8_t>(v);
        return CMD_OK;
    }
    // Temperatures go to signed bytes with -100..127 allowed for every threshold; humidity goes to
    // unsigned bytes with 0..100.
    if (temp)
        return thresholdSet<int8_t>(which.text, &s.temp_warn_low, &s.temp_warn_high, &s.temp_alarm_low,
                                    &s.temp_alarm_high, kHubTempLow, kHubTempHigh, kHubTempHigh);
    return thresholdSet<uint8_t>(which.text, &s.humid_warn_low, &s.humid_warn_high, &s.humid_alarm_low,
                                 &s.humid_alarm_high, 0, kHumidMax, kHumidMax);
}

}  // namespace

// Handles the lock's "id", "timeout" and "mem" words. "mem" with no further word lists the cards,
// while "clear", "add" and "remove" go to the extdev service for the lock at index.
int lockSettingsSet(int index, CardLockConfig* c, const char* word, OutputBuffer* ob)
{
    long v = 0;
    if (std::strcmp(word, "id") == 0) {
        if (!nextValue(kAddressLow, kAddressHigh, &v)) return CMD_BAD_VALUE;
        c->address = static_cast<uint16_t>(v);
        return CMD_OK;
    }
    if (std::strcmp(word, "timeout") == 0) {
        if (!nextValue(kOpenTimeoutLow, kOpenTimeoutHigh, &v)) return CMD_BAD_VALUE;
        c->waitOpeningLock = static_cast<uint16_t>(v);
        return CMD_OK;
    }
    if (std::strcmp(word, "mem") != 0) return CMD_UNKNOWN_ARG;
    Word what;
    what.next();
    if (what.empty()) return cardList(*c, ob);
    if (what.is("clear"))
        return deviceRequestRun(extdevVarlockCardsClear, static_cast<uint8_t>(index), ob, CMD_INTERNAL_ERROR);
    if (what.is("add")) return cardAdd(index, ob);
    if (what.is("remove")) return cardRemove(index, ob);
    return CMD_UNKNOWN_ARG;
}

// The only action is "open", sent at once to the lock through deviceRequestRun; any other word
// answers CMD_UNKNOWN_ARG.
int lockActionRun(int index, const char* word, OutputBuffer* ob)
{
    if (std::strcmp(word, "open") != 0) return CMD_UNKNOWN_ARG;
    return deviceRequestRun(extdevVarlockOpen, static_cast<uint8_t>(index), ob, CMD_INTERNAL_ERROR);
}

void lockView(OutputBuffer* ob, const CardLockConfig& c)
{
    // strModel may fill its whole field without a terminator, so the copy gets one extra byte.
    char model[sizeof c.strModel + 1];
    fieldText(model, sizeof model, c.strModel, sizeof c.strModel);
    outputBufferPrintf(ob, "  Address:      0x%02X\n  Wait opening timeout:     %d\n  Model:        %s\n", c.address,
                       c.waitOpeningLock, model);
}

// The keypad panel has a single setting, its address, which must lie from 1 to 254.
int hmiSettingsSet(HmiConfig* c, const char* word)
{
    if (std::strcmp(word, "id") != 0) return CMD_UNKNOWN_ARG;
    long v = 0;
    if (!nextValue(kAddressLow, kAddressHigh, &v)) return CMD_BAD_VALUE;
    c->address = static_cast<uint8_t>(v);
    return CMD_OK;
}

void hmiView(OutputBuffer* ob, const HmiConfig& c) { outputBufferPrintf(ob, "  Address:      0x%02X\n", c.address); }

// Door hub settings; the output buffer is unused. Any word not handled below answers CMD_BAD_VALUE
// rather than CMD_UNKNOWN_ARG.
int doorhubSettingsSet(DoorhubConfig* c, const char* word, OutputBuffer*)
{
    long v = 0;
    struct Addr {
        const char* word;
        // A pointer to member lets one loop set id, lockAddr or displayAddr, whichever matches the
        // word.
        uint8_t DoorhubConfig::*field;
    };
    static const Addr kAddrs[] = {{"id", &DoorhubConfig::id},
                                  {"lockaddr", &DoorhubConfig::lockAddr},
                                  {"displayaddr", &DoorhubConfig::displayAddr}};
    for (const Addr& a : kAddrs) {
        if (std::strcmp(word, a.word) != 0) continue;
        if (!nextValue(kAddressLow, kAddressHigh, &v)) return CMD_BAD_VALUE;
        c->*a.field = static_cast<uint8_t>(v);
        return CMD_OK;
    }
    const bool baud = std::strcmp(word, "baud") == 0;
    if (baud || std::strcmp(word, "devicesbaud") == 0) {
        // The range check rejects values outside 9600..115200, and the loop then keeps only listed
        // rates. So 14400 passes the range and still answers CMD_BAD_VALUE.
        if (!nextValue(kHubBauds[0], kHubBauds[std::size(kHubBauds) - 1], &v)) return CMD_BAD_VALUE;
        for (long b : kHubBauds) {
            if (b != v) continue;
            (baud ? c->baud : c->devicesBaud) = static_cast<uint32_t>(v);
            return CMD_OK;
        }
        return CMD_BAD_VALUE;
    }
    // The internal NTC takes name, hyst or a threshold word. Its low thresholds stop at 100 while
    // its high ones reach 127.
    if (std::strcmp(word, "ntc") == 0) {
        DoorhubNtcConfig& n = c->internalNTC;
        Word what;
        what.next();
        if (what.is("name")) return hubName(n.name);
        if (what.is("hyst")) {
            if (!nextValue(0, kHubHystMax, &v)) return CMD_BAD_VALUE;
            // hyst is stored as a signed byte, which holds 0..50.
            n.hyst = static_cast<int8_t>(v);
            return CMD_OK;
        }
        return thresholdSet<int8_t>(what.text, &n.almin_l, &n.almin_h, &n.almaj_l, &n.almaj_h, kHubTempLow,
                                    kHubTempLowMax, kHubTempHigh);
    }
    if (std::strcmp(word, "door") == 0) {
        Word what;
        what.next();
        if (what.is("name")) return hubName(c->door.name);
        if (!what.is("template")) return CMD_BAD_VALUE;
        Word t;
        t.next();
        // The codes written here are the ones doorTemplateWord reads back.
        if (t.is("door_nc"))
            c->door.doorTemplate = 1;
        else if (t.is("door_no"))
            c->door.doorTemplate = 2;
        else
            return CMD_BAD_VALUE;
        return CMD_OK;
    }
    if (std::strcmp(word, "sensor") == 0) return hubSensorSet(c);
    return CMD_BAD_VALUE;
}

// Only "search varlock" is accepted. No word after "search" gives CMD_ARG_MISSING and any other
// word gives CMD_UNKNOWN_ARG.
int doorhubActionRun(int index, const char* word, OutputBuffer* ob)
{
    if (std::strcmp(word, "search") != 0) return CMD_UNKNOWN_ARG;
    Word what;
    if (what.next()[0] == '\0') return CMD_ARG_MISSING;
    if (!what.is("varlock")) return CMD_UNKNOWN_ARG;
    if (extdevApiBegin(false) != 0) {
        extdevApiEnd();
        outputBufferPrintf(ob, "Unable to open extdev service queue\n");
        return CMD_PROCESSING_ERROR;
    }
    const int rc = extdevDoorhubLockSearch(static_cast<uint8_t>(index));
    extdevApiEnd();
    if (rc == 0) return CMD_OK;
    // These two results mean the service was not reached or did not answer, and they get their own
    // message. Any other nonzero result is reported as a failed search, and every failure answers
    // CMD_PROCESSING_ERROR.
    if (rc == kExtdevUnreachable || rc == kExtdevNoAnswer)
        outputBufferPrintf(ob, "Unable to communicate with extdev service\n");
    else
        outputBufferPrintf(ob, "VAR-lock search failed\n");
    return CMD_PROCESSING_ERROR;
}

void doorhubView(OutputBuffer* ob, const DoorhubConfig& c)
{
    // The name fields are 21 bytes and may lack a terminator, so 22 bytes hold the longest name
    // plus '\0'.
    char ntc[22];
    char door[22];
    fieldText(ntc, sizeof ntc, c.internalNTC.name, sizeof c.internalNTC.name);
    fieldText(door, sizeof door, c.door.name, sizeof c.door.name);
    const DoorhubNtcConfig& n = c.internalNTC;
    outputBufferPrintf(ob,
                       "  Address:      0x%02X\n  Baud rate:    %u\n  Devices baud: %u\n  Lock addr:    %u\n"
                       "  Display addr: %u\n  Internal NTC: %s (warn %d..%d, alarm %d..%d, hyst %d)\n"
                       "  Door:         %s (template: %s)\n",
                       c.id, c.baud, c.devicesBaud, c.lockAddr, c.displayAddr, ntc, n.almin_l, n.almin_h, n.almaj_l,
                       n.almaj_h, n.hyst, door, doorTemplateWord(c.door.doorTemplate));
    // One block per sensor, numbered from 1 as the "sensor" setting expects.
    for (int k = 0; k < kHubSensors; ++k) {
        const DoorhubSensorConfig& s = c.sensors[k];
        char name[22];
        fieldText(name, sizeof name, s.name, sizeof s.name);
        outputBufferPrintf(
            ob,
            "  Sensor %u:    %s (template: %s)\n                temp warn %d..%d, alarm %d..%d, hyst %d\n"
            "                humid warn %d..%d, alarm %d..%d, hyst %d\n",
            static_cast<unsigned>(k + 1), name, sensorTemplateWord(s.sensorTemplate), s.temp_warn_low, s.temp_warn_high,
            s.temp_alarm_low, s.temp_alarm_high, s.temp_hyst, s.humid_warn_low, s.humid_warn_high, s.humid_alarm_low,
            s.humid_alarm_high, s.humid_hyst);
    }
}

}  // namespace devtpl
