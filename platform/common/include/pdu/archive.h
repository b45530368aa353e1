// The settings archive: the settings files of chosen groups in one tar file
// ("application/tar"), with a manifest "pdu-settings.json" naming the groups
// it holds; the scripts group carries the script files too ("scripts/NAME",
// the files of the scripts the scripts settings list).
//
// An import reads the whole archive (settingsArchiveParse) and takes only the
// known files of the selected groups out of it, never a path of the archive's
// own choosing. It checks every one of them before it writes any: each
// settings file is loaded by its area's own loader and saved again by its
// area's own save (SettingsPreview: nothing reaches a file), and must come
// back with every value as it stands (types, ranges, lengths); user and
// script names pass the front ends' rules; a value equal to what the
// controller stores at the same place passes as it is. Then it writes them,
// each whole and atomically, under the change locks of all of them, having
// kept what each was (a journal beside the settings); a write that fails, or
// the users' account step that fails (pdu/users.h), put every file back as
// it was, unless another writer changed it since. The result says which. An
// import cut short by its program's end is settled (put back, or kept whole
// when its account step had taken the users) by whoever sees it first: the
// next import or account step, a program's start, webd's watch of the
// accounts (settingsImportRecover). Custom settings are an archive imported
// with every group but the network; settings profiles are archives kept in
// five slots. A transfer of an archive stops at its size limit.
//
// An export writes each settings file as the controller's own readers take
// it: its bytes where its loader takes every value as it stands, else what
// its save makes of what was read (a users record listing a name twice with
// one entry of the name, a text past its field cut); a file its loader does
// not take is left out, as a missing one. So what a controller exports, it
// and another of its kind import back. Profiles keep the files as stored.
//
// An import takes the states the controller's stored files hold and its
// readers mend as those readers take them, saying what it left out: a users
// record that lists a name twice (an archive exported before exports wrote
// it mended). An archive of another source (not one of the controller's own
// profiles) whose users record lists more users than the controller holds
// is refused, saying so.
//
// The users group and the owner: every import names who imports (the
// session's user). The owner's own import takes the users as the archive
// has them: the archive's owner is he, and his account takes the name it
// gives him (the archive holds no passwords: his stays his). Anyone else's
// keeps the owner's record as the controller has it (name, role, enabled)
// and takes the rest. No other entry of an archive becomes owner: a user the
// controller has keeps his record, a new one is left out. An archive without
// an owner keeps the controller's. The report says what was kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pdu/paths.h"
#include "pdu/tftp.h"

#define PDU_PROFILES_DIR "/home/system/profiles"
#define PDU_PROFILES_PATH "/home/system/profiles/profiles.json"
// The change lock every import and every settling of one takes before any
// settings file's change lock; an account step takes it first too.
#define PDU_SETTINGS_IMPORT_LOCK PDU_SETTINGS_ROOT "/.import"

struct SettingsSelection {
    uint8_t systems;
    uint8_t devicesInputsAndACS;
    uint8_t power;
    uint8_t network;
    uint8_t protocols;
    uint8_t scripts;
    uint8_t serial;
    uint8_t users;
};
static_assert(sizeof(SettingsSelection) == 8);
static_assert(offsetof(SettingsSelection, users) == 7);

constexpr SettingsSelection kSettingsSelectAll{1, 1, 1, 1, 1, 1, 1, 1};

// What an import tells its caller besides success. The users of an
// imported users group come in through one account step (pdu/users.h): the
// archive holds no passwords, so a user whose account is made new comes in
// disabled without a password, and is named here. So is what the import
// kept of the owner (above), and every entry of the archive it left out: an
// entry without a role gives nobody rights (a user the controller has keeps
// his record, a new one is left out). A failed import says why.
struct SettingsImportReport {
    std::vector<std::string> usersWithoutPassword;
    bool ownerKept = false;                        // the owner as the controller has him, not as the archive
    std::vector<std::string> notMadeOwner;         // owners of the archive that did not become owner
    std::vector<std::string> usersLeftOut;         // new users past the users' limit (the owner kept beside them)
    std::vector<std::string> usersWithoutRole;     // entries without a role, not taken
    std::vector<std::string> usersListedTwice;     // a name's second entry, dropped as every reader drops it
    std::string ownerRenamedFrom, ownerRenamedTo;  // the owner's own import gave him its name
    std::string failed;                            // why the import failed (as the log says); empty when it did not
};

// Results of the imports (every import below, the custom ones and a
// profile's): 0 imported whole, or one of these.
constexpr int kSettingsImportRefused = -1;  // the archive refused or not fetched: nothing written
constexpr int kSettingsImportPutBack = -2;  // a write or the accounts failed: every file put back
constexpr int kSettingsImportBroken = -3;   // that, and a file could not be put back (logged)

