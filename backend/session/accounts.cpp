#include "session/accounts.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace session {
namespace {

constexpr const char* kPasswdPath = "/etc/passwd";

// The password file read whole, again only when it is another file or has
// another time or size: every request of a session looks its account up.
class Book {
public:
    std::optional<Account> byName(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        refreshLocked();
        const auto it = byName_.find(name);
        return it == byName_.end() ? std::nullopt : std::optional<Account>(it->second);
    }

    std::optional<Account> byId(uint32_t uid)
    {
        std::lock_guard lock(mutex_);
        refreshLocked();
        const auto it = byId_.find(uid);
        return it == byId_.end() ? std::nullopt : it->second;
    }

private:
    struct Version {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        time_t sec = 0;
        long nsec = 0;
        bool operator==(const Version&) const = default;
    };

    void refreshLocked()
    {
        struct stat st {};
        Version version;
        if (stat(kPasswdPath, &st) == 0) {
            version = Version{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        }
        if (read_ && version == version_) {
            return;
        }
        byName_.clear();
        byId_.clear();
        read_ = false;
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(kPasswdPath, "re"), std::fclose);
        if (!file) {
            return;  // no accounts; read again at the next lookup
        }
        std::vector<char> buffer(4096);
        passwd entry{};
        passwd* got = nullptr;
        for (;;) {
            const int rc = fgetpwent_r(file.get(), &entry, buffer.data(), buffer.size(), &got);
            if (rc == ERANGE) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc != 0 || !got) {
                break;
            }
            const Account account{static_cast<uint32_t>(got->pw_uid), got->pw_name, got->pw_gecos ? got->pw_gecos : ""};
            byName_.emplace(account.name, account);  // the first of a name, as the system takes it
            // Names that share a uid cannot be told apart by it.
            const auto [it, added] = byId_.emplace(account.uid, account);
            if (!added) {
                it->second.reset();
            }
        }
        version_ = version;
        read_ = true;
    }

    std::mutex mutex_;
    bool read_ = false;
    Version version_;
    std::map<std::string, Account> byName_;
    std::map<uint32_t, std::optional<Account>> byId_;
};

Book& book()
{
    static auto* b = new Book;  // lives until the process ends
    return *b;
}

}  // namespace

bool AccountByName(const std::string& name, Account* account)
{
    const auto found = book().byName(name);
    if (found) {
        *account = *found;
    }
    return found.has_value();
}

bool AccountById(uint32_t uid, Account* account)
{
    const auto found = book().byId(uid);
    if (found) {
        *account = *found;
    }
    return found.has_value();
}

}  // namespace session
