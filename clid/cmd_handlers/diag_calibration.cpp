// calibration: the metering gains of the own power unit (service word,
// factory right). A change is saved and relayd is told to take it up.

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/powerunit.h"
#include "pdu/relays.h"
#include "pdu/rights.h"
#include "pdu/tftp.h"
#include "pdu/util.h"
#include "units.h"

namespace {

constexpr uint32_t kPrintSize = 4096;
constexpr uint32_t kGainSize = 128;
constexpr int kWordMax = 127;
// Caps the bank or load number at 255 before it is compared with the stored count.
constexpr long kIndexMax = 255;
constexpr uint8_t kOwnUnit = 0;

enum class Gain { Voltage, Power, Current };

// Returns a reference, so gainCommand can both read a gain for get and assign it for set through
// the same selector.
float& gainOf(CalibrationGains& g, Gain which)
{
    return which == Gain::Voltage ? g.voltageGain : which == Gain::Power ? g.powerGain : g.currentGain;
}

void gainsPrint(OutputBuffer& ob, const char* kind, unsigned number, const CalibrationGains& g)
{
    outputBufferPrintf(&ob, "%s%u voltage gain: %7.4f | power gain: %7.4f | current gain: %7.4f\n", kind, number,
                       static_cast<double>(g.voltageGain), static_cast<double>(g.powerGain),
                       static_cast<double>(g.currentGain));
}

// The loops stop at the smaller of the stored count and the array capacity. A config claiming more
// banks than kRelaysMaxBanks shows its claimed count but only as many rows as the array holds.
int calibrationPrint(char** out)
{
    PduCalibrationConfig config{};
    if (pduCalibrationConfigLoad(&config) != 0) {
        // A load failure returns before the output buffer is allocated, so *out is not set.
        return CMD_INTERNAL_ERROR;
    }
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kPrintSize);
    if (!*out) {
        return CMD_INTERNAL_ERROR;
    }
    outputBufferPrintf(&ob, "PDU calibration config:\n");
    outputBufferPrintf(&ob, "Bank num: %d\n", config.bankNum);
    for (unsigned b = 0; b < config.bankNum && b < kRelaysMaxBanks; ++b) {
        gainsPrint(ob, "Bank", b + 1, config.banks[b]);
    }
    outputBufferPrintf(&ob, "\n");
    outputBufferPrintf(&ob, "Load num: %d\n", config.loadNum);
    for (unsigned l = 0; l < config.loadNum && l < kRelaysMaxLoads; ++l) {
        gainsPrint(ob, "Load", l + 1, config.loads[l]);
    }
    outputBufferPrintf(&ob, "\n");
    return CMD_OK;
}

// Tells relayd to load the own unit's calibration again: 0 when queued.
int relaydUpdate()
{
    // pduRelaysEnd runs only when the begin succeeded, and it runs whether or not the update did.
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        return -1;
    }
    const int rc = pduRelaysCalibrationUpdate(kOwnUnit, nullptr);
    pduRelaysEnd();
    return rc;
}

// `pdu load|bank N voltage|power|current get|set [value]`.
int gainCommand(bool bank, char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, kGainSize);
    if (!*out) {
        return CMD_INTERNAL_ERROR;
    }
    PduCalibrationConfig config{};
    // The config is loaded before any argument is read, so a missing file fails even a bare "pdu
    // load".
    if (pduCalibrationConfigLoad(&config) != 0) {
        outputBufferPrintf(&ob, "Can't load calibration config\n");
        return CMD_PROCESSING_ERROR;
    }
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    char* end = nullptr;
    const long index = std::strtol(word, &end, 10);
    const unsigned count = bank ? config.bankNum : config.loadNum;
    // end must reach the terminator, so "2x" is refused. The number must also lie in 1..255 and
    // not exceed the stored count: with bankNum 3, "bank 4" gives CMD_OUT_OF_RANGE.
    if (*end != '\0' || index < 1 || index > kIndexMax || index > static_cast<long>(count)) {
        return CMD_OUT_OF_RANGE;
    }
    // The operator counts from 1 and the arrays from 0, so bank 1 is banks[0]. gains refers into
    // the local copy, which set writes back whole.
    CalibrationGains& gains = bank ? config.banks[index - 1] : config.loads[index - 1];
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    Gain which;
    if (std::strcmp(word, "voltage") == 0) {
        which = Gain::Voltage;
    } else if (std::strcmp(word, "power") == 0) {
        which = Gain::Power;
    } else if (std::strcmp(word, "current") == 0) {
        which = Gain::Current;
    } else {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "get") == 0) {
        outputBufferPrintf(&ob, "%7.4f\n", static_cast<double>(gainOf(gains, which)));
        return CMD_OK;
    }
    if (std::strcmp(word, "set") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    float value = 0;
    if (std::sscanf(word, "%f", &value) != 1) {
        outputBufferPrintf(&ob, "Can't parse calibration parameter value\n");
        return CMD_BAD_VALUE;
    }
    // The whole config is written back, with only this one gain changed.
    gainOf(gains, which) = value;
    if (pduCalibrationConfigSave(&config) != 0) {
        syslog(LOG_ERR, "Can't save PDU calibration config");
        outputBufferPrintf(&ob, "Can't save PDU calibration config\n");
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "PDU calibration config saved");
    // The file already holds the new gain when relayd cannot be told; the caller then gets
    // CMD_INTERNAL_ERROR.
    if (relaydUpdate() != 0) {
        syslog(LOG_ERR, "Can't update PDU calibration config");
        outputBufferPrintf(&ob, "Can't update PDU calibration config\n");
        return CMD_INTERNAL_ERROR;
    }
    return CMD_OK;
}

