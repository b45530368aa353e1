// Model-code parser: the device's build text ("V-3MC3-3x32-36xC13-A-MCL-1820-3-3PN")
// into its model parameters. The code is read left to right with a cursor:
// family prefix, hardware generation, supply, outlet groups, options, length,
// cable, plug, suffix letter and number. A code without a length counts as a
// short build (length 0).
#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "pdu/model.h"

namespace {

// Read position in a NUL-terminated code; the helpers stop at the terminator, since digit() is
// false on '\0' and at() compares with strncmp.
struct Cursor {
    const char* p;
    bool end() const { return *p == '\0'; }
    bool digit() const { return std::isdigit((unsigned char)*p) != 0; }
    bool at(const char* text) const { return std::strncmp(p, text, std::strlen(text)) == 0; }
    size_t left() const { return std::strlen(p); }
};

// All consecutive digits as a base-10 number (saturating).
long readNumber(Cursor& c)
{
    long v = 0;
    while (c.digit()) {
        // Digits after the value reaches 100000000 are consumed but ignored, so "1234567890" gives
        // 123456789 and the result stays below 10^9.
        if (v < 100000000) v = v * 10 + (*c.p - '0');
        ++c.p;
    }
    return v;
}

}  // namespace

bool modelCheckNoDelimeter(const char** cursor)
{
    if (**cursor != '-') return false;
    ++*cursor;
    return true;
}

bool modelCheckBracketOpen(const char** cursor, int* open)
{
    if (**cursor != '(') return false;
    ++*cursor;
    ++*open;
    return true;
}

bool modelCheckBracketClose(const char** cursor, int* open)
{
    // A missing ')' is not an error and consumes nothing; false comes only from a ')' with no
    // bracket open.
    if (**cursor != ')') return true;  // nothing to close here
    if (*open <= 0) return false;
    ++*cursor;
    --*open;
    return true;
}

// Accepts "0.d" with d in 1..9 (three characters), a bare integer, or "n.d" with n in 1..5 and d
// in 1..9. An integer outside 1..5, or one not followed by '.', ends after its digits with true,
// so "10.5" leaves ".5" behind; "2.0" fails.
bool parseCableLength(const char** cursor)
{
    Cursor c{*cursor};
    if (!c.digit()) return false;
    if (c.at("0.")) {
        if (c.p[2] >= '1' && c.p[2] <= '9') {
            *cursor = c.p + 3;
            return true;
        }
        return false;
    }
    long n = readNumber(c);
    if (n == 0 || n > 5 || *c.p != '.') {
        *cursor = c.p;
        return true;
    }
    ++c.p;  // the '.'
    if (*c.p >= '1' && *c.p <= '9') {
        *cursor = c.p + 1;
        return true;
    }
    *cursor = c.p;  // the number and the '.' stay consumed
    return false;
}

bool parseConnector(const char** cursor)
{
    char ch = **cursor;
    if (ch == 'K' || ch == 'X' || ch == 'Z' || ch == 'C') {
        ++*cursor;
        return true;
    }
    return false;
}

bool parsePlugType(const char** cursor)
{
    // Candidates are tried in list order and the first prefix match is taken.
    for (const char* plug : {"3PN", "C14", "C20", "2P", "S"}) {
        size_t n = std::strlen(plug);
        if (std::strncmp(*cursor, plug, n) == 0) {
            *cursor += n;
            return true;
        }
    }
    return false;
}

