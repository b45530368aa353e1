// The model-code grammar (libcommon modelParse): the first line of
// "/tmp/misc/model", and a cascaded unit's model text read from its modules.
// The cursor steps are fed the same text on their own.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "pdu/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string code(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as a C text does
    ModelSettings model;
    std::memset(&model, 0xA5, sizeof model);
    int rc = modelParse(code.c_str(), &model);
    FUZZ_CHECK(rc >= 0 && rc <= 3, "modelParse returned %d", rc);
    FUZZ_CHECK(std::memchr(model.model, '\0', sizeof model.model) != nullptr, "model text not terminated");
    if (rc == 0) FUZZ_CHECK(model.bank <= 6, "%u banks from \"%s\"", model.bank, code.c_str());

    const char* end = code.c_str() + std::strlen(code.c_str());
    using Step = bool (*)(const char**);
    for (Step step : {parseCableLength, parseConnector, parsePlugType, modelCheckNoDelimeter}) {
        const char* cursor = code.c_str();
        step(&cursor);
        FUZZ_CHECK(cursor >= code.c_str() && cursor <= end, "a cursor step left the text");
    }
    int open = 0;
    const char* cursor = code.c_str();
    while (*cursor && (modelCheckBracketOpen(&cursor, &open) || modelCheckBracketClose(&cursor, &open)) &&
           cursor < end) {
        if (*cursor != '(' && *cursor != ')') break;
    }
    FUZZ_CHECK(open >= 0 && cursor <= end, "brackets: %d open", open);
    return 0;
}
