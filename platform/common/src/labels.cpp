#include "pdu/labels.h"

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool pduLabelIsPlain(std::string_view text)
{
    for (const char c : text) {
        if (isControl(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::string pduLabelEscaped(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!isControl(u)) {
            out.push_back(c);
            continue;
        }
        out += "\\x";
        out.push_back(kHex[u >> 4]);
        out.push_back(kHex[u & 0x0f]);
    }
    return out;
}
