// The user scripts: the list and its settings, uploads (browser, TFTP), the
// text of a disabled script, and the scripts log. scriptd follows a saved
// list by itself. Every name that becomes a path passes the scripts' name
// rule; files in scriptuser's folder are written through libcommon, which
// never follows a link planted there.

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "handlers/handlers.h"
#include "handlers/pages.h"
#include "pdu/eventlog.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "pdu/process.h"
#include "pdu/scripts.h"
#include "pdu/tftp.h"
#include "types/decode.h"
#include "utils/utils.h"

namespace handlers {

using namespace pages;

namespace {

// Longest settings comment accepted, counted in bytes of the decoded JSON string.
constexpr size_t kCommentMax = 50;

// Any result pduFileLoaded accepts counts as loaded; otherwise a 500 is already written and false
// tells the caller to stop.
bool loadScripts(web::Response& w, ScriptsConfig* c)
{
    const int rc = scriptsConfigLoad(c);
    if (pduFileLoaded(rc)) return true;
    web::Error(w, "Failed to load scripts config", 500);
    return false;
}

// Only a zero return from scriptsConfigSave counts as saved; otherwise a 500 is written.
bool saveScripts(web::Response& w, const ScriptsConfig& c)
{
    if (scriptsConfigSave(&c) == 0) return true;
    web::Error(w, "Failed to save scripts config", 500);
    return false;
}

// The script "num" of the query names (0-based in *index); 400 otherwise.
bool scriptNumber(web::Response& w, const web::Request& r, const ScriptsConfig& c, int* index)
{
    // The bound is the smaller of the stored count and kScriptsMax, so the index stays inside the
    // scripts array even if the stored count is larger.
    return queryNumber(w, r, std::min<int>(c.number, kScriptsMax), index);
}

// The name checks of a new script: empty text when name may be loaded.
std::string nameRefusal(const ScriptsConfig& c, const std::string& name)
{
    const size_t n = name.size();
    // The suffix test ignores case, so "a.PY" passes; the n < 3 test comes first so the pointer n
    // - 3 stays inside the string.
    if (n < 3 || strcasecmp(name.c_str() + n - 3, ".py") != 0) return "Script name should end with .py";
    if (n > kScriptNameMax) return format("Script name too long (max %d characters)", static_cast<int>(kScriptNameMax));
    // The name becomes a path root writes: one plain file name only.
    if (!scriptNameIsValid(name.c_str())) return "Invalid script name";
    // Duplicates are matched without case, so an existing "A.py" refuses "a.py".
    for (int i = 0; i < c.number && i < kScriptsMax; ++i) {
        if (strcasecmp(text(c.scripts[i].name).c_str(), name.c_str()) == 0)
            return format("Script %s already exists", name.c_str());
    }
    return {};
}

// The reply of a failed scriptFileStore.
void storeFailed(web::Response& w, int rc, const char* failure)
{
    // Only the last branch reads errno, which the failed store is left to set.
    if (rc == SCRIPT_ERR_NO_ACCOUNT)
        web::Error(w, "Can't load info about scriptuser, err: user: unknown user scriptuser", 500);
    else if (rc == SCRIPT_ERR_TOO_BIG)
        web::Error(w, "Script file is too big", 400);
    else
        web::Error(w, format("%s: %s", failure, std::strerror(errno)), 500);
}

// The result is ignored: this only tidies up after a failed add or save.
void removeScriptFile(const std::string& name) { scriptFileRemove(name.c_str()); }

// Upload steps after the file is in place: the entry, the save, the line.
void addLoaded(web::Response& w, ScriptsConfig* c, const std::string& name, const std::string& user, const char* line)
{
    // The file came in without the lock (a TFTP fetch waits on its server):
    // the entry goes onto the list as it is now.
    SettingsChangeLock lock(PDU_SCRIPTS_SETTINGS_PATH);
    // The list is reloaded under the lock, because the caller's earlier load ran without it and
    // another change may have been saved since.
    if (!changeLocked(w, lock, "Failed to save scripts config") || !loadScripts(w, c)) return;
    ScriptConfig entry{};
    copy(entry.name, name);
    // scriptAdd can still refuse here, for example when a concurrent upload filled the list; the
    // stored file is then removed so no file is left without an entry.
    const int rc = scriptAdd(c, &entry);
    if (rc != SCRIPT_OK) {
        removeScriptFile(name);
        if (rc == SCRIPT_ERR_FULL)
            web::Error(w, "Too many scripts", 400);
        else if (rc == SCRIPT_ERR_EXISTS)
            web::Error(w, format("Script %s already exists", name.c_str()), 400);
        else
            web::Error(w, format("Unable to add script, err: %d", rc), 500);
        return;
    }
    // A failed save also removes the file, so the folder does not keep a file the list lacks.
    if (!saveScripts(w, *c)) {
        removeScriptFile(name);
        return;
    }
    // line is a format with two %s, the script name first and the user second.
    logger::GetInstance().Printf(line, name.c_str(), user.c_str());
    w.status = 200;
}

void enableDisable(web::Response& w, const web::Request& r, const std::string& user, bool enable)
{
    // The lock is held across load, change and save, so two changes at once cannot overwrite each
    // other's list.
    SettingsChangeLock lock(PDU_SCRIPTS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save scripts config")) return;
    auto c = std::make_unique<ScriptsConfig>();
    int index = 0;
    // scriptNumber runs only after a successful load, and each writes its own error reply.
    if (!loadScripts(w, c.get()) || !scriptNumber(w, r, *c, &index)) return;
    c->scripts[index].enabled = enable;
    if (!saveScripts(w, *c)) return;
    logger::GetInstance().Printf(enable ? "(F) Script \"%s\" enabled by user \"%s\""
                                        : "(F) Script \"%s\" disabled by user \"%s\"",
                                 text(c->scripts[index].name).c_str(), user.c_str());
    w.status = 200;
}

// The script a text route works on: not hidden, not running.
bool editable(web::Response& w, const ScriptConfig& s)
{
    // Hidden is tested first, so a script both hidden and enabled gets 403.
    if (s.hidden) {
        web::Error(w, "Script is hidden", 403);
        return false;
    }
    if (s.enabled) {
        web::Error(w, "Cannot edit enabled script", 400);
        return false;
    }
    return true;
}

bool copylog(web::Response& w)
{
    // A nonzero exit status is put into the 500 reply.
    const int rc = copylogRun();
    if (rc == 0) return true;
    web::Error(w, "copylog: exit status " + std::to_string(rc), 500);
    return false;
}

}  // namespace

void handleScriptsGet(web::Response& w, const web::Request&, const std::string&)
{
    // Read-only, so no settings lock is taken.
    auto c = std::make_unique<ScriptsConfig>();
    if (!loadScripts(w, c.get())) return;
    json::Writer j;
    j.BeginObject().Key("scripts").BeginArray();
    // Bounded by both the stored count and kScriptsMax, as scriptNumber is.
    for (int i = 0; i < c->number && i < kScriptsMax; ++i) {
        const ScriptConfig& s = c->scripts[i];
        j.BeginObject()
            .Key("enabled")
            .Bool(s.enabled)
            .Key("name")
            .String(text(s.name))
            .Key("hidden")
            .Bool(s.hidden)
            .Key("comment")
            .String(text(s.comment))
            .Key("restartOnFail")
            .Bool(s.restartOnFail)
            .EndObject();
    }
    j.EndArray().EndObject();
    reply(w, j, "Failed to serialize scripts config");
}

void handleScriptEnablePost(web::Response& w, const web::Request& r, const std::string& user)
{
    enableDisable(w, r, user, true);
}

void handleScriptDisablePost(web::Response& w, const web::Request& r, const std::string& user)
{
    enableDisable(w, r, user, false);
}

void handleScriptDeletePost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_SCRIPTS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save scripts config")) return;
    auto c = std::make_unique<ScriptsConfig>();
    int index = 0;
    if (!loadScripts(w, c.get()) || !scriptNumber(w, r, *c, &index)) return;
    // The name is copied before scriptRemove changes the list, for the error and log lines.
    const std::string name = text(c->scripts[index].name);
    const int rc = scriptRemove(c.get(), static_cast<uint8_t>(index));
    if (rc == SCRIPT_ERR_BAD_INDEX) return web::Error(w, "Bad num value", 400);
    // Nothing done is answered with 200 but without a save or a log line.
    if (rc == SCRIPT_ERR_NOTHING_DONE) {
        w.status = 200;
        return;
    }
    if (rc != SCRIPT_OK) return web::Error(w, format("Unable to remove script \"%s\", err: %d", name.c_str(), rc), 500);
    if (!saveScripts(w, *c)) return;
    logger::GetInstance().Printf("(F) Script \"%s\" deleted by user \"%s\"", name.c_str(), user.c_str());
    w.status = 200;
}

void handleScriptLoadPost(web::Response& w, const web::Request& r, const std::string& user)
{
    // No lock yet: these checks only refuse early, and addLoaded repeats them under the lock after
    // the file is written.
    auto c = std::make_unique<ScriptsConfig>();
    if (!loadScripts(w, c.get())) return;
    if (c->number >= kScriptsMax) return web::Error(w, "Too many scripts", 400);
    // The file is part of the body, so a body over the limit refuses it before any multipart
    // parsing.
    if (r.body.size() > kScriptFileMax) return web::Error(w, "Script file is too big", 400);
    if (!utils::MultipartWellFormed(r)) return web::Error(w, "multipart: NextPart: EOF", 400);
    const utils::FormFile* file = nullptr;
    // The first part whose field is "file" is taken; other parts are ignored.
    const auto files = utils::PostFormFiles(r);
    for (const auto& f : files) {
        if (f.field == "file") {
            file = &f;
            break;
        }
    }
    if (!file) return web::Error(w, "http: no such file", 400);
    // The browser may send a path: its last element is the name.
    std::string name = file->filename;
    // Both separators count: "C:\scripts\a.py" and "dir/a.py" both become "a.py".
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    if (auto refusal = nameRefusal(*c, name); !refusal.empty()) return web::Error(w, refusal, 400);
    // The file is written before the entry exists; addLoaded removes it again if the entry or the
    // save fails.
    if (const int rc = scriptFileStore(name.c_str(), file->content.data(), file->content.size()); rc != SCRIPT_OK)
        return storeFailed(w, rc, "Can't write script file");
    addLoaded(w, c.get(), name, user, "(F) Script \"%s\" loaded by user \"%s\"");
}

void handleScriptTftpLoadPost(web::Response& w, const web::Request& r, const std::string& user)
{
    TftpConfig tftp{};
    if (const int rc = tftpConfigLoad(&tftp); !pduFileLoaded(rc))
        return web::Error(w, format("Can't load TFTP config, err: %d", rc), 500);
    auto c = std::make_unique<ScriptsConfig>();
    if (!loadScripts(w, c.get())) return;
    if (c->number >= kScriptsMax) return web::Error(w, "Too many scripts", 400);
    std::string name, error;
    // A missing or unreadable name parameter is answered with 417, as is an empty one.
    if (!utils::QueryParameterTextualGet(r, "name", &name, &error)) return web::Error(w, error, 417);
    if (name.empty()) return web::Error(w, "Empty file name for TFTP operation", 417);
    if (auto refusal = nameRefusal(*c, name); !refusal.empty()) return web::Error(w, refusal, 400);
    // Fetched into a file of our own first: the scripts folder is scriptuser's.
    PrivateFile fetched("pdu_script_tftp");
    // One byte past the limit is enough to tell a script that is too big.
    const int got = fetched.ok()
        ? tftpGetFile(fetched.path().c_str(), name.c_str(), &tftp, tftpTimeoutMs(), kScriptFileMax + 1)
        : -1;
    // Even after a failed fetch the partial file is measured: a fetch stopped at kScriptFileMax +
    // 1 bytes leaves a file over the limit, and that is reported as too big rather than as a TFTP
    // failure.
    struct stat st {};
    if (got != 0 && fetched.ok() && stat(fetched.path().c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > kScriptFileMax)
        return web::Error(w, "Script file is too big", 400);
    if (got != 0) return web::Error(w, format("Can't load script \"%s\" from TFTP server", name.c_str()), 500);
    // After a successful fetch the size is checked again, so a file over the limit is never
    // stored.
    if (stat(fetched.path().c_str(), &st) != 0)
        return web::Error(w, format("Can't stat downloaded file: %s", std::strerror(errno)), 500);
    if (static_cast<uint64_t>(st.st_size) > kScriptFileMax) return web::Error(w, "Script file is too big", 400);
    std::string content;
    // The fetched file is read into memory and written into scriptuser's folder through
    // scriptFileStore, the same path a browser upload takes.
    if (!pduFileAppendTo(fetched.path().c_str(), &content))
        return web::Error(w, format("Can't stat downloaded file: %s", std::strerror(errno)), 500);
    if (const int rc = scriptFileStore(name.c_str(), content.data(), content.size()); rc != SCRIPT_OK)
        return storeFailed(w, rc, "Can't write script file");
    addLoaded(w, c.get(), name, user, "(F) Script \"%s\" loaded by user \"%s\" from TFTP server");
}

void handleScriptReadGet(web::Response& w, const web::Request& r, const std::string&)
{
    auto c = std::make_unique<ScriptsConfig>();
    int index = 0;
    if (!loadScripts(w, c.get()) || !scriptNumber(w, r, *c, &index) || !editable(w, c->scripts[index])) return;
    // The buffer holds kScriptFileMax bytes; scriptFileRead reports TOO_BIG when the file does not
    // fit, and the text is cut to the real length afterwards.
    std::string content(kScriptFileMax, '\0');
    size_t length = 0;
    const int rc = scriptFileRead(text(c->scripts[index].name).c_str(), content.data(), content.size(), &length);
    if (rc != SCRIPT_OK) {
        // errno is quoted only when the failure is not TOO_BIG.
        const char* why = rc == SCRIPT_ERR_TOO_BIG ? "file is too big" : std::strerror(errno);
        return web::Error(w, format("Unable to read script file: %s", why), 500);
    }
    content.resize(length);
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.status = 200;
    w.body = std::move(content);
}

void handleScriptSavePost(web::Response& w, const web::Request& r, const std::string& user)
{
    // Only the script file is written, not the list, so no settings lock is taken.
    auto c = std::make_unique<ScriptsConfig>();
    int index = 0;
    if (!loadScripts(w, c.get()) || !scriptNumber(w, r, *c, &index) || !editable(w, c->scripts[index])) return;
    // The raw request body is the new script text, bounded like an upload.
    if (r.body.size() > kScriptFileMax) return web::Error(w, "Script file is too big", 400);
    const std::string name = text(c->scripts[index].name);
    if (const int rc = scriptFileStore(name.c_str(), r.body.data(), r.body.size()); rc != SCRIPT_OK)
        return storeFailed(w, rc, "Unable to write script file");
    logger::GetInstance().Printf("(F) Script \"%s\" edited by user \"%s\"", name.c_str(), user.c_str());
    w.status = 200;
    w.body = "Script saved successfully";
}

void handleScriptSettingsPost(web::Response& w, const web::Request& r, const std::string& user)
{
    SettingsChangeLock lock(PDU_SCRIPTS_SETTINGS_PATH);
    if (!changeLocked(w, lock, "Failed to save scripts config")) return;
    json::Document doc;
    std::string error, comment;
    int64_t num = 0;
    bool restart = false;
    const cJSON* root = nullptr;
    // All three keys are required with their types; any missing or mistyped key gets the same
    // "Invalid JSON" reply.
    if (!doc.Parse(r.body, &error) || !cJSON_IsObject(root = doc.Root()) || !json::GetInt(root, "num", &num, &error) ||
        !json::GetString(root, "comment", &comment, &error) || !json::GetBool(root, "restartOnFail", &restart, &error))
        return web::Error(w, "Invalid JSON", 400);
    // The length is checked before pduLabelIsPlain, so an overlong comment is refused for its size
    // first.
    if (comment.size() > kCommentMax) return web::Error(w, "comment too long", 400);
    if (!pduLabelIsPlain(comment)) return web::Error(w, "Invalid parameter: comment", 400);
    auto c = std::make_unique<ScriptsConfig>();
    if (!loadScripts(w, c.get())) return;
    // num is 1-based in this body, unlike the 0-based index scriptNumber gives; num 1 selects
    // scripts[0].
    if (num < 1 || num > c->number || num > kScriptsMax) return web::Error(w, "Bad num value", 400);
    ScriptConfig& s = c->scripts[num - 1];
    copy(s.comment, comment);
    s.restartOnFail = restart;
    if (!saveScripts(w, *c)) return;
    logger::GetInstance().Printf("(F) Script \"%s\" settings changed by user \"%s\"", text(s.name).c_str(),
                                 user.c_str());
    w.status = 200;
    w.body = "OK";
}

void handleScriptsLogGet(web::Response& w, const web::Request&, const std::string&)
{
    w.set("Content-Type", "text/plain");
    // A merged file of this request's own.
    PrivateFile merged("pdu_scripts_log_merged");
    // Any failure to create or fill the merged file gives one 500 reply.
    if (!merged.ok() || mergeCurrentScriptsLogs(merged.c_str()) != 0)
        return web::Error(w, "Failed to merge current scripts logs", 500);
    std::string content;
    if (!pduFileAppendTo(merged.c_str(), &content)) return web::Error(w, std::strerror(errno), 500);
    w.status = 200;
    w.body = std::move(content);
}

void handleScriptsArchivedLogGet(web::Response& w, const web::Request&, const std::string&)
{
    if (!copylog(w)) return;
    // The archive folder is created first because the merged file is made inside it.
    pdu_make_parents(PDU_LOG_ARCHIVE_MERGED_PATH);
    PrivateFile merged("merged", PDU_LOG_ARCHIVE_DIR);
    std::string content;
    // Any failure in creating, merging or reading is answered with 404.
    if (!merged.ok() || mergeCompressedScriptsLogs(merged.path().c_str()) != 0 ||
        !pduFileAppendTo(merged.path().c_str(), &content))
        return web::Error(w, "404 page not found", 404);
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.status = 200;
    w.body = std::move(content);
}

void handleScriptsLogExportTftpGet(web::Response& w, const web::Request& r, const std::string&)
{
    std::string name;
    // logExportFileName writes its own error reply when it fails.
    if (!logExportFileName(w, r, &name)) return;
    // The name goes to the TFTP client: one plain file name.
    if (!scriptIsFileNameSafe(name.c_str()) || name.front() == '-' || name.find('\\') != std::string::npos)
        return web::Error(w, "Invalid parameter: filename", 400);
    // copylog runs before the merge, and its failure stops the export.
    if (!copylog(w)) return;
    mergedLogToTftp(w, r, name, mergeCompressedScriptsLogs, "Can't merge scripts logs",
                    "Журнал скриптов успешно экспортирован", "Scripts log exported successfully");
}

void handleScriptsLogClearPost(web::Response& w, const web::Request&, const std::string& user)
{
    // copylog runs before the clear, and its failure leaves the log uncleared.
    if (!copylog(w)) return;
    if (scriptsLogClear() != 0) return web::Error(w, "Failed to clear scripts log", 500);
    // The argument list ends with nullptr; it logs "Log cleared" to syslog at local2.info under
    // the tag [BACKEND].
    const char* const argv[] = {"/usr/bin/logger", "-p", "local2.info", "-t", "[BACKEND]", "Log cleared", nullptr};
    if (const int rc = pduProgramRun(argv, true); rc != 0)
        return web::Error(w, "logger: exit status " + std::to_string(rc), 500);
    // The audit line is written only after both the clear and the syslog line succeeded.
    audit("(F) Scripts log was cleared by user \"%s\"", user);
    w.status = 200;
}

}  // namespace handlers