// Returns 0 on success, 1 when the code is rejected, 2 when the generation or family has no
// mapping, and 3 for family 1 with generation 1, 3, 4 or 5 and more than two banks. Fields set
// before a rejection stay set.
int modelParse(const char* code, ModelSettings* model)
{
    if (model == nullptr) return 1;
    std::memset(model, 0, sizeof *model);
    if (code == nullptr) return 1;
    // This exact code skips the parser: only the I/O counts and the ATS flag are set, so relay,
    // bank, the currents and the version text stay zero and no accelerometer flag is added.
    if (std::strcmp(code, "K600.NB-2x1x16-6C13R2-2C19R2") == 0) {
        model->din = 12;
        model->ain = 4;
        model->dout = 12;
        model->serial = 4;
        model->flags = kModelHasAts;
        return 0;
    }
    int result = 0;
    Cursor c{code};
    auto dash = [&]() { return modelCheckNoDelimeter(&c.p); };

    // Family.
    int family;
    // Three prefix forms: "V-2SMC" (family 4, cursor at index 6), "V-MC" found anywhere (family 1,
    // cursor at index 4), and "V-" with a digit 1..4 at index 2, whose whole number is the family.
    // In the last form the cursor skips the two characters right after the number: "V-3MC3-..."
    // gives family 3 and continues at "3-".
    if (std::strncmp(code, "V-2S", 4) == 0) {
        if (std::strncmp(code + 4, "MC", 2) != 0) return 1;
        family = 4;
        c.p = code + 6;
    } else if (std::strstr(code, "V-MC") != nullptr) {
        family = 1;
        if (std::strlen(code) < 4) return 1;
        c.p = code + 4;
    } else if (std::strstr(code, "V-") != nullptr) {
        if (std::strlen(code) < 3 || code[2] < '1' || code[2] > '4') return 1;
        c.p = code + 2;
        family = (int)(readNumber(c) & 0xFF);
        if (std::strstr(c.p, "MC") == nullptr) return 1;
        c.p += 2;  // "MC" follows somewhere, so two more characters exist
    } else {
        return 1;
    }

    // Hardware generation.
    int generation;
    // A digit 1..8 starts a generation number read whole, so "12" gives 12 and later result 2; a
    // bare 'C' means generation 7.
    if (*c.p >= '1' && *c.p <= '8') {
        generation = (int)readNumber(c);
    } else if (*c.p == 'C') {
        generation = 7;
        ++c.p;
    } else {
        return 1;
    }
    if (!dash()) return 1;

    // Supply.
    if (c.left() > 3 && c.at("3x")) {
        // "3x32" and "3x63" give six banks, "3x16" three; more than three characters must remain
        // for this form.
        c.p += 2;
        switch (readNumber(c)) {
        case 32:
            model->bank = 6;
            model->max_current_bank = 16;
            model->max_current_phase = 32;
            break;
        case 16:
            model->bank = 3;
            model->max_current_bank = 16;
            model->max_current_phase = 16;
            break;
        case 63:
            model->bank = 6;
            model->max_current_bank = 32;
            model->max_current_phase = 63;
            break;
        default: return 1;
        }
        if (!dash()) return 1;
    } else {
        // Single-phase 32 or 16 gives two or one bank; 220 or 101 is not a supply, so the cursor
        // rewinds and the number is read as the length.
        const char* before = c.p;
        long n = readNumber(c);
        if (n == 32 || n == 16) {
            model->bank = n == 32 ? 2 : 1;
            model->max_current_bank = 16;
            model->max_current_phase = (uint8_t)n;
            if (!dash()) return 1;
        } else if (n == 220 || n == 101) {
            c.p = before;  // taken as the length later
        } else {
            return 1;
        }
    }

    // Outlet groups.
    bool outletsDone = false;
    // Each pass reads one group, with an optional "Nx" multiplier and bracket. A group adds its
    // multiplier to relay only when it ends on a type: in the header's example "36xC13-" adds 36,
    // then "A" ends the section uncounted. A number of 100 or more is the length and also ends it.
    while (!c.end() && !outletsDone) {
        int multiplier = 1;
        if (c.digit()) {
            Cursor look = c;
            long v = readNumber(look);
            if (v >= 100) break;
            if (v >= 2 && *look.p == 'x') {
                multiplier = (int)v;
                c.p = look.p + 1;
            }
        }
        int open = 0;
        modelCheckBracketOpen(&c.p, &open);
        static const char* const kTypes[7] = {"C13L", "C19L", "C39L", "C13", "C19", "C39", "S"};
        int seen[7] = {};
        bool groupEnded = false;
        while (!groupEnded) {
            if (c.digit()) {
                long count = readNumber(c);
                // A count before a type must be 2..99, as in "6C13".
                if (count < 2 || count > 99) return 1;
            }
            int type = -1;
            if (*c.p == 'S') {
                type = 6;
                c.p += 1;
            } else if (*c.p == 'C') {
                // The L forms are tried first, so "C13L" is not taken as "C13".
                for (int t = 0; t < 6 && type < 0; ++t)
                    if (c.at(kTypes[t])) type = t;
                if (type < 0) return 1;
                c.p += std::strlen(kTypes[type]);
            } else {
                outletsDone = true;  // not an outlet group: the section ends, uncounted
                break;
            }
            // Each type may appear only once per group.
            if (seen[type]++) return 1;
            if (!modelCheckBracketClose(&c.p, &open)) return 1;
            bool hadDash = dash();
            // Inside an open bracket a dash continues the group; otherwise, or at the end of the
            // code, the group is finished and counted.
            if (!(hadDash && open > 0 && !c.end())) groupEnded = true;
        }
        if (groupEnded) model->relay = (uint8_t)(model->relay + multiplier);
    }
    // With no group counted the default is two relays; the MI option below can still set it to
    // zero.
    if (model->relay == 0) model->relay = 2;

    // Options.
    while (!c.end()) {
        struct Option {
            const char* text;
            uint8_t flags;
            bool breaker;
            bool noRelay;
        };
        // The first match wins, so longer options come before their prefixes: "Am" before "A",
        // "MCL" and "MCI" before "MC", all before "M". Each option must be followed by a dash; a
        // repeated option only ORs the same flags again.
        static const Option kOptions[] = {
            {"Am", 0, false, false},
            {"A", 0, true, false},
            {"MCL", kModelHasMdu | kModelHasInputMdu | kModelHasOutputMdu | kModelHasOutputMeterMdu, false, false},
            {"MCI", kModelHasMdu | kModelHasInputMdu | kModelHasOutputMdu, false, false},
            {"MI", kModelHasMdu | kModelHasInputMdu, false, true},
            {"ML", kModelHasMdu | kModelHasInputMdu | kModelHasOutputMeterMdu, false, false},
            {"MC", kModelHasMdu | kModelHasOutputMdu, false, false},
            {"M", kModelHasMdu | kModelHasOutputMdu | kModelHasOutputMeterMdu, false, false},
            {"FI", 0, false, false},
            {"I", 0, false, false},
            {"V", 0, false, false},
            {"T", kModelHasAts, false, false},
        };
        const Option* found = nullptr;
        for (const Option& o : kOptions)
            if (c.at(o.text)) {
                found = &o;
                break;
            }
        if (found == nullptr) break;
        c.p += std::strlen(found->text);
        model->flags |= found->flags;
        if (found->breaker) model->has_circuit_breaker = 1;
        if (found->noRelay) model->relay = 0;
        if (!dash()) return 1;
    }

    // Length.
    long length = 0;
    // The length is optional and must be 100..2100; without one it stays 0 and counts as a short
    // build.
    if (!c.end() && c.digit()) {
        length = readNumber(c);
        if (length < 100 || length > 2100) return 1;
    }

    // Cable.
    if (*c.p == '-') {
        ++c.p;
        if (parseCableLength(&c.p)) {
            if (*c.p == '(') {
                ++c.p;
                if (!parseCableLength(&c.p) || *c.p != ')') return 1;
                ++c.p;
            }
        } else if (parseConnector(&c.p)) {
            if (*c.p == '(') {
                ++c.p;
                if (!parseCableLength(&c.p) && !parseConnector(&c.p)) return 1;
                if (*c.p != ')') return 1;
                ++c.p;
            }
        }
    }

    // Plug.
    if (*c.p == '-') ++c.p;
    // An optional plug, with an optional second plug in brackets, as in "C14(C20)".
    if (parsePlugType(&c.p) && *c.p == '(') {
        ++c.p;
        if (!parsePlugType(&c.p) || *c.p != ')') return 1;
        ++c.p;
    }

    // Suffix letter and number.
    if (c.p[0] == '-' && c.p[1] >= 'A' && c.p[1] <= 'Z')
        c.p += 2;
    else if (*c.p >= 'A' && *c.p <= 'Z')
        ++c.p;
    // After the optional letter, an optional number with or without a leading dash; anything left
    // after that rejects the code.
    if (c.p[0] == '-' && std::isdigit((unsigned char)c.p[1])) {
        ++c.p;
        readNumber(c);
    } else if (c.digit()) {
        readNumber(c);
    }
    if (!c.end()) return 1;

    // Hardware version text.
    bool shortBuild = length <= 440;
    const char* text = nullptr;
    // Generations 1 and 3 split at length 440: the header's example, generation 3 with length
    // 1820, gets "3.2". Generation 8 needs a length above 440 and at least three banks, otherwise
    // result 2 and the version text stays empty.
    switch (generation) {
    case 1: text = shortBuild ? "1.1" : "1.2"; break;
    case 2: text = "2"; break;
    case 3: text = shortBuild ? "3.1" : "3.2"; break;
    case 4: text = "4"; break;
    case 5: text = "5"; break;
    case 6: text = "6"; break;
    case 7: text = "7"; break;
    case 8:
        if (length > 440 && model->bank >= 3)
            text = "8";
        else
            result = 2;
        break;
    default: result = 2; break;
    }
    // The field was zeroed by the memset, so copying at most size-1 bytes leaves it terminated.
    if (text) std::strncpy(model->model, text, sizeof model->model - 1);
    if ((generation == 1 || generation == 3 || generation == 4 || generation == 5) && family == 1 && model->bank > 2)
        result = 3;

    // Every parsed code gets the accelerometer flag here; family 3 with generation 2 and all of
    // family 4 clear it again below.
    model->flags |= kModelHasAccelerometer;
    auto set = [&](uint8_t ain, uint8_t din, uint8_t dout, uint8_t serial) {
        model->ain = ain;
        model->din = din;
        model->dout = dout;
        model->serial = serial;
    };
    // The counts come from family and generation; set takes ain first, then din, dout, serial.
    // Flags set by the options can be cleared here, as family 2 clears ATM and PCF.
    switch (family) {
    case 1:
        if (generation == 1)
            set(2, 6, 6, 2);
        else if (generation == 7)
            set(0, 0, 0, 0);
        else
            set(4, 12, 12, 4);
        break;
    case 2:
        set(4, 12, 12, 4);
        model->flags &= (uint8_t) ~(kModelHasAtm | kModelHasPcf);
        break;
    case 3:
        set(2, 2, 2, 2);
        if (generation == 2) model->flags &= (uint8_t)~kModelHasAccelerometer;
        model->flags |= kModelHasAtm | kModelHasPcf;
        break;
    case 4:
        set(2, 2, 2, 2);
        if (generation == 1 || generation == 2 || generation == 4)
            model->flags |= kModelHasAtm | kModelHasPcf;
        else if (generation == 3)
            model->flags = (uint8_t)((model->flags & ~kModelHasAtm) | kModelHasPcf);
        else
            model->flags &= (uint8_t) ~(kModelHasAtm | kModelHasPcf);
        model->flags &= (uint8_t)~kModelHasAccelerometer;
        break;
    // Families outside 1..4, reachable through the "V-" form with a multi-digit number, leave the
    // counts zero and give result 2.
    default: result = 2; break;
    }
    return result;
}
