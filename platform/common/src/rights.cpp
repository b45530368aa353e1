// The role-to-right table behind isCommandAllowed (described in pdu/rights.h).

#include "pdu/files.h"
#include "pdu/rights.h"

#include <cstring>

#include "pdu/users.h"

namespace {

// Relies on the user-management actions being numbered as one run, from USER_ACTION_USER_ROLE
// through USER_ACTION_USER_ENABLE inclusive.
bool isUserManagement(uint32_t action) { return action >= USER_ACTION_USER_ROLE && action <= USER_ACTION_USER_ENABLE; }

// The operator role's whole allow list; every action not named here is refused to operators.
bool operatorMay(uint32_t action)
{
    switch (action) {
    case USER_ACTION_ALARM:
    case USER_ACTION_DEVICES:
    case USER_ACTION_DOUT:
    case USER_ACTION_GUARD:
    case USER_ACTION_LOAD_SWITCH:
    case USER_ACTION_DISPLAY:
    case USER_ACTION_CAMERAS: return true;
    default: return false;
    }
}

}  // namespace

// Checks run in order: bad input, then an unknown or disabled actor, then the own-account
// exception for comment and password (which holds for every role), then the role. An admin may do
// anything but a factory reset, and may not manage an owner. A null target skips that owner check.
// Roles outside the three known ones get nothing.
bool isCommandAllowedIn(const UsersConfig* config, const char* user, uint32_t action, const char* target)
{
    if (!config || !user || !*user || action >= kUserActionCount) {
        return false;
    }
    const UserRecord* actor = userGetByName(config, user);
    if (!actor || !actor->enabled) {
        return false;
    }
    const bool self = target && std::strcmp(target, user) == 0;
    if (self && (action == USER_ACTION_USER_COMMENT || action == USER_ACTION_USER_PASSWORD)) {
        return true;
    }
    switch (actor->role) {
    case USER_ROLE_OWNER: return true;
    case USER_ROLE_ADMIN: {
        if (action == USER_ACTION_FACTORY) {
            return false;
        }
        if (isUserManagement(action) && target) {
            const UserRecord* other = userGetByName(config, target);
            if (other && other->role == USER_ROLE_OWNER) {
                return false;
            }
        }
        return true;
    }
    case USER_ROLE_OPERATOR: return operatorMay(action);
    default: return false;
    }
}

// Reads the users file afresh on each call, so a change to roles or enabled flags counts at once.
bool isCommandAllowed(const char* user, uint32_t action, const char* target)
{
    UsersConfig config;
    if (!pduFileLoaded(userSettingsLoad(&config))) {
        // The defaults stand in for an unreadable file, as for every area.
    }
    return isCommandAllowedIn(&config, user, action, target);
}

// One bit per action, bit n for action n, so an allowed action 3 sets 8. The null target means the
// own-account exception never applies here.
uint64_t userRightsIn(const UsersConfig* config, const char* user)
{
    // Keeps the shift below 64, where it would be undefined.
    static_assert(kUserActionCount <= 64);
    uint64_t rights = 0;
    for (uint32_t action = 0; action < kUserActionCount; ++action) {
        if (isCommandAllowedIn(config, user, action, nullptr)) {
            rights |= uint64_t{1} << action;
        }
    }
    return rights;
}

uint64_t userRights(const char* user)
{
    UsersConfig config;
    if (!pduFileLoaded(userSettingsLoad(&config))) {
        // The defaults stand in for an unreadable file, as for every area.
    }
    return userRightsIn(&config, user);
}
