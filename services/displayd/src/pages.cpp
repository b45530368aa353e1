// The page model: the page state, the key events applied to it, the page
// actions, the address save sequence and the display settings applied.
#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "displayd.h"
#include "pdu/files.h"
#include "pdu/netstate.h"

namespace displayd {

namespace {

// The value is reduced first, and modulo is added so a step of -1 stays non-negative. Example:
// value 0, step -1, modulo 3 gives (0 - 1 + 3) % 3 = 2. A modulo of 0, such as an empty list,
// gives 0.
uint32_t wrap(uint32_t value, int step, uint32_t modulo)
{
    if (modulo == 0) {
        return 0;
    }
    return uint32_t((int64_t(value % modulo) + step + int64_t(modulo)) % int64_t(modulo));
}

}  // namespace

// --- the combined DEVICES list ---

int Displayd::devicesCount() const
{
    // Each group is capped at its own maximum, in the order onboard, DIN, AIN, external, which
    // deviceEntry must follow.
    return std::min<int>(inputsReport.obNumber, kInputsMaxOnboard) +
        std::min<int>(inputsReport.dinNumber, kInputsMaxDin) + std::min<int>(inputsReport.ainNumber, kInputsMaxAin) +
        std::min<int>(extdev.num, kExtdevMaxDevices);
}

// Maps a combined index by subtracting each capped group count in turn. Example: 2 onboard and 1
// DIN give index 2 as DIN 0, and index 3 as AIN 0 if any AIN exist. A negative or too-large index
// gives NONE.
DeviceEntry Displayd::deviceEntry(int i) const
{
    const int ob = std::min<int>(inputsReport.obNumber, kInputsMaxOnboard);
    const int din = std::min<int>(inputsReport.dinNumber, kInputsMaxDin);
    const int ain = std::min<int>(inputsReport.ainNumber, kInputsMaxAin);
    const int ext = std::min<int>(extdev.num, kExtdevMaxDevices);
    if (i < 0) {
        return {DeviceEntry::NONE, 0};
    }
    if (i < ob) {
        return {DeviceEntry::ONBOARD, i};
    }
    i -= ob;
    if (i < din) {
        return {DeviceEntry::DIN, i};
    }
    i -= din;
    if (i < ain) {
        return {DeviceEntry::AIN, i};
    }
    i -= ain;
    if (i < ext) {
        return {DeviceEntry::EXTDEV, i};
    }
    return {DeviceEntry::NONE, 0};
}

// --- page state ---

void Displayd::pageStateInit()
{
    // Everything except snoozeMs goes back to defaults. The phase, bank and outlet counts come
    // from the first relays report.
    const PanelPageState old = page;
    page = PanelPageState{};
    page.snoozeMs = old.snoozeMs;
    const RelaysReportPdu& own = relays.pdu[0];
    page.phaseNum = own.phaseNum;
    page.bankNum = own.bankNum;
    // Outlets past the report's capacity are not shown.
    page.loadNum = uint8_t(std::min<int>(own.loadNum, kRelaysMaxLoads));
    page.editStep = 1;
    page.redraw = page.update = true;
}

// The menu cursor is reset to its first entry and the list indices are cleared. snoozeMs and the
// screensaver position are left as they are.
void Displayd::backToMenu()
{
    page.item = ITEM_POWER;
    page.kind = KIND_MENU;
    page.cursor = 0;
    page.phaseIdx = page.bankIdx = page.lanIdx = page.octetIdx = 0;
    page.redraw = page.update = true;
}

void Displayd::pageResetToMenu()
{
    backToMenu();
    page.saverX = page.saverY = 0;
}

void Displayd::backlightSet(int value) { platform.backlightWrite(value); }

// A turn needs a full redraw. During the screensaver the backlight stays at the saver level. A
// changed timeout restarts the idle count and leaves a running screensaver for the menu.
void Displayd::displaySettingsApply(const DisplaySettings& previous)
{
    const bool turned = displaySettings.rotated != previous.rotated;
    if (turned) {
        display.setRotation(displaySettings.rotated ? panel::Rotation::Deg270 : panel::Rotation::Deg90);
        page.redraw = page.update = true;
    }
    if (page.kind == KIND_SCREENSAVER) {
        backlightSet(timing::kSaverBacklight);
    } else if (displaySettings.brightness != previous.brightness || turned) {
        backlightSet(displaySettings.brightness);
    }
    if (displaySettings.timeout != previous.timeout) {
        idleMs = 0;
        if (saverOn && page.kind == KIND_SCREENSAVER) {
            saverOn = false;
            pageResetToMenu();
            backlightSet(displaySettings.brightness);
        }
    }
}

bool Displayd::lanSettingsEdited()
{
    // The struct is zeroed before loading, and the load's result is not checked.
    LanConfig stored;
    std::memset(&stored, 0, sizeof stored);
    lanConfigLoad(&stored);
    // Only the port being edited is compared, selected by the low bit of lanIdx. strncmp stops at
    // each field's size.
    const LanIfaceConfig& a = stored.iface[page.lanIdx & 1];
    const LanIfaceConfig& b = lanIface();
    return std::strncmp(a.ip, b.ip, sizeof a.ip) != 0 || std::strncmp(a.mask, b.mask, sizeof a.mask) != 0 ||
        std::strncmp(a.gw, b.gw, sizeof a.gw) != 0;
}

// YES saves, applies and confirms, stopping at the first step that fails; NO
// takes the stored settings back.
void Displayd::saveSequence()
{
    page.kind = KIND_DETAIL;
    page.octetIdx = 0;
    // 1 or 2, used only in log messages.
    const unsigned lanNumber = (page.lanIdx & 1) + 1;
    // Cursor 0 is YES.
    if (page.cursor == 0) {
        // The page edits one port's addresses over many key presses: only
        // they go onto the file as it is now, under its change lock, so a
        // change the web, the console or SNMP made meanwhile stays.
        const LanIfaceConfig edited = lanIface();
        LanConfig now;
        const int saved = settingsChange(
            PDU_LAN_CONFIG_PATH, &now, lanConfigLoad,
            [&](LanConfig& c) {
                LanIfaceConfig& to = c.iface[page.lanIdx & 1];
                std::memcpy(to.ip, edited.ip, sizeof to.ip);
                std::memcpy(to.mask, edited.mask, sizeof to.mask);
                std::memcpy(to.gw, edited.gw, sizeof to.gw);
            },
            lanConfigSave);
        // lan is replaced with the file as written only after a successful save.
        if (saved == 0) {
            lan = now;
            lanConfigResolveDhcpAddress(&lan);
        }
        // Apply runs only after a successful save, and confirm only after a successful apply. Each
        // failure is logged and ends the chain.
        if (saved != 0) {
            syslog(LOG_ERR, "Error Saving LAN%hhu Config!", (unsigned char)lanNumber);
        } else if (networkSettingsApply() != 0) {
            syslog(LOG_ERR, "Error Applying LAN%hhu Config!", (unsigned char)lanNumber);
        } else if (networkSettingsConfirm() != 0) {
            syslog(LOG_ERR, "Error Confirming LAN%hhu Config!", (unsigned char)lanNumber);
        }
    } else {
        LanConfig stored;
        std::memset(&stored, 0, sizeof stored);
        // If the reload fails, lan keeps the edited addresses.
        if (!pduFileLoaded(lanConfigLoad(&stored))) {
            syslog(LOG_ERR, "Error Restoring LAN%hhu Config!", (unsigned char)lanNumber);
        } else {
            lan = stored;
            lanConfigResolveDhcpAddress(&lan);
        }
    }
    // Both answers end on the detail page with cursor 2.
    page.cursor = 2;
    page.redraw = page.update = true;
}

// --- keys onto pages ---

void Displayd::updatePage()
{
    PanelKeyEvent event;
    // All queued key events are applied, in the order they were pushed, before anything is drawn.
    while (keyEventPop(&event)) {
        keyEventDispatch(event);
    }
    if (page.redraw) {
        // A redraw clears the display and forgets every object pointer, so the draw methods create
        // them again.
        display.clean();
        obj = PageObjects{};
    }
    drawPage();
    // The flags are cleared after drawing, so the next pass draws only if something sets them
    // again.
    page.redraw = page.update = false;
}

void Displayd::keyEventDispatch(const PanelKeyEvent& event)
{
    // When the display is rotated, Up and Down swap between back and forward.
    const bool turned = displaySettings.rotated != 0;
    switch (event.code) {
    case kKeyEnter: event.isLong ? pageEnterLong() : pageEnter(); break;
    case kKeyUp:
        // gameEntry comes only from holding Up on the INFO overview. The page is checked again
        // because earlier events in the queue may have moved it.
        if (event.gameEntry && page.kind == KIND_OVERVIEW && page.item == ITEM_INFO) {
            page.kind = KIND_GAME;
            page.item = ITEM_GAME_MODE;
            page.cursor = 0;
            page.redraw = page.update = true;
        } else {
            turned ? pageStepBack() : pageStepForward();
        }
        break;
    case kKeyDown: turned ? pageStepForward() : pageStepBack(); break;
    default: break;
    }
}

// Back is a step of -1, forward one of +1: the pages differ only in its sign.
void Displayd::pageStep(int step)
{
    switch (page.kind) {
    case KIND_MENU:
        page.cursor = uint8_t(wrap(page.cursor, step, kMenuItems));
        page.update = true;
        break;
    case KIND_OVERVIEW:
    case KIND_DETAIL:
        if (page.item == ITEM_POWER) {
            // A single phase with two banks steps through the banks, and three phases step through
            // the phases. Any other layout only updates.
            if (page.phaseNum == 1 && page.bankNum == 2) {
                page.bankIdx = wrap(page.bankIdx, step, 2);
            } else if (page.phaseNum == 3) {
                page.phaseIdx = wrap(page.phaseIdx, step, 3);
            }
            page.update = true;
        } else if (page.item == ITEM_SOCKETS && page.kind == KIND_OVERVIEW) {
            if (page.loadNum >= 10) {
                // Only lists of 10 or more outlets page. The cursor counts pages, loadNum /
                // kSocketRows rounded up.
                page.cursor = uint8_t(wrap(page.cursor, step, (page.loadNum + kSocketRows - 1) / kSocketRows));
                page.update = true;
            }
        } else if (page.item == ITEM_SOCKETS) {
            // A loadNum of 0 gives a cursor of 0, through wrap.
            page.cursor = uint8_t(wrap(page.cursor, step, page.loadNum));
            page.update = true;
        } else if (page.item == ITEM_ETHERNET && page.kind == KIND_OVERVIEW) {
            page.lanIdx ^= 1;
            page.update = true;
        } else if (page.item == ITEM_ETHERNET) {
            page.cursor = uint8_t(wrap(page.cursor, step, 3));
            page.update = true;
        } else if (page.item == ITEM_DEVICES && page.kind == KIND_DETAIL) {
            page.cursor = uint8_t(wrap(page.cursor, step, uint32_t(devicesCount())));
            page.update = true;
        } else if (page.item == ITEM_INFO && page.kind == KIND_OVERVIEW) {
            // Switching INFO's page rebuilds it rather than just updating it.
            page.cursor ^= 1;
            page.redraw = page.update = true;
        }
        break;
    case KIND_ADDRESS_EDIT:
        // Back raises the octet, forward lowers it.
        addressOctetStep(page.cursor, -step * page.editStep);
        page.update = true;
        break;
    case KIND_SAVE_CONFIRM:
        page.cursor ^= 1;
        page.update = true;
        break;
    // Any key leaves the screensaver for the menu.
    case KIND_SCREENSAVER: pageResetToMenu(); break;
    case KIND_GAME: gameStep(step); break;
    case KIND_ALERT:
        backToMenu();
        // Any key dismisses the alert to the menu and sets snoozeMs to 1.
        page.snoozeMs = 1;
        break;
    default: break;
    }
}

void Displayd::pageStepBack() { pageStep(-1); }

void Displayd::pageStepForward() { pageStep(1); }

void Displayd::pageEnter()
{
    switch (page.kind) {
    case KIND_MENU:
        // Menu positions are the item numbers, which pageEnterLong relies on when it returns with
        // the cursor on the item just left.
        page.item = page.cursor;
        page.kind = KIND_OVERVIEW;
        page.cursor = 0;
        page.phaseIdx = page.bankIdx = page.lanIdx = page.octetIdx = 0;
        page.redraw = page.update = true;
        break;
    case KIND_OVERVIEW:
        switch (page.item) {
        case ITEM_POWER:
            // Other power layouts have no detail page, so Enter only rebuilds the overview.
            if ((page.phaseNum == 1 && page.bankNum == 2) || page.phaseNum == 3) {
                page.kind = KIND_DETAIL;
                page.phaseIdx = page.bankIdx = 0;
            }
            page.redraw = page.update = true;
            break;
        case ITEM_SOCKETS:
            if (page.loadNum > 0) {
                page.kind = KIND_DETAIL;
                page.cursor = 0;
                page.redraw = page.update = true;
            }
            break;
        case ITEM_ETHERNET:
            // A port that uses DHCP has no editable detail.
            if (!lanIface().dhcp) {
                page.kind = KIND_DETAIL;
                page.cursor = 0;
                page.redraw = page.update = true;
            }
            break;
        case ITEM_DEVICES:
            if (devicesCount() > 0) {
                page.kind = KIND_DETAIL;
                page.cursor = 0;
                page.redraw = page.update = true;
            }
            break;
        default: break;
        }
        break;
    case KIND_DETAIL:
        if (page.item == ITEM_ETHERNET) {
            page.kind = KIND_ADDRESS_EDIT;
            page.octetIdx = 0;
            page.redraw = page.update = true;
        }
        break;
    case KIND_ADDRESS_EDIT:
        // Enter moves to the next octet, wrapping from the fourth back to the first.
        page.octetIdx = (page.octetIdx + 1) % 4;
        page.update = true;
        break;
    case KIND_SAVE_CONFIRM: saveSequence(); break;
    case KIND_SCREENSAVER: pageResetToMenu(); break;
    case KIND_GAME: gameEnter(); break;
    case KIND_ALERT:
        backToMenu();
        page.snoozeMs = 1;
        break;
    default: break;
    }
}

void Displayd::pageEnterLong()
{
    switch (page.kind) {
    case KIND_MENU: {
        // Only the rotated field is written, onto the file as it is now. The result of
        // settingsChange is not checked.
        displaySettings.rotated = displaySettings.rotated ? 0 : 1;
        display.setRotation(displaySettings.rotated ? panel::Rotation::Deg270 : panel::Rotation::Deg90);
        // The turn alone goes onto the file as it is now.
        DisplaySettings now;
        const uint8_t rotated = displaySettings.rotated;
        settingsChange(
            PDU_DISPLAY_SETTINGS_PATH, &now, displayConfigLoad, [rotated](DisplaySettings& c) { c.rotated = rotated; },
            displayConfigSave);
        page.redraw = page.update = true;
        break;
    }
    case KIND_OVERVIEW: {
        const uint8_t left = uint8_t(page.item);
        backToMenu();
        page.cursor = left;
        break;
    }
    case KIND_DETAIL:
        switch (page.item) {
        case ITEM_POWER:
            page.kind = KIND_OVERVIEW;
            page.phaseIdx = page.bankIdx = 0;
            page.cursor = 0;
            page.redraw = page.update = true;
            break;
        case ITEM_SOCKETS:
            page.kind = KIND_OVERVIEW;
            page.cursor = 0;
            page.redraw = page.update = true;
            break;
        case ITEM_ETHERNET:
            // The save question appears only when the edited addresses differ from the stored
            // ones. Otherwise the page leaves without asking.
            page.kind = lanSettingsEdited() ? KIND_SAVE_CONFIRM : KIND_OVERVIEW;
            if (page.kind == KIND_OVERVIEW) {
                page.octetIdx = 0;
            }
            page.cursor = 0;
            page.redraw = page.update = true;
            break;
        case ITEM_DEVICES:
            page.kind = KIND_OVERVIEW;
            page.cursor = 3;
            page.redraw = page.update = true;
            break;
        default: break;
        }
        break;
    case KIND_ADDRESS_EDIT:
        // The edits are kept in place until the save question answers them.
        page.kind = KIND_DETAIL;
        page.redraw = page.update = true;
        break;
    case KIND_SCREENSAVER: pageResetToMenu(); break;
    case KIND_ALERT:
        backToMenu();
        page.snoozeMs = 1;
        break;
    // A long Enter does nothing on the game and save-confirm pages.
    default: break;
    }
}

void Displayd::drawPage()
{
    // Kinds and items without a case draw nothing.
    switch (page.kind) {
    case KIND_MENU: menuDraw(); break;
    case KIND_OVERVIEW:
        switch (page.item) {
        case ITEM_POWER: powerOverviewDraw(); break;
        case ITEM_SOCKETS: socketListDraw(); break;
        case ITEM_ETHERNET: ethernetOverviewDraw(); break;
        case ITEM_DEVICES: devicesListDraw(); break;
        case ITEM_INFO: infoDraw(); break;
        default: break;
        }
        break;
    case KIND_DETAIL:
        switch (page.item) {
        case ITEM_POWER: powerDetailDraw(); break;
        case ITEM_SOCKETS: socketDetailDraw(); break;
        case ITEM_ETHERNET: ethernetDetailDraw(); break;
        case ITEM_DEVICES: deviceDetailDraw(); break;
        default: break;
        }
        break;
    case KIND_ADDRESS_EDIT: addressEditDraw(); break;
    case KIND_SAVE_CONFIRM: saveConfirmDraw(); break;
    case KIND_SCREENSAVER: screensaverDraw(); break;
    case KIND_GAME:
        switch (page.item) {
        case ITEM_GAME_MODE: gameModeDraw(); break;
        case ITEM_GAME_BOARD: gameBoardDraw(); break;
        case ITEM_GAME_END: gameEndDraw(); break;
        default: break;
        }
        break;
    case KIND_ALERT: alertDraw(); break;
    default: break;
    }
}

// --- toolkit helpers ---

panel::Obj* Displayd::newLabel(int slot)
{
    // A null result is stored as well, which is why every setter checks its slot.
    panel::Obj* o = display.createLabel();
    obj.labels[slot] = o;
    return o;
}

panel::Obj* Displayd::newBar(int slot, int w, int h)
{
    panel::Obj* o = display.createBar();
    if (o) {
        o->setSize(w, h);
    }
    obj.bars[slot] = o;
    return o;
}

panel::Obj* Displayd::newFrame(int w, int h)
{
    // Each page has one frame, a bar that the draw methods move.
    obj.frame = display.createBar();
    if (obj.frame) {
        obj.frame->setSize(w, h);
    }
    return obj.frame;
}

void Displayd::topRuleCreate()
{
    obj.topRule = display.createBar();
    if (obj.topRule) {
        // A rule 64 px wide and 2 px high at y 14 runs under the title.
        obj.topRule->setSize(64, 2);
        obj.topRule->setPos(0, 14);
    }
}

void Displayd::labelSet(int slot, const char* text, int align, int y)
{
    panel::Obj* o = obj.labels[slot];
    if (!o) {
        return;
    }
    o->setText(text);
    // Align 0 puts the label at the left edge. Any other value is placed through textAlignX.
    o->setPos(align == 0 ? 0 : textAlignX(text, align == 1), y);
}

void Displayd::labelAt(int slot, const char* text, int x, int y)
{
    panel::Obj* o = obj.labels[slot];
    if (!o) {
        return;
    }
    o->setText(text);
    o->setPos(x, y);
}

void Displayd::barSet(int slot, int x, int y, int value)
{
    panel::Obj* o = obj.bars[slot];
    if (!o) {
        return;
    }
    o->setPos(x, y);
    o->setValue(value);
}

void Displayd::labelHide(int slot, bool hidden)
{
    if (obj.labels[slot]) {
        obj.labels[slot]->setHidden(hidden);
    }
}

}  // namespace displayd
