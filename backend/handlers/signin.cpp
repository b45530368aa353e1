// Sign-in ("/signin.fcgi" for the browser form, "/auth.fcgi" for programs)
// and "/logout.fcgi". An operator is checked by the platform's login stack
// (service "backend") or, when the form asks for it, by the RADIUS server.

#include <arpa/inet.h>
#include <security/pam_appl.h>
#include <strings.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <cJSON.h>

#include "config/config.h"
#include "datasources/datasources.h"
#include "handlers/handlers.h"
#include "handlers/radius.h"
#include "pdu/signin_limits.h"
#include "logger/logger.h"
#include "pdu/files.h"
#include "pdu/netstate.h"
#include "pdu/rights.h"
#include "pdu/websettings.h"
#include "session/session.h"
#include "utils/utils.h"
#include "utils/watchdog.h"

namespace handlers {
namespace {

using Clock = std::chrono::steady_clock;

// The answer of a sign-in whose connection was closed for a newcomer before
// its check began (for the log of a test client; nobody else reads it).
constexpr const char* kDroppedText = "Connection closed for a newcomer";

void wipe(std::string* secret)
{
    explicit_bzero(secret->data(), secret->size());
    secret->clear();
}

// The conversation answers every prompt with the sign-in's password; the
// password is wiped once the login stack is done with it, or with the
// conversation. It also takes the login stack's delay after a failure (see
// failDelay).
struct Conversation {
    std::string password;
    unsigned failDelayUs = 0;
    ~Conversation() { wipe(&password); }
};

// The login stack hands its failure delay here instead of sleeping it: the
// delay becomes the client address's debt (signin::AddressGate), which its
// next attempts wait out, and no task sleeps it.
void failDelay(int status, unsigned delayUs, void* data)
{
    if (status != PAM_SUCCESS && data) {
        static_cast<Conversation*>(data)->failDelayUs = delayUs;
    }
}

signin::AddressGate& gate()
{
    static auto* g = new signin::AddressGate(
        signin::GateTuning{config::kSigninFailureCost, config::kSigninFreeFailures, config::kSigninFailureCostMax,
                           config::kSigninFailureHalfLife, config::kSigninAddressesKept,
                           config::kSigninTrustTime});  // lives until the process ends
    return *g;
}

// A failure that leaves its address refused for a while says so, once
// each time the address comes to be refused: a flood's every attempt does
// not make a line.
void heldBack(const std::string& remote, signin::AddressGate::Attempt& attempt,
              Clock::duration delay = Clock::duration::zero())
{
    bool wasHeld = false;
    const Clock::duration wait = attempt.Failed(delay, &wasHeld);
    if (wait > Clock::duration::zero() && !wasHeld) {
        logger::GetInstance().Printf("Sign-ins from %s held back for %lld s after failed attempts",
                                     session::ClientIP(remote).c_str(),
                                     static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count()));
    }
}

// What a sign-in of login is worth to its address's trust: its rights,
// counted (none: a user without rights earns no place before others).
double worthOf(const std::string& login) { return std::popcount(userRights(login.c_str())); }

// A login stack that hangs holds its task past the process's end.
signin::LoginPool& pool()
{
    static auto* p =
        new signin::LoginPool(config::kSigninLoginTasks, config::kSigninWaitingMax, [](const std::string& key) {
            return gate().OrderOfKey(key);
        });  // lives until the process ends
    return *p;
}

// RADIUS exchanges have tasks of their own: a silent server holds those,
// not the login stack's.
signin::LoginPool& radiusPool()
{
    static auto* p =
        new signin::LoginPool(config::kSigninRadiusTasks, config::kSigninWaitingMax, [](const std::string& key) {
            return gate().OrderOfKey(key);
        });  // lives until the process ends
    return *p;
}

int converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    auto* conversation = static_cast<Conversation*>(data);
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            replies[i].resp = strdup(conversation->password.c_str());
            if (!replies[i].resp) {
                for (int j = 0; j < i; ++j) std::free(replies[j].resp);
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

class PamTransaction final : public session::LoginTransaction {
public:
    PamTransaction(pam_handle_t* handle, std::shared_ptr<Conversation> conversation, std::unique_ptr<pam_conv> conv)
        : handle_(handle), conversation_(std::move(conversation)), conv_(std::move(conv))
    {
    }
    ~PamTransaction() override { End(PAM_SUCCESS); }
    void End(int status) override
    {
        if (handle_) {
            pam_end(handle_, status);
            handle_ = nullptr;
        }
    }

private:
    pam_handle_t* handle_;
    std::shared_ptr<Conversation> conversation_;
    std::unique_ptr<pam_conv> conv_;
};

struct AuthResult {
    std::string user;
    std::string token;
    int status = 200;
    std::string error;
    long retryAfter = 0;  // seconds, with a refusal of the address
    // The check refused the credentials: what the address pays (the login
    // stack's failure delay), once the answer is sure to reach it.
    std::optional<Clock::duration> charge;
};

// The RADIUS server's part of a sign-in, on a task of the RADIUS pool. A
// rejection is the address's to pay (its charge); an exchange that ends
// without an answer is the server's own failure, not the client's.
AuthResult radiusCheck(const std::string& login, const std::shared_ptr<Conversation>& conversation,
                       signin::AddressGate::Attempt& attempt, Clock::time_point answerBy)
{
    // The owner signs in by his own password only: an admin can set the
    // server, which would then vouch for the owner's name (and would hear
    // the owner's password). Answered as a rejection, which costs nothing:
    // no password was judged.
    if (session::LocalOnly(login)) {
        wipe(&conversation->password);
        logger::GetInstance().Printf("RADIUS sign-in as the owner \"%s\" refused: the owner signs in with the "
                                     "controller's own password\n",
                                     login.c_str());
        return AuthResult{{}, {}, 403, "Authentication request rejected"};
    }
    RadiusConfig config;
    if (!pduFileLoaded(radiusConfigLoad(&config))) {
        return AuthResult{{}, {}, 500, "radius config load failed"};
    }
    std::string address, error;
    std::optional<uint32_t> nasIp;
    if (datasources::GetActiveIpv4(&address, &error)) {
        in_addr a{};
        if (inet_pton(AF_INET, address.c_str(), &a) == 1) {
            nasIp = a.s_addr;
        }
    } else if (!datasources::GetActiveIpv6(&address, &error)) {
        return AuthResult{{}, {}, 500, error};
    }
    radius::Settings settings;
    settings.server.assign(config.server, strnlen(config.server, sizeof config.server));
    settings.secret.assign(config.secret, strnlen(config.secret, sizeof config.secret));
    settings.port = config.port;
    settings.resend = std::chrono::duration_cast<std::chrono::milliseconds>(config::kRadiusResendPeriod);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - config::kRadiusAnswerMargin - Clock::now());
    settings.deadline =
        std::clamp(left, std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(config::kRadiusExchangeDeadline));
    settings.maxInvalidAnswers = config::kRadiusMaxInvalidAnswers;
    explicit_bzero(config.secret, sizeof config.secret);
    uint8_t code = 0;
    const bool answered = radius::Exchange(settings, login, conversation->password, nasIp, &code, &error);
    wipe(&settings.secret);
    wipe(&conversation->password);
    if (!answered) {
        return AuthResult{{}, {}, 500, error};
    }
    if (code != radius::AccessAccept) {
        logger::GetInstance().Print("Radius authentication failed");
        return AuthResult{{}, {}, 403, "Authentication request rejected", 0, Clock::duration::zero()};
    }
    // Trusted from the check on, whether or not its answer still reaches
    // the client in time.
    attempt.Succeeded(login, worthOf(login));
    return AuthResult{};
}

// The login stack's part of a sign-in, on a task of the login pool. Refused
// credentials are the address's to pay (its charge); a login stack that
// cannot do its work is the server's own failure, not the client's.
AuthResult pamCheck(const std::string& remote, const std::string& login,
                    const std::shared_ptr<Conversation>& conversation, signin::AddressGate::Attempt& attempt,
                    std::unique_ptr<session::LoginTransaction>* transaction)
{
    auto conv = std::make_unique<pam_conv>(pam_conv{converse, conversation.get()});
    pam_handle_t* handle = nullptr;
    int rc = pam_start("backend", login.c_str(), conv.get(), &handle);
    if (rc != PAM_SUCCESS) {
        logger::GetInstance().Printf("Unsuccessful authentication attempt from %s, code %d\n", remote.c_str(), rc);
        if (handle) pam_end(handle, rc);
        wipe(&conversation->password);
        // The stack cannot run: nothing of the client's was checked.
        return AuthResult{{}, {}, config::kSigninStackBrokenStatus, "Unsuccessful authentication attempt"};
    }
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(failDelay));
    rc = pam_authenticate(handle, 0);
    if (rc == PAM_SUCCESS) {
        rc = pam_acct_mgmt(handle, 0);
        if (rc == PAM_NEW_AUTHTOK_REQD) {
            rc = pam_chauthtok(handle, PAM_CHANGE_EXPIRED_AUTHTOK);
        }
    }
    wipe(&conversation->password);
    if (rc != PAM_SUCCESS) {
        const std::string text = pam_strerror(handle, rc);
        logger::GetInstance().Printf("Unsuccessful authentication attempt from %s: %s, code %d\n", remote.c_str(),
                                     text.c_str(), rc);
        pam_end(handle, rc);
        if (!signin::CredentialsRefused(rc)) {
            // The stack's own failure: not a wrong password, and not told as one.
            return AuthResult{{}, {}, config::kSigninStackFailedStatus, text};
        }
        return AuthResult{{}, {}, 403, text, 0, std::chrono::microseconds(conversation->failDelayUs)};
    }
    // Trusted from the check on, whether or not its answer still reaches
    // the client in time.
    attempt.Succeeded(login, worthOf(login));
    *transaction = std::make_unique<PamTransaction>(handle, conversation, std::move(conv));
    return AuthResult{};
}

