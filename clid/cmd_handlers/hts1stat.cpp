// hts1stat: the statistics inputd keeps of its humidity-and-temperature
// sensors. The flag file switches them; touching the inputs settings makes
// inputd read the switch again. Files are made, removed and sent with
// library calls only (no shell).

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/rights.h"
#include "pdu/tftp.h"

namespace {

// The period file holds the word's whole buffer, the text then zero bytes.
constexpr size_t kPeriodBufferSize = 127;

// inputd reads the statistics switch again when its settings change.
void inputsReload()
{
    if (pduFileTouch(PDU_INPUTS_CONFIG_PATH) != 0) {
        syslog(LOG_WARNING, "Can't mark %s changed: %s", PDU_INPUTS_CONFIG_PATH, std::strerror(errno));
    }
}

bool flagCreate()
{
    if (!pduPrivateDirReady(PDU_HTS1_STAT_DIR)) {
        return false;
    }
    const int fd = pduOpenAppendOwn(PDU_HTS1_STAT_FLAG_PATH, 0644);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Every statistics file (flag, period and statistics); false when one stays.
bool statisticsFilesRemove()
{
    if (pdu_folder_remove(PDU_HTS1_STAT_DIR) != 0) {
        syslog(LOG_ERR, "Can't remove %s: %s", PDU_HTS1_STAT_DIR, std::strerror(errno));
        return false;
    }
    return true;
}

// The statistics files, in name order (empty when there are none): only
// inputd's and the console's own names are ever in the folder.
struct CsvFiles {
    glob_t found{};
    bool any = false;
    CsvFiles() { any = glob(PDU_HTS1_STAT_DIR "/" PDU_HTS1_STAT_PREFIX "*.csv", 0, nullptr, &found) == 0; }
    ~CsvFiles() { globfree(&found); }
    CsvFiles(const CsvFiles&) = delete;
    CsvFiles& operator=(const CsvFiles&) = delete;
    size_t count() const { return any ? found.gl_pathc : 0; }
    const char* path(size_t i) const { return found.gl_pathv[i]; }
};

int statisticsExport()
{
    TftpConfig tftp{};
    if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
        return CMD_PROCESSING_ERROR;
    }
    const CsvFiles files;
    int result = CMD_OK;
    for (size_t i = 0; i < files.count(); ++i) {
        const char* name = std::strrchr(files.path(i), '/') + 1;
        if (!fileNameIsSafe(name) || tftpPutFile(files.path(i), name, &tftp) != 0) {
            consolePrintf("Can't upload %s\n", name);
            result = CMD_PROCESSING_ERROR;
        }
    }
    return result;
}

void statisticsShow()
{
    const CsvFiles files;
    for (size_t i = 0; i < files.count(); ++i) {
        const int fd = pduOpenRead(files.path(i));
        std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
        if (!f) {
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        consolePrintf("%d\n", static_cast<int>(i + 1));
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            consolePrintf("%s", line);
        }
        std::fclose(f);
        consolePrintf("\n");
    }
}

int periodWrite()
{
    char value[kPeriodBufferSize + 1] = {};
    if (!argNext(value, kPeriodBufferSize)[0]) {
        return CMD_OK;
    }
    return pduPrivateFileWrite(PDU_HTS1_STAT_PERIOD_PATH, value, kPeriodBufferSize) == 0 ? CMD_OK
                                                                                         : CMD_PROCESSING_ERROR;
}

}  // namespace

int hts1statCommand(char**)
{
    if (!userAllowed(USER_ACTION_FACTORY)) {
        return CMD_NO_PERMISSION;
    }
    shellIdsAlign();
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        return CMD_OK;
    }
    if (std::strcmp(word, "on") == 0) {
        if (!flagCreate()) {
            return CMD_PROCESSING_ERROR;
        }
        inputsReload();
        return CMD_OK;
    }
    if (std::strcmp(word, "off") == 0) {
        const bool removed = statisticsFilesRemove();
        inputsReload();
        return removed ? CMD_OK : CMD_PROCESSING_ERROR;
    }
    if (std::strcmp(word, "export") == 0) {
        return statisticsExport();
    }
    if (std::strcmp(word, "show") == 0) {
        statisticsShow();
        return CMD_OK;
    }
    if (std::strcmp(word, "period") == 0) {
        return periodWrite();
    }
    return CMD_UNKNOWN_ARG;
}
