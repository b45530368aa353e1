#include <gtest/gtest.h>

#include <cJSON.h>
#include <poll.h>

#include <set>
#include <vector>

#include "session/session.h"
#include "testkeys.h"

using namespace std::chrono_literals;

namespace {

// A session's end may come this late (a 64th of its idle time), never early.
constexpr auto stepOf(std::chrono::nanoseconds idle) { return idle / 64; }

struct Notice {
    uint8_t lan;
    int action;
    std::string user;
};

class SessionTest : public ::testing::Test {
protected:
    SessionTest()
    {
        session::Options o;
        o.timers = &timers;
        o.logoutMinutes = [this] { return minutes; };
        o.lanIndex = [](const std::string& ip, uint8_t* lan) {
            if (ip.starts_with("192.168.1.")) {
                *lan = 0;
                return true;
            }
            if (ip.starts_with("10.1.")) {
                *lan = 1;
                return true;
            }
            return false;
        };
        o.lanNotice = [this](uint8_t lan, int action, const std::string& user) {
            notices.push_back({lan, action, user});
        };
        o.issuer = [] { return std::string("var-pdu:00001234"); };
        o.log = [this](const std::string& user) { logouts.push_back(user); };
        o.accountByName = [this](const std::string& name, session::Account* a) {
            for (const auto& account : accounts) {
                if (account.name == name) {
                    *a = account;
                    return true;
                }
            }
            return false;
        };
        // As the password file has it: names that share a uid have none.
        o.accountById = [this](uint32_t uid, session::Account* a) {
            int found = 0;
            for (const auto& account : accounts) {
                if (account.uid == uid) {
                    *a = account;
                    ++found;
                }
            }
            return found == 1;
        };
        o.mayKeep = [this](const std::string& name) { return !refused.count(name); };
        o.localOnly = [this](const std::string& name) { return owners.count(name) > 0; };
        manager = std::make_unique<session::Manager>(std::move(o));
        manager->Init(testkeys::pem(false));
    }

    std::string start(const std::string& user, const std::string& remote)
    {
        web::Request r;
        r.remoteAddr = remote;
        std::string token, error;
        EXPECT_TRUE(manager->Start(user, nullptr, r, &token, &error)) << error;
        return token;
    }

    session::CheckResult check(const std::string& cookie, const std::string& authorization = {})
    {
        web::Request r;
        if (!cookie.empty()) r.headers.push_back({"Cookie", "locale=ru; jwt=" + cookie});
        if (!authorization.empty()) r.headers.push_back({"Authorization", authorization});
        return manager->UserRequestCheck(&r);
    }

    session::ManualTimers timers;
    // The system accounts; users without one are RADIUS users.
    std::vector<session::Account> accounts;
    int minutes = 5;
    std::vector<Notice> notices;
    std::vector<std::string> logouts;
    // Users that may hold no session (disabled).
    std::set<std::string> refused;
    // Users who sign in by the login stack only.
    std::set<std::string> owners;
    std::unique_ptr<session::Manager> manager;
};

std::string payloadOf(const std::string& token)
{
    const size_t a = token.find('.'), b = token.rfind('.');
    std::string json;
    session::jwt::Base64UrlDecode(token.substr(a + 1, b - a - 1), &json);
    return json;
}

}  // namespace

TEST(ClientIP, Rules)
{
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.5:50000", "192.168.1.5"},
        {"[fe80::1]:443", "fe80::1"},
        {"2001:db8::5:8080", "2001:db8::5"},
        {"2001:db8::abcdef", "2001:db8::abcdef"},
        {"", ""},
        {"host", "host"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(session::ClientIP(in), out) << in;
    }
}

