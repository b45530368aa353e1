// pdu and cpdu: measurements of the own and the cascaded power units, energy
// reset, module software, the cascade (search, reset, names, model codes).

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/ats.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/log.h"
#include "pdu/process.h"
#include "pdu/reports.h"
#include "pdu/rights.h"
#include "pdu/status.h"
#include "pdu/tftp.h"
#include "pdu/util.h"
#include "units.h"

// Maps the relays report's shared memory and parses it into the caller's report between
// reportLockApiInit and reportLockApiDeinit. It then checks that the unit index is within both the
// report's own unit count and the array bound kRelaysMaxUnits. Callers may index report->pdu[unit]
// only after CMD_OK. A mapping or parse failure gives CMD_PROCESSING_ERROR, and a unit the report
// doesn't hold gives CMD_OUT_OF_RANGE.
int relaysReportCopy(RelaysReport* report, uint8_t unit)
{
    ReportShmem handle;
    // If the shared memory can't be opened, the function returns before the lock API is set up, so
    // there is nothing to release.
    if (reportShmemInit(REPORT_TYPE_RELAYS, &handle) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    reportLockApiInit(REPORT_TYPE_RELAYS);
    const int rc = reportRelaysParse(&handle, report);
    // The handle and the lock API are released before the parse result is looked at, so both the
    // success path and the failure path free them.
    reportShmemDeinit(&handle);
    reportLockApiDeinit(REPORT_TYPE_RELAYS);
    if (rc != 0) {
        syslog(LOG_ERR, "Can't parse relays report");
        return CMD_PROCESSING_ERROR;
    }
    // Both bounds apply. For example, with num 3, unit 3 is refused even though it is below
    // kRelaysMaxUnits.
    if (unit >= report->num || unit >= kRelaysMaxUnits) {
        syslog(LOG_ERR, "Wrong pdu count in relays report");
        return CMD_OUT_OF_RANGE;
    }
    return CMD_OK;
}

// Unit 0 is the own PDU, kept in config->pdu. Cascaded unit n, for n from 1 to cpduNum, is
// cpdu[n-1]. For example, with cpduNum 2, unit 2 gives &cpdu[1] and unit 3 gives nullptr. Callers
// must check for nullptr.
CpduConfig* unitBlock(CpdusConfig* config, uint8_t unit)
{
    if (unit == 0) {
        return &config->pdu;
    }
    if (unit > config->cpduNum || unit >= kRelaysMaxUnits) {
        return nullptr;
    }
    return &config->cpdu[unit - 1];
}

// Uses the same unit numbering as unitBlock. The own PDU's model comes from modelSettingsLoad; a
// cascaded unit's model is parsed from the code stored in its config block. Returns -1 for a unit
// out of range, otherwise the loader's or parser's result, where 0 means success.
int unitModelGet(const CpdusConfig* config, uint8_t unit, ModelSettings* model)
{
    if (unit == 0) {
        return modelSettingsLoad(model);
    }
    if (unit > config->cpduNum || unit >= kRelaysMaxUnits) {
        return -1;
    }
    // The code is copied out of the record into a buffer of the stored field's size before
    // modelParse sees it.
    char code[sizeof config->cpdu[0].model];
    pduCopyField(code, config->cpdu[unit - 1].model);
    return modelParse(code, model);
}

namespace {

// The unit's part of a fresh copy of the relays report, and the output
// buffer of its view.
int viewBegin(uint8_t unit, uint32_t size, const RelaysReportPdu** pdu, OutputBuffer* ob, char** out)
{
    // Static, so the pointer handed back through *pdu stays valid after this function returns.
    // Each call refills it, so a view taken earlier changes under the next call.
    static RelaysReport report;
    const int rc = relaysReportCopy(&report, unit);
    if (rc != CMD_OK) {
        return rc;
    }
    *out = outputBufferAlloc(ob, size);
    if (!*out) {
        syslog(LOG_ERR, "Can't alloc memory for printbuffer");
        return CMD_PROCESSING_ERROR;
    }
    *pdu = &report.pdu[unit];
    return CMD_OK;
}

// The energy column shows only when every item counts energy.
template <typename Item>
bool energyShown(const Item* items, int count)
{
    // Starting from count > 0 means an empty list shows no energy column. With three items where
    // one has energyIsValid false, the result is false.
    bool energy = count > 0;
    for (int i = 0; i < count; ++i) {
        energy = energy && items[i].energyIsValid;
    }
    return energy;
}

// Handles three forms. With no argument it prints a table of all phases. With a phase letter it
// prints that phase's figures. With a letter followed by v, i or p it prints just that one figure.
// An unknown letter gives CMD_OUT_OF_RANGE and an unknown figure gives CMD_UNKNOWN_ARG.
int phaseViewRun(uint8_t unit, char** out)
{
    const RelaysReportPdu* view = nullptr;
    OutputBuffer ob;
    const int rc = viewBegin(unit, 255, &view, &ob, out);
    if (rc != CMD_OK) {
        return rc;
    }
    const RelaysReportPdu& pdu = *view;
    // A report that claims more phases than the array holds is cut down to kRelaysMaxPhases, so
    // pdu.phases is never read past its end.
    const int phases = pdu.phaseNum < kRelaysMaxPhases ? pdu.phaseNum : kRelaysMaxPhases;
    const bool energy = energyShown(pdu.phases, phases);
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        outputBufferPrintf(&ob,
                           energy ? " Phase | Voltage | Current | Power | Active energy\n"
                                  : " Phase | Voltage | Current | Power\n");
        if (phases == 0) {
            outputBufferPrintf(&ob, "No data\n");
        }
        for (int i = 0; i < phases; ++i) {
            const RelaysReportPhase& p = pdu.phases[i];
            // Phase i is labelled 'A' + i: index 0 prints as A and index 1 as B.
            const char letter = static_cast<char>('A' + i);
            if (!p.measureIsValid) {
                outputBufferPrintf(&ob, " %c     | -       | -       | -\n", letter);
            } else if (energy) {
                // activeEnergy is printed divided by 1000 with two decimals; for example, 12345
                // prints as 12.35.
                outputBufferPrintf(&ob, " %c     | %-7.0f | %-7.1f | %5.2f | %0.2f\n", letter, p.voltage, p.current,
                                   p.power, p.activeEnergy / 1000.0);
            } else {
                outputBufferPrintf(&ob, " %c     | %-7.0f | %-7.1f | %0.2f\n", letter, p.voltage, p.current, p.power);
            }
        }
        return CMD_OK;
    }
    // Only the first character names the phase; anything before 'a' wraps
    // to a large index and is out of range too.
    const unsigned index = static_cast<unsigned char>(word[0] - 'a');
    // For example, "b" gives index 1, which is accepted only when at least two phases are
    // reported.
    if (index >= static_cast<unsigned>(phases)) {
        return CMD_OUT_OF_RANGE;
    }
    const RelaysReportPhase& p = pdu.phases[index];
    char what[128] = {};
    argNext(what, 127);
    // A letter with nothing after it prints the phase's three figures, plus energy when the
    // table's rule would show the energy column. A phase without a measurement prints "No data".
    if (!what[0]) {
        if (!p.measureIsValid) {
            outputBufferPrintf(&ob, "No data\n");
        } else if (energy) {
            outputBufferPrintf(
                &ob, "Voltage:         %0.0f\nCurrent:         %0.1f\nPower:           %0.2f\nActive energy:   %0.2f\n",
                p.voltage, p.current, p.power, p.activeEnergy / 1000.0);
        } else {
            outputBufferPrintf(&ob, "Voltage: %0.0f\nCurrent: %0.1f\nPower:   %0.2f\n", p.voltage, p.current, p.power);
        }
        return CMD_OK;
    }
    // Only the exact words "v", "i" and "p" are accepted. Arguments after them are not read.
    const bool v = std::strcmp(what, "v") == 0;
    const bool i = std::strcmp(what, "i") == 0;
    if (!v && !i && std::strcmp(what, "p") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!p.measureIsValid) {
        outputBufferPrintf(&ob, "No data\n");
    } else if (v) {
        outputBufferPrintf(&ob, "%0.0f\n", p.voltage);
    } else if (i) {
        outputBufferPrintf(&ob, "%0.1f\n", p.current);
    } else {
        outputBufferPrintf(&ob, "%0.2f\n", p.power);
    }
    return CMD_OK;
}

// Returns the name of the phase the bank sits on, copied into a static buffer, so each call
// overwrites the previous result. The callers here pass it once per printf call. A phase index
// beyond the array gives an empty name.
const char* bankName(const RelaysReportPdu& pdu, const RelaysReportBank& bank)
{
    static char name[6];
    if (bank.phaseIdx < kRelaysMaxPhases) {
        pduCopyField(name, pdu.phases[bank.phaseIdx].name);
    } else {
        name[0] = '\0';
    }
    return name;
}

// The bank counterpart of phaseViewRun. It prints a table, one bank by its 1-based number, or one
// field of a bank (name, status, v, i or p). highResolution raises the precision of voltage,
// current and power in the table and in the one-bank view. The single-figure forms always use the
// normal precision.
int bankViewRun(uint8_t unit, bool highResolution, char** out)
{
    const RelaysReportPdu* view = nullptr;
    OutputBuffer ob;
    const int rc = viewBegin(unit, 1023, &view, &ob, out);
    if (rc != CMD_OK) {
        return rc;
    }
    const RelaysReportPdu& pdu = *view;
    // Same clamp as for phases, so pdu.banks is never indexed beyond kRelaysMaxBanks.
    const int banks = pdu.bankNum < kRelaysMaxBanks ? pdu.bankNum : kRelaysMaxBanks;
    const bool energy = energyShown(pdu.banks, banks);
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        outputBufferPrintf(&ob,
                           energy ? " #| Name  | Voltage | Current | Power | Active energy | Status\n"
                                  : " #| Name  | Voltage | Current | Power | Status\n");
        if (banks == 0) {
            outputBufferPrintf(&ob, "No data\n");
        }
        for (int b = 0; b < banks; ++b) {
            const RelaysReportBank& k = pdu.banks[b];
            // The status text is printed even for a bank whose meter gives no measurement.
            const char* status = pduDecodeStatus(k.status);
            if (!k.measureIsValid) {
                // Its meter is lost: no figure, as a phase without one. The
                // energy column is never shown beside such a bank.
                outputBufferPrintf(&ob, "%2d| %-5s | -       | -       | -     | %-s\n", b + 1, bankName(pdu, k),
                                   status);
            } else if (energy) {
                // For example, a voltage of 229.6 prints as 230 normally and as 229.6 with
                // bank_hr. A current of 1.2346 prints as 1.2 normally and as 1.235 with bank_hr.
                outputBufferPrintf(&ob,
                                   highResolution ? "%2d| %-5s | %-7.1f | %-7.3f | %-5.4f | %-13.2f | %-s\n"
                                                  : "%2d| %-5s | %-7.0f | %-7.1f | %-5.2f | %-13.2f | %-s\n",
                                   b + 1, bankName(pdu, k), k.voltage, k.current, k.power, k.activeEnergy / 1000.0,
                                   status);
            } else {
                outputBufferPrintf(&ob,
                                   highResolution ? "%2d| %-5s | %-7.1f | %-7.3f | %-5.4f | %-s\n"
                                                  : "%2d| %-5s | %-7.0f | %-7.1f | %-5.2f | %-s\n",
                                   b + 1, bankName(pdu, k), k.voltage, k.current, k.power, status);
            }
        }
        return CMD_OK;
    }
    long number = 0;
    // Bank numbers are 1-based. With 4 banks, "1" to "4" are accepted and map to index number - 1;
    // "0" and "5" give CMD_OUT_OF_RANGE.
    if (!parseNumberDec(word, 1, banks, &number)) {
        return CMD_OUT_OF_RANGE;
    }
    const RelaysReportBank& k = pdu.banks[number - 1];
    char what[128] = {};
    argNext(what, 127);
    if (!what[0]) {
        outputBufferPrintf(&ob, "Name:    %s\n", bankName(pdu, k));
        if (!k.measureIsValid) {
            // This branch and the two after it end without a newline; the next line adds one for
            // whichever branch ran.
            outputBufferPrintf(&ob, "Voltage: -\nCurrent: -\nPower:   -");
        } else if (highResolution) {
            outputBufferPrintf(&ob, "Voltage: %0.1f\nCurrent: %0.3f\nPower:   %0.4f", k.voltage, k.current, k.power);
        } else {
            outputBufferPrintf(&ob, "Voltage: %0.0f\nCurrent: %0.1f\nPower:   %0.2f", k.voltage, k.current, k.power);
        }
        outputBufferPrintf(&ob, "\n");
        // The energy line follows the table's rule: it appears only when every bank counts energy,
        // even though just one bank is shown.
        if (energy) {
            outputBufferPrintf(&ob, "Active energy:  %0.2f\n", k.activeEnergy / 1000.0);
        }
        outputBufferPrintf(&ob, "Status:  %s\n", pduDecodeStatus(k.status));
        return CMD_OK;
    }
    if (std::strcmp(what, "name") == 0) {
        // Only the name form refuses an extra argument; the other forms ignore any extras.
        if (argHasMore()) {
            return CMD_UNKNOWN_ARG;
        }
        outputBufferPrintf(&ob, "%s\n", bankName(pdu, k));
    } else if (std::strcmp(what, "status") == 0) {
        outputBufferPrintf(&ob, "%s\n", pduDecodeStatus(k.status));
    } else if ((std::strcmp(what, "v") == 0 || std::strcmp(what, "i") == 0 || std::strcmp(what, "p") == 0) &&
               !k.measureIsValid) {
        outputBufferPrintf(&ob, "No data\n");
    } else if (std::strcmp(what, "v") == 0) {
        outputBufferPrintf(&ob, "%0.0f\n", k.voltage);
    } else if (std::strcmp(what, "i") == 0) {
        outputBufferPrintf(&ob, "%0.1f\n", k.current);
    } else if (std::strcmp(what, "p") == 0) {
        outputBufferPrintf(&ob, "%0.2f\n", k.power);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    return CMD_OK;
}

// The next word must be exactly "reset": a missing word gives CMD_ARG_MISSING and any other word
// gives CMD_UNKNOWN_ARG. Both checks happen before the permission check, so a malformed command
// reports its syntax error even to a user without the right.
int energyResetRun(uint8_t unit)
{
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "reset") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!userAllowed(USER_ACTION_PHC)) {
        return CMD_NO_PERMISSION;
    }
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    // The result starts as an error and becomes CMD_OK only when the reset request returns 0.
    // pduRelaysEnd runs in both cases.
    int result = CMD_PROCESSING_ERROR;
    if (pduRelaysEnergyReset(unit, nullptr) == 0) {
        pduEventLog(LOG_INFO, "User \"%s\" has reset energy PDU", shellUser());
        result = CMD_OK;
    }
    pduRelaysEnd();
    return result;
}

