// User scripts: settings, file operations, scripts log (pdu/scripts.h).

#include "pdu/scripts.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pdu/files.h"
#include "pdu/storage.h"
#include "pdu/tftp.h"
#include "pdu/util.h"

namespace {

// A name accepted for the list: it must be safe as one file name and short enough to be stored
// with its terminator in a field of kScriptNameSize bytes.
bool nameFits(const char* name) { return scriptIsFileNameSafe(name) && std::strlen(name) < kScriptNameSize; }

// A new script's name: one plain file name and a Python script's name.
bool loadNameFits(const char* name) { return nameFits(name) && scriptNameIsValid(name); }

// Fills one list entry from a settings object. It returns false, leaving *out untouched, when the
// item is not an object or its name is missing, not a string or does not fit. The entry is zeroed
// before filling, so a missing comment becomes empty and any flag that is absent or not JSON true
// becomes false.
bool readEntry(const cJSON* item, ScriptConfig* out)
{
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(item, "name");
    if (!cJSON_IsObject(item) || !cJSON_IsString(name) || !nameFits(name->valuestring)) {
        return false;
    }
    *out = ScriptConfig{};
    pduCopyField(out->name, name->valuestring);
    const cJSON* comment = cJSON_GetObjectItemCaseSensitive(item, "comment");
    pduCopyField(out->comment, cJSON_IsString(comment) ? comment->valuestring : "");
    out->enabled = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "enabled"));
    out->restartOnFail = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "restartOnFail"));
    out->hidden = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "hidden"));
    return true;
}

// SCRIPT_OK when name may be added: room left and no name alike.
int nameKnown(const ScriptsConfig& config, const char* name)
{
    // Room is checked first, so a full list reports SCRIPT_ERR_FULL even when the name is also
    // taken.
    if (config.number >= kScriptsMax) {
        return SCRIPT_ERR_FULL;
    }
    for (int i = 0; i < config.number; ++i) {
        char other[kScriptNameSize];
        pduCopyField(other, config.scripts[i].name);
        // Names compare case-insensitively, so "Fan.py" clashes with "fan.py".
        if (strcasecmp(other, name) == 0) {
            return SCRIPT_ERR_EXISTS;
        }
    }
    return SCRIPT_OK;
}

// A fetched script file becomes the script: fd is the file of one use it
// was fetched into. Size checked, its text stored as the scripts account's
// script (scriptFileStore: through the scripts folder itself, never a link
// put in its place) and added (disabled).
int placeScript(ScriptsConfig* config, const char* name, int fd)
{
    struct stat st {};
    // The result depends only on the size. A file over kScriptFileMax gives SCRIPT_ERR_TOO_BIG;
    // any other refusal gives SCRIPT_ERR_FAILURE, including a failed fstat (which leaves st
    // zeroed) and a file that is not regular.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)kScriptFileMax) {
        return st.st_size > (off_t)kScriptFileMax ? SCRIPT_ERR_TOO_BIG : SCRIPT_ERR_FAILURE;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    // pread at offset 0 reads the whole file whatever position the fetch left on the descriptor. A
    // short read, including one from a file that shrank after fstat, fails the placement.
    if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return SCRIPT_ERR_FAILURE;
    }
    const int stored = scriptFileStore(name, text.data(), text.size());
    if (stored != SCRIPT_OK) {
        syslog(LOG_ERR, "Can't place script %s: %s", name,
               stored == SCRIPT_ERR_NO_ACCOUNT ? "no account scriptuser" : std::strerror(errno));
        // Only SCRIPT_ERR_TOO_BIG passes through; SCRIPT_ERR_NO_ACCOUNT and every other failure
        // are logged and returned as SCRIPT_ERR_FAILURE.
        return stored == SCRIPT_ERR_TOO_BIG ? stored : SCRIPT_ERR_FAILURE;
    }
    // The entry starts zeroed, so the new script is added disabled, with no comment, no restart on
    // failure and not hidden.
    ScriptConfig entry{};
    pduCopyField(entry.name, name);
    const int rc = scriptAdd(config, &entry);
    if (rc != SCRIPT_OK) {
        // When the list refuses the entry, the stored file is removed again, so no script file is
        // left without an entry.
        scriptFileRemove(name);
    }
    return rc;
}

}  // namespace

// Accepts only a single path component. It rejects null or empty, a leading dot, ".." anywhere (so
// "a..py" is refused too), more than 255 bytes, and any byte below 0x20, 0x7f or '/'. Bytes of
// 0x80 and above pass.
bool scriptIsFileNameSafe(const char* name)
{
    if (!name || !name[0] || name[0] == '.' || std::strstr(name, "..") || std::strlen(name) > 255) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '/') {
            return false;
        }
    }
    return true;
}