TEST_F(SessionTest, TokenClaimsInTheirOrder)
{
    const std::string json = payloadOf(start("admin", "192.168.1.20:4000"));
    cJSON* claims = cJSON_Parse(json.c_str());
    ASSERT_TRUE(claims);
    std::vector<std::string> keys;
    for (cJSON* item = claims->child; item; item = item->next) keys.push_back(item->string);
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "Random", "session_id", "jti", "iss", "sub"}));
    EXPECT_STREQ(cJSON_GetObjectItem(claims, "iss")->valuestring, "var-pdu:00001234");
    EXPECT_STREQ(cJSON_GetObjectItem(claims, "jti")->valuestring, "none");
    EXPECT_STREQ(cJSON_GetObjectItem(claims, "sub")->valuestring, "www-user");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(claims, "Random")), 8);
    EXPECT_EQ(std::string(cJSON_GetObjectItem(claims, "session_id")->valuestring).size(), 32u);
    cJSON_Delete(claims);
}

TEST_F(SessionTest, SameUserAndAddressReplacesTheSession)
{
    const std::string first = start("admin", "192.168.1.20:4000");
    const std::string other = start("admin", "10.1.0.7:4000");
    const std::string second = start("admin", "192.168.1.20:4001");
    EXPECT_FALSE(check(first).valid);
    EXPECT_TRUE(check(other).valid);
    EXPECT_TRUE(check(second).valid);
    EXPECT_EQ(manager->Count(), 2u);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[2].action, 0) << "the replaced session's end is told";
    EXPECT_EQ(notices[1].lan, 1);
    EXPECT_TRUE(logouts.empty()) << "a replaced session writes no logout line";
}

TEST_F(SessionTest, RequestCheckRules)
{
    const std::string token = start("oper", "192.168.1.20:4000");
    EXPECT_EQ(check("").error, "http: named cookie not present");
    EXPECT_EQ(check(token).user, "oper");
    EXPECT_TRUE(check("", "bearer " + token).valid) << "scheme in any letter case";
    EXPECT_EQ(check(token, "Bearer junk").error, "Invalid token") << "the header decides";
    EXPECT_TRUE(check(token, "Basic abc").valid) << "another scheme is ignored";
    EXPECT_TRUE(check(token, "Bearer " + token + " extra").valid) << "three words are ignored";
    EXPECT_EQ(manager->UserRequestCheck(nullptr).error, "Request is nil");
}

TEST_F(SessionTest, RandomMustMatchByteForByte)
{
    const std::string token = start("admin", "192.168.1.20:4000");
    std::string json = payloadOf(token);
    cJSON* claims = cJSON_Parse(json.c_str());
    cJSON* random = cJSON_GetObjectItem(claims, "Random");
    cJSON* first = cJSON_GetArrayItem(random, 0);
    cJSON_SetNumberValue(first, static_cast<double>((first->valueint + 1) % 256));
    char* changed = cJSON_PrintUnformatted(claims);
    std::string forged, error;
    ASSERT_TRUE(session::jwt::Sign(manager->GetKey(), changed, &forged, &error));
    free(changed);
    cJSON_Delete(claims);
    EXPECT_FALSE(check(forged).valid);
    EXPECT_TRUE(check(token).valid);
}

TEST_F(SessionTest, IdleTimeSlidesWithUseAndEnds)
{
    const std::string token = start("admin", "192.168.1.20:4000");
    timers.Advance(4min);
    EXPECT_TRUE(check(token).valid);
    timers.Advance(4min);
    EXPECT_TRUE(check(token).valid) << "each request restarts the idle period";
    timers.Advance(5min + stepOf(5min));
    EXPECT_FALSE(check(token).valid);
    EXPECT_EQ(logouts, std::vector<std::string>{"admin"});
    EXPECT_EQ(notices.back().action, 0);
}

TEST_F(SessionTest, IdleEndFollowsTheLastRequestNeverEarly)
{
    const std::string token = start("admin", "192.168.1.20:4000");
    for (int i = 0; i < 3; ++i) {
        timers.Advance(4min);
        EXPECT_TRUE(check(token).valid) << i;
    }
    timers.Advance(5min - 1s);
    EXPECT_TRUE(check(token).valid) << "the end moved on with the last request";
    // The end may come a 64th of the idle time late, never early.
    timers.Advance(5min - 1ms);
    EXPECT_EQ(timers.Pending(), 1u);
    timers.Advance(1ms + stepOf(5min));
    EXPECT_FALSE(check(token).valid);
    EXPECT_EQ(timers.Pending(), 0u);

    // A shorter idle time applies from the next request on, also to a
    // session whose timer would fire later.
    const std::string next = start("admin", "192.168.1.20:4000");
    minutes = 1;
    EXPECT_TRUE(check(next).valid);
    timers.Advance(61s);
    EXPECT_FALSE(check(next).valid);
    EXPECT_EQ(logouts, (std::vector<std::string>{"admin", "admin"}));
}

