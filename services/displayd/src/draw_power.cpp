// The menu, the POWER pages (four layouts by the own unit's phase and bank
// counts) and the SOCKETS pages. They read the relays copy's first unit.
#include <algorithm>
#include <cstdio>

#include "displayd.h"

namespace displayd {

namespace {

// The align codes of labelSet: 1 centred, 2 right. Left text uses labelAt with an x.
constexpr int kCentre = 1, kRight = 2;

// A formatter returns Text by value. Its .s buffer lives only until the end of the full expression
// that uses it, such as a labelSet call.
struct Text {
    char s[48];
};

Text amps(float v)
{
    Text t;
    // Rounds to one decimal: 12.34 gives "12.3A".
    std::snprintf(t.s, sizeof t.s, "%.1fA", double(v));
    return t;
}

Text volts(float v)
{
    Text t;
    // Rounds to whole volts: 229.6 gives "230V".
    std::snprintf(t.s, sizeof t.s, "%.0fV", double(v));
    return t;
}

Text kilowatts(float v)
{
    Text t;
    std::snprintf(t.s, sizeof t.s, "%.2fkW", double(v));
    return t;
}

Text kilowattHours(uint32_t wh)
{
    Text t;
    // The input is in watt-hours: 12345 gives "12.35kWh".
    std::snprintf(t.s, sizeof t.s, "%.2fkWh", double(wh) / 1000.0);
    return t;
}

// A value whose meter is lost: its unit without a figure.
Text lost(const char* unit)
{
    Text t;
    // For example, lost("kW") gives "--kW".
    std::snprintf(t.s, sizeof t.s, "--%s", unit);
    return t;
}

}  // namespace

// The model's bank rating wins when it is nonzero. Otherwise two or six banks assume 32 A, and any
// other count 16 A.
int Displayd::bankRating() const
{
    if (model.max_current_bank != 0) {
        return model.max_current_bank;
    }
    return page.bankNum == 2 || page.bankNum == 6 ? 32 : 16;
}

// The same fallback applies per phase: 1 or 3 phases assume 32 A, any other count 16 A.
int Displayd::phaseRating() const
{
    if (model.max_current_phase != 0) {
        return model.max_current_phase;
    }
    return page.phaseNum == 1 || page.phaseNum == 3 ? 32 : 16;
}

void Displayd::menuDraw()
{
    // Entry 0 is the title. Entries 1 to 5 are the kMenuItems choices, in the order of the ITEM_
    // values.
    static const char* const kItems[] = {"MENU", "POWER", "SOCKETS", "ETHERNET", "DEVICES", "INFO"};
    if (page.redraw) {
        topRuleCreate();
        for (int i = 0; i < 6; ++i) {
            newLabel(i);
            // The title sits at 3 and item i at 3+22i, so POWER is at 25 and INFO at 113.
            labelSet(i, kItems[i], kCentre, i == 0 ? 3 : 3 + 22 * i);
        }
        newFrame(64, 14);
    }
    if (page.update && obj.frame) {
        // The frame sits two pixels above the chosen item: cursor 0 gives 23, around POWER at 25.
        obj.frame->setPos(0, 23 + 22 * (page.cursor % kMenuItems));
    }
}

// One bank's current, voltage, power and energy from slot first on (current
// at yCurrent, the others centred from y0 in steps of 11) and its bar.
void Displayd::bankValuesShow(int bank, int currentSlot, int first, int yCurrent, bool currentRight, int y0,
                              int barSlot, int barY)
{
    // The bank is clamped into the report's array, so an out-of-range index shows the nearest
    // valid bank.
    const RelaysReportBank& b = relays.pdu[0].banks[std::clamp(bank, 0, kRelaysMaxBanks - 1)];
    const bool v = b.measureIsValid != 0;
    // When the bank's meter is lost, every value shows its unit without a figure and the bar drops
    // to 0.
    labelSet(currentSlot, v ? amps(b.current).s : lost("A").s, currentRight ? kRight : kCentre, yCurrent);
    labelSet(first, v ? volts(b.voltage).s : lost("V").s, kCentre, y0);
    labelSet(first + 1, v ? kilowatts(b.power).s : lost("kW").s, kCentre, y0 + 11);
    labelSet(first + 2, v ? kilowattHours(b.activeEnergy).s : lost("kWh").s, kCentre, y0 + 22);
    barSet(barSlot, 0, barY, v ? loadPercent(b.current, bankRating()) : 0);
}

// The layout is chosen from the page's phase and bank counts. Phases 1/1, 1/2, 3/3 and 3/6 are
// drawn, and any other combination draws nothing past the check for zero phases.
void Displayd::powerOverviewDraw()
{
    const RelaysReportPdu& u = relays.pdu[0];
    const uint32_t phases = page.phaseNum, banks = page.bankNum;
    if (phases == 0) {
        if (page.redraw) {
            newLabel(0);
            labelSet(0, "NO PHASES", kCentre, 58);
        }
        return;
    }
    if (phases == 1 && banks == 1) {
        if (page.redraw) {
            for (int i = 0; i < 5; ++i) newLabel(i);
            newBar(0, 64, 6);
            labelSet(0, "L1", kCentre, 14);
        }
        // The single bank uses title L1 at 14, current centred at 36, voltage, power and energy at
        // 47, 58 and 69, and its bar at 91.
        bankValuesShow(0, 1, 2, 36, false, 47, 0, 91);
    } else if (phases == 1 && banks == 2) {
        if (page.redraw) {
            for (int i = 0; i < 10; ++i) newLabel(i);
            newBar(0, 64, 6);
            newBar(1, 64, 6);
            labelAt(0, "L1.1", 0, 3);
            labelAt(5, "L1.2", 0, 69);
        }
        // The two banks are stacked 66 pixels apart. Each puts its current right-aligned on its
        // name row, with three value lines and a bar below.
        bankValuesShow(0, 1, 2, 3, true, 14, 0, 47);
        bankValuesShow(1, 6, 7, 69, true, 80, 1, 113);
    } else if (phases == 3 && banks == 3) {
        static const char* const kNames[] = {"L1", "L2", "L3"};
        if (page.redraw) {
            for (int i = 0; i < 12; ++i) newLabel(i);
            for (int p = 0; p < 3; ++p) newBar(p, 64, 6);
        }
        for (int p = 0; p < 3; ++p) {
            // Three phases show phase readings, not bank readings, in 44-pixel blocks. Phase p
            // uses slots 4p to 4p+3 and its bar is rated by phaseRating.
            const RelaysReportPhase& ph = u.phases[p];
            const bool v = ph.measureIsValid != 0;
            const int y = 3 + 44 * p;
            labelAt(4 * p, kNames[p], 0, y);
            labelSet(4 * p + 1, v ? amps(ph.current).s : lost("A").s, kRight, y);
            labelAt(4 * p + 2, v ? volts(ph.voltage).s : lost("V").s, 0, y + 11);
            labelSet(4 * p + 3, v ? kilowatts(ph.power).s : lost("kW").s, kRight, y + 11);
            barSet(p, 0, y + 22, v ? loadPercent(ph.current, phaseRating()) : 0);
        }
    } else if (phases == 3 && banks == 6) {
        static const char* const kNames[] = {"L1.1", "L1.2", "L2.1", "L2.2", "L3.1", "L3.2"};
        // Each bank's name and current share a row, with the bar 11 pixels below. The last step is
        // shorter so the sixth bar at 122 stays on the 128-line screen.
        static const int kLabelY[] = {3, 25, 47, 69, 91, 112};
        static const int kBarY[] = {14, 36, 58, 80, 102, 122};
        if (page.redraw) {
            for (int i = 0; i < 12; ++i) newLabel(i);
            for (int b = 0; b < 6; ++b) newBar(b, 64, 6);
        }
        for (int b = 0; b < 6; ++b) {
            const bool v = u.banks[b].measureIsValid != 0;
            labelAt(2 * b, kNames[b], 0, kLabelY[b]);
            labelSet(2 * b + 1, v ? amps(u.banks[b].current).s : lost("A").s, kRight, kLabelY[b]);
            barSet(b, 0, kBarY[b], v ? loadPercent(u.banks[b].current, bankRating()) : 0);
        }
    }
}

void Displayd::powerDetailDraw()
{
    // One phase with one bank has no detail layout here, so nothing is drawn for it.
    const uint32_t phases = page.phaseNum, banks = page.bankNum;
    char title[16];
    if (phases == 1 && banks == 2) {
        if (page.redraw) {
            for (int i = 0; i < 5; ++i) newLabel(i);
            newBar(0, 64, 6);
        }
        if (page.update) {
            std::snprintf(title, sizeof title, "L1.%hu", (unsigned short)(page.bankIdx % 2 + 1));
            labelSet(0, title, kCentre, 14);
        }
        // bankIdx mod 2 picks which of the two banks is shown.
        bankValuesShow(int(page.bankIdx % 2), 1, 2, 36, false, 47, 0, 91);
    } else if (phases == 3 && banks == 3) {
        if (page.redraw) {
            for (int i = 0; i < 5; ++i) newLabel(i);
            newBar(0, 64, 6);
        }
        if (page.update) {
            std::snprintf(title, sizeof title, "L%hu", (unsigned short)(page.phaseIdx % 3 + 1));
            labelSet(0, title, kCentre, 14);
        }
        // Each of the three phases has one bank, so the bank index equals the phase index.
        bankValuesShow(int(page.phaseIdx % 3), 1, 2, 36, false, 47, 0, 91);
    } else if (phases == 3 && banks == 6) {
        const unsigned p = page.phaseIdx % 3;
        if (page.redraw) {
            for (int i = 0; i < 10; ++i) newLabel(i);
            newBar(0, 64, 6);
            newBar(1, 64, 6);
        }
        if (page.update) {
            std::snprintf(title, sizeof title, "L%hu.1", (unsigned short)(p + 1));
            labelAt(0, title, 0, 3);
            std::snprintf(title, sizeof title, "L%hu.2", (unsigned short)(p + 1));
            labelAt(5, title, 0, 69);
        }
        // Phase p's banks are 2p and 2p+1: p=1 shows banks 2 and 3 as L2.1 and L2.2.
        bankValuesShow(int(2 * p), 1, 2, 3, true, 14, 0, 47);
        bankValuesShow(int(2 * p + 1), 6, 7, 69, true, 80, 1, 113);
    }
}

void Displayd::socketListDraw()
{
    const RelaysReportPdu& u = relays.pdu[0];
    if (page.loadNum == 0) {
        if (page.redraw) {
            newLabel(0);
            newLabel(1);
            labelSet(0, "NO", kCentre, 47);
            labelSet(1, "SOCKETS", kCentre, 58);
        }
        return;
    }
    // The cursor counts pages of nine sockets. For example, loadNum 20 with cursor 2 gives first
    // 18 and 2 rows.
    const int first = kSocketRows * page.cursor;
    const int rows = std::clamp(int(page.loadNum) - first, 0, kSocketRows);
    if (page.redraw) {
        newLabel(18);
        labelSet(18, "SOCKETS", kCentre, 3);
        topRuleCreate();
        // Slots 0 to 8 are socket names, 9 to 17 their states, and 18 the title.
        for (int i = 0; i < 2 * kSocketRows; ++i) newLabel(i);
    }
    char text[24];
    if (page.update) {
        for (int i = 0; i < rows; ++i) {
            // Socket numbers change only on update, while the ON/OFF states below refresh on every
            // pass.
            std::snprintf(text, sizeof text, "Sock. %2u", unsigned(first + i + 1));
            labelAt(i, text, 0, 21 + 11 * i);
        }
    }
    for (int i = 0; i < kSocketRows; ++i) {
        if (i < rows) {
            labelSet(kSocketRows + i, u.loads[first + i].isOn ? "ON" : "OFF", kRight, 21 + 11 * i);
        }
        // Both halves of an unused row are hidden, so a short last page shows no stale rows.
        labelHide(i, i >= rows);
        labelHide(kSocketRows + i, i >= rows);
    }
}

void Displayd::socketDetailDraw()
{
    // A cursor past the socket count falls back to socket 0. The index is also bounded by the
    // report's load array.
    const int o = page.cursor < page.loadNum ? page.cursor : 0;
    const RelaysReportLoad& load = relays.pdu[0].loads[std::min(o, kRelaysMaxLoads - 1)];
    char text[24];
    if (page.redraw) {
        for (int i = 0; i < 5; ++i) newLabel(i);
    }
    if (page.update) {
        std::snprintf(text, sizeof text, "Socket %hu", (unsigned short)(o + 1));
        labelSet(0, text, kCentre, 14);
    }
    // An outlet whose module is lost has no readings to show.
    const bool on = load.isOn != 0 && !load.isGone;
    for (int i = 1; i <= 3; ++i) labelHide(i, !on);
    if (load.isGone) {
        labelSet(4, "LOST", kCentre, 102);
    } else if (on) {
        // The report gives the outlet's place within its phase; its bank follows from both.
        const int bank =
            std::min<int>(bankIndexFromPhase(load.phaseIdx, load.bankIdx, uint8_t(page.bankNum)), kRelaysMaxBanks - 1);
        const RelaysReportBank& b = relays.pdu[0].banks[bank];
        labelSet(1, b.measureIsValid ? volts(b.voltage).s : lost("V").s, kCentre, 36);
        // Current and power come from the outlet itself, while the voltage comes from its bank.
        labelSet(2, amps(load.current).s, kCentre, 58);
        labelSet(3, kilowatts(load.power).s, kCentre, 80);
        labelSet(4, "ON", kCentre, 102);
    } else {
        labelSet(4, "IS OFF", kCentre, 102);
    }
}

}  // namespace displayd