// A sign-in's check (the login stack's or the RADIUS server's part), run on
// its pool; it may leave a login transaction.
using Check = std::function<AuthResult(std::unique_ptr<session::LoginTransaction>*)>;

// Hands a check to its pool and waits for it until answerBy. A check that
// the pool refuses, or that has not ended by then, is the server's own
// refusal: no failure of its address (a verdict it is never told is no
// guess), only a refusal in its standing (its attempt ends unchecked); a
// success found late still trusts its address. place: the
// sign-in's connection's, offered to newcomers of a full table until the
// check begins (web::OfferPlace); when it went meanwhile, the check is
// never run: nobody would take its answer, and a session started for
// nobody would end the user's other one.
AuthResult checkOn(const std::string& remote, std::shared_ptr<web::Place> place, signin::LoginPool& pool, Check check,
                   Clock::time_point answerBy, const std::shared_ptr<signin::AddressGate::Attempt>& attempt,
                   std::unique_ptr<session::LoginTransaction>* transaction)
{
    // What the job leaves: taken by this sign-in unless it has given up
    // (a transaction nobody takes ends with it).
    struct Outcome {
        std::mutex mutex;
        bool abandoned = false;
        bool dropped = false;  // its connection went before the check began
        bool found = false;    // the check's verdict is in result
        AuthResult result{{}, {}, 500, "Internal Server Error"};
        std::unique_ptr<session::LoginTransaction> transaction;
    };
    auto outcome = std::make_shared<Outcome>();
    auto job = [outcome, place, attempt, remote, check = std::move(check)] {
        if (place && !place->Claim()) {
            std::lock_guard lock(outcome->mutex);
            outcome->dropped = true;
            return;
        }
        std::unique_ptr<session::LoginTransaction> made;
        AuthResult result = check(&made);
        std::lock_guard lock(outcome->mutex);
        if (outcome->abandoned) {
            return;
        }
        if (result.charge) {
            heldBack(remote, *attempt, *result.charge);
        } else {
            attempt->Checked();
        }
        outcome->result = std::move(result);
        outcome->transaction = std::move(made);
        outcome->found = true;
    };
    const signin::LoginPool::Outcome ran = pool.Run(std::move(job), attempt->Key(), answerBy);
    const bool stayed = !place || place->Claim();
    place.reset();
    std::lock_guard lock(outcome->mutex);
    if (!stayed || outcome->dropped) {
        outcome->abandoned = true;
        return AuthResult{{}, {}, config::kGivenUpStatus, kDroppedText};
    }
    // A verdict found by now is told, however late its task came to say so.
    if (!outcome->found) {
        outcome->abandoned = true;
        return ran == signin::LoginPool::Outcome::Refused
            ? AuthResult{{}, {}, config::kSigninBusyStatus, config::kSigninBusyText, config::kSigninBusyRetrySeconds}
            : AuthResult{{}, {}, config::kGivenUpStatus, config::kGivenUpText};
    }
    *transaction = std::move(outcome->transaction);
    return std::move(outcome->result);
}

