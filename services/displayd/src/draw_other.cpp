// The ETHERNET pages with the address edit and its save confirmation, the
// DEVICES list and the device detail, INFO, the screensaver and the
// circuit-breaker alert.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "displayd.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/util.h"
#include "pdu/identity.h"

namespace displayd {

namespace {

// Constants and helpers used only in this file. kCentre and kRight are the align codes that
// labelSet takes: 0 is left, 1 centred, 2 right. Left-placed text goes through labelAt with an
// explicit x instead.
constexpr int kCentre = 1, kRight = 2;
// The names of the inputs and devices reports (21 bytes, terminated).
constexpr size_t kNameField = 21;

// DeviceType_t codes the detail draws.
enum : uint32_t {
    // The codes have gaps. A type with no case here falls to the default of extdevReading, which
    // returns no icon and empty lines.
    DEV_THERMOMETER = 0,
    DEV_CONDITIONER = 2,
    DEV_THERMOSTAT = 3,
    DEV_CARD_LOCK = 4,
    DEV_FLOOD = 6,
    DEV_TRANSFER_SWITCH = 7,
};

// Copies sizeof T bytes that start at a byte offset into the entry's raw part, so the offset needs
// no alignment. For example, offset 28 with int32_t reads bytes 28 to 31. The caller keeps offset
// plus sizeof T inside raw.
template <class T>
T partValue(const ExtdevReportEntry& e, size_t offset)
{
    T v;
    std::memcpy(&v, e.part.raw + offset, sizeof v);
    return v;
}

// What the device detail shows for one entry: its icon and two lines.
struct Reading {
    // deviceDetailDraw both sets this image on the icon object and hides the icon when the pointer
    // is null.
    const panel::Image* image = nullptr;  // nullptr: the icon is hidden
    // Each line holds at most 23 characters. Both start empty, so a type or state that no case
    // handles shows blank lines.
    char upper[24] = "";
    char lower[24] = "";
};

// Fills both lines at once. snprintf cuts each text to fit its 24-byte buffer and always
// terminates it.
void both(Reading& r, const char* upper, const char* lower)
{
    std::snprintf(r.upper, sizeof r.upper, "%s", upper);
    std::snprintf(r.lower, sizeof r.lower, "%s", lower);
}

// The lower line of an entry whose source is lost.
constexpr const char* kNoData = "NO DATA";

// The upper line is yes or no by set, and the lower line is always "DETECTED". For example, set
// false with "FLOOD" and "FLOOD NOT" gives "FLOOD NOT" over "DETECTED".
void detected(Reading& r, bool set, const char* yes, const char* no) { both(r, set ? yes : no, "DETECTED"); }

// Only the hit detector gets a reading. Every other onboard type returns the default, with no icon
// and empty lines.
Reading onboardReading(const InputsReportOnboard& e)
{
    Reading r;
    if (e.type == INPUT_OB_TYPE_HIT_DETECTOR) {
        r.image = &panel::images::hit;
        detected(r, e.hitDetected != 0, "HIT", "HIT NOT");
    }
    return r;
}

Reading dinReading(const InputsReportDin& e)
{
    namespace img = panel::images;
    Reading r;
    // Level nonzero means the contact is set. What that means depends on the contact kind: a
    // normally-closed door reads set as OPENED, a normally-open door as CLOSED.
    const bool set = e.value.level != 0;
    switch (e.type) {
    case INPUT_DIN_TYPE_DOOR_NC:
        r.image = &img::door;
        both(r, "DOOR", set ? "OPENED" : "CLOSED");
        break;
    case INPUT_DIN_TYPE_DOOR_NO:
        r.image = &img::door;
        both(r, "DOOR", set ? "CLOSED" : "OPENED");
        break;
    case INPUT_DIN_TYPE_IR_MOVE:
        r.image = &img::movement;
        detected(r, set, "MOVEMENT", "MOVE NOT");
        break;
    case INPUT_DIN_TYPE_FIRE:
        r.image = &img::smoke;
        detected(r, set, "SMOKE", "SMOKE NOT");
        break;
    case INPUT_DIN_TYPE_FLOOD_NO:
        r.image = &img::flood;
        detected(r, set, "FLOOD", "FLOOD NOT");
        break;
    case INPUT_DIN_TYPE_FLOOD_NC:
        r.image = &img::flood;
        // A normally-closed flood contact reads the other way round from the normally-open one:
        // set means no water.
        detected(r, set, "FLOOD NOT", "FLOOD");
        break;
    case INPUT_DIN_TYPE_HTS1:
        r.image = &img::thermometer;
        // A lost or not yet read sensor has no figure.
        if (!dinReportHasReading(&e)) {
            both(r, "", kNoData);
            break;
        }
        // Floats are converted to double explicitly because snprintf is variadic.
        std::snprintf(r.upper, sizeof r.upper, "%.2f C", double(e.value.hts1.temperature));
        std::snprintf(r.lower, sizeof r.lower, "%.2f %%", double(e.value.hts1.humidity));
        break;
    // The generic inputs set no image, so the detail hides the icon while still showing both
    // lines.
    case INPUT_DIN_TYPE_INPUT_NO: both(r, set ? "INPUT" : "INPUT NOT", "TRIGGERED"); break;
    case INPUT_DIN_TYPE_INPUT_NC: both(r, set ? "INPUT NOT" : "INPUT", "TRIGGERED"); break;
    default: break;
    }
    return r;
}

Reading ainReading(const InputsReportAin& e)
{
    namespace img = panel::images;
    Reading r;
    // Line-fault states are checked before the type. A broken or shorted line therefore overrides
    // whatever the type would show.
    if (e.state == AIN_STATE_OPEN_CIRCUIT) {
        r.image = &img::line;
        both(r, "LINE", "BROKEN");
        return r;
    }
    // Over-range and no power are both shown as a short circuit.
    if (e.state == AIN_STATE_OVERRANGE || e.state == AIN_STATE_NO_POWER) {
        r.image = &img::line;
        both(r, "SHORT", "CIRCUIT");
        return r;
    }
    // A state that matches neither of its type's two cases keeps the icon but leaves both lines
    // empty.
    switch (e.type) {
    case INPUT_AIN_TYPE_SMOKE:
        r.image = &img::smoke;
        if (e.state == AIN_STATE_SMOKE_NORMAL) both(r, "SMOKE NOT", "DETECTED");
        if (e.state == AIN_STATE_SMOKE) both(r, "SMOKE", "DETECTED");
        break;
    case INPUT_AIN_TYPE_NAMUR:
        r.image = &img::door;
        if (e.state == AIN_STATE_NAMUR_CLOSED) both(r, "DOOR", "CLOSED");
        if (e.state == AIN_STATE_NAMUR_OPEN) both(r, "DOOR", "OPENED");
        break;
    case INPUT_AIN_TYPE_FLOOD:
        // Water (state 6) is the flood; no water (5) is none.
        r.image = &img::flood;
        if (e.state == AIN_STATE_NO_WATER) both(r, "FLOOD NOT", "DETECTED");
        if (e.state == AIN_STATE_WATER) both(r, "FLOOD", "DETECTED");
        break;
    case INPUT_AIN_TYPE_LOCK:
        r.image = &img::blocker;
        if (e.state == AIN_STATE_2FA_INACTIVE) both(r, "BLOCKER", "BLOCKED");
        if (e.state == AIN_STATE_2FA_ACTIVE) both(r, "BLOCKER", "UNLOCKED");
        break;
    default: break;
    }
    return r;
}

Reading extdevReading(const ExtdevReportEntry& e)
{
    namespace img = panel::images;
    Reading r;
    switch (e.type) {
    case DEV_THERMOMETER:
        r.image = &img::thermometer;
        // The thermometer's float sits at offset 0 and fills only the lower line.
        std::snprintf(r.lower, sizeof r.lower, "%.2f C", double(partValue<float>(e, 0)));
        break;
    case DEV_CONDITIONER: {
        // The first model reports its temperature at 8, the second at 28 with its humidity.
        r.image = &img::conditioner;
        // The value is in tenths of a degree, so 235 prints "23.50 C". A zero at offset 8 switches
        // to offset 28, so a true 0.0 reading at 8 is also taken from 28.
        int32_t tenths = partValue<int32_t>(e, 8);
        if (tenths == 0) tenths = partValue<int32_t>(e, 28);
        std::snprintf(r.upper, sizeof r.upper, "%.2f C", double(tenths) / 10.0);
        const int32_t humidity = partValue<int32_t>(e, 36);
        // A humidity of zero leaves the lower line blank rather than printing "0.00 %".
        if (humidity != 0) std::snprintf(r.lower, sizeof r.lower, "%.2f %%", double(humidity) / 10.0);
        break;
    }
    case DEV_THERMOSTAT:
        r.image = &img::thermometer;
        std::snprintf(r.upper, sizeof r.upper, "%.2f C", double(partValue<float>(e, 16)));
        std::snprintf(r.lower, sizeof r.lower, "%.2f %%", double(partValue<float>(e, 20)));
        break;
    case DEV_CARD_LOCK:
        r.image = &img::lock;
        // Byte 51 nonzero reads as OPENED.
        std::snprintf(r.lower, sizeof r.lower, "%s", partValue<uint8_t>(e, 51) ? "OPENED" : "CLOSED");
        break;
    case DEV_FLOOD:
        r.image = &img::flood;
        detected(r, partValue<uint8_t>(e, 0) != 0, "FLOOD", "FLOOD NOT");
        break;
    case DEV_TRANSFER_SWITCH: {
        r.image = &img::transferSwitch;
        const bool lineA = partValue<uint32_t>(e, 4) == ATS_ACTIVE_LINE_A;
        std::snprintf(r.upper, sizeof r.upper, "%s", lineA ? "LINE: A" : "LINE: B");
        // The voltage shown belongs to the active line: a 16-bit value at offset 8 for line A, or
        // at offset 10 for line B.
        std::snprintf(r.lower, sizeof r.lower, "%d V", int(partValue<uint16_t>(e, lineA ? 8 : 10)));
        break;
    }
    default: break;
    }
    // A lost device (or one not answered yet) has no reading: what it last
    // answered is not shown as its present state.
    if (r.image != nullptr && extdevStateIsLost(e.state)) both(r, "", kNoData);
    return r;
}

}  // namespace

// --- ETHERNET ---

void Displayd::ethernetOverviewDraw()
{
    // On redraw the labels and fixed captions are created. On update the values are refilled.
    // Slots 0 to 8 carry data, and slots 9 and 10 hold the GATE and MAC captions.
    if (page.redraw) {
        topRuleCreate();
        for (int i = 0; i < 11; ++i) newLabel(i);
        labelAt(9, "GATE", 0, 58);
        labelAt(10, "MAC", 0, 91);
    }
    if (!page.update) {
        return;
    }
    const LanIfaceConfig& iface = lanIface();
    char text[32];
    // lanIdx & 1 selects interface 0 or 1, shown as LAN 1 or LAN 2. lanIface uses the same mask,
    // so the title and the values always agree.
    std::snprintf(text, sizeof text, "LAN %hhu", (unsigned char)((page.lanIdx & 1) + 1));
    labelAt(0, text, 0, 3);
    labelSet(1, "DHCP", kRight, 3);
    // The DHCP word stays in place and is hidden whenever the interface's dhcp flag is zero.
    labelHide(1, !iface.dhcp);
    std::snprintf(text, sizeof text, "IP (/%d)", maskPrefixLength(iface.mask));
    labelAt(2, text, 0, 25);
    char halves[2][kSplitText];
    // Each address is split over two centred lines to fit the 64-pixel width. Text that does not
    // match the expression leaves both lines empty.
    textSplit(reHalves_, iface.ip, halves, 2);
    labelSet(3, halves[0], kCentre, 36);
    labelSet(4, halves[1], kCentre, 47);
    textSplit(reHalves_, iface.gw, halves, 2);
    labelSet(5, halves[0], kCentre, 69);
    labelSet(6, halves[1], kCentre, 80);
    char mac[21] = "";
    // LAN 1 shows eth0's MAC and LAN 2 shows eth1's. The buffer starts empty before the getter
    // writes to it.
    if ((page.lanIdx & 1) == 0) {
        pduEth0MacAddressGet(mac, sizeof mac);
    } else {
        pduEth1MacAddressGet(mac, sizeof mac);
    }
    textSplit(reMacHalves_, mac, halves, 2);
    labelSet(7, halves[0], kCentre, 102);
    labelSet(8, halves[1], kCentre, 113);
}

void Displayd::ethernetDetailDraw()
{
    if (page.redraw) {
        // Slots 0 to 2 are the field captions and slot 3 is the title. Slots 4 to 9 hold the two
        // halves of IP, mask and gateway in that order.
        for (int i = 0; i < 10; ++i) newLabel(i);
        labelSet(0, "IP", kCentre, 16);
        labelSet(1, "MASK", kCentre, 53);
        labelSet(2, "GATE", kCentre, 90);
        newFrame(64, 24);
    }
    if (!page.update) {
        return;
    }
    const LanIfaceConfig& iface = lanIface();
    char text[16];
    std::snprintf(text, sizeof text, "LAN %hhu", (unsigned char)((page.lanIdx & 1) + 1));
    labelSet(3, text, kCentre, 3);
    const char* fields[3] = {iface.ip, iface.mask, iface.gw};
    for (int f = 0; f < 3; ++f) {
        char halves[2][kSplitText];
        textSplit(reHalves_, fields[f], halves, 2);
        labelSet(4 + 2 * f, halves[0], kCentre, 27 + 37 * f);
        labelSet(5 + 2 * f, halves[1], kCentre, 38 + 37 * f);
    }
    if (obj.frame) {
        // The 24-pixel frame is placed at 26+37 times (cursor mod 3). For example, cursor 2 gives
        // 100, which encloses the gateway halves at 101 and 112.
        obj.frame->setPos(0, 26 + 37 * (page.cursor % 3));
    }
}

void Displayd::addressEditDraw()
{
    static const char* const kFields[] = {"IP", "MASK", "GATE"};
    // Field 0 is IP, 1 is mask and 2 is gateway, picked from the cursor mod 3.
    const unsigned field = page.cursor % 3;
    if (page.redraw) {
        for (int i = 0; i < 6; ++i) newLabel(i);
        // The field caption is written only on redraw, so a change of field shows only after the
        // page is rebuilt.
        labelSet(0, kFields[field], kCentre, 36);
        labelSet(1, "config", kCentre, 47);
        newFrame(20, 12);
    }
    if (!page.update) {
        return;
    }
    const LanIfaceConfig& iface = lanIface();
    const char* text = field == 0 ? iface.ip : field == 1 ? iface.mask : iface.gw;
    char octets[4][kSplitText];
    textSplit(reOctets_, text, octets, 4);
    for (int i = 0; i < 4; ++i) {
        labelSet(2 + i, octets[i], kCentre, 69 + 11 * i);
    }
    if (obj.frame) {
        // The 20x12 frame sits at x 22, one pixel above octet octetIdx mod 4. For example, octet 3
        // gives y 101.
        obj.frame->setPos(22, 68 + 11 * int(page.octetIdx % 4));
    }
}

void Displayd::saveConfirmDraw()
{
    if (page.redraw) {
        for (int i = 0; i < 3; ++i) newLabel(i);
        labelSet(0, "SAVE", kCentre, 14);
        labelSet(1, "CONFIG?", kCentre, 25);
        labelSet(2, "YES    NO", kCentre, 58);
        newFrame(21, 12);
    }
    if (page.update && obj.frame) {
        // Cursor 0 frames YES at x 7. Any other value frames NO at x 42.
        obj.frame->setPos(page.cursor == 0 ? 7 : 42, 57);
    }
}

// --- DEVICES ---

void Displayd::devicesListDraw()
{
    // The empty and non-empty layouts use different slots. The list is therefore rebuilt from a
    // clean screen whenever its emptiness changes between passes.
    const int count = devicesCount();
    // A list that became empty, or no longer is, since it was built is built again.
    bool build = page.redraw;
    if (!build && devicesListEmpty_ != (count == 0)) {
        display.clean();
        // Object slots are valid only until the screen is cleared, so they are reset together with
        // it.
        obj = PageObjects{};
        build = true;
    }
    devicesListEmpty_ = count == 0;
    if (count == 0) {
        if (build) {
            newLabel(0);
            labelSet(0, "NO DEVICES", kCentre, 58);
        }
        return;
    }
    if (build) {
        topRuleCreate();
        // Slot 20 holds the title. Slots 0 to 9 hold names and 10 to 19 hold statuses, all hidden
        // until a row fills them.
        newLabel(20);
        labelSet(20, "DEVICES", kCentre, 3);
        for (int i = 0; i < 2 * kDeviceRows; ++i) {
            newLabel(i);
            labelHide(i, true);
        }
    }
    int row = 0;
    for (int i = 0; i < count && row < kDeviceRows; ++i) {
        const DeviceEntry e = deviceEntry(i);
        // External devices take rows 1 to 9 only.
        if (e.group == DeviceEntry::EXTDEV && row >= kDeviceRows - 1) {
            break;
        }
        // Six bytes of the name, its last character whole.
        char name[8];
        // The name is bounded by kNameField, so a report field without a terminator is never read
        // past 21 bytes. At most 7 bytes are copied into name.
        const auto shortName = [&name](const char* text) {
            pduCopyField(name, 7, pduUtf8Prefix(std::string_view(text, strnlen(text, kNameField)), 6).c_str());
        };
        uint32_t status = 0;
        switch (e.group) {
        case DeviceEntry::ONBOARD: {
            const InputsReportOnboard& ob = inputsReport.onboards[e.index];
            // A hit detector is listed as "Accel" whatever its configured name.
            shortName(ob.type == INPUT_OB_TYPE_HIT_DETECTOR ? "Accel" : ob.common.name);
            status = ob.common.status;
            break;
        }
        case DeviceEntry::DIN:
            shortName(inputsReport.dins[e.index].common.name);
            status = inputsReport.dins[e.index].common.status;
            break;
        case DeviceEntry::AIN:
            shortName(inputsReport.ains[e.index].common.name);
            status = inputsReport.ains[e.index].common.status;
            break;
        case DeviceEntry::EXTDEV:
            shortName(extdev.device[e.index].name);
            status = extdev.device[e.index].status;
            break;
        // An entry of group NONE is skipped without using up a row.
        default: continue;
        }
        // Row r sits at 11(r+1)+10: row 0 at 21, and the tenth row at 120.
        const int y = 11 * (row + 1) + 10;
        labelAt(row, name, 0, y);
        labelSet(kDeviceRows + row, statusShortWord(status), kRight, y);
        labelHide(row, false);
        labelHide(kDeviceRows + row, false);
        ++row;
    }
    // Rows past the last filled one are hidden, so a list that shrank leaves no stale rows behind.
    for (int r = row; r < kDeviceRows; ++r) {
        labelHide(r, true);
        labelHide(kDeviceRows + r, true);
    }
}

void Displayd::deviceDetailDraw()
{
    if (page.redraw) {
        for (int i = 0; i < 5; ++i) newLabel(i);
        // The icon is placed at (16, 36), above the two reading lines at 80 and 91.
        obj.icon = display.createImage();
        if (obj.icon) {
            obj.icon->setPos(16, 36);
        }
    }
    // The entry is chosen by the page cursor. A NONE entry leaves an empty name, status 0 and the
    // default reading.
    const DeviceEntry e = deviceEntry(page.cursor);
    const char* name = "";
    uint32_t status = 0;
    Reading reading;
    switch (e.group) {
    case DeviceEntry::ONBOARD:
        name = inputsReport.onboards[e.index].common.name;
        status = inputsReport.onboards[e.index].common.status;
        reading = onboardReading(inputsReport.onboards[e.index]);
        break;
    case DeviceEntry::DIN:
        name = inputsReport.dins[e.index].common.name;
        status = inputsReport.dins[e.index].common.status;
        reading = dinReading(inputsReport.dins[e.index]);
        break;
    case DeviceEntry::AIN:
        name = inputsReport.ains[e.index].common.name;
        status = inputsReport.ains[e.index].common.status;
        reading = ainReading(inputsReport.ains[e.index]);
        break;
    case DeviceEntry::EXTDEV:
        name = extdev.device[e.index].name;
        status = extdev.device[e.index].status;
        reading = extdevReading(extdev.device[e.index]);
        break;
    default: break;
    }
    // The title and name change only on update. The status, icon and lines below are refreshed on
    // every pass from the report copies.
    if (page.update) {
        char text[24];
        // Numbering starts at 1: cursor 0 shows "DEVICE 1".
        std::snprintf(text, sizeof text, "DEVICE %hu", (unsigned short)(page.cursor + 1));
        labelSet(0, text, kCentre, 3);
        // The name is cut to a 9-byte UTF-8 prefix, bounded by kNameField like the list's names.
        pduCopyField(text, pduUtf8Prefix(std::string_view(name, strnlen(name, kNameField)), 9).c_str());
        labelSet(1, text, kCentre, 14);
    }
    labelSet(2, statusLongWord(status), kCentre, 102);
    // A type without a reading shows no icon and empty lines, never what the
    // previous entry left.
    if (obj.icon) {
        obj.icon->setImage(reading.image);
        obj.icon->setHidden(reading.image == nullptr);
    }
    labelSet(3, reading.upper, kCentre, 80);
    labelSet(4, reading.lower, kCentre, 91);
}

// --- INFO ---

void Displayd::infoDraw()
{
    // Everything is drawn once, on redraw. Values do not refresh while the page stays open.
    if (!page.redraw) {
        return;
    }
    topRuleCreate();
    for (int i = 0; i < 8; ++i) newLabel(i);
    char text[64];
    // Cursor 0 shows the PDU's serial and model. Any other value shows the controller's serial and
    // versions.
    if (page.cursor == 0) {
        labelSet(0, "PDU", kCentre, 3);
        labelSet(1, "S/N", kCentre, 25);
        const uint32_t serial = eepromGetCrossBoardSerial();
        // A cross-board serial of 0 is shown as "Unknown".
        if (serial == 0) {
            std::snprintf(text, sizeof text, "Unknown");
        } else {
            std::snprintf(text, sizeof text, "%u", serial);
        }
        labelSet(2, text, kCentre, 36);
        labelSet(3, "Model", kCentre, 58);
        char modelText[50] = "";
        // A failing getter is treated as an empty model, which shows "Unknown".
        if (pduModelStringGet(modelText, sizeof modelText) != 0) {
            modelText[0] = '\0';
        }
        const size_t length = std::strlen(modelText);
        if (length == 0) {
            labelSet(4, "Unknown", kCentre, 69);
        }
        // The model is split into at most four 11-character lines at 69, 80, 91 and 102. For
        // example, a length of 25 gives pieces from offsets 0, 11 and 22. Characters past the 44th
        // are not shown.
        for (int piece = 0; piece < 4 && size_t(piece) * 11 < length; ++piece) {
            std::snprintf(text, sizeof text, "%.11s", modelText + piece * 11);
            labelSet(4 + piece, text, kCentre, 69 + 11 * piece);
        }
    } else {
        labelSet(0, "Controller", kCentre, 3);
        labelSet(1, "S/N", kCentre, 25);
        char serial[12] = "";
        // A failing serial getter leaves a blank line.
        if (pduSerialNumberGet(serial, sizeof serial) != 0) {
            serial[0] = '\0';
        }
        labelSet(2, serial, kCentre, 36);
        labelSet(3, "SW Ver.", kCentre, 58);
        char version[16] = "";
        pduSwVersionGet(version, sizeof version);
        labelSet(4, version, kCentre, 69);
        labelSet(5, "HW Ver.", kCentre, 91);
        char revision[11] = "";
        pduHwRevisionGet(revision, sizeof revision);
        labelSet(6, revision, kCentre, 102);
    }
}

// --- screensaver and alert ---

void Displayd::screensaverDraw()
{
    if (page.redraw) {
        newLabel(0);
        newLabel(1);
    }
    char text[32];
    // The two lines are drawn on every pass at (saverX, saverY) and 10 pixels below it. Only the
    // first phase of the first unit is shown.
    if (page.phaseNum != 0) {
        // A phase whose meter is lost shows no figure.
        const RelaysReportPhase& ph = relays.pdu[0].phases[0];
        if (ph.measureIsValid)
            std::snprintf(text, sizeof text, "L1 %.0fV", double(ph.voltage));
        else
            std::snprintf(text, sizeof text, "L1 --V");
        labelAt(0, text, page.saverX, page.saverY);
        if (ph.measureIsValid)
            std::snprintf(text, sizeof text, "%.2fkW", double(ph.power));
        else
            std::snprintf(text, sizeof text, "--kW");
        labelAt(1, text, page.saverX, page.saverY + 10);
        labelHide(1, false);
    } else {
        labelAt(0, "NO PHASES", page.saverX, page.saverY);
        labelHide(1, true);
    }
}

void Displayd::alertLinesSet()
{
    // Each name fits 8 bytes, for example "L3.2".
    char names[kMaxAlertBanks][8];
    int n = 0;
    const uint32_t banks = page.bankNum;
    // Tripped banks are collected in index order, up to both bankNum and kMaxAlertBanks.
    for (int b = 0; b < kMaxAlertBanks && uint32_t(b) < banks; ++b) {
        if (!page.tripped[b]) {
            continue;
        }
        // With six banks, b/2+1 is the phase and b%2+1 its bank: b=3 gives "L2.2". Three banks
        // give "Ln.1", and any other count gives "L1.n".
        if (banks == 6) {
            std::snprintf(names[n++], sizeof names[0], "L%d.%d", b / 2 + 1, b % 2 + 1);
        } else if (banks == 3) {
            std::snprintf(names[n++], sizeof names[0], "L%d.1", b + 1);
        } else {
            std::snprintf(names[n++], sizeof names[0], "L1.%d", b + 1);
        }
    }
    char rows[3][24] = {"", "", ""};
    int rowCount = 0;
    // One or two banks fit on a single row, joined by a comma when both tripped.
    if (banks == 1 || banks == 2) {
        if (n == 2) {
            std::snprintf(rows[0], sizeof rows[0], "%.7s, %.7s", names[0], names[1]);
        } else if (n == 1) {
            std::snprintf(rows[0], sizeof rows[0], "%.7s", names[0]);
        }
        rowCount = n > 0 ? 1 : 0;
    } else if (banks == 3) {
        rowCount = std::min(n, 3);
        for (int i = 0; i < rowCount; ++i) std::snprintf(rows[i], sizeof rows[i], "%.7s", names[i]);
    } else if (banks == 6) {
        // Names are paired per row, with at most three rows. For example, tripped banks 0, 1 and 4
        // give n=3 and two rows, "L1.1, L1.2" and "L3.1".
        rowCount = std::min((n + 1) / 2, 3);
        for (int r = 0; r < rowCount; ++r) {
            if (2 * r + 1 < n) {
                std::snprintf(rows[r], sizeof rows[r], "%.7s, %.7s", names[2 * r], names[2 * r + 1]);
            } else {
                std::snprintf(rows[r], sizeof rows[r], "%.7s", names[2 * r]);
            }
        }
    } else {
        return;  // other bank counts leave the lines as they are
    }
    static const int kOne[] = {102};
    static const int kTwo[] = {102, 113};
    static const int kThree[] = {94, 105, 116};
    // Row positions depend on the count. One or two rows start at 102, and three rows move up to
    // 94, 105 and 116 to fit.
    const int* ys = rowCount == 3 ? kThree : rowCount == 2 ? kTwo : kOne;
    for (int i = 0; i < 3; ++i) {
        if (i < rowCount) {
            labelSet(2 + i, rows[i], kCentre, ys[i]);
        }
        // Rows past rowCount are hidden. A count of 0 hides all three.
        labelHide(2 + i, i >= rowCount);
    }
}

void Displayd::alertDraw()
{
    if (page.redraw) {
        newLabel(0);
        newLabel(1);
        labelSet(0, "CURCUIT", kCentre, 3);
        labelSet(1, "BREAK", kCentre, 14);
        obj.alertImage = display.createImage();
        if (obj.alertImage) {
            obj.alertImage->setImage(&panel::images::alert);
            obj.alertImage->setPos(3, 27);
        }
        for (int i = 2; i < 5; ++i) newLabel(i);
        // Resetting the blink counter on redraw starts the heading in its shown half.
        blinkMs = 0;
    }
    // Each call adds one pass length. The heading is shown during the first half of each blink
    // period and hidden during the second.
    blinkMs += timing::kPassMs;
    const bool shown = blinkMs % timing::kBlinkPeriodMs < timing::kBlinkPeriodMs / 2;
    labelHide(0, !shown);
    labelHide(1, !shown);
    if (page.redraw || page.update) {
        // The bank lines are rebuilt only on redraw or update, not on every blink pass.
        alertLinesSet();
    }
}

}  // namespace displayd
