/*
 * Keeps the table of login sessions, issues the signed tokens that name them, and checks each
 * request's token against that table. Start draws random bytes and a session id and signs a claims
 * object before it takes the lock. Under the exclusive lock it then ends any earlier session of
 * the same user from the same address and arms the idle timer. CheckToken verifies the token with
 * a key each thread keeps, parses the claims through a per-thread cache, and matches the token's
 * Random bytes to the session; its usual path only moves the idle end under the shared lock. Timer
 * callbacks check that moving end and schedule again until it has passed, and every ended session
 * cancels its Context, so channels made from it with Child stop too. The free functions at the end
 * forward to the one Manager that Setup makes.
 */
#include "session/session.h"

#include <cJSON.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "global/global.h"

namespace session {

Context::~Context()
{
    // The descriptor exists only if PollFd was called, so it is closed only then.
    if (fd_ >= 0) close(fd_);
}

int Context::PollFd()
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
        // Made on first use. If the context is already cancelled, the counter starts at 1 so the
        // descriptor is readable at once and a late poller does not wait for a write that already
        // happened.
        fd_ = eventfd(cancelled_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return fd_;
}

void Context::Cancel()
{
    std::vector<std::weak_ptr<Context>> children;
    {
        std::lock_guard lock(mutex_);
        // Only the first Cancel writes, and only if a descriptor exists; a descriptor made later
        // gets its readiness from cancelled_ in PollFd instead.
        if (!cancelled_ && fd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
        }
        cancelled_ = true;
        // The children are taken out under this lock and cancelled after it is released, so no
        // thread holds a parent's and a child's mutex at once. Child adds nothing once cancelled_
        // is set.
        children.swap(children_);
    }
    cv_.notify_all();
    for (const auto& weak : children) {
        // Children that were already destroyed are skipped.
        if (auto child = weak.lock()) {
            child->Cancel();
        }
    }
}

std::shared_ptr<Context> Context::Child()
{
    auto child = std::make_shared<Context>();
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            // Expired entries are pruned on each Child, so channels that ended do not pile up in
            // children_.
            std::erase_if(children_, [](const std::weak_ptr<Context>& c) { return c.expired(); });
            children_.push_back(child);
            return child;
        }
    }
    // A child of an already cancelled context is returned cancelled, so the caller sees the same
    // state as the parent.
    child->Cancel();
    return child;
}

