// Settings archives (export, import and reset by a selection of groups, and
// the legacy routes on a fixed one), custom settings and settings profiles.
// The work on the settings is libcommon's: it checks a whole archive before
// it writes anything. Each request moves its archive through a private file
// of its own, removed when the request ends. Rights are the route table's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "logger/logger.h"
#include "pdu/archive.h"
#include "pdu/labels.h"
#include "pdu/reboot.h"
#include "pdu/tftp.h"
#include "pdu/users.h"
#include "types/decode.h"
#include "types/json.h"
#include "utils/multipart.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

// This is the base name of the PrivateFile each request creates for its archive.
constexpr char kArchiveFile[] = "webd-settings";
constexpr char kExportFailed[] = "Settings export failed";
constexpr char kImportFailed[] = "Settings import failed";
constexpr char kMissingSelection[] = "Missing selection fields";
// Text fields of an archive form (the selection) are small.
constexpr std::size_t kMaxFormField = 64 * 1024;

// Every group but the network and the users.
constexpr SettingsSelection kLegacySelection{1, 1, 1, 0, 1, 1, 1, 0};
// Every group but the network.
constexpr SettingsSelection kResetSelection{1, 1, 1, 0, 1, 1, 1, 1};

// selectionFromText writes byte i of SettingsSelection from key i, so this order must match the
// struct's field order.
const char* const kSelectionKeys[] = {
    "systems", "devicesInputsAndACS", "power", "network", "protocols", "scripts", "serial", "users"};

// Reads the eight group flags of a JSON object and requires at least one of them to be true. For
// example, {"power":true} gives the bytes 0,0,1,0,0,0,0,0, while {} fails with kMissingSelection.
bool selectionFromText(const std::string& text, SettingsSelection* selection, std::string* error)
{
    json::Document document;
    if (!document.Parse(text, error) || !json::ExpectObject(document.Root(), "SettingsSelectionPayload", error)) {
        return false;
    }
    // SettingsSelection is treated as eight consecutive one-byte flags.
    auto* bytes = reinterpret_cast<uint8_t*>(selection);
    bool any = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // value restarts at false each round, so a key that GetBool leaves unset counts as not
        // selected.
        bool value = false;
        // A null root skips the lookups, so all eight flags stay false and the call ends with
        // kMissingSelection.
        if (document.Root() && !json::GetBool(document.Root(), kSelectionKeys[i], &value, error)) {
            return false;
        }
        bytes[i] = value ? 1 : 0;
        any = any || value;
    }
    if (!any) {
        *error = kMissingSelection;
        return false;
    }
    return true;
}

// The selection of a JSON body; false replied (400).
bool selectionFromBody(web::Response& w, const web::Request& r, SettingsSelection* selection)
{
    const std::string type = r.headerValue("Content-Type");
    // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" is accepted and
    // "text/json" is not.
    if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
        web::Error(w, "Invalid Content-Type for selection", 400);
        return false;
    }
    std::string error;
    if (!selectionFromText(r.body, selection, &error)) {
        web::Error(w, error, 400);
        return false;
    }
    return true;
}

