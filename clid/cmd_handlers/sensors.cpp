// sensors: the live state of the external devices and the controller's own
// inputs, from their reports; with "values" the measured value of each.

#include <cstring>
#include <memory>

#include "cmd_handlers.h"
#include "pdu/extdev.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/reports.h"
#include "pdu/sensors.h"
#include "pdu/status.h"

namespace {

// Output sizing: each of the four sections gets kSensorsHead for its title and header and each row
// kSensorsRow; with 3 devices, 2 onboard, 4 digital and no analog inputs that is 4*256 + 9*512 =
// 5632 bytes.
constexpr uint32_t kSensorsHead = 256;  // titles and the header lines
constexpr uint32_t kSensorsRow = 512;   // number, name, state, a value text and a message
// Size of the text buffer that an external device or an HTS1 input writes its formatted
// measurement into.
constexpr size_t kMeasureSize = 128;

// A private copy of one report: 0 when copied (the copy stays zeroed else).
int reportTake(ReportType_t type, int (*parse)(ReportShmem*, void*), void* copy)
{
    // Opens the shared-memory report of the given type and its lock API, runs the parser into the
    // caller's copy, then closes both whatever the parser returned; -1 only when the shared memory
    // cannot be opened, otherwise the parser's code.
    ReportShmem handle;
    if (reportShmemInit(type, &handle) != 0) {
        return -1;
    }
    reportLockApiInit(type);
    const int rc = parse(&handle, copy);
    reportShmemDeinit(&handle);
    reportLockApiDeinit(type);
    return rc;
}

// Adapters giving both parsers the single signature reportTake calls, casting the copy back to its
// report type.
int inputsParse(ReportShmem* handle, void* copy) { return reportInputsParse(handle, static_cast<InputsReport*>(copy)); }

int extdevParse(ReportShmem* handle, void* copy) { return reportExtdevParse(handle, static_cast<ExtdevReport*>(copy)); }

// The user's name of a sensor, or its default one.
void sensorPrintName(const char* name, uint32_t uri, uint32_t type, char (&out)[21])
{
    // A set name is copied up to 20 characters and terminated so it fits the 20-wide Name column;
    // an empty name is replaced by the default built from uri and type, with type 0 for the
    // controller's inputs.
    if (name[0]) {
        std::memcpy(out, name, 20);
        out[20] = '\0';
    } else {
        getDefaultName(out, uri, type);
    }
}

const char* statusText(PduStatus_t status) { return pduDecodeStatus(status); }

}  // namespace

