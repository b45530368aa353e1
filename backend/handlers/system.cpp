// The system page: controller information, identity, the clock and time
// zone, the event log (view, clear, archive download, TFTP export) and the
// reboot. The merged log files are private to their request and removed
// when it ends.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "datasources/datasources.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/eventlog.h"
#include "pdu/info.h"
#include "pdu/lan.h"
#include "pdu/ntp.h"
#include "pdu/reboot.h"
#include "pdu/rights.h"
#include "pdu/timezone.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

bool readWhole(const std::string& path, std::string* out, std::string* error)
{
    // Reads the file whole in binary mode. An open failure reports errno's text and a read failure
    // a fixed message; out is left untouched on failure.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    // Only bad() counts as an error, since reaching end of file is the normal end of the copy.
    if (in.bad()) {
        *error = "read " + path + ": input/output error";
        return false;
    }
    *out = s.str();
    return true;
}

// Runs argv (argument vector, no shell) and waits; what it writes to its
// standard error is added to errors. Its exit status, or -1.
int runCollecting(const char* const argv[], std::string* errors)
{
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe out of other children; dup2 clears the flag on the copy that
    // becomes the child's standard error.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *errors += std::strerror(errno);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        *errors += std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // Standard input and output go to /dev/null so the child neither reads nor writes the
        // server's streams; if /dev/null won't open, they stay inherited.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        dup2(pipeFds[1], STDERR_FILENO);
        // execv takes argv[0] as a path without searching PATH, so each caller names the program
        // by its full path.
        execv(argv[0], const_cast<char* const*>(argv));
        const char text[] = "exec failed\n";
        // Only write and _exit follow a failed exec in the child; status 127 reports it to the
        // parent.
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file once the child's standard
    // error closes.
    close(pipeFds[1]);
    char chunk[512];
    ssize_t n;
    // Reads to end of file, retrying on EINTR. The pipe is drained past the cap so the child never
    // blocks on a full pipe, but appending stops once about 4096 bytes are kept.
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && errors->size() < 4096) errors->append(chunk, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // waitpid is retried on EINTR; a child ended by a signal gives -1, the same as a setup
    // failure.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool copylog(web::Response& w)
{
    // A nonzero exit status answers 500, so callers return at once on false because the response
    // is already set.
    const int rc = copylogRun();
    if (rc != 0) {
        web::Error(w, "copylog: exit status " + std::to_string(rc), 500);
        return false;
    }
    return true;
}

bool ntpEnabled()
{
    NtpConfig ntp{};
    // A config that fails to load counts as NTP off, which lets manual time setting through.
    return pduFileLoaded(ntpConfigLoad(&ntp)) && ntp.enable;
}

}  // namespace

void handleInfoGet(web::Response& w, const web::Request&, const std::string&)
{
    InfoConfig c{};
    if (!pduFileLoaded(infoConfigLoad(&c))) {
        web::Error(w, "Failed to load info config", 500);
        return;
    }
    json::Writer j;
    j.BeginObject().Key("name").String(text(c.name)).Key("address").String(text(c.address));
    j.Key("owner").String(text(c.owner)).Key("responsible").String(text(c.responsible));
    j.Key("installer").String(text(c.installer)).EndObject();
    reply(w, j, nullptr);
}

void handleInfoPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // The lock is taken before the load and save below, so they see no concurrent settings change;
    // changeLocked decides whether to go on.
    SettingsChangeLock lock(PDU_INFO_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save info config")) return;
    forms::DataInfo body;
    std::string error;
    if (!forms::Decode(r.body, &body, &error)) {
        web::Error(w, error, 400);
        return;
    }
    // A text that comes back as the page showed it keeps its stored bytes
    // (one an older build or SNMP stored may hold a control character, or
    // bytes shown as U+FFFD).
    const forms::Shown shown = shownBy(handleInfoGet, r, user);
    if (const std::string e = forms::Validate(body, shown); !e.empty()) {
        web::Error(w, e, 400);
        return;
    }
    // The stored record is loaded and only the fields shown as changed are overwritten, so
    // unchanged fields keep their exact bytes.
    InfoConfig c{};
    infoConfigLoad(&c);
    if (shown.Changed("name")) copy(c.name, body.Name);
    if (shown.Changed("address")) copy(c.address, body.Address);
    if (shown.Changed("owner")) copy(c.owner, body.Owner);
    if (shown.Changed("responsible")) copy(c.responsible, body.Responsible);
    if (shown.Changed("installer")) copy(c.installer, body.Installer);
    if (infoConfigSave(&c) != 0) {
        web::Error(w, "Failed to save info config", 500);
        return;
    }
    audit("(F) User \"%s\" changed controller info", user);
    w.status = 200;
}