TEST_F(SessionTest, NewMinutesApplyToLiveSessions)
{
    const std::string token = start("admin", "192.168.1.20:4000");
    minutes = 1;
    manager->UpdateAllSessionsTimers();
    timers.Advance(61s);
    EXPECT_FALSE(check(token).valid);

    minutes = 0;
    const std::string kept = start("admin", "192.168.1.20:4000");
    manager->UpdateAllSessionsTimers();
    EXPECT_EQ(timers.Pending(), 0u) << "0 minutes: no idle logout";
    timers.Advance(24h);
    EXPECT_TRUE(check(kept).valid);
}

TEST_F(SessionTest, EndAndContext)
{
    const std::string token = start("admin", "192.168.1.20:4000");
    std::string id, error;
    ASSERT_TRUE(manager->SessionIdOf(token, &id));
    auto ctx = manager->GetSessionContext(id, &error);
    ASSERT_TRUE(ctx);
    // Channels of the session: one closed by its browser, one still open.
    auto closed = ctx->Child(), open = ctx->Child();
    closed->Cancel();
    EXPECT_FALSE(ctx->Cancelled()) << "a channel's end is not its session's";
    manager->End(id);
    EXPECT_TRUE(ctx->Cancelled());
    EXPECT_TRUE(open->WaitFor(0s)) << "the session's end ends its channels";
    EXPECT_TRUE(ctx->Child()->Cancelled()) << "a channel opened after the end";
    EXPECT_FALSE(check(token).valid);
    EXPECT_FALSE(manager->GetSessionContext(id, &error));
    EXPECT_EQ(error, "no session found for session ID");
    EXPECT_EQ(logouts, std::vector<std::string>{"admin"});
}

// A new signing key: tokens of the old one end, those of the new one pass
// on the very task that checked with the old one.
TEST_F(SessionTest, ANewKeyTakesOverAtOnce)
{
    const std::string old = start("admin", "192.168.1.20:4000");
    EXPECT_TRUE(check(old).valid);
    EVP_PKEY* other = EVP_RSA_gen(2048);
    manager->Init(testkeys::pem(false, other));
    EVP_PKEY_free(other);
    const std::string next = start("admin", "192.168.1.20:4000");
    EXPECT_TRUE(check(next).valid);
    EXPECT_TRUE(check(next).valid);
    EXPECT_FALSE(check(old).valid);
}

TEST_F(SessionTest, StartFailures)
{
    web::Request noAddress;
    std::string token, error;
    EXPECT_FALSE(manager->Start("admin", nullptr, noAddress, &token, &error));
    EXPECT_EQ(error, "Unable to determine client IP address");
    manager->Init("not a key");
    web::Request r;
    r.remoteAddr = "192.168.1.20:1";
    EXPECT_FALSE(manager->Start("admin", nullptr, r, &token, &error));
    EXPECT_EQ(manager->Count(), 0u);
}

// Requests a little under the idle time apart keep a session: none of them
// finds it ended early.
TEST_F(SessionTest, RequestsJustInsideTheIdleTimeKeepTheSession)
{
    minutes = 1;
    const std::string token = start("admin", "192.168.1.20:4000");
    for (const auto gap : {59300ms, 700ms, 59300ms, 100ms, 59900ms, 59999ms}) {
        timers.Advance(gap);
        EXPECT_TRUE(check(token).valid) << gap.count() << " ms after the last request";
    }
    timers.Advance(1min + stepOf(1min));
    EXPECT_FALSE(check(token).valid);
}