// answerBy: when the answer must be ready, a margin before the route's
// watchdog.
AuthResult authenticateAndIssueToken(web::Response& w, const web::Request& r, Clock::time_point answerBy)
{
    // Until its check begins, a sign-in may give its connection's place to
    // a newcomer of a full table (taken back at the latest as it returns).
    std::shared_ptr<web::Place> place = web::OfferPlace(w);
    auto form = utils::PostFormValues(r);
    const std::string login = utils::FirstValue(form, "login");
    std::string password = utils::FirstValue(form, "password");
    const bool useRadius = utils::FirstValue(form, "use_radius") == "on";
    for (auto& [key, value] : form) {
        explicit_bzero(value.data(), value.size());
    }

    // An address that owes time for its failures is refused before the
    // login stack sees the password.
    // One that owes nothing and has too many sign-ins running is busy.
    Clock::duration wait{};
    bool owing = false;
    std::shared_ptr<signin::AddressGate::Attempt> attempt =
        gate().Admit(session::ClientIP(r.remoteAddr), &wait, &owing);
    if (!attempt) {
        wipe(&password);
        const long seconds = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
        if (!owing) {
            return AuthResult{{}, {}, config::kSigninBusyStatus, config::kSigninBusyText, seconds};
        }
        return AuthResult{{}, {}, 429, "Too many failed sign-ins from this address, try again later", seconds};
    }
    // The password lives in the conversation, wiped once the check is done
    // with it (or with the job, when the check never runs).
    auto conversation = std::make_shared<Conversation>();
    conversation->password = std::move(password);
    wipe(&password);
    std::unique_ptr<session::LoginTransaction> transaction;
    const std::string& remote = r.remoteAddr;
    AuthResult result;
    if (useRadius) {
        result = checkOn(
            remote, std::move(place), radiusPool(),
            [login, conversation, attempt, answerBy](std::unique_ptr<session::LoginTransaction>*) {
                return radiusCheck(login, conversation, *attempt, answerBy);
            },
            answerBy, attempt, &transaction);
    } else {
        result = checkOn(
            remote, std::move(place), pool(),
            [remote, login, conversation, attempt](std::unique_ptr<session::LoginTransaction>* made) {
                return pamCheck(remote, login, conversation, *attempt, made);
            },
            answerBy, attempt, &transaction);
    }
    conversation.reset();
    if (result.status != 200) {
        return result;
    }
    // Given up at the watchdog: its answer has gone, so no session is started
    // that no token would reach (it would end this user's other one).
    if (watchdog::GivenUp()) {
        return AuthResult{{}, {}, config::kGivenUpStatus, config::kGivenUpText};
    }
    std::string token, error;
    if (!session::Start(login, std::move(transaction), r, &token, &error)) {
        // The account went (or lost its sign-in) while its password was checked.
        return AuthResult{{}, {}, error == session::kSignInRefused ? 403 : 500, error};
    }
    logger::GetInstance().Printf("(F) User \"%s\" successfully authenticated from %s", login.c_str(),
                                 r.remoteAddr.c_str());
    if (networkSettingsAreUnconfirmed()) {
        networkSettingsConfirm();
        logger::GetInstance().Print("Network settings have been confirmed by successful authentication\n");
    }
    return AuthResult{login, token, 200, {}};
}

