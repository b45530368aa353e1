// interface: the serial lines' settings and their transparent TCP ports.
// Only stored: the services that own the lines take the change up.

#include <cstdlib>
#include <cstring>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/rights.h"
#include "pdu/serial.h"

namespace {

// Releases the loaded lines on every path.
struct SerialLines {
    SerialConfig config{};
    // The destructor frees the loaded lines on every return; interfaceCommand frees and reloads
    // them itself when it takes the lock.
    ~SerialLines() { serialConfigFree(&config); }
};

// A base-10 number as strtol reads it (trailing characters ignored); false
// when the word holds no digits at all.
bool leadingNumber(const char* word, long* value)
{
    char* end = nullptr;
    *value = std::strtol(word, &end, 10);
    return end != word;
}

int interfaceTable(const SerialConfig& c, char** out)
{
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 512);
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    // Stored parity 0, 1 or 2 is printed as N, O or E; any other value is printed as '?'.
    static const char kParity[] = {'N', 'O', 'E'};
    outputBufferPrintf(&ob, " #| Type  | Settings     | Transparent: Timeout, Port\n");
    for (int i = 0; i < c.number; ++i) {
        const SerialPortConfig& p = c.ports[i];
        const char* type = serialPortTypeName(&c, i);
        // A line is shown as baud-datalen-parity-stopbit, for example 9600-8-N-1.
        outputBufferPrintf(&ob, "%2d| %-5s | %d-%d-%c-%d | %11s, %7d, %d\n", i + 1, type ? type : "", int(p.baud),
                           p.datalen, p.parity < 3 ? kParity[p.parity] : '?', p.stopbit, p.transparent ? "on" : "off",
                           p.transp_timeout_s, p.port);
    }
    return CMD_OK;
}

template <typename T>
void fieldSet(T& field, long value, bool* changed)
{
    // The comparison is made after the cast to the field's type, and *changed is set only when the
    // stored value really differs.
    if (field != static_cast<T>(value)) {
        field = static_cast<T>(value);
        *changed = true;
    }
}

int transparentForm(SerialPortConfig* p, bool* changed)
{
    char word[128] = {};
    char value[128] = {};
    long number = 0;
    argNext(word, 127);
    if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        // The second letter is 'n' only for "on".
        fieldSet(p->transparent, word[1] == 'n', changed);
        return CMD_OK;
    }
    if (std::strcmp(word, "timeout") == 0) {
        // The transparent timeout is accepted in 0..10.
        if (!leadingNumber(argNext(value, 127), &number) || number < 0 || number > 10) {
            return CMD_BAD_VALUE;
        }
        fieldSet(p->transp_timeout_s, number, changed);
        return CMD_OK;
    }
    if (std::strcmp(word, "port") == 0) {
        // A port in 1..65535.
        if (!leadingNumber(argNext(value, 127), &number) || number < 1 || number > 65535) {
            return CMD_BAD_VALUE;
        }
        fieldSet(p->port, number, changed);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

int lineForm(SerialPortConfig* p, const char* keyword, bool* changed)
{
    char value[128] = {};
    long number = 0;
    if (std::strcmp(keyword, "transparent") == 0) {
        return transparentForm(p, changed);
    }
    argNext(value, 127);
    if (std::strcmp(keyword, "baud") == 0) {
        // Baud is accepted in 300..1000000.
        if (!leadingNumber(value, &number) || number < 300 || number > 1000000) {
            return CMD_BAD_VALUE;
        }
        fieldSet(p->baud, number, changed);
        return CMD_OK;
    }
    if (std::strcmp(keyword, "parity") == 0) {
        // The help names "no"; the command has always taken "none".
        if (std::strcmp(value, "none") == 0 || std::strcmp(value, "no") == 0) {
            // These numbers are the indices into the table's N/O/E letters.
            number = 0;
        } else if (std::strcmp(value, "odd") == 0) {
            number = 1;
        } else if (std::strcmp(value, "even") == 0) {
            number = 2;
        } else {
            return CMD_BAD_VALUE;
        }
        fieldSet(p->parity, number, changed);
        return CMD_OK;
    }
    if (std::strcmp(keyword, "stopbit") == 0 || std::strcmp(keyword, "datalen") == 0) {
        const bool stop = keyword[0] == 's';
        // stopbit takes 1 or 2 and datalen 8 or 9; anything else, or no digits, is refused.
        if (!leadingNumber(value, &number) || (number != (stop ? 1 : 8) && number != (stop ? 2 : 9))) {
            return CMD_BAD_VALUE;
        }
        fieldSet(stop ? p->stopbit : p->datalen, number, changed);
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}

}  // namespace

int interfaceCommand(char** out)
{
    SerialLines lines;
    // This first load, taken without the lock, only serves the table.
    serialConfigLoad(&lines.config);
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return interfaceTable(lines.config, out);
    }
    if (!userAllowed(USER_ACTION_SERIAL)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under the lock that the pages and
    // relayd take too.
    SettingsChangeLock lock(PDU_SERIAL_CONFIG_PATH);
    if (!lock.held()) {
        return CMD_PROCESSING_ERROR;
    }
    // Reloaded under the lock so the change is made to the file as it is now, not to the copy read
    // before the lock.
    serialConfigFree(&lines.config);
    lines.config = SerialConfig{};
    serialConfigLoad(&lines.config);
    // Settings that did not load are never written over.
    if (lines.config.number == 0 || !lines.config.ports) {
        return CMD_PROCESSING_ERROR;
    }
    long line = 0;
    // The result is ignored: a word with no digits leaves line at 0, which the range check
    // refuses.
    leadingNumber(word, &line);
    if (line < 1 || line > lines.config.number) {
        return CMD_OUT_OF_RANGE;
    }
    char keyword[128] = {};
    if (!argNext(keyword, 127)[0]) {
        return CMD_ARG_MISSING;
    }
    bool changed = false;
    const int result = lineForm(&lines.config.ports[line - 1], keyword, &changed);
    // A refusal, or a value equal to the stored one, returns without writing the file.
    if (result != CMD_OK || !changed) {
        return result;
    }
    shellIdsAlign();
    return serialConfigSave(&lines.config) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}