// Prints the module software version stored in the unit's config block and the report's flags on
// whether the modules' software is new and the same on all modules. For a model with an internal
// ATS it also prints the switch's version and its flag. Output goes straight to the console, not
// to an output buffer.
int moduleSoftwareShow(uint8_t unit)
{
    static CpdusConfig config;
    if (cpdusConfigLoad(&config) != 0) {
        syslog(LOG_ERR, "Can't load cpdu config");
        return CMD_PROCESSING_ERROR;
    }
    ModelSettings model{};
    // A model that can't be loaded only hides the ATS lines; it is not treated as an error.
    const bool haveModel = unitModelGet(&config, unit, &model) == 0;
    static RelaysReport report;
    const int rc = relaysReportCopy(&report, unit);
    if (rc != CMD_OK) {
        return rc;
    }
    // The config can list fewer units than the report. When there is no block for the unit, the
    // version prints empty.
    const CpduConfig* block = unitBlock(&config, unit);
    char version[sizeof block->sw_version] = {};
    if (block) {
        pduCopyField(version, block->sw_version);
    }
    const RelaysReportPdu& pdu = report.pdu[unit];
    consolePrintf("MDU sw version: %s\n", version);
    consolePrintf(pdu.mdu_sw_is_new ? "MDUs sw is new\n" : "MDUs sw is old\n");
    consolePrintf(pdu.mdu_sw_the_same ? "MDUs have the same sw\n" : "MDUs have the different sw\n");
    if (haveModel && (model.flags & kModelHasAts)) {
        // The switch's version is the one relayd read from it into the
        // stored settings.
        static InternalAtsSettingsRecord ats;
        if (!pduFileLoaded(internalAtsConfigLoad(&ats))) {
            syslog(LOG_ERR, "Can't load internal ATS config");
            consolePrintf("Can't load internal ATS config\n");
        } else {
            char atsVersion[sizeof ats.atsConfig.version + 1] = {};
            pduCopyField(atsVersion, ats.atsConfig.version);
            consolePrintf("ATS sw version: %s\n", atsVersion);
            consolePrintf(pdu.internalAts.swIsNew ? "ATS sw is new\n" : "ATS sw is old\n");
        }
    }
    return CMD_OK;
}

