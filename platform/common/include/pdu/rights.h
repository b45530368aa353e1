// Rights: one numbering shared by the web back end, the console and the
// camera service. Every action that changes the controller asks
// isCommandAllowed with the acting user's name and one identifier.
#pragma once

#include <cstdint>

enum userAction_t : uint32_t {
    USER_ACTION_ALARM = 0,       // guard settings and arming
    USER_ACTION_SETTINGS = 1,    // settings archives, profiles, custom settings
    USER_ACTION_CPDU = 2,        // cascaded units: search, address reset
    USER_ACTION_DEVICES = 3,     // external devices, sensor selection, device commands, cards
    USER_ACTION_DOUT = 4,        // digital outputs
    USER_ACTION_GUARD = 5,       // acknowledging the alarm
    USER_ACTION_WEB_SERVER = 6,  // web server, telnet and certificates
    USER_ACTION_INFO = 7,        // controller information
    USER_ACTION_INPUTS = 8,
    USER_ACTION_SERIAL = 9,
    USER_ACTION_LOAD_SETTINGS = 10,  // outlet name, reload time, watchdog flag
    USER_ACTION_LOAD_SWITCH = 11,    // outlet switching and reboot
    USER_ACTION_LOG = 12,            // event log clearing and export
    USER_ACTION_MODBUS = 13,
    USER_ACTION_NETWORK = 14,  // network settings and their confirmation
    USER_ACTION_PING_WATCHDOG = 15,
    USER_ACTION_RADIUS = 16,
    USER_ACTION_SMTP = 17,
    USER_ACTION_SNMP = 18,
    USER_ACTION_SYSLOG = 19,
    USER_ACTION_TFTP = 20,
    USER_ACTION_TIME = 21,
    USER_ACTION_USER_ROLE = 22,
    USER_ACTION_USER_COMMENT = 23,
    USER_ACTION_USER_PASSWORD = 24,
    USER_ACTION_USER_RENAME = 25,
    USER_ACTION_USER_ADD = 26,
    USER_ACTION_USER_REMOVE = 27,
    USER_ACTION_USER_ENABLE = 28,  // enabling and disabling a user
    USER_ACTION_REBOOT = 29,
    USER_ACTION_FACTORY = 30,  // factory and service commands
    USER_ACTION_FW_UPDATE = 31,
    USER_ACTION_PHC = 32,  // unit-level power settings, energy reset
    USER_ACTION_SCRIPTS = 33,
    USER_ACTION_ACS = 34,  // access control
    USER_ACTION_INTERNAL_ATS = 35,
    USER_ACTION_DISPLAY = 36,
    USER_ACTION_CAMERAS = 37,
};
constexpr uint32_t kUserActionCount = 38;

// True when the enabled user `user` may take `action`; `target` names the
// user whom a user-management action concerns (null otherwise).
//
// Role-to-right table:
//   owner     every right;
//   admin     every right but 30 (factory and service commands), and no
//             user-management right (22-28) whose target is an owner;
//   operator  running the equipment: 0, 3, 4, 5, 11, 36, 37;
//   user      none.
// Every role may change its own comment and password (23, 24 with the
// user itself as target). Unknown users, disabled users, users of an
// unknown role and identifiers above 37 are refused.
bool isCommandAllowed(const char* user, uint32_t action, const char* target);

struct UsersConfig;
// The same decision on a given users record (no file access).
bool isCommandAllowedIn(const UsersConfig* config, const char* user, uint32_t action, const char* target);

// The rights the user holds, bit n for identifier n (with no target), so
// that users can be weighed against one another: one holds no more than
// another when its set lies within the other's. The roles nest (owner,
// admin, operator, user), so any two enabled users compare.
uint64_t userRights(const char* user);
uint64_t userRightsIn(const UsersConfig* config, const char* user);
