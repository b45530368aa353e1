// The system accounts behind sessions. A session belongs to an account, not
// to a name: a rename keeps the account (its uid), and an account deleted and
// made again under the same uid is told apart by its mark (the account's
// comment field, which the users library makes unique for every account it
// creates).
#pragma once

#include <cstdint>
#include <string>

namespace session {

struct Account {
    uint32_t uid = 0;
    std::string name;
    std::string mark;
};

// The account of that name in the password file; the one account of that
// uid (false when none, or when several names share it: they cannot be told
// apart by it). The file is read again only when it has changed.
bool AccountByName(const std::string& name, Account* account);
bool AccountById(uint32_t uid, Account* account);

}  // namespace session