bool Context::Cancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const
{
    std::unique_lock lock(mutex_);
    // Returns at once when already cancelled; otherwise true only if Cancel came before d ran out.
    return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

std::string ClientIP(std::string_view a)
{
    if (a.empty()) {
        return {};
    }
    const size_t close = a.find("]:");
    if (a.front() == '[' && close != std::string_view::npos) {
        // For "[::1]:80", close is 4, so substr(1, 3) gives "::1".
        return std::string(a.substr(1, close - 1));
    }
    const size_t colons = static_cast<size_t>(std::count(a.begin(), a.end(), ':'));
    if (colons > 1) {
        const size_t last = a.rfind(':');
        const size_t tail = a.size() - last - 1;
        // With more than one colon and no brackets, a tail of 1 to 5 characters after the last
        // colon is dropped. For "a:b:c:8080", last is 5, so the tail is 4 and the result is
        // "a:b:c".
        return std::string(tail >= 1 && tail <= 5 ? a.substr(0, last) : a);
    }
    if (colons == 1) {
        return std::string(a.substr(0, a.find(':')));
    }
    return std::string(a);
}

namespace {

// getrandom may return fewer bytes than asked, or be interrupted, so this loops until length is
// filled. EINTR is retried; any other error returns false, and Start then refuses the sign-in.
bool systemRandom(void* buffer, size_t length)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t n = getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Two lowercase digits per byte, high nibble first (0x3f gives "3f"), so the 16 id bytes in Start
// become a 32-character session id.
std::string hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A time claim that is absent, or a number; false when present as anything else.
bool timeClaim(const cJSON* claims, const char* name, std::optional<double>* value)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(claims, name);
    if (!item) {
        return true;
    }
    if (!cJSON_IsNumber(item)) {
        return false;
    }
    *value = item->valuedouble;
    return true;
}

// The token's claims as parsed. random must equal the session's Random in CheckToken.
struct Claims {
    std::string username;
    uint8_t random[8] = {};
    std::string sessionId;
    std::optional<double> exp, nbf, iat;  // the time claims present
};

// The claims' form; their times are met or not at each use (timesMet).
bool parseClaims(const std::string& json, Claims* out)
{
    cJSON* root = cJSON_ParseWithLength(json.data(), json.size());
    // Also covers a failed parse, where root is null.
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return false;
    }
    *out = Claims{};
    bool ok =
        timeClaim(root, "exp", &out->exp) && timeClaim(root, "nbf", &out->nbf) && timeClaim(root, "iat", &out->iat);
    const cJSON* user = cJSON_GetObjectItemCaseSensitive(root, "username");
    const cJSON* random = cJSON_GetObjectItemCaseSensitive(root, "Random");
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(root, "session_id");
    // Exactly 8 elements are required, so the loop below never writes past random[7].
    if (ok &&
        (!cJSON_IsString(user) || !cJSON_IsString(id) || !cJSON_IsArray(random) || cJSON_GetArraySize(random) != 8)) {
        ok = false;
    }
    if (ok) {
        out->username = user->valuestring;
        out->sessionId = id->valuestring;
        int i = 0;
        const cJSON* byte = nullptr;
        cJSON_ArrayForEach(byte, random)
        {
            // Each element must be an integer from 0 to 255; 3.5 or 256 fails. valueint is read
            // only after this check, so the cast is exact.
            if (!cJSON_IsNumber(byte) || byte->valuedouble < 0 || byte->valuedouble > 255 ||
                byte->valuedouble != std::floor(byte->valuedouble)) {
                ok = false;
                break;
            }
            out->random[i++] = static_cast<uint8_t>(byte->valueint);
        }
    }
    // The strings were copied into out before the tree is freed.
    cJSON_Delete(root);
    return ok;
}

// Absent claims impose nothing. exp is inclusive (now == exp still passes), and nbf and iat must
// not lie in the future. Start writes none of these claims, so its tokens pass here on time alone.
bool timesMet(const Claims& c, int64_t now)
{
    const double t = static_cast<double>(now);
    return (!c.exp || t <= *c.exp) && (!c.nbf || t >= *c.nbf) && (!c.iat || t >= *c.iat);
}

// The claims of a verified payload, parsed once per connection's task: a
// kept-alive client sends the same token with every request. Null when the
// form is wrong or a time claim is not met.
const Claims* claimsOf(const std::string& payload, int64_t now)
{
    thread_local std::string lastPayload;
    thread_local Claims last;
    thread_local bool lastOk = false;
    // Only a different payload is parsed again; a kept-alive client repeating its token reuses the
    // cached result.
    if (lastPayload.empty() || payload != lastPayload) {
        lastOk = parseClaims(payload, &last);
        lastPayload = payload;
    }
    // The form is cached but the times are checked on each call, since now moves. The pointer
    // refers to this thread's cache and is replaced by the next call on the thread.
    return lastOk && timesMet(last, now) ? &last : nullptr;
}

}  // namespace

namespace {
// Generations of signing keys over all managers: a task's kept key is never
// taken for another manager's.
std::atomic<uint64_t> keyGenerations{0};
}  // namespace

