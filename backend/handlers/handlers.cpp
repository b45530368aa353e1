// Shared request helpers and the two fixed replies.

#include "handlers/handlers.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <limits>
#include <cstdio>

#include "datasources/datasources.h"
#include "handlers/pages.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/rights.h"
#include "pdu/tftp.h"
#include "session/session.h"
#include "utils/utils.h"
#include "utils/watchdog.h"

namespace handlers {

// The request's method itself is the 405 reply's text.
void noSuchMethodHandler(web::Response& w, const web::Request& r, const std::string&) { web::Error(w, r.method, 405); }

void notImplemented(web::Response& w, const web::Request&, const std::string&)
{
    web::Error(w, "Not implemented", 501);
}

void refuse(web::Response& w, int status) { web::Error(w, "You don't have permissions for this action", status); }

// A missing right always gets refuse's default status 400; a route that wants 403 has to call
// refuse itself.
bool checkRight(web::Response& w, const std::string& user, uint32_t action, const char* target)
{
    if (isCommandAllowed(user.c_str(), action, target)) {
        return true;
    }
    refuse(w);
    return false;
}

std::string getClientIP(const web::Request& r) { return session::ClientIP(r.remoteAddr); }

std::string getDeviceIpString(const web::Request& r)
{
    std::string address, error;
    // The device's address on the interface the client reaches; on failure the error text is
    // dropped and an empty string comes back.
    if (datasources::GetInterfaceIPByClientIP(getClientIP(r), &address, &error)) {
        return address;
    }
    return {};
}

std::string getLanguageFromRequest(const web::Request& r)
{
    const auto locale = r.cookie("locale");
    // A missing cookie or any value other than exactly "ru" gives "eng".
    return locale && *locale == "ru" ? "ru" : "eng";
}

std::string format(const char* fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    // vsnprintf stops at 511 bytes plus the terminator, so longer output is cut, not overflowed;
    // the string is then built from the NUL-terminated buffer.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

bool queryNumber(web::Response& w, const web::Request& r, int count, int* index)
{
    bool present = false;
    // An empty "num=" still counts as present, so it fails in ParseInteger rather than as omitted.
    const std::string num = utils::FirstValue(web::ParseQuery(r.rawQuery), "num", &present);
    if (!present) {
        web::Error(w, "num parameter is ommited", 400);
        return false;
    }
    int64_t n = 0;
    std::string error;
    if (!utils::ParseInteger(num, &n, &error)) {
        web::Error(w, error, 400);
        return false;
    }
    // The check runs on the 64-bit value before the cast. With count 3, num=3 gives index 2, while
    // 0 or 4 give "Bad num value".
    if (n < 1 || n > count) {
        web::Error(w, "Bad num value", 400);
        return false;
    }
    *index = static_cast<int>(n - 1);
    return true;
}

bool logExportFileName(web::Response& w, const web::Request& r, std::string* name)
{
    std::string error;
    // A failed read and an empty name both end in the same 417; the read's own error is not shown.
    if (utils::QueryParameterTextualGet(r, "filename", name, &error) && !name->empty()) {
        return true;
    }
    web::Error(w, "Empty file name for TFTP operation", 417);
    return false;
}

int tftpWithinMs()
{
    using std::chrono::milliseconds;
    // Kept for the answer and for what follows the transfer (an import
    // applied, temporary files removed).
    constexpr milliseconds kAnswerReserve{1500};
    // A transfer shorter than this could not even reach a server.
    constexpr milliseconds kShortest{500};
    constexpr milliseconds kNoLimit{std::numeric_limits<int>::max()};
    const milliseconds left = watchdog::Left();
    // With 4000 ms left this gives 2500. With 1800 ms left it gives 300, which the clamp raises to
    // 500. When less than the reserve is left it gives 0, also raised to 500. The int maximum as
    // the upper bound keeps the cast in range.
    const milliseconds usable = left > kAnswerReserve ? left - kAnswerReserve : milliseconds::zero();
    return static_cast<int>(std::clamp(usable, kShortest, kNoLimit).count());
}

int tftpTimeoutMs() { return std::min(tftpWithinMs(), PDU_TFTP_TRANSFER_TIMEOUT_MS); }

void mergedLogToTftp(web::Response& w, const web::Request& r, const std::string& name, int (*merge)(const char*),
                     const char* mergeFailed, const char* exportedRu, const char* exportedEng)
{
    pdu_make_parents(PDU_LOG_ARCHIVE_MERGED_PATH);
    pages::PrivateFile merged("merged", PDU_LOG_ARCHIVE_DIR);
    // A merge that found nothing to export is no export: an empty file is
    // never sent as done.
    if (!merged.ok() || merge(merged.path().c_str()) != 0 || pdu_file_size(merged.path().c_str()) == 0) {
        web::Error(w, mergeFailed, 500);
        return;
    }
    TftpConfig tftp{};
    if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
        web::Error(w, "Couldn't load TFTP-server settings", 500);
        return;
    }
    // The timeout is computed only now, after the merge, so the time the merge used is not counted
    // twice.
    if (tftpPutFile(merged.path().c_str(), name.c_str(), &tftp, tftpTimeoutMs()) != 0) {
        web::Error(w, "Copying to TFTP-server failed", 500);
        return;
    }
    // These reply fields are set only on success; each failure above returns with its error reply.
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    w.status = 200;
    w.body = getLanguageFromRequest(r) == "ru" ? exportedRu : exportedEng;
}

}  // namespace handlers
