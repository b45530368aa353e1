// extdevctl: sends one request on extdevd's command channel (README.md).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pdu/extdevcmd.h"

namespace {

// Exit status for a bad command line, above the 0 to 3 that report returns.
constexpr int kUsage = 4;

int usage()
{
    std::fprintf(stderr,
                 "usage: extdevctl [-t MS] OPERATION ARGS...\n"
                 "  update N | lock-open N | locks-open N... | card-add N CARD TYPE NAME |\n"
                 "  card-delete N CARD TYPE | cardmenu-clear N | cards-clear N | 2fa-assign N URI |\n"
                 "  2fa-disable N | flood-alarm-disable N | expander-reset N | doorhub-lock-search N |\n"
                 "  doorhub-power N STATUS | thermostat-search N |\n"
                 "  request TYPE CODE [N...] | request-quiet TYPE CODE [N...]\n");
    return kUsage;
}

bool number(const char* text, unsigned long long max, unsigned long long* out)
{
    // The first character must be a digit, so signs, blanks and empty text are refused before
    // strtoull sees them.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes 0x hex and leading-zero octal: "0x1F" gives 31, while "08" stops at the 8 and
    // then fails the end check.
    unsigned long long v = std::strtoull(text, &end, 0);
    // errno was cleared first so that an overflow (ERANGE) is seen here.
    if (errno != 0 || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

int report(int rc)
{
    // Each result is printed and mapped to exit status 0 to 3, and any code not listed is printed
    // as unreachable.
    switch (rc) {
    case kExtdevDone: std::puts("done"); return 0;
    case kExtdevRefused: std::puts("refused"); return 1;
    case kExtdevNoAnswer: std::puts("no answer"); return 2;
    default: std::puts("unreachable"); return 3;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int timeoutMs = kExtdevAnswerTimeoutMs;
    std::vector<const char*> a(argv + 1, argv + argc);
    // -t is taken only as the first word, and its timeout is bounded at one hour in milliseconds.
    if (a.size() >= 2 && std::strcmp(a[0], "-t") == 0) {
        unsigned long long t;
        if (!number(a[1], 3600000, &t)) return usage();
        timeoutMs = (int)t;
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) return usage();
    const std::string op = a[0];
    const size_t n = a.size() - 1;
    unsigned long long v[4] = {};
    // Checks an exact argument count and parses each argument into v[k] against its maximum; on a
    // failure v may be partly filled.
    auto args = [&](size_t count, const unsigned long long* maxima) {
        if (n != count) return false;
        for (size_t k = 0; k < count; ++k)
            if (!number(a[k + 1], maxima[k], &v[k])) return false;
        return true;
    };
    const unsigned long long idx[] = {255};
    const unsigned long long idxWord[] = {255, 0xFFFFFFFFull};
    const unsigned long long idxUri[] = {255, 0xFFFF};
    const unsigned long long card[] = {255, ~0ull, 0xFFFFFFFFull};
    // v[0] was bounded at 255, so the cast keeps its value.
    auto i = [&] { return (uint8_t)v[0]; };

    if (op == "request" || op == "request-quiet") {
        // n < 2 is tested first, so n - 2 cannot wrap around.
        if (n < 2 || n - 2 > (size_t)kExtdevMaxIndexes) return usage();
        ExtdevRequest r{};
        unsigned long long t, c;
        if (!number(a[1], 0xFFFFFFFFull, &t) || !number(a[2], 0xFFFFFFFFull, &c)) return usage();
        r.type = (uint32_t)t;
        r.command.code = (uint32_t)c;
        for (size_t k = 3; k < a.size(); ++k) {
            unsigned long long x;
            if (!number(a[k], 255, &x)) return usage();
            r.index[r.count++] = (uint8_t)x;
        }
        // Of the operations here, only the raw request opens and closes the API session around its
        // send.
        if (extdevApiBegin(false) != 0) return report(kExtdevUnreachable);
        uint8_t answer = 0;
        const bool quiet = op == "request-quiet";
        // The quiet form passes no answer buffer.
        int rc = extdevRequestSend(&r, quiet ? nullptr : &answer, timeoutMs);
        extdevApiEnd();
        if (quiet && rc == 0) {
            std::puts("sent");
            return 0;
        }
        // A sent request reports done when the answer byte is non-zero and refused when it is
        // zero; a failed send passes its own code on, including for the quiet form.
        return report(rc == 0 ? (answer ? kExtdevDone : kExtdevRefused) : rc);
    }
    if (op == "locks-open") {
        // Between one and kExtdevMaxIndexes lock indexes, each up to 255.
        if (n == 0 || n > (size_t)kExtdevMaxIndexes) return usage();
        std::vector<uint8_t> list;
        for (size_t k = 1; k < a.size(); ++k) {
            unsigned long long x;
            if (!number(a[k], 255, &x)) return usage();
            list.push_back((uint8_t)x);
        }
        return report(extdevVarlocksOpen(list.data(), (uint8_t)list.size()));
    }
    if (op == "card-add") {
        // The name is passed on as typed text, so card-add is checked here rather than with args.
        if (n != 4 || !number(a[1], 255, &v[0]) || !number(a[2], ~0ull, &v[1]) || !number(a[3], 0xFFFFFFFFull, &v[2]))
            return usage();
        return report(extdevVarlockCardAdd((uint8_t)v[0], v[1], (uint32_t)v[2], a[4]));
    }
    // When one of these three names comes with the wrong arguments, the check below rejects it;
    // with exactly one number, no later name matches, so usage is printed either way.
    if (op == "card-delete" && args(3, card)) return report(extdevVarlockCardDelete(i(), v[1], (uint32_t)v[2]));
    if (op == "2fa-assign" && args(2, idxUri)) return report(extdevVarlock2FAdeviceAssign(i(), (uint16_t)v[1]));
    if (op == "doorhub-power" && args(2, idxWord)) return report(extdevDoorhubPowerStatusSet(i(), (uint32_t)v[1], 1));
    // Every remaining operation takes exactly one index up to 255.
    if (!args(1, idx)) return usage();
    if (op == "update") return report(extdevDeviceSWUpdate(i()));
    if (op == "lock-open") return report(extdevVarlockOpen(i()));
    if (op == "cardmenu-clear") return report(extdevVarlockCardmenuClear(i()));
    if (op == "cards-clear") return report(extdevVarlockCardsClear(i()));
    if (op == "2fa-disable") return report(extdevVarlock2FAdisable(i()));
    if (op == "flood-alarm-disable") return report(extdevVarfloodAlarmDisable(i()));
    if (op == "expander-reset") return report(extdevExpanderFactoryReset(i()));
    if (op == "doorhub-lock-search") return report(extdevDoorhubLockSearch(i()));
    if (op == "thermostat-search") return report(extdevThermostat1Wsearch(i()));
    return usage();
}