Manager::Manager(Options options) : options_(std::move(options))
{
    keyGeneration_.store(++keyGenerations);
    // Defaults fill the callbacks that later code calls without checking. timers has no default,
    // and lanNotice, lanIndex, log, mayKeep and localOnly may stay empty, so each is checked where
    // it is used.
    if (!options_.logoutMinutes) options_.logoutMinutes = [] { return global::LogoutTimeoutGet(); };
    if (!options_.unixNow) options_.unixNow = [] { return static_cast<int64_t>(std::time(nullptr)); };
    if (!options_.random) options_.random = systemRandom;
    if (!options_.issuer) options_.issuer = [] { return std::string("var-pdu:"); };
    if (!options_.accountByName) options_.accountByName = AccountByName;
    if (!options_.accountById) options_.accountById = AccountById;
}

Manager::~Manager()
{
    // Each pending timer's callback captures this, so all of them are stopped before the Manager
    // goes.
    std::unique_lock lock(mutex_);
    for (auto& [id, s] : sessions_) {
        options_.timers->Stop(s.Timer);
    }
}

int Manager::minutes() const { return options_.logoutMinutes(); }

void Manager::Init(std::string_view keyFileBytes)
{
    std::unique_lock lock(mutex_);
    // With empty bytes the Manager is left without a key.
    key_ = keyFileBytes.empty() ? nullptr : jwt::ParseRsaPrivateKeyPem(keyFileBytes);
    // A new generation makes every thread's currentKey load the new key on its next check.
    keyGeneration_.store(++keyGenerations);
    // Tokens of the dropped sessions fail the table lookup; their pending timers later find no
    // entry in expire and return.
    sessions_.clear();
}

jwt::Key Manager::GetKey()
{
    std::shared_lock lock(mutex_);
    return key_;
}

// Every request's check needs the key: each task keeps a reference of its
// own while the key stands, so that checks on several tasks at once touch
// no lock and no counter they share.
const jwt::Key& Manager::currentKey()
{
    struct Kept {
        uint64_t generation = 0;
        jwt::Key key;
    };
    thread_local Kept kept;
    // The generation is compared without a lock. It is read again under the lock so that the kept
    // number matches the key copied, because Init changes both under the exclusive lock.
    if (kept.generation != keyGeneration_.load()) {
        std::shared_lock lock(mutex_);
        kept.key = key_;
        kept.generation = keyGeneration_.load();
    }
    return kept.key;
}

void Manager::armTimerLocked(UserSession& s)
{
    // The old timer is stopped first, so a session has at most one pending timer.
    if (s.Timer) {
        options_.timers->Stop(s.Timer);
        s.Timer = 0;
    }
    const int m = minutes();
    // m <= 0 means no idle logout: Timer stays 0, and slideLocked then keeps reporting that no
    // slide is possible.
    if (m > 0) {
        const std::string id = s.SessionID;
        const TimerService::Duration period = options_.minute * m;
        s.TimerDue = options_.timers->Now() + period;
        s.Due.set(s.TimerDue);
        // Captures the id rather than s, because Start arms s before moving it into the map.
        s.Timer = options_.timers->Start(period, [this, id] { expire(id); });
    }
}

bool Manager::slideLocked(UserSession& s)
{
    const int m = minutes();
    if (m <= 0 || !s.Timer) {
        return false;
    }
    // Example: with a 64-minute period the step is 1 minute. A request 10 minutes after arming
    // gives due = T+74; that is past Due (T+64), so Due becomes T+75. A request at T+10.5 gives
    // due = T+74.5, which is not past T+75, so nothing is written.
    const TimerService::Duration period = options_.minute * m;
    const TimerService::Duration step = period / 64;
    const TimerService::Duration due = options_.timers->Now() + period;
    // If the idle time shrank, say from 64 to 16 minutes, due is far before TimerDue; the caller
    // then arms a shorter timer.
    if (due + step < s.TimerDue) {
        return false;  // a shorter idle time now
    }
    // Moved on in steps of a 64th of the idle time, a step ahead: the
    // requests of one session on several tasks at once do not all write its
    // end, and the end is never before the full idle time (at most a step
    // after it).
    if (due > s.Due.get()) {
        s.Due.set(due + step);
    }
    return true;
}

