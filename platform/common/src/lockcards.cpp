// Card lists of the card locks (the file form is written down in pdu/lockcards.h).
#include "pdu/lockcards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/util.h"
#include "pdu/jsonexact.h"

namespace {

// Joins the folder and the name; the public functions validate the name before they build a path.
std::string pathOf(const char* fileName) { return std::string(PDU_LOCK_CARDS_DIR) + "/" + fileName; }

// Exact, so that numbers above 2^53 keep every digit.
cJSON* cardNumber(uint64_t v)
{
    // 24 characters hold the 20 digits of the largest uint64_t plus the terminator; the raw item
    // is written as these digits and never passes through a double.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, v);
    return cJSON_CreateRaw(text);
}

cJSON* toJson(const LockCardList* list)
{
    cJSON* root = cJSON_CreateObject();
    cJSON* cards = cJSON_AddArrayToObject(root, "cards");
    // At most kLockCardsMax cards are written, whatever cardNum says.
    int n = list->cardNum > kLockCardsMax ? kLockCardsMax : list->cardNum;
    for (int i = 0; i < n; ++i) {
        const LockCard& c = list->cards[i];
        cJSON* o = cJSON_CreateObject();
        cJSON_AddItemToObject(o, "cardID", cardNumber(c.cardID));
        cJSON_AddNumberToObject(o, "cardType", c.cardType);
        char name[kLockCardNameLength];
        // The name is copied and terminated here because the stored field may fill all its bytes.
        std::memcpy(name, c.employeeName, sizeof name);
        name[sizeof name - 1] = '\0';
        cJSON_AddStringToObject(o, "employeeName", name);
        cJSON_AddItemToArray(cards, o);
    }
    return root;
}

// The card number exactly as the file has it (numbers above 2^53 included);
// one that is no whole number in range reads as 0, as before.
uint64_t toCardNumber(const cJSON* v)
{
    uint64_t n = 0;
    return pduJsonUnsigned(v, &n) ? n : 0;
}

}  // namespace

// The name must be non-empty and shorter than kLockCardFileNameLength, and it may contain no '/'
// and no "..". This keeps every path built from it inside the card folder.
bool lockCardsFileNameValid(const char* fileName)
{
    if (fileName == nullptr || fileName[0] == '\0') return false;
    if (std::strlen(fileName) >= size_t(kLockCardFileNameLength)) return false;
    return std::strchr(fileName, '/') == nullptr && std::strstr(fileName, "..") == nullptr;
}

int lockCardsLoad(LockCardList* list, const char* fileName)
{
    if (list == nullptr) return PDU_FILE_BAD_ARGUMENT;
    // Zeroed first, so every failure below leaves an empty list.
    std::memset(list, 0, sizeof *list);
    if (!lockCardsFileNameValid(fileName)) return PDU_FILE_BAD_ARGUMENT;
    std::string path = pathOf(fileName);
    // A missing list file is an I/O error here, not a case for defaults.
    if (!pdu_file_exist(path.c_str())) return PDU_FILE_IO_ERROR;
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, path.c_str());
    if (rc != 0) return rc == PDU_FILE_DEFAULTS ? PDU_FILE_IO_ERROR : rc;  // gone since the check
    // The literals scanned from the raw text are attached to the parsed tree before any card
    // number is read.
    if (session.text) pduJsonAttachLiterals(session.root, pduJsonScan(session.text));
    const cJSON* cards = cJSON_GetObjectItemCaseSensitive(session.root, "cards");
    if (!cJSON_IsArray(cards)) {
        jsonReadSessionClose(&session);
        return PDU_FILE_BAD_CONTENT;
    }
    const cJSON* e;
    cJSON_ArrayForEach(e, cards)
    {
        // Entries beyond kLockCardsMax are dropped without an error.
        if (list->cardNum >= kLockCardsMax) break;
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(e, "cardID");
        const cJSON* type = cJSON_GetObjectItemCaseSensitive(e, "cardType");
        const cJSON* name = cJSON_GetObjectItemCaseSensitive(e, "employeeName");
        // An entry with a wrong or missing field is skipped, not treated as a failure of the file.
        if (!cJSON_IsNumber(id) || !cJSON_IsNumber(type) || !cJSON_IsString(name)) continue;
        LockCard& c = list->cards[list->cardNum++];
        c.cardID = toCardNumber(id);
        // A cardType outside (0, 2^32) becomes 0, so -1 and 5e9 both read as 0. Fractions are cut
        // off, so 2.7 reads as 2.
        c.cardType = type->valuedouble > 0 && type->valuedouble < 4294967296.0 ? uint32_t(type->valuedouble) : 0;
        pduCopyField(c.employeeName, name->valuestring);
    }
    jsonReadSessionClose(&session);
    return 0;
}