// Parses the model code locally first, so a bad code is refused before the relays client is
// opened. It then clears the feedback queue, sends the write request for the unit, and waits for
// one response. Only RELAYS_RESP_MODEL_WRITTEN counts as success; every other outcome leaves
// CMD_INTERNAL_ERROR.
int cpduModelWriteRun(uint8_t unit)
{
    char code[128] = {};
    argNext(code, 127);
    if (!code[0]) {
        return CMD_ARG_MISSING;
    }
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    ModelSettings model{};
    if (modelParse(code, &model) != 0) {
        consolePrintf("Model parse error\n");
        return CMD_BAD_VALUE;
    }
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        consolePrintf("pduRelaysBegin error\n");
        return CMD_INTERNAL_ERROR;
    }
    int result = CMD_INTERNAL_ERROR;
    RelaysResponse response{};
    // The queue is emptied before the request, so a response left over from an earlier command is
    // not read as this request's answer.
    if (pduRelaysFeedbackResponseClear(CLI_FEEDBACK_QUEUE) != 0) {
        consolePrintf("Can't open queue %s, %s\n", CLI_FEEDBACK_QUEUE, std::strerror(errno));
    } else if (pduRelaysCpduModelWrite(unit, code, CLI_FEEDBACK_QUEUE) != 0) {
        consolePrintf("pduRelaysCpduModelWrite error\n");
    } else if (pduRelaysFeedbackResponseTimedGet(CLI_FEEDBACK_QUEUE, &response, 5) != 0) {
        consolePrintf("Timeout\n");
    } else if (response.code == RELAYS_RESP_MODEL_WRITTEN) {
        pduEventLog(LOG_INFO, "User \"%s\" wrote model %s in CPDU%u", shellUser(), code, unit);
        result = CMD_OK;
    } else {
        consolePrintf("CPDU model write failed\n");
    }
    pduRelaysEnd();
    return result;
}

}  // namespace