// An import whose program ended between its writes (killed, or the power
// lost) settled as the next import settles it: each file that still holds
// the import's text put back, or every file kept when its account step had
// taken the users. For the start of the programs that import and for a
// watch that sees it; nothing while an import is under way.
void settingsImportRecover();

// Each 0 on success. importer: the user who imports (his role decides what
// of the owner the users group may change, above); null when none is known
// (the owner is kept). An export at path is readable by root only (0600):
// it holds the settings' secrets.
int settingsExport(SettingsSelection selection, const char* path);
int settingsImport(SettingsSelection selection, const char* path, const char* importer,
                   SettingsImportReport* report = nullptr);
// withinMs, when not negative, is the time a caller with a limit of its own
// gives the export and its transfer together: the transfer gets what the
// export leaves of it (pdu/tftp.h's timeout at most). Negative: the
// transfer's own timeout.
int settingsExportToTftp(SettingsSelection selection, const char* remoteName, int withinMs = -1);
int settingsImportFromTftp(SettingsSelection selection, const char* remoteName, const char* importer, int withinMs = -1,
                           SettingsImportReport* report = nullptr);
int settingsExportToStorage(SettingsSelection selection, const char* fileName, int storageIndex);
int settingsImportFromStorage(SettingsSelection selection, const char* fileName, int storageIndex, const char* importer,
                              SettingsImportReport* report = nullptr);
// The selected groups back to their defaults (their files removed, the
// users restored and applied); with reboot set the controller restarts.
// resetter: the user who resets, as userSettingsDefault takes him.
int settingsDefault(SettingsSelection selection, bool reboot, const char* resetter);

// Bounds of an archive an import reads.
constexpr size_t kSettingsArchiveMaxSize = 16 * 1024 * 1024;
constexpr size_t kSettingsArchiveMaxFileSize = 1024 * 1024;
constexpr size_t kSettingsArchiveMaxFiles = 128;

struct SettingsArchiveFile {
    std::string name;  // as in the archive, without a leading "./"
    int group;         // 0..7 in selection order; -1 for the manifest
    std::string data;
};
// Reads a whole tar archive: regular files only (folders are passed over),
// plain relative names without "..", each the manifest or a file of a group,
// sizes and count within the bounds, every header's checksum right, nothing
// cut short, no name twice. false with the reason otherwise.
bool settingsArchiveParse(const std::string& bytes, std::vector<SettingsArchiveFile>* files, std::string* error);
// Whether an import would take data as the file name of the archive (a
// group file) on its own: its area's loader and save keep every value as it
// stands, and the names in it pass. false with the reason otherwise.
bool settingsArchiveFileAccepted(const std::string& name, const std::string& data, std::string* error);

int settingsCustomUnpack(const char* path, const char* importer, SettingsImportReport* report = nullptr);
int settingsCustomLoadFromTftp(const char* remoteName, const char* importer, int withinMs = -1,
                               SettingsImportReport* report = nullptr);
int settingsCustomLoadFromStorage(const char* fileName, int storageIndex, const char* importer,
                                  SettingsImportReport* report = nullptr);

struct ProfileSlotConfig {
    bool created;
    char name[51];
    char comment[51];
};
static_assert(sizeof(ProfileSlotConfig) == 103);
static_assert(offsetof(ProfileSlotConfig, comment) == 52);

constexpr int kSettingsProfiles = 5;

struct ProfilesConfig {
    uint8_t count;
    ProfileSlotConfig slot[kSettingsProfiles];
};
static_assert(sizeof(ProfilesConfig) == 516);
static_assert(offsetof(ProfilesConfig, slot) == 1);

// 0 loaded; PDU_FILE_DEFAULTS no profile made yet (every slot empty); -123;
// the read session's codes, -120 a file without its "profiles" list.
int settingsProfilesLoad(ProfilesConfig* profiles);
int settingsProfilesSave(const ProfilesConfig* profiles);
// A profile of the present settings (every group but the network) in the
// first free slot; 0 when made, -1 when every slot is taken.
int settingsProfileCreate(const char* name, const char* comment);
int settingsProfileDelete(int slot);
int settingsProfileApply(int slot, const char* importer, SettingsImportReport* report = nullptr);
int settingsProfileUpdate(int slot, const ProfileSlotConfig* config);
// The profiles' folder and slots hold the settings' secrets: the folder is
// made root's alone (0700) and every slot file readable by root only (0600),
// whatever an older build left. Run where webd starts and before a slot is
// written (make: the folder is made when missing). 0; -1 when the folder
// could not be made private (logged).
int settingsProfilesSecure(bool make = false);
