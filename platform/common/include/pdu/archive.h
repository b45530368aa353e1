// The settings archive: the settings files of chosen groups in one tar file
// ("application/tar"), with a manifest "pdu-settings.json" naming the groups
// it holds. An import takes only the known files of the selected groups out
// of it (never a path of the archive's own choosing) and writes each whole,
// atomically. Custom settings are an archive imported with every group but
// the network; settings profiles are archives kept in five slots.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_PROFILES_DIR "/home/system/profiles"
#define PDU_PROFILES_PATH "/home/system/profiles/profiles.json"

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

// Each 0 on success.
int settingsExport(SettingsSelection selection, const char* path);
int settingsImport(SettingsSelection selection, const char* path);
int settingsExportToTftp(SettingsSelection selection, const char* remoteName);
int settingsImportFromTftp(SettingsSelection selection, const char* remoteName);
int settingsExportToStorage(SettingsSelection selection, const char* fileName, int storageIndex);
int settingsImportFromStorage(SettingsSelection selection, const char* fileName, int storageIndex);
// The selected groups back to their defaults (their files removed, the
// users restored and applied); with reboot set the controller restarts.
int settingsDefault(SettingsSelection selection, bool reboot);

int settingsCustomUnpack(const char* path);
int settingsCustomLoadFromTftp(const char* remoteName);
int settingsCustomLoadFromStorage(const char* fileName, int storageIndex);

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

int settingsProfilesLoad(ProfilesConfig* profiles);
int settingsProfilesSave(const ProfilesConfig* profiles);
// A profile of the present settings (every group but the network) in the
// first free slot; 0 when made, -1 when every slot is taken.
int settingsProfileCreate(const char* name, const char* comment);
int settingsProfileDelete(int slot);
int settingsProfileApply(int slot);
int settingsProfileUpdate(int slot, const ProfileSlotConfig* config);