int swupdateClientRun(const char* fileName)
{
    TftpConfig tftp{};
    tftpConfigLoad(&tftp);
    shellIdsAlign();
    const char* const stop[] = {"/usr/bin/killall", "swupdate-client", nullptr};
    // The earlier client is stopped before the new one is started.
    pduProgramRun(stop, true);
    char server[sizeof tftp.server];
    pduCopyField(server, tftp.server);
    const std::string endpoint = std::string(server) + ":" + std::to_string(tftp.port);
    const char* const update[] = {"/usr/bin/swupdate-client", "-t", endpoint.c_str(), fileName, nullptr};
    static char output[4096];
    const int rc = pduProgramOutput(update, output, sizeof output);
    // strtok splits the static buffer in place and merges consecutive newlines, so empty lines are
    // not logged.
    for (char* line = std::strtok(output, "\n"); line; line = std::strtok(nullptr, "\n")) {
        syslog(LOG_LOCAL0 | LOG_INFO, "swupclient: %s", line);
    }
    return rc;
}

// Checks, in order, that a file name is present, that the user holds the firmware-update right,
// and that the file name passes fileNameIsSafe. It then opens the relays client and selects the
// unit before the update starts. The client stays open for the whole update. The event is logged
// whatever the update returns.
int moduleSoftwareUpdateRun(uint8_t unit, const char* fileName)
{
    if (!fileName || !*fileName) {
        return CMD_ARG_MISSING;
    }
    if (!userAllowed(USER_ACTION_FW_UPDATE)) {
        return CMD_NO_PERMISSION;
    }
    if (!fileNameIsSafe(fileName)) {
        return CMD_BAD_VALUE;
    }
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    if (pduRelaysCpduSelect(static_cast<int8_t>(unit), nullptr) != 0) {
        // Without the unit selected the modules would not know the image.
        pduRelaysEnd();
        return CMD_PROCESSING_ERROR;
    }
    consolePrintf("Updating...\r\n");
    const int rc = swupdateClientRun(fileName);
    pduEventLog(LOG_INFO, "User \"%s\" started %s measuring units software update with %s", shellUser(),
                unit == 0 ? "PDU" : ("CPDU" + std::to_string(unit)).c_str(), fileName);
    pduRelaysEnd();
    // Any non-zero result from the update client is reported as CMD_PROCESSING_ERROR.
    return rc == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}

