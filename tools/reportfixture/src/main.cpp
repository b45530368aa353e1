// reportfixture: writes live-data reports from JSON and dumps them as JSON.
//
// A test tool, not part of the product: it stands in for the services that
// write the reports so that the readers (web back end, console, SNMP, Modbus)
// can be tested on reports of their choosing. See README.md.
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "pdu/extdev.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "pdu/usb.h"

namespace {

// Exit status 1 marks a command-line mistake, while every runtime failure below returns 2, so a
// caller can tell the two apart.
int usage()
{
    std::fprintf(stderr,
                 "usage: reportfixture write [FILE]     write the reports of FILE (or stdin)\n"
                 "       reportfixture dump KIND        print a report as JSON\n"
                 "       reportfixture remove KIND      remove a report's segment\n"
                 "KIND: relays, inputs, extdev, usb, guard\n");
    return 1;
}

// Creates the segment as the writer does and rewrites the record whole under
// the writer's lock.
int writeReport(ReportType_t kind, const std::vector<uint8_t>& rec)
{
    ReportShmem h;
    // A failed create stops before the lock API is set up, and errno still holds the cause for the
    // message.
    if (reportShmemCreate(kind, &h) != 0) {
        std::fprintf(stderr, "reportfixture: can't create the %s segment: %s\n", reportTypeToString(kind),
                     std::strerror(errno));
        return 2;
    }
    // The lock API is torn down and the handle released before rc is checked, so a failed copy
    // leaves neither behind.
    reportLockApiInit(kind);
    const int rc = reportCopyIn(&h, rec.data(), rec.size());
    reportLockApiDeinit(kind);
    reportShmemDeinit(&h);
    if (rc != 0) {
        std::fprintf(stderr, "reportfixture: can't write the %s report\n", reportTypeToString(kind));
        return 2;
    }
    return 0;
}

// A null file or "-" reads stdin instead. An empty top-level array yields no reports and returns 0
// having written nothing.
int cmdWrite(const char* file)
{
    std::string text;
    if (file && std::strcmp(file, "-") != 0) {
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "reportfixture: can't read %s\n", file);
            return 2;
        }
        text.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    cJSON* root = cJSON_Parse(text.c_str());
    if (!root) {
        std::fprintf(stderr, "reportfixture: not JSON\n");
        return 2;
    }
    // Every report is checked before any is written.
    std::vector<const cJSON*> objs;
    // A top-level array is a list of reports. Any other value is taken as one report, and a value
    // without a string "report" member is then rejected below.
    if (cJSON_IsArray(root)) {
        for (const cJSON* e = root->child; e; e = e->next) objs.push_back(e);
    } else {
        objs.push_back(root);
    }
    int rc = 0;
    std::vector<std::pair<ReportType_t, std::vector<uint8_t>>> recs;
    for (const cJSON* o : objs) {
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(o, "report");
        ReportType_t kind;
        if (!cJSON_IsString(name) || !reportfixture::kindFromName(name->valuestring, &kind)) {
            std::fprintf(stderr,
                         "reportfixture: \"report\" must name the kind: relays, inputs, extdev, usb or guard\n");
            rc = 2;
            // Stopping at the first bad report leaves rc at 2, which keeps the write loop below
            // from running at all.
            break;
        }
        std::vector<uint8_t> rec;
        const std::string err = reportfixture::fromJson(kind, o, &rec);
        if (!err.empty()) {
            std::fprintf(stderr, "reportfixture: %s report: %s\n", name->valuestring, err.c_str());
            rc = 2;
            break;
        }
        recs.emplace_back(kind, std::move(rec));
    }
    // Writes go in list order and stop at the first failure, so reports before it stay written.
    // Only the checking is all-or-nothing.
    for (size_t i = 0; rc == 0 && i < recs.size(); ++i) {
        rc = writeReport(recs[i].first, recs[i].second);
    }
    // objs and the names printed in the messages point into root, so it is freed only after the
    // loop is done with them.
    cJSON_Delete(root);
    return rc;
}

// Reads through the readers' own parse calls, so a dump shows what they see.
int parse(ReportType_t kind, ReportShmem* h, uint8_t* rec)
{
    switch (kind) {
    case REPORT_TYPE_RELAYS: return reportRelaysParse(h, reinterpret_cast<RelaysReport*>(rec));
    case REPORT_TYPE_INPUTS: return reportInputsParse(h, reinterpret_cast<InputsReport*>(rec));
    case REPORT_TYPE_EXTDEV: return reportExtdevParse(h, reinterpret_cast<ExtdevReport*>(rec));
    case REPORT_TYPE_USB: return reportUsbParse(h, reinterpret_cast<UsbReport*>(rec));
    case REPORT_TYPE_GUARD: return reportGuardParse(h, reinterpret_cast<GuardReport*>(rec));
    // An unknown kind reads as a failed parse, which cmdDump reports as no report.
    default: return -1;
    }
}

int cmdDump(ReportType_t kind)
{
    ReportShmem h;
    // The buffer is sized to the kind's record, so the parse call's cast covers the whole struct,
    // and the vector starts it zeroed.
    std::vector<uint8_t> rec(reportfixture::recordSize(kind));
    reportLockApiInit(kind);
    // The parse runs only if the segment attaches. A missing segment gives -1 and the same "no
    // report" message as a failed parse.
    const int rc = reportShmemInit(kind, &h) == 0 ? parse(kind, &h, rec.data()) : -1;
    reportLockApiDeinit(kind);
    reportShmemDeinit(&h);
    if (rc != 0) {
        std::fprintf(stderr, "reportfixture: no %s report\n", reportTypeToString(kind));
        return 2;
    }
    cJSON* obj = reportfixture::toJson(kind, rec.data());
    // cJSON_Print gives indented text. The text is freed with cJSON_free and the tree with
    // cJSON_Delete, both before returning 0.
    char* text = cJSON_Print(obj);
    std::printf("%s\n", text);
    cJSON_free(text);
    cJSON_Delete(obj);
    return 0;
}

int cmdRemove(ReportType_t kind)
{
    // Size 0 and no flags only look up an existing segment. With none (id < 0) the command still
    // succeeds, so removing an absent report is not an error. IPC_RMID destroys the segment once
    // the last process attached to it detaches.
    const int id = shmget(reportKey(kind), 0, 0);
    if (id >= 0 && shmctl(id, IPC_RMID, nullptr) != 0) {
        std::fprintf(stderr, "reportfixture: can't remove the %s segment: %s\n", reportTypeToString(kind),
                     std::strerror(errno));
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    const std::string cmd = argv[1];
    // write takes at most one argument. With two or more it falls to the check below and prints
    // usage.
    if (cmd == "write" && argc <= 3) {
        return cmdWrite(argc == 3 ? argv[2] : nullptr);
    }
    ReportType_t kind;
    // dump and remove need exactly one known KIND. An unknown command with a valid kind reaches
    // usage at the end.
    if (argc != 3 || !reportfixture::kindFromName(argv[2], &kind)) {
        return usage();
    }
    if (cmd == "dump") {
        return cmdDump(kind);
    }
    if (cmd == "remove") {
        return cmdRemove(kind);
    }
    return usage();
}