// A downloaded calibration of this run only: a file of one use, private
// and removed whatever the outcome.
class Download {
public:
    bool fetch(const char* remote, const TftpConfig& config)
    {
        // Fails without contacting the server when the temporary file could not be created;
        // otherwise the remote file is written into that file's descriptor.
        return temp_.ok() && tftpGetToFd(temp_.fd(), remote, &config) == 0;
    }
    const char* path() const { return temp_.c_str(); }

private:
    PduTempFile temp_{"clid-calibration"};
};

// Returns the whole file as text, or an empty string when reading fails, so callers cannot tell a
// read failure from an empty file.
std::string fileText(const char* path)
{
    std::string text;
    if (!pduFileAppendTo(path, &text)) {
        text.clear();
    }
    return text;
}

// `pdu tftpload FILE`: the file is fetched without a shell, checked as a
// calibration of this form, and only then put in place for relayd.
int tftpLoad()
{
    char file[kWordMax + 1] = {};
    if (!argNext(file, kWordMax)[0]) {
        return CMD_BAD_VALUE;
    }
    // The name is checked by fileNameIsSafe before any configuration is loaded or any server is
    // contacted.
    if (!fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    TftpConfig tftp{};
    if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
        return CMD_PROCESSING_ERROR;
    }
    char server[sizeof tftp.server];
    pduCopyField(server, tftp.server);
    Download download;
    PduCalibrationConfig config{};
    // The download must parse as a calibration config. Otherwise nothing is replaced and the
    // failure is logged with the server name.
    if (!download.fetch(file, tftp) || cpduCalibrationConfigLoadFromFile(download.path(), &config) != 0) {
        syslog(LOG_ERR, "Can't load calibration config from %s tftp server", server);
        return CMD_INTERNAL_ERROR;
    }
    syslog(LOG_INFO, "Calibration config downloaded from %s tftp server", server);
    // The downloaded bytes themselves, not the parsed config, are what get written in place.
    const std::string text = fileText(download.path());
    pdu_make_parents(PDU_CALIBRATION_CONFIG_PATH);
    // An empty text, whether from a failed read or an empty download, is refused before the live
    // file is touched.
    if (text.empty() || pduFileReplaceLocked(PDU_CALIBRATION_CONFIG_PATH, text.data(), text.size()) != 0) {
        return CMD_INTERNAL_ERROR;
    }
    return relaydUpdate() == 0 ? CMD_OK : CMD_INTERNAL_ERROR;
}

}  // namespace

// Only the factory right may use this word. "cpdu" is refused as not supported, "pdu" alone prints
// the config, and "pdu tftpload", "load" or "bank" go to their handlers.
int calibrationCommand(char** out)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    shellIdsAlign();
    char word[kWordMax + 1] = {};
    if (!argNext(word, kWordMax)[0]) {
        return CMD_ARG_MISSING;
    }
    if (std::strcmp(word, "cpdu") == 0) {
        return CMD_NOT_SUPPORTED;
    }
    if (std::strcmp(word, "pdu") != 0) {
        return CMD_UNKNOWN_ARG;
    }
    if (!argNext(word, kWordMax)[0]) {
        return calibrationPrint(out);
    }
    if (std::strcmp(word, "tftpload") == 0) {
        return tftpLoad();
    }
    if (std::strcmp(word, "load") == 0 || std::strcmp(word, "bank") == 0) {
        return gainCommand(std::strcmp(word, "bank") == 0, out);
    }
    return CMD_UNKNOWN_ARG;
}
