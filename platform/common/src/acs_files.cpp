// The ACS log and the ACS settings archive (pdu/acs_files.h).

#include "pdu/acs_files.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "pdu/acs_settings.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/log.h"
#include "pdu/process.h"

namespace {

const char* const kTar = "/bin/tar";
const char* const kAccessPrefix = "local1.";
constexpr size_t kListingMax = 4096;
constexpr size_t kMemberMax = 256 * 1024;  // far beyond a full record's file
// The archive of such a file: its header, padding and tar's closing records.
constexpr size_t kUnpackedMax = kMemberMax + 64 * 1024;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

struct LogStart {
    bool present = false;
    unsigned long long inode = 0;
    long long size = 0;
};

LogStart logStart()
{
    LogStart s;
    char text[64] = {};
    if (pdu_file_read_string(PDU_ACS_LOG_START_PATH, text, sizeof text) >= 0 &&
        std::sscanf(text, "%llu %lld", &s.inode, &s.size) == 2) {
        s.present = true;
    }
    return s;
}

// The current log's text past the ACS log's start: a file older than the
// start is skipped, the file the start is in is read from there. False when
// a log file that is there cannot be read.
bool currentSinceStart(std::string* out)
{
    const LogStart start = logStart();
    const char* const files[] = {PDU_MAIN_LOG_ROTATED_PATH, PDU_MAIN_LOG_PATH};
    struct stat st[2]{};
    bool exists[2];
    for (int i = 0; i < 2; ++i) {
        exists[i] = stat(files[i], &st[i]) == 0;
    }
    std::string text;
    for (int i = 0; i < 2; ++i) {
        if (!exists[i]) {
            continue;
        }
        off_t from = 0;
        if (start.present) {
            if (st[i].st_ino == start.inode) {
                from = st[i].st_size >= start.size ? start.size : 0;
            } else if (i == 0 && exists[1] && st[1].st_ino == start.inode) {
                continue;  // rotated out before the start
            }
        }
        errno = 0;
        if (!pduFileAppendTo(files[i], &text, from) && errno != ENOENT) {
            return false;
        }
    }
    *out = std::move(text);
    return true;
}

int writeText(const char* path, const std::string& text)
{
    pdu_make_parents(path);
    return pduFileReplaceLocked(path, text.data(), text.size()) == 0 ? 0 : -1;
}

int runArgs(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
}

// The text a program wrote (false when it failed or wrote more than max).
bool programText(const std::vector<std::string>& args, size_t max, std::string* out)
{
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    std::unique_ptr<char[]> buf(new char[max + 2]());
    const int rc = pduProgramOutput(argv.data(), buf.get(), max + 2);
    const size_t n = strnlen(buf.get(), max + 2);
    const bool ok = rc == 0 && n <= max;
    if (ok) {
        out->assign(buf.get(), n);
    }
    explicit_bzero(buf.get(), max + 2);
    return ok;
}

// The archives' text, oldest first.
bool archivesText(std::vector<std::string>* out)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(PDU_LOG_ARCHIVE_DIR)) {
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        return true;
    }
    for (const std::string& name : names) {
        std::string text;
        if (!pduFileGunzipTo((std::string(PDU_LOG_ARCHIVE_DIR) + "/" + name).c_str(), &text)) {
            syslog(LOG_ERR, "ACS log: archive %s is not readable", name.c_str());
            continue;
        }
        out->push_back(std::move(text));
    }
    return true;
}

}  // namespace

void backend_acs_log(const char* line) { acs_log(LOG_INFO, "[BACKEND]", "%s", line ? line : ""); }