void Manager::expire(const std::string& sessionId)
{
    std::string user;
    {
        std::unique_lock lock(mutex_);
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) {
            return;
        }
        UserSession& s = it->second;
        // left > 0 means requests moved Due past this firing, so the timer starts again for the
        // remainder. TimerDue is updated so slideLocked compares against the new firing.
        const TimerService::Duration left = s.Due.get() - options_.timers->Now();
        if (left > TimerService::Duration::zero()) {
            s.TimerDue = s.Due.get();
            s.Timer = options_.timers->Start(left, [this, sessionId] { expire(sessionId); });
            return;
        }
        user = s.Username;
        // Cleared so that endLocked does not Stop the timer that is firing now.
        s.Timer = 0;  // this one, fired
        endLocked(it);
    }
    // Logged after the lock is released, so the callback runs without the mutex held.
    if (options_.log) {
        options_.log(user);
    }
}

// Order: end the transaction, stop the timer, cancel the context (stopping its channels), send the
// LED notice with NoticeName (the name told at the start, even after a rename), then erase. The
// iterator is invalid afterwards, which is why loops that call this save next first.
void Manager::endLocked(std::map<std::string, UserSession>::iterator it)
{
    UserSession& s = it->second;
    if (s.Transaction) {
        s.Transaction->End(0);
        s.Transaction.reset();
    }
    if (s.Timer) {
        options_.timers->Stop(s.Timer);
        s.Timer = 0;
    }
    if (s.Ctx) {
        s.Ctx->Cancel();
    }
    uint8_t lan = 0;
    if (options_.lanIndex && options_.lanNotice && options_.lanIndex(s.IPAddress, &lan)) {
        options_.lanNotice(lan, 0, s.NoticeName);
    }
    sessions_.erase(it);
}

bool Manager::nameNow(const UserSession& s, std::string* name) const
{
    Account account;
    if (s.HasAccount) {
        // Its name as it was, or, once that is gone, the name its account
        // has now (a rename).
        if (options_.accountByName(s.Username, &account) && account.uid == s.Uid && account.mark == s.Mark) {
            *name = s.Username;
            return true;
        }
        // The uid is still there but its mark differs: the account was made anew, and the session
        // has no user.
        if (!options_.accountById(s.Uid, &account) || account.mark != s.Mark) {
            return false;
        }
        *name = account.name;
        return true;
    }
    // A session without an account loses its user once an account with its name exists; for
    // example a RADIUS user "bob" whose system account "bob" is created later.
    if (options_.accountByName(s.Username, &account)) {
        return false;
    }
    *name = s.Username;
    return true;
}

bool Manager::sameUser(const UserSession& a, const UserSession& b) const
{
    std::string name;
    // Compares a's current name with the new session's name; with accounts, the uid and mark must
    // match as well.
    if (a.HasAccount != b.HasAccount || !nameNow(a, &name) || name != b.Username) {
        return false;
    }
    return !a.HasAccount || (a.Uid == b.Uid && a.Mark == b.Mark);
}

