// The record of what a service last announced (pdu/announced.h).
#include "pdu/announced.h"

#include <syslog.h>
#include <unistd.h>

#include <cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "pdu/files.h"

namespace pdu {

namespace {

// Far above what any service keeps (50 devices of at most 49 words each).
constexpr size_t kFileMax = 1024 * 1024;
// The whole numbers a double holds exactly: nothing else is a word.
constexpr double kWordLimit = 9007199254740992.0;  // 2^53

// Returns false for a non-array, or at the first entry that is not a whole number within ±2^53.
// words may already hold some entries by then, but load keeps the list only on true.
bool wordsOf(const cJSON* list, AnnouncedWords* words)
{
    if (!cJSON_IsArray(list)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        if (!cJSON_IsNumber(item)) return false;
        const double v = item->valuedouble;
        if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) > kWordLimit) return false;
        words->push_back(static_cast<int64_t>(v));
    }
    return true;
}

}  // namespace

AnnouncedRecord::AnnouncedRecord(const char* service, const char* dir)
    : path_(std::string(dir ? dir : PDU_ANNOUNCED_DIR) + "/" + (service ? service : "") + ".json")
{
}

// Starts empty on every call, so any failure leaves an empty record and every state is announced
// once more. A missing file is the quiet case; a file that is unreadable or malformed logs a
// warning.
void AnnouncedRecord::load()
{
    kept_.clear();
    next_.clear();
    unwritten_ = false;
    // Only a folder no other account can write holds a record to trust.
    const std::string dir = path_.substr(0, path_.rfind('/'));
    if (!pduPrivateDirReady(dir.c_str())) return;
    if (access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return;  // a boot, or a first start
    std::unique_ptr<char[]> text(new char[kFileMax + 1]);
    const int n = pdu_file_read(path_.c_str(), text.get(), kFileMax + 1);
    // A result above kFileMax is treated as a file too large to trust.
    if (n <= 0 || static_cast<size_t>(n) > kFileMax) {
        syslog(LOG_WARNING, "Record of announced states %s not usable: announcing every state once", path_.c_str());
        return;
    }
    text[n] = '\0';
    cJSON* root = cJSON_Parse(text.get());
    // A failed parse gives a null root, which has no "sources" object and so lands in the warning
    // below.
    const cJSON* sources = cJSON_GetObjectItemCaseSensitive(root, "sources");
    if (!cJSON_IsObject(sources)) {
        syslog(LOG_WARNING, "Record of announced states %s not usable: announcing every state once", path_.c_str());
        cJSON_Delete(root);
        return;
    }
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, sources)
    {
        AnnouncedWords words;
        // Entries with bad words are skipped one by one; the others are kept.
        if (entry->string != nullptr && wordsOf(entry, &words)) kept_[entry->string] = std::move(words);
    }
    cJSON_Delete(root);
}

const AnnouncedWords* AnnouncedRecord::find(const std::string& key) const
{
    auto it = kept_.find(key);
    return it == kept_.end() ? nullptr : &it->second;
}

void AnnouncedRecord::begin() { next_.clear(); }

void AnnouncedRecord::put(const std::string& key, AnnouncedWords words) { next_[key] = std::move(words); }

// The expected order is begin, put for each key, then commit. The put set replaces kept_ as a
// whole, so keys not put this round are dropped. A write is tried whenever anything is unwritten,
// including a change that an earlier failed write left behind.
bool AnnouncedRecord::commit()
{
    if (next_ != kept_) {
        kept_.swap(next_);
        unwritten_ = true;
    }
    next_.clear();
    return !unwritten_ || write();
}

// Changes one key without touching the others, and writes only when something is unwritten.
bool AnnouncedRecord::update(const std::string& key, AnnouncedWords words)
{
    auto it = kept_.find(key);
    if (it == kept_.end() || it->second != words) {
        kept_[key] = std::move(words);
        unwritten_ = true;
    }
    return !unwritten_ || write();
}

// Clears memory and the file; a file that is already absent is not an error.
void AnnouncedRecord::forget()
{
    kept_.clear();
    next_.clear();
    unwritten_ = false;
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
        syslog(LOG_ERR, "Can't remove record of announced states %s: %s", path_.c_str(), std::strerror(errno));
}

// Logs a failure only once until a write succeeds. unwritten_ stays true, so the next commit or
// update tries the write again.
bool AnnouncedRecord::write()
{
    cJSON* root = cJSON_CreateObject();
    cJSON* sources = cJSON_AddObjectToObject(root, "sources");
    for (const auto& [key, words] : kept_) {
        cJSON* list = cJSON_AddArrayToObject(sources, key.c_str());
        // Printed as they are: cJSON's own print of a number rounds
        // above 15 digits.
        for (int64_t w : words) cJSON_AddItemToArray(list, cJSON_CreateRaw(std::to_string(w).c_str()));
    }
    char* text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    const bool ok = text != nullptr && pduPrivateFileWrite(path_.c_str(), text, std::strlen(text)) == 0;
    // errno is saved before cJSON_free, which may change it.
    const int error = errno;
    cJSON_free(text);
    if (ok) {
        unwritten_ = false;
        failureLogged_ = false;
        return true;
    }
    if (!failureLogged_) {
        syslog(LOG_ERR, "Can't store record of announced states %s: %s", path_.c_str(), std::strerror(error));
        failureLogged_ = true;
    }
    return false;
}

}  // namespace pdu