// Dispatches on the first word for the own unit, which is always unit 0. "bank_hr" is the
// high-resolution form of "bank".
int pduCommand(char** out)
{
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "metered") == 0) {
        return phaseViewRun(0, out);
    }
    if (std::strcmp(word, "bank") == 0 || std::strcmp(word, "bank_hr") == 0) {
        return bankViewRun(0, std::strcmp(word, "bank_hr") == 0, out);
    }
    if (std::strcmp(word, "energy") == 0) {
        return energyResetRun(0);
    }
    if (std::strcmp(word, "mdu_sw") == 0) {
        return moduleSoftwareShow(0);
    }
    if (std::strcmp(word, "swupdate") == 0) {
        char file[128] = {};
        // argNext's buffer is passed on as the file name. An empty word is refused by
        // moduleSoftwareUpdateRun with CMD_ARG_MISSING.
        return moduleSoftwareUpdateRun(0, argNext(file, 127));
    }
    return CMD_UNKNOWN_ARG;
}

namespace {

// Lists the cascaded units 1 to cpduNum with their names. An unreadable config is zeroed, so the
// table then prints only its header. The loop also stops below kRelaysMaxUnits, the same bound
// unitBlock uses.
int cpduTable(char** out)
{
    static CpdusConfig config;
    if (cpdusConfigLoad(&config) != 0) {
        std::memset(&config, 0, sizeof config);
    }
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 2048);
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    outputBufferPrintf(&ob, " #| Name                 \n");
    for (int n = 1; n <= config.cpduNum && n < kRelaysMaxUnits; ++n) {
        // 21 bytes: the name column is 20 characters wide.
        char name[21];
        pduCopyField(name, config.cpdu[n - 1].name);
        outputBufferPrintf(&ob, "%2d| %-20s \n", n, name);
    }
    return CMD_OK;
}