// The body of an upload route, read part by part: the file of fileField goes
// to the private file, text fields (small) to *fields. false replied.
bool readUpload(web::Response& w, const web::Request& r, const char* fileField, const PrivateFile& to,
                std::vector<std::pair<std::string, std::string>>* fields)
{
    std::string boundary, error;
    if (!utils::MultipartStream::Boundary(r.headerValue("Content-Type"), &boundary, &error)) {
        web::Error(w, error, 400);
        return false;
    }
    int in = -1;
    // The body is either in memory (r.body) or spooled to r.bodyFile. A descriptor is opened only
    // in the second case.
    if (!r.bodyFile.empty() && (in = ::open(r.bodyFile.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        web::Error(w, std::strerror(errno), 500);
        return false;
    }
    // A shared_ptr with a custom deleter acts as a scope guard, closing the descriptor on every
    // return path.
    std::shared_ptr<void> closeIn(nullptr, [in](void*) {
        if (in >= 0) ::close(in);
    });
    std::size_t memoryAt = 0;
    utils::MultipartStream parts(
        [&](char* data, std::size_t size, std::string* e) -> long {
            if (in < 0) {
                const std::size_t n = std::min(size, r.body.size() - memoryAt);
                std::memcpy(data, r.body.data() + memoryAt, n);
                memoryAt += n;
                return static_cast<long>(n);
            }
            const ssize_t n = ::read(in, data, size);
            if (n < 0) *e = std::strerror(errno);
            return static_cast<long>(n);
        },
        boundary);
    // A private file that could not be made is a server fault (500), not a bad request.
    if (!to.ok()) {
        web::Error(w, std::strerror(errno), 500);
        return false;
    }
    bool found = false;
    char piece[8192];
    int rc;
    while ((rc = parts.NextPart(&error)) == 1) {
        // Only the first part named fileField that carries a file name is saved. Later parts of
        // that name go through the text path and are drained.
        if (parts.Name() == fileField && !parts.FileName().empty() && !found) {
            found = true;
            FILE* out = std::fopen(to.path().c_str(), "wb");
            if (!out) {
                web::Error(w, std::strerror(errno), 500);
                return false;
            }
            long n;
            bool written = true;
            // The part is read to its end even after a write failure; written stays false once any
            // fwrite comes up short.
            while ((n = parts.Read(piece, sizeof piece, &error)) > 0) {
                written =
                    written && std::fwrite(piece, 1, static_cast<std::size_t>(n), out) == static_cast<std::size_t>(n);
            }
            written = std::fflush(out) == 0 && written;
            // errno is taken before fclose, which may change it.
            const int writeError = errno;
            std::fclose(out);
            // A malformed body (400) is reported ahead of a failed write (500).
            if (n < 0) {
                web::Error(w, error, 400);
                return false;
            }
            if (!written) {
                web::Error(w, std::strerror(writeError), 500);
                return false;
            }
            continue;
        }
        std::string value;
        long n;
        // Appending stops once value exceeds kMaxFormField. With full 8192-byte pieces, a
        // 70000-byte field stops at 73728 bytes and is then dropped below.
        while ((n = parts.Read(piece, sizeof piece, &error)) > 0 && value.size() <= kMaxFormField) {
            value.append(piece, static_cast<std::size_t>(n));
        }
        if (n < 0) {
            web::Error(w, error, 400);
            return false;
        }
        // File parts other than the saved one, and oversized text fields, are not kept in *fields.
        if (parts.FileName().empty() && value.size() <= kMaxFormField) {
            fields->emplace_back(parts.Name(), value);
        }
    }
    if (rc < 0) {
        web::Error(w, error, 400);
        return false;
    }
    // A form without the file part is refused even if every read succeeded.
    if (!found) {
        web::Error(w, "http: no such file", 400);
        return false;
    }
    return true;
}

void plain(web::Response& w, const std::string& body)
{
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    w.status = 200;
    w.body = body;
}

void exported(web::Response& w, const web::Request& r)
{
    plain(w,
          getLanguageFromRequest(r) == "ru" ? "Настройки успешно экспортированы"
                                            : "Settings have been exported successfully");
}

// For example, {"a","b"} gives "a, b" and an empty list gives "".
std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// What an import did of the users besides taking them, after the answer's
// text: the users it brought without a password (they come in disabled),
// and what it kept of the owner. Nothing when there is none of it.
std::string importNotes(const web::Request& r, const SettingsImportReport& report)
{
    // Each note begins with ". " so the notes read on from the success sentence they are appended
    // to.
    const bool ru = getLanguageFromRequest(r) == "ru";
    std::string notes;
    if (!report.usersWithoutPassword.empty()) {
        notes += (ru ? ". Пользователи без пароля (отключены до его установки): "
                     : ". Users without a password (disabled until one is set): ") +
            joined(report.usersWithoutPassword);
    }
    if (report.ownerKept) notes += ru ? ". Владелец оставлен как есть" : ". The owner kept as he is";
    if (!report.notMadeOwner.empty()) {
        notes += (ru ? ". Не стали владельцем: " : ". Not made owner: ") + joined(report.notMadeOwner);
    }
    if (!report.usersLeftOut.empty()) {
        notes += (ru ? ". Не добавлены (больше " + std::to_string(kUsersMax) + " пользователей): "
                     : ". Left out (more than " + std::to_string(kUsersMax) + " users): ") +
            joined(report.usersLeftOut);
    }
    if (!report.usersWithoutRole.empty()) {
        notes += (ru ? ". Не взяты (без роли): " : ". Left out (no role): ") + joined(report.usersWithoutRole);
    }
    if (!report.usersListedTwice.empty()) {
        notes += (ru ? ". Не взяты (имя указано дважды): " : ". Left out (listed twice): ") +
            joined(report.usersListedTwice);
    }
    if (!report.ownerRenamedTo.empty()) {
        notes += (ru ? ". Имя владельца теперь " : ". The owner's name is now ") + report.ownerRenamedTo;
    }
    return notes;
}

// An import that failed: the page's text, then why.
void importFailed(web::Response& w, const char* text, int status, const SettingsImportReport& report)
{
    // report.failed, when set, follows the page text after a colon.
    web::Error(w, report.failed.empty() ? std::string(text) : std::string(text) + ": " + report.failed, status);
}

void imported(web::Response& w, const web::Request& r, const SettingsImportReport& report)
{
    plain(w,
          (getLanguageFromRequest(r) == "ru" ? "Настройки успешно импортированы"
                                             : "Settings have been imported successfully") +
              importNotes(r, report));
}

// The archive as the download; false replied (400) when it cannot be made.
bool download(web::Response& w, SettingsSelection selection)
{
    // The archive is exported into the request's private file, then read whole into memory to
    // become the response body. Every failure here is answered with 400.
    PrivateFile file(kArchiveFile);
    std::string archive;
    char piece[16384];
    FILE* in = nullptr;
    if (!file.ok() || settingsExport(selection, file.path().c_str()) != 0 ||
        !(in = std::fopen(file.path().c_str(), "rb"))) {
        web::Error(w, kExportFailed, 400);
        return false;
    }
    std::size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) archive.append(piece, n);
    // ferror tells a read error apart from the normal end of the file.
    const bool ok = !std::ferror(in);
    std::fclose(in);
    if (!ok) {
        web::Error(w, kExportFailed, 400);
        return false;
    }
    w.set("Content-Type", "application/tar");
    w.set("Content-Disposition", "attachment; filename=\"pdu.set\"");
    w.status = 200;
    w.body = std::move(archive);
    return true;
}

// Any error text from the lookup is dropped, so a missing or unreadable parameter gives an empty
// name; *present tells those cases apart for a caller that asks.
std::string remoteName(const web::Request& r, bool* present = nullptr)
{
    std::string name, error;
    const bool found = utils::QueryParameterTextualGet(r, "filename", &name, &error);
    if (present) *present = found;
    return name;
}

// A name the transfer would refuse is the request's fault, not a failed
// transfer: false replied.
bool plainRemoteName(web::Response& w, const std::string& name)
{
    if (tftpRemoteNameValid(name.c_str())) return true;
    web::Error(w, "Invalid parameter: filename", 400);
    return false;
}

}  // namespace