int sensorsCommand(char** out)
{
    auto inputs = std::make_unique<InputsReport>();
    auto extdev = std::make_unique<ExtdevReport>();
    std::memset(inputs.get(), 0, sizeof *inputs);
    std::memset(extdev.get(), 0, sizeof *extdev);
    // A missing report leaves its part of the view empty.
    if (reportTake(REPORT_TYPE_INPUTS, inputsParse, inputs.get()) != 0) {
        // A failed take is zeroed again so every count in that report is 0 and its sections print
        // no rows.
        std::memset(inputs.get(), 0, sizeof *inputs);
    }
    if (reportTake(REPORT_TYPE_EXTDEV, extdevParse, extdev.get()) != 0) {
        std::memset(extdev.get(), 0, sizeof *extdev);
    }
    // The argument is read after both reports are taken; any word but 'values' ends the command
    // with no output.
    char word[128] = {};
    argNext(word, 127);
    bool values = false;
    if (word[0]) {
        if (std::strcmp(word, "values") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        values = true;
    }
    // Each count is clamped to its array size, so a report count above the maximum prints only the
    // rows that exist.
    const int devices = extdev->num < kExtdevMaxDevices ? extdev->num : kExtdevMaxDevices;
    const int obs = inputs->obNumber < kInputsMaxOnboard ? inputs->obNumber : kInputsMaxOnboard;
    const int dins = inputs->dinNumber < kInputsMaxDin ? inputs->dinNumber : kInputsMaxDin;
    const int ains = inputs->ainNumber < kInputsMaxAin ? inputs->ainNumber : kInputsMaxAin;
    // Sized from the counts: every row of a full report prints.
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kSensorsHead * 4 + kSensorsRow * static_cast<uint32_t>(devices + obs + dins + ains));
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    // The Value column appears only with 'values', and this one header serves all four sections.
    const char* header = values ? " #| Name                 | State  | Value       | Message \n"
                                : " #| Name                 | State  | Message \n";
    outputBufferPrintf(&ob, "External devices:");
    // The external device section always prints its title, with 'No data' when empty; the input
    // sections below are left out entirely when their count is 0.
    if (devices == 0) {
        outputBufferPrintf(&ob, "\tNo data\n");
    } else {
        outputBufferPrintf(&ob, "\n%s", header);
    }
    char name[21];
    char measure[kMeasureSize];
    for (int i = 0; i < devices; ++i) {
        const ExtdevReportEntry& e = extdev->device[i];
        sensorPrintName(e.name, e.uri, e.type, name);
        const char* message = extdevMessageGet(LANG_EN, e.state);
        if (values) {
            // Cleared before each call so that, if nothing is written, the Value column is empty
            // rather than the previous device's text.
            measure[0] = '\0';
            extdevMeasureGet(&e, measure, sizeof measure, LANG_EN);
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %-11s | %s\n", i + 1, name, statusText(e.status), measure,
                               message);
        } else {
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %s\n", i + 1, name, statusText(e.status), message);
        }
    }
    if (obs > 0) {
        outputBufferPrintf(&ob, "%s:\r\n%s", inputSubsystemToStr(INPUT_SUBSYSTEM_OB, 1), header);
    }
    for (int i = 0; i < obs; ++i) {
        const InputsReportOnboard& e = inputs->onboards[i];
        sensorPrintName(e.common.name, e.common.uri, 0, name);
        const char* message = inputsOnboardMessageGet(LANG_EN, e.state);
        if (values) {
            // Onboard inputs show their hit flag as a number in the Value column.
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %-11hhu | %s\n", i + 1, name, statusText(e.common.status),
                               e.hitDetected, message);
        } else {
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %s\n", i + 1, name, statusText(e.common.status), message);
        }
    }
    if (dins > 0) {
        outputBufferPrintf(&ob, "%s:\r\n%s", inputSubsystemToStr(INPUT_SUBSYSTEM_DIN, 1), header);
    }
    for (int i = 0; i < dins; ++i) {
        const InputsReportDin& e = inputs->dins[i];
        sensorPrintName(e.common.name, e.common.uri, 0, name);
        const char* message = inputsDinMessageGet(LANG_EN, e.state);
        if (!values) {
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %s\n", i + 1, name, statusText(e.common.status), message);
        } else if (e.type == INPUT_DIN_TYPE_HTS1) {
            measure[0] = '\0';
            inputsDinMeasureGet(&e, measure, sizeof measure, 0);
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %-11s | %s\n", i + 1, name, statusText(e.common.status),
                               measure, message);
        } else {
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %-11hhu | %s\n", i + 1, name, statusText(e.common.status),
                               e.value.level, message);
        }
    }
    if (ains > 0) {
        outputBufferPrintf(&ob, "%s:\r\n%s", inputSubsystemToStr(INPUT_SUBSYSTEM_AIN, 1), header);
    }
    for (int i = 0; i < ains; ++i) {
        const InputsReportAin& e = inputs->ains[i];
        sensorPrintName(e.common.name, e.common.uri, 0, name);
        const char* message = inputsAinMessageGet(LANG_EN, e.state);
        if (values) {
            // Analog values print with two decimals and a mA unit, widened to double for the
            // variadic call.
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %-9.2fmA | %s\n", i + 1, name, statusText(e.common.status),
                               static_cast<double>(e.value), message);
        } else {
            outputBufferPrintf(&ob, "%2d| %-20s | %-6s | %s\n", i + 1, name, statusText(e.common.status), message);
        }
    }
    return CMD_OK;
}