// Runs a sign-in route under its own watchdog and the fault catcher.
void guarded(web::Response& w, const char* line, unsigned seconds, const std::function<void()>& worker)
{
    char text[96];
    std::snprintf(text, sizeof text, line, seconds);
    watchdog::Serve(std::chrono::seconds(seconds), text, w, worker);
}

// When a sign-in started now must have its answer ready.
Clock::time_point answerBy(unsigned watchdogSeconds)
{
    return Clock::now() + std::chrono::seconds(watchdogSeconds) - config::kSigninAnswerMargin;
}

void refuse(web::Response& w, const AuthResult& result)
{
    web::Error(w, result.error, result.status);
    if (result.retryAfter > 0) {
        w.set("Retry-After", std::to_string(result.retryAfter));
    }
}

std::string requestDirectory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash + 1);
}

}  // namespace

void handleSignin(web::Response& w, const web::Request& r)
{
    guarded(w, "Signin handler didn't exit after %u seconds timeout", config::kSigninWatchdogSeconds, [&] {
        if (r.method != "POST") {
            noSuchMethodHandler(w, r, {});
            return;
        }
        AuthResult result = authenticateAndIssueToken(w, r, answerBy(config::kSigninWatchdogSeconds));
        if (result.status != 200) {
            refuse(w, result);
            return;
        }
        // The token is the whole sign-in: keep it away from pages of other
        // sites (state-changing GET routes exist) and off plain connections
        // when it was issued over TLS.
        w.setCookie("jwt", result.token, r.tls ? "SameSite=Strict; Secure" : "SameSite=Strict");
        w.setCookie("user", "admin");
        w.set("Cache-Control", "no-cache, private, max-age=0");
        web::Redirect(w, r, requestDirectory(r.path), 303);
    });
}