// A session belongs to its account: a rename keeps it under the new name,
// and a name taken over by another account brings that account's sessions
// only.
TEST_F(SessionTest, SessionsFollowTheirAccountsThroughRenames)
{
    accounts = {{4001, "q1", "pdu-1"}, {4009, "q9", "pdu-9"}};
    const std::string first = start("q1", "192.168.1.20:4000");
    const std::string ninth = start("q9", "192.168.1.21:4000");
    accounts = {{4001, "q2", "pdu-1"}, {4009, "q1", "pdu-9"}};
    EXPECT_EQ(check(first).user, "q2");
    EXPECT_EQ(check(ninth).user, "q1");
    // A sign-in of the name's new account ends only its own earlier
    // session of that address.
    const std::string again = start("q1", "192.168.1.20:4001");
    EXPECT_EQ(check(first).user, "q2");
    EXPECT_EQ(check(again).user, "q1");
    // The status LED is told the end under the name it was told the start.
    std::string id;
    ASSERT_TRUE(manager->SessionIdOf(first, &id));
    manager->End(id);
    EXPECT_EQ(notices.back().user, "q1");
    EXPECT_EQ(notices.back().action, 0);
    EXPECT_EQ(logouts, std::vector<std::string>{"q2"});
}

TEST_F(SessionTest, AnAccountGoneOrMadeAgainEndsItsSessions)
{
    accounts = {{4001, "q1", "pdu-1"}, {4002, "q2", "pdu-2"}, {4003, "q3", "pdu-3"}};
    const std::string one = start("q1", "192.168.1.20:4000");
    const std::string two = start("q2", "192.168.1.20:4000");
    const std::string three = start("q3", "192.168.1.20:4000");
    // q1 deleted and another account made with its uid and its name.
    accounts = {{4001, "q1", "pdu-5"}, {4002, "q2", "pdu-2"}, {4003, "q3", "pdu-3"}};
    EXPECT_EQ(check(one).error, "Invalid token");
    EXPECT_EQ(logouts, std::vector<std::string>{"q1"});
    // q2 deleted elsewhere; q3 disabled here: both end.
    accounts = {{4001, "q1", "pdu-5"}, {4003, "q3", "pdu-3"}};
    EXPECT_EQ(manager->EndUser("q3"), 2u);
    EXPECT_FALSE(check(two).valid);
    EXPECT_FALSE(check(three).valid);
    EXPECT_EQ(manager->Count(), 0u);
}

TEST_F(SessionTest, ANameWithoutAnAccountTakenByOneEndsItsSession)
{
    const std::string radius = start("rad", "192.168.1.20:4000");
    EXPECT_EQ(check(radius).user, "rad");
    accounts = {{4001, "rad", "pdu-1"}};
    EXPECT_FALSE(check(radius).valid) << "the new account's rights are not the RADIUS user's";
}

// Names that share a uid (as the test accounts of the sandbox do) are users
// of their own; a session of one whose name goes does not pass to another.
TEST_F(SessionTest, NamesSharingAUidStayApart)
{
    accounts = {{4000, "admin", "web user"}, {4000, "adm", "web user"}};
    const std::string owner = start("admin", "192.168.1.20:4000");
    const std::string other = start("adm", "192.168.1.20:4000");
    EXPECT_EQ(check(owner).user, "admin");
    EXPECT_EQ(check(other).user, "adm");
    accounts = {{4000, "admin", "web user"}, {4000, "adm2", "web user"}};
    EXPECT_FALSE(check(other).valid) << "a renamed name of a shared uid cannot be followed";
    EXPECT_EQ(check(owner).user, "admin");
}