void handleConfigExportPost(web::Response& w, const web::Request& r, const std::string&)
{
    // selectionFromBody sends its own 400 reply; nothing more is written when it fails.
    SettingsSelection selection{};
    if (selectionFromBody(w, r, &selection)) {
        download(w, selection);
    }
}

void handleConfigExportTftpPost(web::Response& w, const web::Request& r, const std::string&)
{
    SettingsSelection selection{};
    if (!selectionFromBody(w, r, &selection)) return;
    std::string name = remoteName(r);
    // Without a file name, the export goes to "pdu.set" on the TFTP server.
    if (name.empty()) name = "pdu.set";
    if (!plainRemoteName(w, name)) return;
    if (settingsExportToTftp(selection, name.c_str(), tftpWithinMs()) != 0) {
        web::Error(w, kExportFailed, 500);
        return;
    }
    exported(w, r);
}

void handleConfigImportPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // The upload is saved before the selection is read, since the selection arrives as a text
    // field of the same multipart body.
    PrivateFile file(kArchiveFile);
    std::vector<std::pair<std::string, std::string>> fields;
    if (!readUpload(w, r, "sett", file, &fields)) return;
    const std::string text = utils::FirstValue(fields, "selection");
    SettingsSelection selection{};
    std::string error;
    // A missing selection field is refused before any parsing.
    if (text.empty()) {
        web::Error(w, kMissingSelection, 400);
        return;
    }
    if (!selectionFromText(text, &selection, &error)) {
        web::Error(w, error, 400);
        return;
    }
    SettingsImportReport report;
    if (settingsImport(selection, file.path().c_str(), user.c_str(), &report) != 0) {
        importFailed(w, kImportFailed, 400, report);
        return;
    }
    // Once the network group has been imported, a reboot is requested.
    if (selection.network) systemRebootRequest();
    imported(w, r, report);
}

void handleConfigImportTftpPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsSelection selection{};
    if (!selectionFromBody(w, r, &selection)) return;
    const std::string name = remoteName(r);
    if (name.empty()) {
        // Unlike the export routes, an import without a name is refused (417) rather than
        // defaulted.
        web::Error(w, "Empty file name for TFTP operation", 417);
        return;
    }
    if (!plainRemoteName(w, name)) return;
    SettingsImportReport report;
    if (settingsImportFromTftp(selection, name.c_str(), user.c_str(), tftpWithinMs(), &report) != 0) {
        importFailed(w, kImportFailed, 500, report);
        return;
    }
    if (selection.network) systemRebootRequest();
    imported(w, r, report);
}

void handleConfigResetPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsSelection selection{};
    if (!selectionFromBody(w, r, &selection)) return;
    // The second argument is true exactly when the network group is selected.
    if (settingsDefault(selection, selection.network != 0, user.c_str()) != 0) {
        web::Error(w, "Unable to reset settings", 500);
        return;
    }
    // A successful reset answers 200 with an empty text body and writes no audit line.
    plain(w, "");
}

void handleExportGet(web::Response& w, const web::Request&, const std::string& user)
{
    // The audit line is written only when the download was built.
    if (download(w, kLegacySelection)) {
        audit("(F) User \"%s\" exported settings", user);
    }
}

void handleImportPost(web::Response& w, const web::Request& r, const std::string& user)
{
    PrivateFile file(kArchiveFile);
    std::vector<std::pair<std::string, std::string>> fields;
    if (!readUpload(w, r, "sett", file, &fields)) return;
    SettingsImportReport report;
    if (settingsImport(kLegacySelection, file.path().c_str(), user.c_str(), &report) != 0) {
        importFailed(w, kImportFailed, 400, report);
        return;
    }
    audit("(F) User \"%s\" imported settings", user);
    // The legacy form is answered with a 303 redirect to the settings page, not a text body.
    web::Redirect(w, r, "/settings.html#s_ctrls", 303);
}

void handleTftpExportGet(web::Response& w, const web::Request& r, const std::string& user)
{
    std::string name = remoteName(r);
    if (name.empty()) name = "pdu.set";
    if (!plainRemoteName(w, name)) return;
    if (settingsExportToTftp(kLegacySelection, name.c_str(), tftpWithinMs()) != 0) {
        logger::GetInstance().Println({"Settings TFTP export error:", kExportFailed});
        web::Error(w, kExportFailed, 500);
        return;
    }
    audit("(F) User \"%s\" exported settings to TFTP server", user);
    exported(w, r);
}

void handleTftpImportGet(web::Response& w, const web::Request& r, const std::string& user)
{
    std::string name, error;
    // Here a failed parameter lookup is reported with its own error text (417), while remoteName
    // would give an empty name.
    if (!utils::QueryParameterTextualGet(r, "filename", &name, &error)) {
        web::Error(w, error, 417);
        return;
    }
    if (name.empty()) {
        web::Error(w, "Empty file name for TFTP operation", 417);
        return;
    }
    if (!plainRemoteName(w, name)) return;
    SettingsImportReport report;
    if (settingsImportFromTftp(kLegacySelection, name.c_str(), user.c_str(), tftpWithinMs(), &report) != 0) {
        logger::GetInstance().Println({"Settings TFTP import error:", kImportFailed});
        importFailed(w, kImportFailed, 500, report);
        return;
    }
    audit("(F) User \"%s\" imported settings from TFTP server", user);
    imported(w, r, report);
}

void handleCustomConfigImportPost(web::Response& w, const web::Request& r, const std::string& user)
{
    PrivateFile file(kArchiveFile);
    std::vector<std::pair<std::string, std::string>> fields;
    if (!readUpload(w, r, "custom", file, &fields)) return;
    SettingsImportReport report;
    if (settingsCustomUnpack(file.path().c_str(), user.c_str(), &report) != 0) {
        importFailed(w, "Couldn't extract custom settings from archive", 500, report);
        return;
    }
    audit("(F) User \"%s\" imported custom settings", user);
    plain(w, "Custom settings have been imported successfully" + importNotes(r, report));
}

void handleCustomConfigTftpImportGet(web::Response& w, const web::Request& r, const std::string& user)
{
    std::string name = remoteName(r);
    if (name.empty()) name = "pdu.set";
    if (!plainRemoteName(w, name)) return;
    SettingsImportReport report;
    if (settingsCustomLoadFromTftp(name.c_str(), user.c_str(), tftpWithinMs(), &report) != 0) {
        importFailed(w, "Custom settings load from TFTP failed", 500, report);
        return;
    }
    audit("(F) User \"%s\" imported custom settings from TFTP server", user);
    plain(w, "Custom settings have been imported successfully from TFTP server" + importNotes(r, report));
}

