/*
 * Checks the role table through isCommandAllowedIn and userRightsIn on a hand-made UsersConfig
 * holding one user per role plus a disabled admin, then checks role names and the factory
 * defaults. userRightsIn gives one bit per action, so each role is compared as a strict subset of
 * the one above it: owner, admin, operator, user.
 */
#include <gtest/gtest.h>

#include "pdu/rights.h"
#include "pdu/users.h"
#include "pdu/util.h"

namespace {

// Fills the users in list order from index 0, counting them in userNum.
UsersConfig users()
{
    UsersConfig c{};
    const struct {
        const char* name;
        userRole_t role;
        bool enabled;
    } list[] = {{"owner", USER_ROLE_OWNER, true},
                {"adm", USER_ROLE_ADMIN, true},
                {"op", USER_ROLE_OPERATOR, true},
                {"viewer", USER_ROLE_USER, true},
                {"gone", USER_ROLE_ADMIN, false}};
    for (const auto& u : list) {
        UserRecord& r = c.users[c.userNum++];
        pduCopyField(r.name, u.name);
        r.role = u.role;
        r.enabled = u.enabled;
    }
    return c;
}

}  // namespace

TEST(Rights, RoleTable)
{
    const UsersConfig c = users();
    // An admin may act on an operator but not on the owner. For the actions shown, operators and
    // users may change only their own record. A disabled user, an unknown user, an empty name and
    // action 38 are all refused.
    const struct {
        const char* user;
        uint32_t action;
        const char* target;
        bool allowed;
    } cases[] = {
        {"owner", USER_ACTION_FACTORY, nullptr, true},
        {"owner", USER_ACTION_USER_REMOVE, "adm", true},
        {"adm", USER_ACTION_WEB_SERVER, nullptr, true},
        {"adm", USER_ACTION_FACTORY, nullptr, false},
        {"adm", USER_ACTION_USER_ROLE, "op", true},
        {"adm", USER_ACTION_USER_PASSWORD, "owner", false},
        {"adm", USER_ACTION_USER_ENABLE, "owner", false},
        {"op", USER_ACTION_LOAD_SWITCH, nullptr, true},
        {"op", USER_ACTION_CAMERAS, nullptr, true},
        {"op", USER_ACTION_NETWORK, nullptr, false},
        {"op", USER_ACTION_USER_PASSWORD, "op", true},
        {"op", USER_ACTION_USER_PASSWORD, "viewer", false},
        {"viewer", USER_ACTION_LOAD_SWITCH, nullptr, false},
        {"viewer", USER_ACTION_USER_COMMENT, "viewer", true},
        {"gone", USER_ACTION_WEB_SERVER, nullptr, false},
        {"nobody", USER_ACTION_ALARM, nullptr, false},
        {"owner", 38, nullptr, false},
        {"", USER_ACTION_ALARM, nullptr, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(isCommandAllowedIn(&c, k.user, k.action, k.target), k.allowed)
            << k.user << " " << k.action << " " << (k.target ? k.target : "-");
    }
}

TEST(Rights, LayoutOfTheUsersRecord)
{
    EXPECT_STREQ(userRoleToString(USER_ROLE_OPERATOR), "operator");
    // A role number outside the table gives "unknown".
    EXPECT_STREQ(userRoleToString(9), "unknown");
    UsersConfig defaults;
    userSettingsDefaultsGet(&defaults);
    // The defaults hold exactly one user, admin, who may reboot.
    ASSERT_EQ(defaults.userNum, 1);
    EXPECT_TRUE(isCommandAllowedIn(&defaults, "admin", USER_ACTION_REBOOT, nullptr));
}

TEST(Rights, UsersWeighedByTheirRights)
{
    const UsersConfig c = users();
    const uint64_t owner = userRightsIn(&c, "owner");
    const uint64_t admin = userRightsIn(&c, "adm");
    const uint64_t op = userRightsIn(&c, "op");
    const uint64_t viewer = userRightsIn(&c, "viewer");
    // within is true when a has no bit that b lacks.
    auto within = [](uint64_t a, uint64_t b) { return (a & ~b) == 0; };
    // The owner holds every bit below kUserActionCount.
    EXPECT_EQ(owner, (uint64_t{1} << kUserActionCount) - 1);
    EXPECT_TRUE(within(admin, owner) && admin != owner);
    EXPECT_TRUE(within(op, admin) && op != admin);
    EXPECT_TRUE(within(viewer, op) && viewer != op);
    EXPECT_TRUE(isCommandAllowedIn(&c, "op", USER_ACTION_LOAD_SWITCH, nullptr));
    EXPECT_NE(op & (uint64_t{1} << USER_ACTION_LOAD_SWITCH), 0u);
    // Disabled and unknown users have no rights at all.
    EXPECT_EQ(userRightsIn(&c, "gone"), 0u);
    EXPECT_EQ(userRightsIn(&c, "nobody"), 0u);
}
