/*
 * Turns key=value arguments into a SelftestConfig. Each key is matched by keywordOf and each value
 * is checked per key. The run is accepted only when a stage is known and the stage, board and
 * operator requirements hold. Arguments without '=' and keys that match nothing are skipped.
 */
#include "args.h"

#include <cstdio>
#include <cstring>

#include "pdu/util.h"

namespace {

enum Keyword { kModel, kStage, kBoard, kWait, kOperator, kGen2v3, kKeywords };
const char* const kKeywordNames[kKeywords] = {"model", "stage", "board", "wait", "operator", "gen2v3"};

// waitHours keeps 255 until a valid wait is read, and stage 2 requires one.
constexpr uint8_t kWaitNotGiven = 255;
constexpr uint32_t kWaitMaxHours = 48;

int keywordOf(const char* key, size_t length)
{
    for (int k = 0; k < kKeywords; ++k) {
        // Only the key's own length is compared, so any prefix selects a name: "st=" gives stage,
        // and an empty key gives model.
        if (std::strncmp(key, kKeywordNames[k], length) == 0) {
            return k;
        }
    }
    return -1;
}

// The stage named by value; -1 for none (a mistyped stage must not run stage
// 0 and wipe what the earlier stages left).
int stageOf(const char* value)
{
    if (!std::strcmp(value, "first") || !std::strcmp(value, "mount")) {
        return 0;
    }
    if (!std::strcmp(value, "second") || !std::strcmp(value, "asmbl")) {
        return 1;
    }
    if (!std::strcmp(value, "third")) {
        return 2;
    }
    return -1;
}

}  // namespace

bool argumentsParse(int argc, const char* const argv[], SelftestConfig* config)
{
    bool any = false, stageOk = true, modelGiven = false, operatorGiven = false;
    config->waitHours = kWaitNotGiven;
    for (int i = 1; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq) {
            continue;
        }
        any = true;
        const char* value = eq + 1;
        uint32_t number = 0;
        switch (keywordOf(argv[i], size_t(eq - argv[i]))) {
        case kModel:
            if (*value) {
                std::snprintf(config->model, sizeof config->model, "%s", value);
                modelGiven = true;
            }
            break;
        case kStage: {
            const int stage = stageOf(value);
            // The last stage= decides; a bad one still stores stage 0 but makes the parse fail.
            stageOk = stage >= 0;
            config->stage = stage >= 0 ? stage : 0;
            break;
        }
        // Anything other than daughter or cross, even an unknown word, means the main board (0).
        case kBoard: config->board = !std::strcmp(value, "daughter") ? 1 : !std::strcmp(value, "cross") ? 2 : 0; break;
        case kWait:
            // Hours above 48 leave waitHours at 255.
            if (parseUnsignedNumber(value, 0, kWaitMaxHours, &number)) {
                config->waitHours = uint8_t(number);
            }
            break;
        case kOperator:
            if (parseUnsignedNumber(value, 0, 255, &number)) {
                config->operatorNumber = uint8_t(number);
                operatorGiven = true;
            }
            break;
        case kGen2v3: config->gen2v3 = !std::strcmp(value, "true") || !std::strcmp(value, "1"); break;
        default: break;
        }
    }
    if (!any || !stageOk) {
        return false;
    }
    if (config->stage == 2 && config->waitHours == kWaitNotGiven) {
        return false;
    }
    // Only the main board needs a model.
    if (config->board == 0 && !modelGiven) {
        return false;
    }
    // Stage 0 runs without an operator; stages 1 and 2 need one.
    return config->stage == 0 || operatorGiven;
}

void usagePrint()
{
    std::puts("Неправильные параметры для запуска!\n"
              "Пример stage=second: factory-selftest model=Mx stage=second board=<main|daughter> operator=<int>\n"
              "Пример stage=third: factory-selftest model=Mx stage=third board=main operator=<int> wait=<N>");
}