void handleAuth(web::Response& w, const web::Request& r)
{
    guarded(w, "Auth handler didn't exit after %u seconds timeout", config::kAuthWatchdogSeconds, [&] {
        if (r.method != "POST") {
            noSuchMethodHandler(w, r, {});
            return;
        }
        AuthResult result = authenticateAndIssueToken(w, r, answerBy(config::kAuthWatchdogSeconds));
        if (result.status != 200) {
            refuse(w, result);
            return;
        }
        cJSON* object = cJSON_CreateObject();
        cJSON_AddStringToObject(object, "token", result.token.c_str());
        char* text = cJSON_PrintUnformatted(object);
        cJSON_Delete(object);
        w.set("Cache-Control", "no-cache, private, max-age=0");
        w.set("Content-Type", "application/json");
        w.status = 200;
        w.body = std::string(text ? text : "{}") + "\n";
        std::free(text);
    });
}

double SigninStanding(const std::string& address) { return gate().Standing(address); }

void handleLogout(web::Response& w, const web::Request& r)
{
    guarded(w, "Logout handler didn't exit after %u seconds timeout", config::kLogoutWatchdogSeconds, [&] {
        if (r.method != "GET") {
            noSuchMethodHandler(w, r, {});
            return;
        }
        if (session::UserRequestCheck(&r).valid) {
            if (const auto cookie = r.cookie("jwt")) {
                std::string id;
                if (session::Default().SessionIdOf(*cookie, &id)) {
                    session::End(id);
                }
            }
        }
        web::Redirect(w, r, "/", 303);
    });
}

}  // namespace handlers