std::string acsLogLinesOf(const std::string& text)
{
    std::string out;
    for (const std::string& line : lines(text)) {
        if (line.rfind(kAccessPrefix, 0) == 0) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

int mergeCurrentAcsLogs(const char* path)
{
    if (!path) {
        return -1;
    }
    std::string text;
    if (!currentSinceStart(&text)) {
        return -1;
    }
    return writeText(path, acsLogLinesOf(text));
}

int mergeCompressedAcsLogs(const char* path)
{
    if (!path) {
        return -1;
    }
    std::vector<std::string> sources;
    if (!archivesText(&sources)) {
        return -1;
    }
    std::string current;
    if (!pduLogFileAppendTo(PDU_MAIN_LOG_ROTATED_PATH, &current) || !pduLogFileAppendTo(PDU_MAIN_LOG_PATH, &current)) {
        return -1;
    }
    sources.push_back(std::move(current));
    // A source that begins with everything merged so far (the current log
    // still holds what the copier moved into the archives) or with the whole
    // previous source (archives that are snapshots of the log) adds only
    // what follows.
    std::vector<std::string> merged, previous;
    auto beginsWith = [](const std::vector<std::string>& l, const std::vector<std::string>& head) {
        return !head.empty() && l.size() >= head.size() && std::equal(head.begin(), head.end(), l.begin());
    };
    for (const std::string& s : sources) {
        const std::vector<std::string> l = lines(acsLogLinesOf(s));
        size_t skip = 0;
        if (beginsWith(l, merged)) {
            skip = merged.size();
        } else if (beginsWith(l, previous)) {
            skip = previous.size();
        }
        merged.insert(merged.end(), l.begin() + static_cast<std::ptrdiff_t>(skip), l.end());
        previous = l;
    }
    std::string text;
    for (const std::string& line : merged) {
        text += line;
        text += '\n';
    }
    return writeText(path, text);
}

int acsLogClear()
{
    struct stat st {};
    if (stat(PDU_MAIN_LOG_PATH, &st) != 0) {
        // No current log: nothing of the ACS log is left to hide.
        return pdu_file_exist(PDU_ACS_LOG_START_PATH) && unlink(PDU_ACS_LOG_START_PATH) != 0 ? -1 : 0;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%llu %lld\n", static_cast<unsigned long long>(st.st_ino),
                                static_cast<long long>(st.st_size));
    pdu_make_parents(PDU_ACS_LOG_START_PATH);
    return pduFileReplaceLocked(PDU_ACS_LOG_START_PATH, text, static_cast<size_t>(n)) == 0 ? 0 : -1;
}

namespace {

// A record's PINs gone from memory.
void wipeRecord(AcsConfig* config)
{
    if (config) {
        explicit_bzero(config, sizeof *config);
    }
}

// The one member's name of a valid listing, else false.
bool listingMember(const std::string& listing, std::string* member)
{
    const std::vector<std::string> l = lines(listing);
    if (l.size() != 1 || l[0].empty() || l[0][0] != '-') {
        return false;
    }
    // "-rw------- root/root 123 2026-12-12 23:41 acs.json": the name follows the fifth field.
    const std::string& line = l[0];
    size_t pos = 0;
    for (int field = 0; field < 5; ++field) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string::npos) {
            return false;
        }
        pos = line.find(' ', pos);
        if (pos == std::string::npos) {
            return false;
        }
    }
    const std::string name = line.substr(pos + 1);
    if (name != PDU_ACS_ARCHIVE_MEMBER && name != std::string("./") + PDU_ACS_ARCHIVE_MEMBER) {
        return false;
    }
    *member = name;
    return true;
}

}  // namespace

bool acsArchiveListingValid(const std::string& listing)
{
    std::string member;
    return listingMember(listing, &member);
}

int acsSettingsExport(const char* path)
{
    if (!path) {
        return kAcsArchiveIoError;
    }
    auto config = std::make_unique<AcsConfig>();
    if (!pduFileLoaded(acsConfigLoad(config.get()))) {
        return kAcsArchiveIoError;
    }
    std::string text = acsConfigToJson(config.get());
    explicit_bzero(config.get(), sizeof *config);
    // Built where no other account can put a name in its way; only the whole
    // archive is placed at path.
    PduTempDir dir("pdu-acs");
    PduTempFile archive("pdu-acs-archive");
    int rc = kAcsArchiveIoError;
    if (dir.ok() && archive.ok() &&
        pduFileReplacePrivate((dir.path() + "/" + PDU_ACS_ARCHIVE_MEMBER).c_str(), text.data(), text.size()) == 0 &&
        runArgs({kTar, "-czf", archive.path(), "--owner=0", "--group=0", "-C", dir.path(), "--",
                 PDU_ACS_ARCHIVE_MEMBER}) == 0 &&
        copy_file(archive.c_str(), path) == 0) {
        rc = 0;
    }
    explicit_bzero(text.data(), text.size());
    return rc;
}