bool Manager::Start(const std::string& user, std::unique_ptr<LoginTransaction> transaction, const web::Request& r,
                    std::string* token, std::string* error)
{
    const std::string ip = ClientIP(r.remoteAddr);
    // Each failure return ends the transaction, either here or through endLocked, so no login
    // transaction is left open.
    if (ip.empty()) {
        *error = "Unable to determine client IP address";
        if (transaction) transaction->End(0);
        return false;
    }
    const std::string issuer = options_.issuer();
    // The token is made before the lock is taken: a signature is the slow
    // part of a sign-in, and every request's check waits while it is held.
    UserSession s;
    uint8_t idBytes[16];
    if (!options_.random(s.Random, sizeof s.Random) || !options_.random(idBytes, sizeof idBytes)) {
        *error = "random source failed";
        if (transaction) transaction->End(0);
        return false;
    }
    s.SessionID = hex(idBytes, sizeof idBytes);
    s.Username = user;
    s.NoticeName = user;
    s.IPAddress = ip;
    // A transaction means a sign-in through the login stack; without one the sign-in was vouched
    // for elsewhere.
    s.Local = transaction != nullptr;
    if (Account account; options_.accountByName(user, &account)) {
        s.HasAccount = true;
        s.Uid = account.uid;
        s.Mark = account.mark;
    }
    // Read before the account checks, so a Sweep begun after this point is seen at the check below
    // the insert.
    const uint64_t sweeps = sweeps_.load();
    // Refused: a login-stack sign-in without an account, an account whose user mayKeep rejects, or
    // a non-local sign-in of a localOnly name.
    if ((transaction && !s.HasAccount) || (s.HasAccount && options_.mayKeep && !options_.mayKeep(user)) ||
        (!s.Local && LocalOnly(user))) {
        *error = kSignInRefused;
        if (transaction) transaction->End(0);
        return false;
    }

    cJSON* claims = cJSON_CreateObject();
    cJSON_AddStringToObject(claims, "username", user.c_str());
    cJSON* random = cJSON_AddArrayToObject(claims, "Random");
    for (uint8_t b : s.Random) {
        cJSON_AddItemToArray(random, cJSON_CreateNumber(b));
    }
    cJSON_AddStringToObject(claims, "session_id", s.SessionID.c_str());
    // No exp, nbf or iat claims are written, so a token's life rests on the session table.
    cJSON_AddStringToObject(claims, "jti", "none");
    cJSON_AddStringToObject(claims, "iss", issuer.c_str());
    cJSON_AddStringToObject(claims, "sub", "www-user");
    char* text = cJSON_PrintUnformatted(claims);
    cJSON_Delete(claims);
    // A null text (print failure) counts as a signing failure. GetKey holds the shared lock only
    // while it copies the key.
    const bool signedOk = text && jwt::Sign(GetKey(), text, token, error);
    std::free(text);
    if (!signedOk) {
        if (error->empty()) *error = "token signing failed";
        if (transaction) transaction->End(0);
        return false;
    }
    std::unique_lock lock(mutex_);
    // Ends earlier sessions of the same user from the same address; next is saved because
    // endLocked erases.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto next = std::next(it);
        if (it->second.IPAddress == ip && sameUser(it->second, s)) {
            endLocked(it);
        }
        it = next;
    }
    s.Transaction = std::move(transaction);
    s.Ctx = std::make_shared<Context>();
    // Armed before s is moved into the map; the callback holds the id, not s.
    armTimerLocked(s);
    const std::string id = s.SessionID;
    const auto added = sessions_.emplace(id, std::move(s)).first;
    uint8_t lan = 0;
    if (options_.lanIndex && options_.lanNotice && options_.lanIndex(ip, &lan)) {
        options_.lanNotice(lan, 1, user);
    }
    // A sweep that began since the check above may have missed this session.
    if (sweeps_.load() != sweeps) {
        std::string name;
        if (!nameNow(added->second, &name) ||
            (added->second.HasAccount && options_.mayKeep && !options_.mayKeep(name)) ||
            (!added->second.Local && LocalOnly(name))) {
            endLocked(added);
            *error = kSignInRefused;
            return false;
        }
    }
    return true;
}

// Checks only the signature and the claims, not the table, so it can return the id of a session
// that has ended.
bool Manager::SessionIdOf(std::string_view token, std::string* sessionId)
{
    std::string payload;
    const Claims* claims = nullptr;
    if (!jwt::Verify(currentKey(), token, &payload) || !(claims = claimsOf(payload, options_.unixNow()))) {
        return false;
    }
    *sessionId = claims->sessionId;
    return true;
}

