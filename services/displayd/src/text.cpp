// Text placement on the panel: the width table's alignment, address texts
// split by expressions, mask prefixes, octet steps, status words.
#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "displayd.h"
#include "panel/font.h"

namespace displayd {

const char* const kHalvesExpression = "([0-9]{1,3}\\.[0-9]{1,3})\\.([0-9]{1,3}\\.[0-9]{1,3})";
const char* const kOctetsExpression = "([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})";
const char* const kMacHalvesExpression =
    "^([0-9A-Fa-f]{2}[:-][0-9A-Fa-f]{2}[:-][0-9A-Fa-f]{2})[:-]([0-9A-Fa-f]{2}[:-][0-9A-Fa-f]{2}[:-][0-9A-Fa-f]{2})$";

// Free width is the screen width less the text's width, floored at 0; centred text takes half of
// it, otherwise the text sits 2 pixels short of the right edge.
uint8_t textAlignX(const char* text, bool centred)
{
    const int width = panel::textWidth(text);
    const int free = width > panel::kScreenWidth ? 0 : panel::kScreenWidth - width;
    if (centred) {
        return uint8_t(free / 2);
    }
    // Text as wide as the screen or wider gets 0 rather than a negative value wrapped into
    // uint8_t.
    return uint8_t(free == 0 ? 0 : free - 2);
}

int maskPrefixLength(const char* mask)
{
    in_addr a{};
    if (!mask || inet_pton(AF_INET, mask, &a) != 1) {
        return 0;
    }
    const uint32_t m = ntohl(a.s_addr);
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n))) {
        ++n;
    }
    return n;
}

void textSplit(const regex_t& expression, const char* text, char groups[][kSplitText], int count)
{
    char source[kSplitText];
    std::snprintf(source, sizeof source, "%s", text ? text : "");
    regmatch_t match[5];
    // Only four groups fit the five match slots; a larger count or a failed match leaves every
    // group empty.
    const bool matched = count <= 4 && regexec(&expression, source, size_t(count) + 1, match, 0) == 0;
    for (int i = 0; i < count; ++i) {
        groups[i][0] = '\0';
        if (!matched || match[i + 1].rm_so < 0) {
            continue;
        }
        const int length = int(match[i + 1].rm_eo - match[i + 1].rm_so);
        std::snprintf(groups[i], kSplitText, "%.*s", length, source + match[i + 1].rm_so);
    }
}

const char* statusShortWord(uint32_t status)
{
    switch (status) {
    case 0: return "OK";
    case 1: return "WRN";
    case 2: return "ALRM";
    default: return "INFO";
    }
}

const char* statusLongWord(uint32_t status)
{
    switch (status) {
    case 0: return "OK";
    case 1: return "WARNING";
    case 2: return "ALARM";
    default: return "INFO";
    }
}

// Truncates rather than rounds: 7.9 A of 16 A is 49.375, so 49; NaN fails the comparison and gives
// 0.
int loadPercent(float current, int ratingA)
{
    if (ratingA <= 0 || !(current > 0.0f)) {
        return 0;  // no rating, no current, a negative or unreadable one
    }
    const float percent = current * 100.0f / float(ratingA);
    return percent >= 100.0f ? 100 : int(percent);
}

// Fields 0, 1 and 2 are the address, mask and gateway; the octet is chosen by page.octetIdx,
// masked to 0–3.
void Displayd::addressOctetStep(uint32_t field, int step)
{
    LanIfaceConfig& iface = lanIface();
    char* text = field == 0 ? iface.ip : field == 1 ? iface.mask : field == 2 ? iface.gw : nullptr;
    if (!text) {
        return;
    }
    char copy[16];
    std::snprintf(copy, sizeof copy, "%.15s", text);
    // Octets that cannot be read are 0; a number past 255 keeps its low 8 bits.
    unsigned read[4] = {0, 0, 0, 0};
    std::sscanf(copy, "%u.%u.%u.%u", &read[0], &read[1], &read[2], &read[3]);
    unsigned char octet[4];
    for (int i = 0; i < 4; ++i) {
        octet[i] = static_cast<unsigned char>(read[i] & 0xFF);
    }
    unsigned char& o = octet[page.octetIdx & 3];
    // Wraps modulo 256: 255 + 1 gives 0, and 0 - 3 gives 253.
    o = static_cast<unsigned char>((int(o) + step) & 0xFF);
    std::snprintf(text, sizeof iface.ip, "%hhu.%hhu.%hhu.%hhu", octet[0], octet[1], octet[2], octet[3]);
}

}  // namespace displayd
