// log: the event log (lines carrying "(F)") or the whole system log, whole or
// its last lines; clearing; export of the compressed archives.

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "cmd_handlers.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"

namespace {

const char* const kMergedPath = "/tmp/pdu_log_merged";

void logShow(bool eventsOnly, unsigned tail) { logMergedShow(mergeCurrentLogs, kMergedPath, eventsOnly, tail); }

}  // namespace

void logMergedShow(int (*merge)(const char*), const char* mergedPath, bool eventsOnly, unsigned tail)
{
    if (merge(mergedPath) != 0 || pdu_file_size(mergedPath) == 0) {
        consolePrintf("Log is empty\n");
        pdu_file_remove(mergedPath);
        return;
    }
    FILE* f = std::fopen(mergedPath, "r");
    if (!f) {
        consolePrintf("Log is empty\n");
        pdu_file_remove(mergedPath);
        return;
    }
    std::deque<std::string> last;
    char line[512];
    std::string current;
    while (std::fgets(line, sizeof line, f)) {
        current += line;
        if (current.back() != '\n' && !std::feof(f)) {
            continue;  // a longer line: read on
        }
        if (!eventsOnly || current.find(PDU_EVENT_MARK) != std::string::npos) {
            if (tail == 0) {
                consoleWrite(current.data(), current.size());
            } else {
                last.push_back(current);
                if (last.size() > tail) {
                    last.pop_front();
                }
            }
        }
        current.clear();
    }
    std::fclose(f);
    for (const std::string& l : last) {
        consoleWrite(l.data(), l.size());
    }
    std::fflush(stdout);
    pdu_file_remove(mergedPath);
}

int logTailCount(unsigned* count)
{
    char value[128] = {};
    argNext(value, 127);
    if (!value[0]) {
        return CMD_ARG_MISSING;
    }
    unsigned long n = 0;
    if (!parseUnsignedNumber(value, 1, 65535, &n)) {
        return CMD_BAD_VALUE;
    }
    *count = static_cast<unsigned>(n);
    return CMD_OK;
}

int logMergedExport(int (*merge)(const char*), const char* mergeFailure)
{
    char target[128] = {};
    argNext(target, 127);
    if (!target[0]) {
        return CMD_ARG_MISSING;
    }
    shellIdsAlign();
    copylogRun();
    // A merge that found nothing to export is no export: an empty file is
    // never sent as done.
    if (merge(PDU_LOG_ARCHIVE_MERGED_PATH) != 0 || pdu_file_size(PDU_LOG_ARCHIVE_MERGED_PATH) == 0) {
        pdu_file_remove(PDU_LOG_ARCHIVE_MERGED_PATH);
        consolePrintf("%s", mergeFailure);
        return CMD_PROCESSING_ERROR;
    }
    int result = CMD_OK;
    char file[128] = {};
    if (std::strcmp(target, "tftp") == 0) {
        TftpConfig tftp{};
        if (!argNext(file, 127)[0]) {
            consolePrintf("Provide a file name for export!\n\r");
            result = CMD_ARG_MISSING;
        } else if (!fileNameIsSafe(file)) {
            result = CMD_BAD_VALUE;
        } else if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
            consolePrintf("Couldn't load TFTP-server settings\n\r");
            result = CMD_PROCESSING_ERROR;
        } else if (tftpPutFile(PDU_LOG_ARCHIVE_MERGED_PATH, file, &tftp) != 0) {
            consolePrintf("Copying to TFTP-server failed\n\r");
            result = CMD_PROCESSING_ERROR;
        }
    } else if (std::strcmp(target, "storage") == 0) {
        char index[128] = {};
        unsigned long idx = 0;
        if (!argNext(index, 127)[0]) {
            consolePrintf("Provide a storage number!\n\r");
            result = CMD_ARG_MISSING;
        } else if (!parseUnsignedNumber(index, 1, static_cast<unsigned long>(storageGetNumber()), &idx)) {
            result = CMD_BAD_VALUE;
        } else if (!argNext(file, 127)[0]) {
            consolePrintf("Provide a file name for export!\n\r");
            result = CMD_ARG_MISSING;
        } else if (!fileNameIsSafe(file)) {
            result = CMD_BAD_VALUE;
        } else if (const int rc = storageFileCopy(static_cast<int>(idx - 1), PDU_LOG_ARCHIVE_MERGED_PATH, file, 1)) {
            consolePrintf("Error copying logs to storage: %s", storageGetErrorString(rc));
            result = CMD_PROCESSING_ERROR;
        }
    } else {
        result = CMD_UNKNOWN_ARG;
    }
    pdu_file_remove(PDU_LOG_ARCHIVE_MERGED_PATH);
    return result;
}

int logCommand(char**)
{
    shellIdsAlign();
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        logShow(true, 0);
        return CMD_OK;
    }
    unsigned count = 0;
    if (std::strcmp(word, "tail") == 0) {
        if (const int rc = logTailCount(&count)) {
            return rc;
        }
        logShow(true, count);
        return CMD_OK;
    }
    if (std::strcmp(word, "full") == 0) {
        char next[128] = {};
        argNext(next, 127);
        if (!next[0]) {
            logShow(false, 0);
            return CMD_OK;
        }
        if (std::strcmp(next, "tail") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        if (const int rc = logTailCount(&count)) {
            return rc;
        }
        logShow(false, count);
        return CMD_OK;
    }
    if (std::strcmp(word, "clear") == 0) {
        if (!userAllowed(USER_ACTION_LOG)) {
            return CMD_NO_PERMISSION;
        }
        copylogRun();
        mainLogClear();
        pduEventLog(LOG_INFO, "Log cleared by user \"%s\"", shellUser());
        return CMD_OK;
    }
    if (std::strcmp(word, "export") == 0) {
        return logMergedExport(mergeCompressedLogs, "Can't merge compressed logs!\n\r");
    }
    return CMD_UNKNOWN_ARG;
}