CheckResult Manager::CheckToken(std::string_view token)
{
    CheckResult invalid{false, "Invalid token", {}};
    std::string payload;
    const Claims* claims = nullptr;
    if (!jwt::Verify(currentKey(), token, &payload) || !(claims = claimsOf(payload, options_.unixNow()))) {
        return invalid;
    }
    // The user is the session's account as it is now, whatever name the
    // token was issued for.
    std::string name;
    bool gone = false;
    // Copied out of the per-thread claims cache before the locks are taken.
    const std::string sessionId = claims->sessionId;
    {
        std::shared_lock lock(mutex_);
        auto it = sessions_.find(sessionId);
        // The Random bytes must match too, so a token passes only for the session it was signed
        // for.
        if (it == sessions_.end() || std::memcmp(it->second.Random, claims->random, sizeof claims->random) != 0) {
            return invalid;
        }
        gone = !nameNow(it->second, &name);
        // Usual path: the name is unchanged and the slide succeeded, so only the atomic Due was
        // written under the shared lock. A rename, a re-arm or an end needs the exclusive lock
        // below.
        if (!gone && name == it->second.Username && slideLocked(it->second)) {
            return CheckResult{true, {}, name};
        }
    }
    std::string ended;
    {
        std::unique_lock lock(mutex_);
        // Looked up again, because the entry may have ended while no lock was held.
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) {
            return invalid;  // ended between the two locks
        }
        // Uses gone as it was found under the shared lock.
        if (gone) {
            ended = it->second.Username;
            endLocked(it);
        } else {
            // The session takes its account's current name (a rename).
            it->second.Username = name;
            if (!slideLocked(it->second)) {
                armTimerLocked(it->second);
            }
        }
    }
    if (gone) {
        if (options_.log) options_.log(ended);
        return invalid;
    }
    return CheckResult{true, {}, name};
}

// Splits the header on whitespace: "bearer abc" gives "abc", while "Bearer a b" gives three words
// and falls through to the "jwt" cookie.
std::string Manager::tokenOf(const web::Request& r)
{
    const std::string authorization = r.headerValue("Authorization");
    if (!authorization.empty()) {
        std::vector<std::string> words;
        size_t i = 0;
        while (i < authorization.size()) {
            while (i < authorization.size() && std::isspace(static_cast<unsigned char>(authorization[i]))) ++i;
            size_t j = i;
            while (j < authorization.size() && !std::isspace(static_cast<unsigned char>(authorization[j]))) ++j;
            if (j > i) words.push_back(authorization.substr(i, j - i));
            i = j;
        }
        if (words.size() == 2 && strcasecmp(words[0].c_str(), "Bearer") == 0) {
            return words[1];
        }
    }
    const auto cookie = r.cookie("jwt");
    return cookie ? *cookie : std::string();
}

CheckResult Manager::UserRequestCheck(const web::Request* r)
{
    if (!r) {
        return CheckResult{false, "Request is nil", {}};
    }
    const std::string token = tokenOf(*r);
    // named stays false only when neither a token nor a "jwt" cookie was sent; a present but empty
    // cookie still goes to CheckToken.
    if (token.empty() && !r->cookie("jwt")) {
        return CheckResult{false, "http: named cookie not present", {}};
    }
    CheckResult result = CheckToken(token);
    result.named = true;
    return result;
}

void Manager::End(const std::string& sessionId)
{
    if (sessionId.empty()) {
        return;
    }
    std::string user;
    {
        std::unique_lock lock(mutex_);
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end()) {
            return;
        }
        user = it->second.Username;
        endLocked(it);
    }
    if (options_.log) {
        options_.log(user);
    }
}

size_t Manager::EndUser(const std::string& user)
{
    std::vector<std::string> ended;
    {
        std::unique_lock lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            std::string name;
            // Ends sessions whose current name is user, plus those whose account is gone; the log
            // gets each session's name as it was last stored.
            if (!nameNow(it->second, &name) || name == user) {
                ended.push_back(it->second.Username);
                endLocked(it);
            }
            it = next;
        }
    }
    for (const std::string& name : ended) {
        if (options_.log) options_.log(name);
    }
    return ended.size();
}

// False when the option is unset.
bool Manager::LocalOnly(const std::string& user) { return options_.localOnly && options_.localOnly(user); }

