// Helpers of the console's unit tests (run in a sandbox).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdusim/testkit.h"
#include "sandbox_log.h"
#include "pdu/users.h"
#include "shell.h"

namespace clidtest {

// Users of each role: owner admin, admin root2, operator oper, observer obs.
inline void usersPlace()
{
    UsersConfig users{};
    const struct {
        const char* name;
        userRole_t role;
    } list[] = {
        {"admin", USER_ROLE_OWNER}, {"root2", USER_ROLE_ADMIN}, {"oper", USER_ROLE_OPERATOR}, {"obs", USER_ROLE_USER}};
    for (const auto& u : list) {
        UserRecord& r = users.users[users.userNum++];
        std::strcpy(r.name, u.name);
        r.role = u.role;
        r.enabled = true;
        r.passwordIsSet = true;
    }
    pdu_make_parents(PDU_USERS_SETTINGS_PATH);
    userSettingsSave(&users);
}

// Runs one line as `user`; the text the shell would print ("" for none,
// "<exit>" when the session ends).
inline std::string run(const char* user, const std::string& line)
{
    setenv("USER", user, 1);
    char* out = nullptr;
    const int r = commandDispatch(line.c_str(), &out);
    std::string text = r < 0 ? "<exit>" : (r > 0 && out ? std::string(out, static_cast<size_t>(r)) : "");
    std::free(out);
    return text;
}

inline std::string readFile(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

inline std::string syslogText()
{
    const char* d = std::getenv("PDU_SANDBOX_DIR");
    return readFile(std::string(d ? d : "/run/sandbox") + "/syslog.log");
}

// Whether a line holding `what` is in the sandbox's log: true as soon as it
// is; bounded (the kit's 30 s) only so that a line that never comes fails the
// check.
inline bool logHas(const std::string& what)
{
    const auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    for (;;) {
        if (sandbox::logSynced().find(what) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > end) return false;
    }
}

}  // namespace clidtest