// Always starts from an empty list. On any result other than PDU_FILE_OK the list is emptied
// again, so callers never see a partly read one; PDU_FILE_DEFAULTS gives an empty list without an
// error log.
int scriptsConfigLoad(ScriptsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    std::memset(config, 0, sizeof *config);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_SCRIPTS_SETTINGS_PATH);
    if (rc == PDU_FILE_OK) {
        const cJSON* list = cJSON_GetObjectItemCaseSensitive(session.root, "scripts");
        if (!cJSON_IsObject(session.root) || !cJSON_IsArray(list)) {
            rc = PDU_FILE_BAD_CONTENT;
        } else {
            const cJSON* item = nullptr;
            cJSON_ArrayForEach(item, list)
            {
                // Entries past kScriptsMax are dropped without a log.
                if (config->number >= kScriptsMax) {
                    break;
                }
                // A refused entry does not use up a slot: number is not advanced and readEntry
                // wrote nothing, so the next entry fills the same slot. The logged index counts
                // accepted entries, not array position.
                if (!readEntry(item, &config->scripts[config->number])) {
                    syslog(LOG_ERR, "Script settings entry %d refused: not a safe script name", config->number + 1);
                    continue;
                }
                ++config->number;
            }
        }
    }
    // The session is closed on every path, including a failed open.
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load scripts settings (%d)", rc);
        std::memset(config, 0, sizeof *config);
    }
    return rc;
}