size_t Manager::Sweep(const std::function<bool(const std::string&)>& mayKeep,
                      const std::function<bool(const std::string&)>& localOnly)
{
    // The argument overrides the option when it is given.
    const auto& local = localOnly ? localOnly : options_.localOnly;
    // Incremented before the lock is taken. A Start that inserts before this scan gets scanned;
    // one that inserts after it sees the count change and checks itself again.
    sweeps_.fetch_add(1);
    std::vector<std::string> ended;
    {
        std::unique_lock lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            std::string name;
            // Ends a session with no user now, an account session whose user mayKeep rejects (an
            // empty mayKeep rejects none), or a non-local session whose name is localOnly.
            if (!nameNow(it->second, &name) || (it->second.HasAccount && mayKeep && !mayKeep(name)) ||
                (!it->second.Local && local && local(name))) {
                ended.push_back(it->second.Username);
                endLocked(it);
            } else {
                // Sessions that are kept take their account's current name.
                it->second.Username = name;
            }
            it = next;
        }
    }
    for (const std::string& name : ended) {
        if (options_.log) options_.log(name);
    }
    return ended.size();
}

bool Manager::RequestSessionId(const web::Request& r, std::string* sessionId)
{
    return SessionIdOf(tokenOf(r), sessionId);
}

ContextPtr Manager::ChannelContext(const web::Request& r, std::string* sessionId)
{
    std::string id, error;
    if (!RequestSessionId(r, &id)) {
        return nullptr;
    }
    // The error text is dropped; a null context gives a null result.
    ContextPtr ctx = GetSessionContext(id, &error);
    if (sessionId) {
        *sessionId = id;
    }
    // A child context, so the channel can be cancelled alone without ending the session.
    return ctx ? ctx->Child() : nullptr;
}

ContextPtr Manager::GetSessionContext(const std::string& sessionId, std::string* error)
{
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) {
        *error = "no session found for session ID";
        return nullptr;
    }
    // The caller may hold the context after the session ends; by then it has been cancelled.
    return it->second.Ctx;
}

void Manager::UpdateAllSessionsTimers()
{
    std::unique_lock lock(mutex_);
    for (auto& [id, s] : sessions_) {
        // Every session is armed again with the current logoutMinutes, so each idle end restarts
        // from now.
        armTimerLocked(s);
    }
}

size_t Manager::Count()
{
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

namespace {
// Null until Setup; Default dereferences it, so Setup must come first.
std::unique_ptr<Manager> instance;
}

// Replacing the instance destroys the previous Manager, which stops its timers.
void Setup(Options options) { instance = std::make_unique<Manager>(std::move(options)); }
Manager& Default() { return *instance; }

void Init(std::string_view keyFileBytes) { Default().Init(keyFileBytes); }
bool Start(const std::string& user, std::unique_ptr<LoginTransaction> transaction, const web::Request& r,
           std::string* token, std::string* error)
{
    return Default().Start(user, std::move(transaction), r, token, error);
}
CheckResult UserRequestCheck(const web::Request* r) { return Default().UserRequestCheck(r); }
void End(const std::string& sessionId) { Default().End(sessionId); }
size_t EndUser(const std::string& user) { return Default().EndUser(user); }
size_t Sweep(const std::function<bool(const std::string&)>& mayKeep,
             const std::function<bool(const std::string&)>& localOnly)
{
    return Default().Sweep(mayKeep, localOnly);
}
bool LocalOnly(const std::string& user) { return Default().LocalOnly(user); }
ContextPtr ChannelContext(const web::Request& r, std::string* sessionId)
{
    return Default().ChannelContext(r, sessionId);
}
ContextPtr GetSessionContext(const std::string& sessionId, std::string* error)
{
    return Default().GetSessionContext(sessionId, error);
}
jwt::Key GetKey() { return Default().GetKey(); }
void UpdateAllSessionsTimers() { Default().UpdateAllSessionsTimers(); }

}  // namespace session