void handleResetSettingsGet(web::Response& w, const web::Request&, const std::string& user)
{
    w.set("Content-Type", "text/plain");
    w.set("Connection", "close");
    // kResetSelection already leaves out the network, and false is passed for the network flag.
    if (settingsDefault(kResetSelection, false, user.c_str()) != 0) {
        web::Error(w, "Unable to reset settings", 500);
        return;
    }
    audit("(F) User \"%s\" reset settings to default", user);
    w.status = 200;
}

void handleSettingsProfilesGet(web::Response& w, const web::Request&, const std::string&)
{
    ProfilesConfig profiles{};
    if (!pduFileLoaded(settingsProfilesLoad(&profiles))) {
        web::Error(w, "Failed to load settings profiles", 500);
        return;
    }
    json::Writer out;
    out.BeginObject().Key("profiles").BeginArray();
    // Every profile slot is listed, created or not, with its name and comment as text.
    for (const ProfileSlotConfig& slot : profiles.slot) {
        out.BeginObject()
            .Key("created")
            .Bool(slot.created)
            .Key("name")
            .String(text(slot.name))
            .Key("comment")
            .String(text(slot.comment))
            .EndObject();
    }
    out.EndArray().EndObject();
    // A writer error turns the whole reply into 500 instead of a partial document.
    if (!out.Ok()) {
        web::Error(w, out.Error(), 500);
        return;
    }
    w.set("Content-Type", "application/json");
    w.status = 200;
    w.body = out.Take() + "\n";
}

void handleSettingsProfilesPost(web::Response& w, const web::Request& r, const std::string& user)
{
    json::Document document;
    std::string error, action, name, comment;
    int64_t index = 0;
    const cJSON* root = nullptr;
    // Any parse or member error is answered with the same "Invalid JSON", not the decoder's text.
    if (!document.Parse(r.body, &error) || !json::ExpectObject(root = document.Root(), "profile", &error) ||
        !json::GetString(root, "action", &action, &error) || !json::GetInt(root, "index", &index, &error) ||
        !json::GetString(root, "name", &name, &error) || !json::GetString(root, "comment", &comment, &error)) {
        web::Error(w, "Invalid JSON", 400);
        return;
    }
    // The index is 1-based on the wire and the slot is 0-based. For example, index 1 becomes slot
    // 0, while 0 or any index above kSettingsProfiles is refused by the actions that use a slot.
    const bool slotOk = index >= 1 && index <= kSettingsProfiles;
    const int slot = static_cast<int>(index) - 1;
    // The 50 limit counts bytes, so 30 Cyrillic letters (60 bytes in UTF-8) are too long.
    const bool textsOk = name.size() <= 50 && comment.size() <= 50 && pduLabelIsPlain(name) && pduLabelIsPlain(comment);
    const std::string who = "(F) User \"" + user + "\" ";
    SettingsImportReport report;
    if (action == "apply") {
        // Returning the void web::Error call both replies and ends the handler.
        if (!slotOk) return web::Error(w, "Invalid profile index", 400);
        if (settingsProfileApply(slot, user.c_str(), &report) != 0) {
            return importFailed(w, "Failed to apply settings profile", 500, report);
        }
        logger::GetInstance().Print(who + "applied settings profile");
    } else if (action == "create") {
        if (!textsOk) return web::Error(w, "Failed to create settings profile", 400);
        // An empty name or comment is passed as nullptr rather than as an empty string.
        if (settingsProfileCreate(name.empty() ? nullptr : name.c_str(), comment.empty() ? nullptr : comment.c_str()) !=
            0)
            return web::Error(w, "Failed to create settings profile", 500);
        logger::GetInstance().Print(who + "created settings profile " + name);
    } else if (action == "delete") {
        if (!slotOk) return web::Error(w, "Invalid profile index", 400);
        if (settingsProfileDelete(slot) != 0) return web::Error(w, "Failed to delete settings profile", 500);
        logger::GetInstance().Print(who + "deleted settings profile");
    } else if (action == "update") {
        if (!slotOk) return web::Error(w, "Invalid profile index", 400);
        if (!textsOk) return web::Error(w, "Failed to update settings profile", 400);
        ProfileSlotConfig config{};
        // An update marks the slot as created and replaces its name and comment with the request's
        // texts.
        config.created = true;
        copy(config.name, name);
        copy(config.comment, comment);
        if (settingsProfileUpdate(slot, &config) != 0) return web::Error(w, "Failed to update settings profile", 500);
        logger::GetInstance().Print(who + "updated settings profile");
    } else {
        return web::Error(w, "Unknown action", 400);
    }
    w.status = 200;
    // Only apply passes report to the library; for the other actions it stays as constructed
    // before the notes are added.
    w.body = "OK" + importNotes(r, report);
}

}  // namespace handlers