int lockCardsSave(const LockCardList* list, const char* fileName)
{
    if (list == nullptr || !lockCardsFileNameValid(fileName)) return PDU_FILE_BAD_ARGUMENT;
    std::string path = pathOf(fileName);
    pdu_make_parents(path.c_str());
    cJSON* root = toJson(list);
    int rc = jsonWriteFile(path.c_str(), root);
    cJSON_Delete(root);
    return rc;
}

int lockCardsCreate(const char* fileName)
{
    if (!lockCardsFileNameValid(fileName)) return PDU_FILE_BAD_ARGUMENT;
    std::string path = pathOf(fileName);
    pdu_make_parents(path.c_str());
    // A whole file under a temporary name, then a link: link() never replaces
    // what is at the path, so another lock's list cannot be overwritten.
    std::string tmp = std::string(PDU_LOCK_CARDS_DIR) + "/.new-" + fileName;
    // O_NOFOLLOW refuses a symbolic link at the temporary path, and O_TRUNC empties any file left
    // there earlier.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return PDU_FILE_IO_ERROR;
    static const char kEmpty[] = "{\"cards\":[]}";
    // fsync runs before the link, so the name never appears for content that is not yet on disk.
    bool written = write(fd, kEmpty, sizeof kEmpty - 1) == ssize_t(sizeof kEmpty - 1) && fsync(fd) == 0;
    close(fd);
    int rc = PDU_FILE_IO_ERROR;
    if (written) {
        if (link(tmp.c_str(), path.c_str()) == 0) {
            rc = 0;
            pduSyncFolderOf(path.c_str());
        } else if (errno == EEXIST) {
            rc = PDU_FILE_NAME_TWICE;
        }
    }
    // The temporary name is always removed. After a successful link, the data stays reachable
    // under the real path.
    unlink(tmp.c_str());
    return rc;
}

int lockCardsAddUniqueCard(LockCardList* list, uint64_t cardID, uint32_t cardType, const char* employeeName)
{
    if (list == nullptr) return PDU_FILE_BAD_ARGUMENT;
    // A card with the same ID and type counts as success and leaves the stored name unchanged.
    if (lockCardGetIdxByID(list, cardID, cardType) >= 0) return 0;
    // A full list refuses the new card with PDU_FILE_BAD_LIST.
    if (list->cardNum >= kLockCardsMax) return PDU_FILE_BAD_LIST;
    LockCard& c = list->cards[list->cardNum++];
    std::memset(&c, 0, sizeof c);
    c.cardID = cardID;
    c.cardType = cardType;
    if (employeeName) pduCopyField(c.employeeName, employeeName);
    return 0;
}

int lockCardGetIdxByID(const LockCardList* list, uint64_t cardID, uint32_t cardType)
{
    if (list == nullptr) return -1;
    for (int i = 0; i < list->cardNum && i < kLockCardsMax; ++i)
        if (list->cards[i].cardID == cardID && list->cards[i].cardType == cardType) return i;
    return -1;
}

int lockCardGetIdxByName(const LockCardList* list, const char* employeeName)
{
    if (list == nullptr || employeeName == nullptr) return -1;
    for (int i = 0; i < list->cardNum && i < kLockCardsMax; ++i)
        if (std::strncmp(list->cards[i].employeeName, employeeName, kLockCardNameLength - 1) == 0) return i;
    return -1;
}

void lockCardRemove(LockCardList* list, uint64_t cardID, uint32_t cardType)
{
    int i = lockCardGetIdxByID(list, cardID, cardType);
    if (i < 0) return;
    // The cards after the removed one shift down, keeping their order, and the freed last slot is
    // zeroed.
    for (int k = i; k + 1 < list->cardNum; ++k) list->cards[k] = list->cards[k + 1];
    --list->cardNum;
    std::memset(&list->cards[list->cardNum], 0, sizeof list->cards[0]);
}

int lockCardsGetCardTypeNum(const LockCardList* list, uint32_t cardType)
{
    if (list == nullptr) return 0;
    int n = 0;
    for (int i = 0; i < list->cardNum && i < kLockCardsMax; ++i)
        if (list->cards[i].cardType == cardType) ++n;
    return n;
}

bool lockCardSame(const LockCard& a, const LockCard& b)
{
    // Unlike lookup by name, this comparison covers the whole name field.
    return a.cardID == b.cardID && a.cardType == b.cardType &&
        std::strncmp(a.employeeName, b.employeeName, kLockCardNameLength) == 0;
}
