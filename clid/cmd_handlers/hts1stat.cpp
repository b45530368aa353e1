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

constexpr const char* kFolder = "/tmp";
constexpr const char* kFilePrefix = "hts1_stat_";
constexpr const char* kFlagPath = "/tmp/hts1_stat_flag";
constexpr const char* kPeriodPath = "/tmp/hts1_stat_period";
constexpr const char* kCsvPattern = "/tmp/hts1_stat_*.csv";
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
    const int fd = pduOpenAppendOwn(kFlagPath, 0644);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Every "/tmp/hts1_stat_*" (flag, period and statistics); false when one stays.
bool statisticsFilesRemove()
{
    DIR* dir = opendir(kFolder);
    if (!dir) {
        return false;
    }
    bool removed = true;
    const size_t prefix = std::strlen(kFilePrefix);
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, kFilePrefix, prefix) != 0) {
            continue;
        }
        // Whatever another account may have put there goes too (a folder, a FIFO).
        if (pduNameClear((std::string(kFolder) + "/" + e->d_name).c_str()) != 0) {
            removed = false;
        }
    }
    closedir(dir);
    return removed;
}

// The statistics files, in name order (empty when there are none).
struct CsvFiles {
    glob_t found{};
    bool any = false;
    CsvFiles() { any = glob(kCsvPattern, 0, nullptr, &found) == 0; }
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
    return pduFileReplaceLocked(kPeriodPath, value, kPeriodBufferSize) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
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