// Every name is checked before any JSON is built, so a bad entry writes nothing and the file on
// disk stays as it was.
int scriptsConfigSave(const ScriptsConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    if (config->number > kScriptsMax) {
        return PDU_FILE_BAD_CONTENT;
    }
    for (int i = 0; i < config->number; ++i) {
        char name[kScriptNameSize];
        pduCopyField(name, config->scripts[i].name);
        // Both the bounded copy and the raw field must fit, with a terminator, inside
        // kScriptNameSize.
        if (!nameFits(name) || std::strlen(config->scripts[i].name) >= kScriptNameSize) {
            return PDU_FILE_BAD_LIST;
        }
    }
    cJSON* root = cJSON_CreateObject();
    cJSON* list = root ? cJSON_AddArrayToObject(root, "scripts") : nullptr;
    if (!list) {
        cJSON_Delete(root);
        return PDU_FILE_NO_MEMORY;
    }
    for (int i = 0; i < config->number; ++i) {
        const ScriptConfig& s = config->scripts[i];
        char name[kScriptNameSize], comment[sizeof s.comment];
        pduCopyField(name, s.name);
        pduCopyField(comment, s.comment);
        cJSON* item = cJSON_CreateObject();
        cJSON_AddBoolToObject(item, "enabled", s.enabled);
        cJSON_AddStringToObject(item, "name", name);
        cJSON_AddStringToObject(item, "comment", comment);
        cJSON_AddBoolToObject(item, "restartOnFail", s.restartOnFail);
        cJSON_AddBoolToObject(item, "hidden", s.hidden);
        cJSON_AddItemToArray(list, item);
    }
    // Parent folders are made first, so the write can succeed when the settings folder does not
    // exist yet.
    pdu_make_parents(PDU_SCRIPTS_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_SCRIPTS_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void scriptsConfigLog(const ScriptsConfig* config)
{
    if (!config) {
        return;
    }
    syslog(LOG_INFO, "Scripts settings: %u scripts", config->number);
    // The loop is also capped at kScriptsMax, and names are printed to at most 50 characters.
    for (int i = 0; i < config->number && i < kScriptsMax; ++i) {
        const ScriptConfig& s = config->scripts[i];
        syslog(LOG_INFO, "Script %d: %.50s, %s, restart on fail %s%s", i + 1, s.name, s.enabled ? "on" : "off",
               s.restartOnFail ? "on" : "off", s.hidden ? ", hidden" : "");
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkScriptsSettingsChanged, settingsScriptsLastChangeUpdate, PDU_SCRIPTS_SETTINGS_PATH)

const char* scriptGetErrorString(int code)
{
    // Codes not listed here, SCRIPT_ERR_FAILURE among them, map to the generic message.
    switch (code) {
    case SCRIPT_OK: return "Success";
    case SCRIPT_ERR_BAD_INDEX: return "Bad script index";
    case SCRIPT_ERR_FULL: return "Too many scripts";
    case SCRIPT_ERR_EXISTS: return "Script already exists";
    case SCRIPT_ERR_NOTHING_DONE: return "Nothing done";
    case SCRIPT_ERR_BAD_NAME: return "Bad script name";
    case SCRIPT_ERR_TRANSFER: return "Script file transfer failed";
    case SCRIPT_ERR_TOO_BIG: return "Script file is too big";
    case SCRIPT_ERR_NO_ACCOUNT: return "No account scriptuser";
    default: return "Script operation failed";
    }
}

// Checks run in the order name, room, duplicate, so a bad name reports SCRIPT_ERR_BAD_NAME even on
// a full list. The whole entry is copied; then the name is rewritten from the checked copy and the
// comment's last byte is forced to a terminator.
int scriptAdd(ScriptsConfig* config, const ScriptConfig* entry)
{
    if (!config || !entry) {
        return SCRIPT_ERR_FAILURE;
    }
    char name[kScriptNameSize];
    pduCopyField(name, entry->name);
    if (!nameFits(name)) {
        return SCRIPT_ERR_BAD_NAME;
    }
    if (config->number >= kScriptsMax) {
        return SCRIPT_ERR_FULL;
    }
    for (int i = 0; i < config->number; ++i) {
        char other[kScriptNameSize];
        pduCopyField(other, config->scripts[i].name);
        if (strcasecmp(other, name) == 0) {
            return SCRIPT_ERR_EXISTS;
        }
    }
    ScriptConfig& e = config->scripts[config->number++];
    e = *entry;
    pduCopyField(e.name, name);
    e.comment[sizeof e.comment - 1] = '\0';
    return SCRIPT_OK;
}

int scriptRemove(ScriptsConfig* config, uint8_t index)
{
    // index is checked against both the current count and kScriptsMax.
    if (!config || index >= config->number || index >= kScriptsMax) {
        return SCRIPT_ERR_BAD_INDEX;
    }
    char name[kScriptNameSize];
    pduCopyField(name, config->scripts[index].name);
    // The file is removed only for a name that passes scriptIsFileNameSafe. A failed removal is
    // only logged, and the entry is removed either way.
    if (scriptIsFileNameSafe(name) && scriptFileRemove(name) != 0) {
        syslog(LOG_ERR, "Can't remove script file %s: %s", name, std::strerror(errno));
    }
    // Later entries shift down to keep their order. With 3 scripts, removing index 0 moves entries
    // 1 and 2 to slots 0 and 1, clears slot 2 and leaves number at 2.
    for (int i = index; i + 1 < config->number; ++i) {
        config->scripts[i] = config->scripts[i + 1];
    }
    --config->number;
    config->scripts[config->number] = ScriptConfig{};
    return SCRIPT_OK;
}

// Downloads only: fd receives the data and nothing is added to the list. The name must also pass
// scriptNameIsValid.
int scriptFetchFromTftp(const char* name, int fd)
{
    if (!loadNameFits(name)) {
        return SCRIPT_ERR_BAD_NAME;
    }
    TftpConfig tftp;
    // A TFTP settings load that pduFileLoaded does not accept is reported as a transfer failure.
    if (!pduFileLoaded(tftpConfigLoad(&tftp))) {
        return SCRIPT_ERR_TRANSFER;
    }
    // One byte past the limit is enough to tell a script that is too big.
    if (tftpGetToFd(fd, name, &tftp, kScriptFileMax + 1) != 0) {
        // After a failed transfer, the file size tells the cause: more than kScriptFileMax bytes
        // means the limit was hit, and anything else is a transfer error.
        struct stat st {};
        return fstat(fd, &st) == 0 && st.st_size > (off_t)kScriptFileMax ? SCRIPT_ERR_TOO_BIG : SCRIPT_ERR_TRANSFER;
    }
    return SCRIPT_OK;
}

// Same checks as the loaders, with the caller's descriptor in place of a download; the descriptor
// is read but not closed here.
int scriptPlace(ScriptsConfig* config, const char* name, int fd)
{
    if (!config || !loadNameFits(name)) {
        return SCRIPT_ERR_BAD_NAME;
    }
    const int known = nameKnown(*config, name);
    return known == SCRIPT_OK ? placeScript(config, name, fd) : known;
}

int scriptLoadFromTftp(ScriptsConfig* config, const char* name)
{
    if (!config || !loadNameFits(name)) {
        return SCRIPT_ERR_BAD_NAME;
    }
    // A taken name or a full list is reported before any download starts.
    const int known = nameKnown(*config, name);
    if (known != SCRIPT_OK) {
        return known;
    }
    // The download lands in a file of one use and is stored only when whole.
    PduTempFile temp("script-tftp");
    if (!temp.ok()) {
        return SCRIPT_ERR_TRANSFER;
    }
    const int fetched = scriptFetchFromTftp(name, temp.fd());
    // A fetch error is returned as it is, so SCRIPT_ERR_TOO_BIG from the size check reaches the
    // caller.
    return fetched == SCRIPT_OK ? placeScript(config, name, temp.fd()) : fetched;
}

int scriptLoadFromStorage(ScriptsConfig* config, const char* name, int storageIndex)
{
    if (!config || !loadNameFits(name)) {
        return SCRIPT_ERR_BAD_NAME;
    }
    const int known = nameKnown(*config, name);
    if (known != SCRIPT_OK) {
        return known;
    }
    PduTempFile temp("script-storage");
    if (!temp.ok()) {
        return SCRIPT_ERR_TRANSFER;
    }
    // Storage gets kScriptFileMax as its limit. STORAGE_TOO_BIG becomes SCRIPT_ERR_TOO_BIG, and
    // every other storage failure becomes SCRIPT_ERR_TRANSFER.
    const int fetched = storageFileFetch(storageIndex, name, temp.fd(), kScriptFileMax);
    if (fetched != STORAGE_OK) {
        return fetched == STORAGE_TOO_BIG ? SCRIPT_ERR_TOO_BIG : SCRIPT_ERR_TRANSFER;
    }
    return placeScript(config, name, temp.fd());
}
