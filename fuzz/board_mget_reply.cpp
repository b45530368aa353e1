// The board controller's reply to a multi-key read ("ok <v1> <v2> ..."), as
// libboard takes it apart for the energy meter's reads. The first byte is the
// number of keys asked.
//
// Checks: an accepted line has one entry per key, and its values put back in
// order, "-" for the missing ones, give the line again.
#include <string>

#include "fuzz_util.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t count = data[0] % 16;
    const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
    auto values = board::storeParseMany(reply, count);
    if (!values) return 0;
    FUZZ_CHECK(values->size() == count, "%zu values for %zu keys", values->size(), count);
    std::string again = "ok";
    for (const auto& v : *values) {
        FUZZ_CHECK(!v || (!v->empty() && *v != "-" && v->find(' ') == std::string::npos), "value '%s'", v->c_str());
        again += " " + v.value_or("-");
    }
    FUZZ_CHECK(again == reply, "'%s' read back as '%s'", reply.c_str(), again.c_str());
    return 0;
}