void handlePduInfoGet(web::Response& w, const web::Request&, const std::string&)
{
    json::Writer j;
    j.BeginObject().Key("model").String(datasources::GetDeviceModelString());
    j.Key("serial").String(datasources::GetDeviceSerialString());
    j.Key("sw_version").String(datasources::GetDeviceSwverString());
    j.Key("hw_revision").String(datasources::GetDeviceHwrevString());
    j.Key("mac").String(datasources::GetDeviceMacString());
    LanConfig lan{};
    // The second MAC is added only when the LAN config loads and more than one interface is
    // active.
    if (pduFileLoaded(lanConfigLoad(&lan)) && lan.activeIfaceNum > 1) {
        j.Key("mac2").String(datasources::GetDeviceSecondMacString());
    }
    j.EndObject();
    reply(w, j, nullptr);
}

void handleTimeGet(web::Response& w, const web::Request&, const std::string&)
{
    // "inactive" tells the page that manual time setting is off because NTP is enabled.
    const bool inactive = ntpEnabled();
    int8_t zone = 0;
    if (!pduFileLoaded(tzGet(&zone))) {
        web::Error(w, "Failed to load time zone", 500);
        return;
    }
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The buffers fit "YYYY-MM-DD" (10 characters) and "HH:MM" (5) plus their terminators.
    char date[16], clock[8];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(clock, sizeof clock, "%H:%M", &local);
    json::Writer j;
    j.BeginObject().Key("time").String(clock).Key("date").String(date).Key("timezone").Int(zone);
    j.Key("inactive").Bool(inactive).EndObject();
    reply(w, j, nullptr);
}

void handleTimePost(web::Response& w, const web::Request& r, const std::string& user)
{
    forms::DataTime body;
    std::string error;
    if (!forms::Decode(r.body, &body, &error)) {
        web::Error(w, "Wrong JSON format", 400);
        return;
    }
    // With NTP on, only a blank date and time pass; the time zone may still be set.
    if (ntpEnabled() && (!forms::Trim(body.Date).empty() || !forms::Trim(body.Time).empty())) {
        web::Error(w, "NTP is enabled: manual time setting is disabled", 400);
        return;
    }
    // The form is validated against what handleTimeGet would show this user.
    if (!valid(w, forms::Validate(body, shownBy(handleTimeGet, r, user)))) return;
    std::string errors;
    if (!body.Date.empty()) {
        // The argument vector carries no shell, so the submitted date reaches /bin/date as a
        // single argument.
        const char* const argv[] = {"/bin/date", "+%Y-%m-%d", "--set", body.Date.c_str(), nullptr};
        if (runCollecting(argv, &errors) != 0) {
            web::Error(w, errors, 500);
            return;
        }
    }
    if (!body.Time.empty()) {
        // A five-character time such as "14:30" becomes "14:30:00"; other lengths pass as given.
        const std::string time = body.Time.size() == 5 ? body.Time + ":00" : body.Time;
        const char* const argv[] = {"/bin/date", "+%H:%M:%S", "--set", time.c_str(), nullptr};
        if (runCollecting(argv, &errors) != 0) {
            web::Error(w, errors, 500);
            return;
        }
    }
    // The zone is saved and the hardware clock written even if one of them fails. The zone failure
    // is then reported first, with hwclock's errors added when that failed too.
    const bool zoneSaved = tzSet(static_cast<int8_t>(body.Timezone)) == 0;
    const char* const hwclock[] = {"/sbin/hwclock", "-wu", nullptr};
    // hwclock -w copies the system time to the hardware clock and -u keeps that clock in UTC; its
    // errors join any from the date calls.
    const bool clockWritten = runCollecting(hwclock, &errors) == 0;
    if (!zoneSaved) {
        web::Error(w, "Failed to save time zone" + (clockWritten ? std::string() : "\n" + errors), 500);
        return;
    }
    if (!clockWritten) {
        web::Error(w, errors, 500);
        return;
    }
    audit("(F) User \"%s\" set new time", user);
    w.status = 200;
}