// Both requests need the same right. add starts the search for a new unit; otherwise the unit
// addresses are reset. CMD_INTERNAL_ERROR is returned when the client can't be opened or the
// request fails.
int cascadeRequest(bool add)
{
    if (!userAllowed(USER_ACTION_CPDU)) {
        return CMD_NO_PERMISSION;
    }
    int result = CMD_INTERNAL_ERROR;
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) == 0) {
        if ((add ? pduRelaysCpduAdd(nullptr) : pduRelaysCpdusReset(nullptr)) == 0) {
            if (add) {
                pduEventLog(LOG_INFO, "User \"%s\" started the search for a new CPDU", shellUser());
            } else {
                pduEventLog(LOG_INFO, "User \"%s\" reset the CPDU addresses", shellUser());
            }
            result = CMD_OK;
        }
        pduRelaysEnd();
    }
    return result;
}

int cpduRename(uint8_t unit)
{
    if (!userAllowed(USER_ACTION_CPDU)) {
        return CMD_NO_PERMISSION;
    }
    char name[128] = {};
    argNext(name, 127);
    // The name must be 1 to 20 characters long and accepted by pduLabelIsPlain; this is checked
    // before the lock is taken.
    if (!name[0] || std::strlen(name) > 20 || !pduLabelIsPlain(name)) {
        return CMD_BAD_VALUE;
    }
    // relayd and the other writers change other fields of the file at any
    // time: the name goes onto it as saved now.
    SettingsChangeLock lock(PDU_CPDUS_CONFIG_PATH);
    static CpdusConfig config;
    if (!lock.held() || cpdusConfigLoad(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    // Unit 0 would select the own PDU's block, but cpduCommand only passes units from 1 upward.
    CpduConfig* block = unitBlock(&config, unit);
    if (!block) {
        return CMD_BAD_VALUE;
    }
    // An unchanged name returns CMD_OK without saving or writing an event.
    if (std::strncmp(block->name, name, sizeof block->name) == 0) {
        return CMD_OK;
    }
    pduCopyField(block->name, name);
    if (cpdusConfigSave(&config) != 0) {
        syslog(LOG_ERR, "Can't save cpdu config");
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" renamed CPDU%u to \"%s\"", shellUser(), unit, name);
    return CMD_OK;
}

}  // namespace

// With no word it prints the unit table; "add" and "reset" act on the whole cascade. Any other
// word must be a unit number from 1 up to the smaller of cpduNum and kRelaysMaxUnits - 1, followed
// by a subcommand. For example, with cpduNum 3, "2 metered" shows unit 2's phases and "4" gives
// CMD_BAD_VALUE.
int cpduCommand(char** out)
{
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        return cpduTable(out);
    }
    if (std::strcmp(word, "add") == 0) {
        return cascadeRequest(true);
    }
    if (std::strcmp(word, "reset") == 0) {
        return cascadeRequest(false);
    }
    // The config is loaded only to bound the unit number. A failed load zeroes it, which leaves
    // the range 1 to 0.
    static CpdusConfig config;
    if (cpdusConfigLoad(&config) != 0) {
        std::memset(&config, 0, sizeof config);
    }
    long number = 0;
    if (!parseNumberDec(word, 1, config.cpduNum < kRelaysMaxUnits ? config.cpduNum : kRelaysMaxUnits - 1, &number)) {
        return CMD_BAD_VALUE;
    }
    const uint8_t unit = static_cast<uint8_t>(number);
    char what[128] = {};
    argNext(what, 127);
    // A valid unit number with nothing after it returns CMD_OK and prints nothing.
    if (!what[0]) {
        return CMD_OK;
    }
    if (std::strcmp(what, "name") == 0) {
        return cpduRename(unit);
    }
    if (std::strcmp(what, "load") == 0 || std::strcmp(what, "load_hr") == 0) {
        return loadCommandRun(unit, std::strcmp(what, "load_hr") == 0, out);
    }
    if (std::strcmp(what, "metered") == 0) {
        return phaseViewRun(unit, out);
    }
    if (std::strcmp(what, "bank") == 0 || std::strcmp(what, "bank_hr") == 0) {
        return bankViewRun(unit, std::strcmp(what, "bank_hr") == 0, out);
    }
    if (std::strcmp(what, "setmodel") == 0) {
        return cpduModelWriteRun(unit);
    }
    if (std::strcmp(what, "swupdate") == 0) {
        char file[128] = {};
        return moduleSoftwareUpdateRun(unit, argNext(file, 127));
    }
    return CMD_UNKNOWN_ARG;
}