// A sweep brings every session in line with the accounts at once, without
// a request: gone or made-anew accounts and users no longer allowed end
// (with every channel of theirs), a renamed one takes its new name, and the
// sessions without an account (RADIUS) are not asked about.
TEST_F(SessionTest, ASweepEndsAndRenamesWithoutARequest)
{
    accounts = {{4001, "q1", "pdu-1"}, {4002, "q2", "pdu-2"}, {4003, "q3", "pdu-3"}, {4004, "q4", "pdu-4"}};
    const std::string one = start("q1", "192.168.1.20:4000");
    const std::string two = start("q2", "192.168.1.20:4000");
    const std::string three = start("q3", "192.168.1.20:4000");
    const std::string four = start("q4", "192.168.1.20:4000");
    const std::string radius = start("rad", "192.168.1.20:4000");
    web::Request r;
    r.headers.push_back({"Authorization", "Bearer " + one});
    std::string id;
    const session::ContextPtr channel = manager->ChannelContext(r, &id);
    ASSERT_TRUE(channel);
    const int fd = channel->PollFd();
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "readable only once the session ends";
    // q1 deleted, q2 made anew, q3 renamed to q5, q4 disabled.
    accounts = {{4002, "q2", "pdu-7"}, {4003, "q5", "pdu-3"}, {4004, "q4", "pdu-4"}};
    EXPECT_EQ(manager->Sweep([](const std::string& name) { return name != "q4" && name != "rad"; }), 3u);
    EXPECT_TRUE(channel->Cancelled());
    EXPECT_EQ(poll(&p, 1, 0), 1) << "a channel waiting in poll wakes";
    EXPECT_FALSE(check(one).valid);
    EXPECT_FALSE(check(two).valid);
    EXPECT_FALSE(check(four).valid);
    EXPECT_EQ(check(three).user, "q5");
    EXPECT_EQ(check(radius).user, "rad");
    EXPECT_FALSE(manager->ChannelContext(r)) << "no channel of an ended session";
}

// A sign-in that passed the login stack just before its account went or its
// user was disabled starts no session.
TEST_F(SessionTest, ASignInWhoseAccountWentStartsNoSession)
{
    struct Transaction final : session::LoginTransaction {
        bool* ended;
        explicit Transaction(bool* e) : ended(e) {}
        void End(int) override { *ended = true; }
    };
    web::Request r;
    r.remoteAddr = "192.168.1.20:4000";
    std::string token, error;
    bool ended = false;
    EXPECT_FALSE(manager->Start("ghost", std::make_unique<Transaction>(&ended), r, &token, &error));
    EXPECT_EQ(error, session::kSignInRefused);
    EXPECT_TRUE(ended) << "its login transaction ends";
    accounts = {{4001, "q1", "pdu-1"}};
    refused = {"q1"};
    EXPECT_FALSE(manager->Start("q1", nullptr, r, &token, &error));
    EXPECT_EQ(error, session::kSignInRefused);
    EXPECT_EQ(manager->Count(), 0u);
    refused.clear();
    EXPECT_TRUE(manager->Start("q1", nullptr, r, &token, &error)) << error;
}

// The owner signs in by the login stack only: RADIUS vouching for his name
// starts no session, whether his name has an account or not, and a RADIUS
// session whose name comes to be the owner's ends at the next sweep.
TEST_F(SessionTest, RadiusNeverVouchesForTheOwner)
{
    struct Transaction final : session::LoginTransaction {
        void End(int) override {}
    };
    accounts = {{4000, "admin", "pdu-0"}, {4001, "adm1", "pdu-1"}};
    owners = {"admin", "boss"};
    web::Request r;
    r.remoteAddr = "192.168.1.20:4000";
    std::string token, error;
    for (const char* name : {"admin", "boss"}) {
        EXPECT_FALSE(manager->Start(name, nullptr, r, &token, &error)) << name;
        EXPECT_EQ(error, session::kSignInRefused);
    }
    EXPECT_EQ(manager->Count(), 0u);
    ASSERT_TRUE(manager->Start("admin", std::make_unique<Transaction>(), r, &token, &error)) << error;
    const std::string local = token;
    const std::string radius = start("adm1", "192.168.1.21:4000");
    const std::string stranger = start("rad", "192.168.1.22:4000");
    owners = {"adm1", "rad"};
    EXPECT_EQ(manager->Sweep([](const std::string&) { return true; }), 2u);
    EXPECT_EQ(check(local).user, "admin") << "the login stack's session stays";
    EXPECT_FALSE(check(radius).valid);
    EXPECT_FALSE(check(stranger).valid);
}
