// log: the event log (lines carrying "(F)") or the whole system log, whole or
// its last lines; clearing; export of the compressed archives.

#include <syslog.h>
#include <unistd.h>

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

// Shows the current logs, merged by mergeCurrentLogs.
int logShow(bool eventsOnly, unsigned tail) { return logMergedShow(mergeCurrentLogs, eventsOnly, tail); }

}  // namespace

// merge writes the log to the path it is given and returns 0 on success. eventsOnly keeps only
// lines holding PDU_EVENT_MARK; tail 0 prints each kept line at once, otherwise only the last tail
// of them.
int logMergedShow(int (*merge)(const char*), bool eventsOnly, unsigned tail)
{
    // Each session merges into a file of its own, and a log that cannot be
    // merged or read is a failure, never an empty log.
    PduTempFile merged("clid-log");
    FILE* f = nullptr;
    if (merged.ok() && merge(merged.c_str()) == 0) {
        const int fd = pduOpenRead(merged.c_str());
        f = fd < 0 ? nullptr : fdopen(fd, "r");
        // A failed fdopen leaves the descriptor open, so it is closed here; on success the fclose
        // below closes both.
        if (!f && fd >= 0) {
            close(fd);
        }
    }
    if (!f) {
        consolePrintf("Can't merge the log!\n\r");
        return CMD_PROCESSING_ERROR;
    }
    std::deque<std::string> last;
    char line[512];
    std::string current;
    bool any = false;
    while (std::fgets(line, sizeof line, f)) {
        // any records that the file had a line, kept or not: an events view with no marked line
        // prints nothing and no "Log is empty".
        any = true;
        current += line;
        // fgets returns at most 511 characters; pieces are joined into current until the newline,
        // or the end of a file whose last line has none, so the mark test sees the whole line.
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
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // Collected tail lines are written even after a read error, before the failure message.
    for (const std::string& l : last) {
        consoleWrite(l.data(), l.size());
    }
    std::fflush(stdout);
    if (failed) {
        consolePrintf("Can't merge the log!\n\r");
        return CMD_PROCESSING_ERROR;
    }
    if (!any) {
        consolePrintf("Log is empty\n");
    }
    return CMD_OK;
}

// Reads the count after "tail": a missing word is CMD_ARG_MISSING, anything outside 1 to 65535 is
// CMD_BAD_VALUE.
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
    // A merged file of this session's own; a merge that found nothing to
    // export is no export: an empty file is never sent as done.
    pdu_make_parents(PDU_LOG_ARCHIVE_MERGED_PATH);
    // The temporary file is made inside PDU_LOG_ARCHIVE_DIR, whose parents were created just
    // above.
    PduTempFile merged("merged", PDU_LOG_ARCHIVE_DIR);
    if (!merged.ok() || merge(merged.c_str()) != 0 || pdu_file_size(merged.c_str()) == 0) {
        consolePrintf("%s", mergeFailure);
        return CMD_PROCESSING_ERROR;
    }
    int result = CMD_OK;
    char file[128] = {};
    if (std::strcmp(target, "tftp") == 0) {
        TftpConfig tftp{};
        // A name failing fileNameIsSafe answers CMD_BAD_VALUE with no text; the other failures
        // print a hint first.
        if (!argNext(file, 127)[0]) {
            consolePrintf("Provide a file name for export!\n\r");
            result = CMD_ARG_MISSING;
        } else if (!fileNameIsSafe(file)) {
            result = CMD_BAD_VALUE;
        } else if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
            consolePrintf("Couldn't load TFTP-server settings\n\r");
            result = CMD_PROCESSING_ERROR;
        } else if (tftpPutFile(merged.c_str(), file, &tftp) != 0) {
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
        } else if (const int rc = storageFileCopy(static_cast<int>(idx - 1), merged.c_str(), file, 1)) {
            consolePrintf("Error copying logs to storage: %s", storageGetErrorString(rc));
            result = CMD_PROCESSING_ERROR;
        }
    } else {
        result = CMD_UNKNOWN_ARG;
    }
    return result;
}

// Forms: none (event lines only), "tail N", "full", "full tail N", "clear" and "export"; only
// clear checks rights here.
int logCommand(char**)
{
    shellIdsAlign();
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        return logShow(true, 0);
    }
    unsigned count = 0;
    if (std::strcmp(word, "tail") == 0) {
        if (const int rc = logTailCount(&count)) {
            return rc;
        }
        return logShow(true, count);
    }
    if (std::strcmp(word, "full") == 0) {
        char next[128] = {};
        argNext(next, 127);
        if (!next[0]) {
            return logShow(false, 0);
        }
        if (std::strcmp(next, "tail") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        if (const int rc = logTailCount(&count)) {
            return rc;
        }
        return logShow(false, count);
    }
    if (std::strcmp(word, "clear") == 0) {
        if (!userAllowed(USER_ACTION_LOG)) {
            return CMD_NO_PERMISSION;
        }
        // copylogRun runs before mainLogClear; the event line naming the user is written after the
        // clear.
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