int acsSettingsImport(const char* path, bool withUsers)
{
    if (!path || !pdu_file_exist(path)) {
        return kAcsArchiveMissing;
    }
    // Unpacked here, at most what the settings file alone can fill: a small
    // archive may unpack to gigabytes, which tar would read to its end.
    std::string unpacked;
    PduTempFile plain("pdu-acs-import");
    if (!plain.ok()) {
        return kAcsArchiveIoError;
    }
    const bool unzipped = pduFileGunzipTo(path, &unpacked, kUnpackedMax);
    const bool kept = unzipped && pduFileReplacePrivate(plain.c_str(), unpacked.data(), unpacked.size()) == 0;
    explicit_bzero(unpacked.data(), unpacked.size());
    if (!unzipped) {
        syslog(LOG_ERR, "ACS settings archive refused: no gzip file of at most %zu bytes unpacked", kUnpackedMax);
        return kAcsArchiveBadFormat;
    }
    if (!kept) {
        return kAcsArchiveIoError;
    }
    std::string listing, member;
    if (!programText({kTar, "-tvf", plain.path()}, kListingMax, &listing) || !listingMember(listing, &member)) {
        syslog(LOG_ERR, "ACS settings archive refused: not the settings file alone");
        return kAcsArchiveBadFormat;
    }
    std::string text;
    if (!programText({kTar, "-xOf", plain.path(), "--", member}, kMemberMax, &text)) {
        return kAcsArchiveBadFormat;
    }
    auto incoming = std::make_unique<AcsConfig>();
    const int parsed = acsConfigFromJson(text.c_str(), incoming.get());
    explicit_bzero(text.data(), text.size());
    if (parsed != 0) {
        return kAcsArchiveBadFormat;
    }
    // The stored record is read and the whole saved under the change lock.
    SettingsChangeLock lock(PDU_ACS_SETTINGS_PATH);
    if (!lock.held()) {
        return kAcsArchiveIoError;
    }
    // Wiped as it goes: it holds the PINs.
    const auto storedOwner = std::make_unique<AcsConfig>();
    AcsConfig* const stored = storedOwner.get();
    if (!pduFileLoaded(acsConfigLoad(stored))) {
        if (!withUsers) {
            return kAcsArchiveIoError;
        }
        std::memset(stored, 0, sizeof *stored);
    }
    // The archive's users are taken only with cards the locks can hold, or
    // with the card the user has now.
    const int beyond = withUsers ? acsCardBeyond(incoming.get(), stored) : -1;
    if (beyond >= 0) {
        const AcsUserConfig& user = incoming->users[beyond];
        syslog(LOG_ERR, "ACS settings archive refused: card %llu of user \"%s\" is beyond 32 bits",
               static_cast<unsigned long long>(user.cardID),
               pduLabelEscaped(std::string(user.name, strnlen(user.name, sizeof user.name))).c_str());
    }
    if (!withUsers) {
        // The stored users keep the zones the archive also has, by name.
        incoming->userNum = stored->userNum;
        for (int u = 0; u < stored->userNum && u < kAcsMaxUsers; ++u) {
            AcsUserConfig user = stored->users[u];
            uint8_t n = 0;
            for (int k = 0; k < user.zoneNum && k < kAcsMaxZones; ++k) {
                const AcsZoneConfig& zone = stored->zones[user.zoneIdxs[k]];
                const std::string name(zone.name, strnlen(zone.name, sizeof zone.name));
                const int idx = acsZoneIdxGetByName(incoming.get(), name.c_str());
                if (idx >= 0) {
                    user.zoneIdxs[n++] = static_cast<uint8_t>(idx);
                }
            }
            std::fill(user.zoneIdxs + n, user.zoneIdxs + kAcsMaxZones, 0);
            user.zoneNum = n;
            incoming->users[u] = user;
            explicit_bzero(&user, sizeof user);
        }
        for (int u = stored->userNum; u < kAcsMaxUsers; ++u) {
            explicit_bzero(&incoming->users[u], sizeof incoming->users[u]);
        }
    }
    // Names are judged as a save judges them: one the stored record holds
    // (an older build's) passes, so the controller's own archive comes back.
    const bool good = beyond < 0 && acsConfigCheck(incoming.get(), stored) == 0;
    wipeRecord(stored);
    if (!good) {
        explicit_bzero(incoming.get(), sizeof *incoming);
        return kAcsArchiveBadFormat;
    }
    const int rc = acsConfigSave(incoming.get());
    explicit_bzero(incoming.get(), sizeof *incoming);
    return rc;
}