void handlePduTimeGet(web::Response& w, const web::Request&, const std::string&)
{
    json::Writer j;
    // This is epoch seconds from the server's clock, with no time zone applied.
    j.BeginObject().Key("epoch").Int(static_cast<int64_t>(std::time(nullptr))).EndObject();
    reply(w, j, nullptr);
}

void handleLogsGet(web::Response& w, const web::Request& r, const std::string& user)
{
    // ?param=clear needs the log right. The logs are copied before the clear and again after the
    // clear's audit entry, so that entry is included.
    if (!r.rawQuery.empty() && utils::FirstValue(web::ParseQuery(r.rawQuery), "param") == "clear") {
        if (!checkRight(w, user, USER_ACTION_LOG)) return;
        if (!copylog(w)) return;
        mainLogClear();
        audit("(F) Log was cleared by user \"%s\"", user);
        if (!copylog(w)) return;
    }
    PrivateFile merged("pdu_logs_merged");
    // The current logs are merged into the private file's path, which is then read whole into the
    // response body.
    if (!merged.ok() || mergeCurrentLogs(merged.path().c_str()) != 0) {
        web::Error(w, "Failed to merge current logs", 500);
        return;
    }
    std::string text, error;
    if (!readWhole(merged.path(), &text, &error)) {
        web::Error(w, error, 500);
        return;
    }
    w.set("Content-Type", "text/plain");
    w.status = 200;
    w.body = std::move(text);
}

void handleGetlogGet(web::Response& w, const web::Request&, const std::string&)
{
    if (!copylog(w)) return;
    // The archive directory's parents are created before PrivateFile makes its file there.
    pdu_make_parents(PDU_LOG_ARCHIVE_MERGED_PATH);
    PrivateFile merged("merged", PDU_LOG_ARCHIVE_DIR);
    std::string archive, error;
    // Any failure, including an empty archive, answers 404 rather than 500.
    if (!merged.ok() || mergeCompressedLogs(merged.path().c_str()) != 0 ||
        !readWhole(merged.path(), &archive, &error) || archive.empty()) {
        web::Error(w, "404 page not found", 404);
        return;
    }
    w.set("Content-Type", "application/x-gzip");
    w.set("Content-Disposition", "attachment; filename=\"merged\"");
    w.status = 200;
    w.body = std::move(archive);
}

void handleLogExportTftpGet(web::Response& w, const web::Request& r, const std::string&)
{
    std::string name;
    // When this returns false, the response is already set.
    if (!logExportFileName(w, r, &name)) return;
    // The name goes to the TFTP client: a plain file name only.
    if (name.size() > 255 || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || name.front() == '-' ||
        std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        // Names such as "../x", "a/b", "-v" or one holding a control character are refused here.
        web::Error(w, "Invalid parameter: filename", 400);
        return;
    }
    // The logs are copied first so that the merged export includes the latest entries.
    if (!copylog(w)) return;
    mergedLogToTftp(w, r, name, mergeCompressedLogs, "Can't merge compressed logs", "Журнал успешно экспортирован",
                    "Log exported successfully");
}

void handleRebootGet(web::Response& w, const web::Request&, const std::string& user)
{
    w.set("Content-Type", "text/plain");
    // Connection: close ends the connection after this reply.
    w.set("Connection", "close");
    if (systemRebootRequest() != 0) {
        web::Error(w, "Unable to send reboot request. Try again to force reboot", 500);
        return;
    }
    // The audit entry is written only once the reboot request has been sent.
    audit("(F) User \"%s\" has rebooted the controller", user);
    w.status = 200;
}

}  // namespace handlers
