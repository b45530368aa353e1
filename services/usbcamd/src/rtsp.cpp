// The RTSP server on TCP port 8554: one thread, at most 8 sessions (one per
// connection), Basic sign-in of the device's users through PAM ("rtsp") with
// the camera right, and the pacing of the RTP output. The thread waits on
// nothing but its poll: a sign-in runs on the sign-in pool while its session
// waits (the others stream on), an address that failed too often is refused
// at once for a while (the web's back-off), and a client that does not keep
// up loses whole RTP packets (StreamOut), one that takes nothing for a long
// while is ended. A full table gives way to a newcomer by the rule of every
// session table (pdu/giveway.h): a session that plays never goes; a sign-in
// of an address with failed sign-ins whose check has not begun goes for a
// clean or trusted newcomer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pdu/changestamp.h"
#include "pdu/files.h"
#include "pdu/giveway.h"
#include "pdu/ratelog.h"
#include "pdu/rights.h"
#include "pdu/signin_limits.h"
#include "pdu/users.h"
#include "rtp.h"
#include "rtsp_parse.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

constexpr int kMaxSessions = 8;
constexpr int kRequestMax = 2047;
constexpr int kListenBacklog = 4;
constexpr int kPamMaxMessages = 32;

enum class Payload : uint8_t { None, Jpeg, H264 };

// A sign-in's place in the table while its check waits for the login pool:
// offered to newcomers until the check begins, and then never.
enum CheckPlace : int { kCheckOffered, kCheckBegun, kCheckGone };

struct RtspSession {
    uint64_t id = 0;          // not reused, unlike places and descriptors
    timespec waitingSince{};  // its last request's arrival, or its connection's
    int sock = -1;
    StreamOut out;
    bool signingIn = false;  // its sign-in runs: its requests wait
    // Its DESCRIBE waits for a capture to tell the camera's format (and an
    // H.264 camera's parameter sets): its requests wait.
    bool describing = false;
    int describeCseq = 0;
    uint32_t describeBinding = 0;  // the capture start taken for the description (0: none)
    timespec describeSince{};
    timespec describeTried{};                      // its last capture start
    std::shared_ptr<std::atomic<int>> checkPlace;  // while signingIn: CheckPlace
    std::string heldRequest;                       // the request that waits for the sign-in
    char mount[32] = {};
    char peer[16] = {};
    uint16_t clientRtpPort = 0;
    sockaddr_in rtpDest{};
    int udpSock = -1;
    uint16_t serverRtpPort = 0;
    uint32_t ssrc = 0;
    uint16_t rtpSeq = 0;
    bool playing = false;
    uint32_t lastSeen = 0;
    uint32_t h264Sent = 0;  // store number of the last H.264 frame sent (0: none yet)
    timespec lastSend{};
    uint8_t* frameBuf = nullptr;
    uint32_t format = FORMAT_MJPEG;
    int8_t port = -1;
    bool captureStarted = false;
    uint32_t binding = 0;               // the camera binding its capture start was made on
    FrameWatch pictures;                // its last picture (or its PLAY) while it plays
    timespec attachTried{};             // its last capture start
    Payload described = Payload::None;  // what its description announced
    Payload payload = Payload::None;    // what it has sent: the player's decoder is set up for it
    bool tcp = false;
    uint8_t rtpChannel = 0, rtcpChannel = 1;
    bool authenticated = false;
    char userName[21] = {};
    size_t interleavedSkip = 0;  // bytes of an interleaved unit still to come
    bool unfitLogged = false;    // a frame RTP/JPEG cannot carry was logged once
};

int gListen = -1;
std::atomic<bool> gRunning{false};

std::thread gThread;
RtspSession gSessions[kMaxSessions];
int gCount = 0;
uint64_t gNextSessionId = 1;

uint32_t random32() { return (static_cast<uint32_t>(rand()) << 16) ^ static_cast<uint32_t>(rand()); }

timespec now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

int64_t elapsedMs(const timespec& since)
{
    const timespec t = now();
    return (t.tv_sec - since.tv_sec) * 1000 + (t.tv_nsec - since.tv_nsec) / 1000000;
}

// Its requests wait while its sign-in or its description runs.
bool held(const RtspSession& s) { return s.signingIn || s.describing; }

// A connection that failed (or whose client reads nothing) is ended by the loop.
void answer(RtspSession& s, const char* text) { s.out.text(text, std::strlen(text)); }

void answerf(RtspSession& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void answerf(RtspSession& s, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    answer(s, text);
}

bool mountEnabled(const RtspSession& s)
{
    if (s.port < 0) {
        return false;
    }
    return camSettings(s.port).rtspEnabled;
}

// A port without a camera is answered as one that does not exist: a
// description of it would leave the player waiting for frames forever.
bool mountServed(const RtspSession& s) { return mountEnabled(s) && usbCamPortBound(s.port); }

void logStream(const RtspSession& s, const char* what)
{
    syslog(LOG_INFO, "(F) RTSP stream %s: %s from %s (user: %s)", what, s.mount[0] ? s.mount : "?",
           s.peer[0] ? s.peer : "unknown", s.authenticated && s.userName[0] ? s.userName : "anonymous");
}

void sessionEnd(int index)
{
    RtspSession& s = gSessions[index];
    if (s.checkPlace) {
        // A check not begun yet is never run: nobody would take its answer.
        int offered = kCheckOffered;
        s.checkPlace->compare_exchange_strong(offered, kCheckGone);
    }
    if (s.captureStarted) {
        usbCamCaptureStop(s.port, s.binding);
        s.captureStarted = false;
    }
    if (s.describeBinding != 0) {
        usbCamCaptureStop(s.port, s.describeBinding);
        s.describeBinding = 0;
    }
    if (s.playing) {
        logStream(s, "stopped");
    }
    if (s.sock >= 0) {
        close(s.sock);
    }
    if (s.udpSock >= 0) {
        close(s.udpSock);
    }
    std::free(s.frameBuf);
    for (int i = index; i + 1 < gCount; ++i) {
        gSessions[i] = gSessions[i + 1];
    }
    --gCount;
    gSessions[gCount] = RtspSession{};
}

// The lines of the sessions a full table closes or refuses: one per
// address and interval.
pdu::RateLimitedLog& fullLog()
{
    static auto* log = new pdu::RateLimitedLog(
        LOG_WARNING, std::chrono::seconds(timing::kRtspRefusedLogIntervalS));  // lives until the process ends
    return *log;
}

// The lines of requests whose credentials cannot be read (sent by anyone,
// before any sign-in): the first two of an address and interval, then a count.
pdu::RateLimitedLog& badHeaderLog()
{
    static auto* log = new pdu::RateLimitedLog(LOG_WARNING, std::chrono::seconds(timing::kRtspRefusedLogIntervalS), {},
                                               2);  // lives until the process ends
    return *log;
}

uint32_t addressKey(const char* peer)
{
    in_addr a{};
    return inet_pton(AF_INET, peer, &a) == 1 ? a.s_addr : 0;
}

signin::AddressGate& gate();

int64_t stampOf(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The session a full table closes for a newcomer from peer, or -1 (see
// giveway::choose): one that plays, or whose sign-in's check has begun,
// stays. A sign-in whose check has not begun is taken from the pool's line
// as its session ends.
int sessionToGiveWay(const char* peer)
{
    std::vector<giveway::Place> places(static_cast<size_t>(gCount));
    for (int i = 0; i < gCount; ++i) {
        const RtspSession& s = gSessions[i];
        giveway::Place& p = places[static_cast<size_t>(i)];
        p.standing = gate().Standing(s.peer);
        p.signedIn = s.authenticated;
        if (s.playing || s.describing) {
            p.state = giveway::State::Busy;
        } else if (s.signingIn) {
            p.state =
                s.checkPlace && s.checkPlace->load() == kCheckOffered ? giveway::State::Offered : giveway::State::Busy;
        }
        p.held = 0;
        for (int k = 0; k < gCount; ++k) {
            p.held += std::strcmp(gSessions[k].peer, s.peer) == 0 ? 1 : 0;
        }
        p.since = stampOf(s.waitingSince);
    }
    giveway::Newcomer newcomer;
    newcomer.standing = gate().Standing(peer);
    return giveway::choose(places, newcomer, kMaxSessions);
}

void sessionCreate(int fd)
{
    char peer[sizeof RtspSession::peer] = "?";
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0) {
        inet_ntop(AF_INET, &address.sin_addr, peer, sizeof peer);
    }
    if (gCount >= kMaxSessions) {
        // A full table gives way to the newcomer unless every session in its
        // way plays or signs in: connections that never sign in hold no
        // viewer out, and a flood of guesses no clean or trusted newcomer.
        int victim = sessionToGiveWay(peer);
        while (victim >= 0 && gSessions[victim].signingIn) {
            // Its check may have begun since it was looked at.
            int offered = kCheckOffered;
            if (gSessions[victim].checkPlace->compare_exchange_strong(offered, kCheckGone)) {
                break;
            }
            victim = sessionToGiveWay(peer);
        }
        if (victim < 0) {
            // Refused before its sign-in: loops that connect again the
            // moment they are turned away stand behind a player.
            gate().Refused(peer);
            fullLog().note(addressKey(peer),
                           std::string("RTSP: all sessions busy, connection from ") + peer + " refused");
            close(fd);
            return;
        }
        fullLog().note(addressKey(gSessions[victim].peer),
                       std::string("RTSP: sessions full, ") +
                           (gSessions[victim].signingIn ? "a sign-in" : "an idle one") + " from " +
                           gSessions[victim].peer + " closed for a newcomer");
        sessionEnd(victim);
    }
    RtspSession& s = gSessions[gCount];
    s = RtspSession{};
    s.id = gNextSessionId++;
    s.waitingSince = now();
    std::snprintf(s.peer, sizeof s.peer, "%s", peer);
    s.sock = fd;
    s.out.reset(fd);
    s.ssrc = random32();
    s.rtpSeq = static_cast<uint16_t>(random32());
    s.lastSend = now();
    s.frameBuf = static_cast<uint8_t*>(std::malloc(kFrameMax));
    if (!s.frameBuf) {
        syslog(LOG_ERR, "RTSP: Failed to allocate frame buffer for session");
        s = RtspSession{};
        close(fd);
        return;
    }
    ++gCount;
}

// PAM conversation: the password for every prompt, nothing for messages;
// the login stack's delay after a failure is taken here, not slept: it is
// the client address's to wait (signin::AddressGate).
struct Conversation {
    const char* password;
    unsigned failDelayUs = 0;
};

extern "C" void pamFailDelay(int status, unsigned delayUs, void* data)
{
    if (status != PAM_SUCCESS && data) {
        static_cast<Conversation*>(data)->failDelayUs = delayUs;
    }
}

extern "C" int pamConverse(int count, const struct pam_message** messages, struct pam_response** responses, void* data)
{
    if (count < 1 || count > kPamMaxMessages) {
        return PAM_CONV_ERR;
    }
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) {
        return PAM_BUF_ERR;
    }
    const char* password = static_cast<Conversation*>(data)->password;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            replies[i].resp = strdup(password);
        } else if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) {
            replies[i].resp = strdup("");
        } else {
            for (int k = 0; k < i; ++k) {
                std::free(replies[k].resp);
            }
            std::free(replies);
            return PAM_CONV_ERR;
        }
        if (!replies[i].resp) {
            for (int k = 0; k <= i; ++k) {
                std::free(replies[k].resp);
            }
            std::free(replies);
            return PAM_BUF_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// What a sign-in's check found.
enum class Verdict {
    Ok,
    Refused,      // the login stack refused the credentials: the address's to pay
    Denied,       // not to be let in all the same (not a camera user)
    Unavailable,  // the login stack failed of its own: nothing of the client's checked
};

// The whole check of a sign-in, on a task of the sign-in pool: the login
// stack first for every name, so that an unknown user costs the same as a
// known one, then the users settings and the camera right. *failDelayUs:
// what the login stack asked to wait after a failure.
Verdict signIn(const std::string& user, const std::string& password, unsigned* failDelayUs)
{
    Conversation conversation{password.c_str()};
    pam_conv conv{pamConverse, &conversation};
    pam_handle_t* handle = nullptr;
    if (pam_start("rtsp", user.c_str(), &conv, &handle) != PAM_SUCCESS) {
        syslog(LOG_ERR, "RTSP: the login stack cannot start");
        return Verdict::Unavailable;
    }
    pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(pamFailDelay));
    bool ok = false;
    int rc = pam_authenticate(handle, 0);
    if (rc != PAM_SUCCESS) {
        syslog(LOG_INFO, "RTSP: PAM authentication failed for user '%s': %s", user.c_str(), pam_strerror(handle, rc));
    } else if ((rc = pam_acct_mgmt(handle, 0)) == PAM_NEW_AUTHTOK_REQD) {
        syslog(LOG_INFO, "RTSP: PAM account management failed for user '%s': password expired", user.c_str());
    } else if (rc != PAM_SUCCESS) {
        syslog(LOG_INFO, "RTSP: PAM account management failed for user '%s': %s", user.c_str(),
               pam_strerror(handle, rc));
    } else {
        ok = true;
    }
    pam_end(handle, rc);
    *failDelayUs = conversation.failDelayUs;
    if (!ok) {
        return signin::CredentialsRefused(rc) ? Verdict::Refused : Verdict::Unavailable;
    }
    bool exists;
    {
        UsbServiceState& st = state();
        std::lock_guard lock(st.settingsMutex);
        exists = userExistsInConfig(&st.users, user.c_str());
    }
    if (!exists) {
        syslog(LOG_INFO, "RTSP: User '%s' not found in config", user.c_str());
        return Verdict::Denied;
    }
    if (!isCommandAllowed(user.c_str(), USER_ACTION_CAMERAS, nullptr)) {
        syslog(LOG_INFO, "RTSP: User '%s' does not have camera permissions", user.c_str());
        return Verdict::Denied;
    }
    syslog(LOG_INFO, "RTSP: User '%s' successfully authenticated", user.c_str());
    return Verdict::Ok;
}

signin::AddressGate& gate()
{
    static auto* g = new signin::AddressGate(signin::GateTuning{
        timing::kRtspSigninFailureCost, timing::kRtspSigninFreeFailures, timing::kRtspSigninFailureCostMax,
        timing::kRtspSigninFailureHalfLife, timing::kRtspSigninAddressesKept});  // lives until the process ends
    return *g;
}

// A login stack that hangs holds its task past the process's end.
signin::LoginPool& pool()
{
    static auto* p = new signin::LoginPool(timing::kRtspSigninTasks, kMaxSessions, [](const std::string& key) {
        return gate().OrderOfKey(key);
    });  // lives until the process ends
    return *p;
}

// A sign-in's outcome, handed from its waiter to the RTSP thread.
enum class SignInOutcome {
    Ok,
    Failed,
    Busy,  // not checked in time, pushed out of the pool's line or failed in the login stack: the server's own
};
struct SignInDone {
    uint64_t session;
    SignInOutcome outcome;
    std::string user;
};
std::mutex gSignInLock;
std::deque<SignInDone> gSignInsDone;
int gSignInEvent = -1;  // eventfd: a sign-in ended
// One waiter a session at most: it hands the check to the pool and waits
// for it there, never on the RTSP thread.
struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};
std::list<Waiter> gWaiters;

void heldBack(const char* peer, signin::Clock::duration wait)
{
    if (wait > signin::Clock::duration::zero()) {
        syslog(LOG_WARNING, "RTSP: sign-ins from %s held back for %lld s after failed attempts", peer,
               static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(wait).count()));
    }
}

void waitersReap(bool all)
{
    for (auto it = gWaiters.begin(); it != gWaiters.end();) {
        if (all || it->ended->load()) {
            it->thread.join();
            it = gWaiters.erase(it);
        } else {
            ++it;
        }
    }
}

// Starts the check of a session's credentials; the session's request waits
// for it. False: nothing started (answered, or the session must end).
bool signInStart(RtspSession& s, const std::string& user, const std::string& password, const char* request, int cseq)
{
    signin::Clock::duration wait{};
    std::unique_ptr<signin::AddressGate::Attempt> admitted = gate().Admit(s.peer, &wait);
    if (!admitted) {
        const long seconds = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
        answerf(s, "RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nRetry-After: %ld\r\n\r\n", cseq, seconds);
        return false;
    }
    std::shared_ptr<signin::AddressGate::Attempt> attempt(admitted.release());
    // Shared with the check, which may outlive its waiter (a login stack
    // past the deadline finishes alone); the password is wiped once used.
    struct Check {
        std::string user, password, peer;
        std::mutex mutex;
        bool ran = false;
        bool abandoned = false;  // its waiter has answered without it
        Verdict verdict = Verdict::Denied;
        ~Check() { explicit_bzero(password.data(), password.capacity()); }
    };
    auto check = std::make_shared<Check>();
    check->user = user;
    check->password = password;
    check->peer = s.peer;
    auto place = std::make_shared<std::atomic<int>>(kCheckOffered);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const uint64_t id = s.id;
    try {
        std::thread thread([check, attempt, place, ended, id]() mutable {
            {
                auto job = [check, attempt, place] {
                    int offered = kCheckOffered;
                    if (!place->compare_exchange_strong(offered, kCheckBegun)) {
                        return;  // its session went for a newcomer, or closed
                    }
                    unsigned delayUs = 0;
                    const Verdict verdict = signIn(check->user, check->password, &delayUs);
                    explicit_bzero(check->password.data(), check->password.capacity());
                    if (verdict == Verdict::Ok) {
                        attempt->Succeeded(check->user, std::popcount(userRights(check->user.c_str())));
                    }
                    std::lock_guard lock(check->mutex);
                    if (check->abandoned) {
                        return;  // a verdict its client is never told is no guess
                    }
                    if (verdict == Verdict::Refused) {
                        heldBack(check->peer.c_str(), attempt->Failed(std::chrono::microseconds(delayUs)));
                    } else {
                        attempt->Checked();
                    }
                    check->ran = true;
                    check->verdict = verdict;
                };
                // Its outcome is the check's: one that ran, in time or not, is told.
                pool().Run(std::move(job), attempt->Key(), signin::Clock::now() + timing::kRtspSigninDeadline);
            }
            SignInOutcome outcome = SignInOutcome::Busy;
            {
                // Refused by a full pool, not done in time or failed in the
                // login stack: the server's own refusal, which costs the
                // address no failure (a refusal in its standing, unless the
                // login stack failed). A verdict found by now is told.
                std::lock_guard lock(check->mutex);
                if (check->ran && check->verdict != Verdict::Unavailable) {
                    outcome = check->verdict == Verdict::Ok ? SignInOutcome::Ok : SignInOutcome::Failed;
                }
                check->abandoned = !check->ran;
            }
            // The attempt ends before its answer: a client that asks again
            // on the answer is not counted as still trying.
            attempt.reset();
            {
                std::lock_guard lock(gSignInLock);
                gSignInsDone.push_back({id, outcome, check->user});
            }
            const uint64_t one = 1;
            if (write(gSignInEvent, &one, sizeof one) < 0) {
                // The counter only overflows with a flood of ends: the loop's pass takes them all the same.
            }
            ended->store(true);
        });
        gWaiters.push_back({std::move(thread), ended});
    } catch (const std::system_error&) {
        answerf(s, "RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nRetry-After: 1\r\n\r\n", cseq);
        return false;
    }
    s.signingIn = true;
    s.checkPlace = place;
    s.heldRequest = request;
    return true;
}

constexpr const char* kUnauthorized =
    "RTSP/1.0 401 Unauthorized\r\nCSeq: %d\r\nWWW-Authenticate: Basic realm=\"RTSP\"\r\n\r\n";

enum class Authorised { Yes, Answered, Pending };

// The sign-in checks of DESCRIBE, SETUP and PLAY: signed in; answered (stop
// here); or the credentials are being checked and the request waits.
Authorised authorise(RtspSession& s, const char* request, int cseq)
{
    if (s.authenticated) {
        return Authorised::Yes;
    }
    const char* header = rtspFindHeader(request, "Authorization:");
    if (!header) {
        answerf(s, kUnauthorized, cseq);
        return Authorised::Answered;
    }
    std::string user, password;
    size_t tokenLength = 0, decodedLength = 0;
    const RtspAuthResult parsed = rtspParseBasic(header, &user, &password, &tokenLength, &decodedLength);
    char line[256];
    switch (parsed) {
    case RtspAuthResult::EmptyToken:
        badHeaderLog().note(addressKey(s.peer), "RTSP: Empty base64 string in auth header");
        break;
    case RtspAuthResult::BadBase64:
        // Only the length: the token is the user's credentials.
        std::snprintf(line, sizeof line, "RTSP: Failed to decode base64 auth header (len=%zu)", tokenLength);
        badHeaderLog().note(addressKey(s.peer), line);
        break;
    case RtspAuthResult::NoColon:
        std::snprintf(line, sizeof line,
                      "RTSP: Invalid auth format: no colon separator found in decoded data (len=%zu)", decodedLength);
        badHeaderLog().note(addressKey(s.peer), line);
        break;
    default: break;
    }
    if (parsed != RtspAuthResult::Ok) {
        std::snprintf(line, sizeof line, "RTSP: Failed to parse auth header from %s for mount '%s'", s.peer, s.mount);
        badHeaderLog().note(addressKey(s.peer), line);
        answerf(s, kUnauthorized, cseq);
        return Authorised::Answered;
    }
    const bool started = signInStart(s, user, password, request, cseq);
    // Wiped whole, the short-string buffer too.
    explicit_bzero(password.data(), password.capacity());
    return started ? Authorised::Pending : Authorised::Answered;
}

// A session's sign-in ended: signed in, its request is served; else it is
// answered as unauthorised.
void signInEnded(int index, const SignInDone& done);

// Takes a capture start for a playing session, on the camera its port has
// now; the frames it passes on then start over from the first one published
// after it (what the store still holds is of an earlier capture).
// The loop never waits for the camera's open (which may hang).
bool captureAttach(RtspSession& s)
{
    s.attachTried = now();
    const uint32_t mark = usbCamFrameMark(s.port);
    s.captureStarted = usbCamCaptureStart(s.port, &s.binding, 0);
    if (s.captureStarted) {
        s.lastSeen = mark;
        s.h264Sent = 0;
    }
    return s.captureStarted;
}

Payload payloadOf(uint32_t format) { return format == FORMAT_H264 ? Payload::H264 : Payload::Jpeg; }

const char* payloadName(Payload p) { return p == Payload::H264 ? "H.264" : "JPEG"; }

// The session's description, once the camera's format (and an H.264
// camera's parameter sets) is known: what PLAY then sends is what it says.
// False: not yet, and the session waits.
bool describeNow(RtspSession& s, int cseq, bool waitedOut)
{
    uint32_t format = FORMAT_MJPEG;
    if (!usbCamFormatKnown(s.port, &format)) {
        return false;
    }
    H264ParameterSets sets;
    // A camera may send nothing more after choosing its format: the
    // description then goes without the parameter sets (the player takes
    // them from the stream).
    if (format == FORMAT_H264 && !usbCamH264Sets(s.port, &sets) && !waitedOut) {
        return false;
    }
    s.format = format;
    s.described = payloadOf(format);
    const std::string sdp = format == FORMAT_H264 ? usbCamSdpH264(s.mount, sets) : usbCamSdpJpeg(s.mount);
    answerf(s, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nContent-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%s", cseq,
            sdp.size(), sdp.c_str());
    return true;
}

void describeEnd(RtspSession& s)
{
    s.describing = false;
    if (s.describeBinding != 0) {
        usbCamCaptureStop(s.port, s.describeBinding);
        s.describeBinding = 0;
    }
}

// Takes a capture start for a waiting description unless the session holds
// one: never waited for on the loop (the camera's open may hang); a start
// that cannot be had now (the last capture still on its way out) is tried
// again.
void describeCapture(RtspSession& s)
{
    s.describeTried = now();
    if (!s.captureStarted && s.describeBinding == 0) {
        usbCamCaptureStart(s.port, &s.describeBinding, 0);
    }
}

// A camera's format is only known once a capture has chosen it since its
// binding (an H.264 camera's parameter sets once it has sent them): a
// DESCRIBE that finds them unknown starts a capture for the description and
// waits beside the loop, its session's requests held, until the capture
// tells, for timing::kDescribeLimitMs at most.
void describe(RtspSession& s, int cseq)
{
    if (describeNow(s, cseq, false)) {
        return;
    }
    s.describing = true;
    s.describeCseq = cseq;
    s.describeSince = now();
    describeCapture(s);
}

// Once a pass: the DESCRIBEs that wait for their camera.
void describesProgress()
{
    for (int i = 0; i < gCount; ++i) {
        RtspSession& s = gSessions[i];
        if (!s.describing) {
            continue;
        }
        const bool waitedOut = elapsedMs(s.describeSince) >= timing::kDescribeLimitMs;
        if (describeNow(s, s.describeCseq, waitedOut)) {
            describeEnd(s);
            continue;
        }
        if (waitedOut) {
            syslog(LOG_WARNING, "RTSP: %s: the camera's format is not known, DESCRIBE from %s refused", s.mount,
                   s.peer);
            answerf(s, "RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nRetry-After: 1\r\n\r\n", s.describeCseq);
            describeEnd(s);
            continue;
        }
        // A capture that failed (the camera lost or its open refused) is
        // given back and asked for again while the wait lasts.
        if (s.describeBinding != 0 && usbCamCaptureState(s.port, s.describeBinding) == CaptureState::Failed) {
            usbCamCaptureStop(s.port, s.describeBinding);
            s.describeBinding = 0;
        }
        if (elapsedMs(s.describeTried) >= timing::kRtspAttachRetryMs) {
            describeCapture(s);
        }
    }
}

void setup(RtspSession& s, const char* request, int cseq)
{
    const char* header = rtspFindHeader(request, "Transport:");
    if (!header) {
        answerf(s, "RTSP/1.0 400 Bad Request\r\nCSeq: %d\r\n\r\n", cseq);
        return;
    }
    const RtspTransport t = rtspParseTransport(header);
    if (t.tcp) {
        if (s.udpSock >= 0) {
            close(s.udpSock);
        }
        s.tcp = true;
        s.rtpChannel = static_cast<uint8_t>(t.rtpChannel);
        s.rtcpChannel = static_cast<uint8_t>(t.rtcpChannel);
        s.udpSock = -1;
        s.clientRtpPort = s.serverRtpPort = 0;
        answerf(
            s,
            "RTSP/1.0 200 OK\r\nCSeq: %d\r\nTransport: RTP/AVP/TCP;unicast;interleaved=%u-%u\r\nSession: %08x\r\n\r\n",
            cseq, s.rtpChannel, s.rtcpChannel, s.ssrc);
        return;
    }
    if (t.clientPort == 0) {
        answerf(s, "RTSP/1.0 461 Unsupported Transport\r\nCSeq: %d\r\n\r\n", cseq);
        return;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(s.sock, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s.udpSock >= 0) {
        close(s.udpSock);
        s.udpSock = -1;
    }
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t localLen = sizeof local;
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
        if (udp >= 0) {
            close(udp);
        }
        answerf(s, "RTSP/1.0 461 Unsupported Transport\r\nCSeq: %d\r\n\r\n", cseq);
        return;
    }
    s.tcp = false;
    s.udpSock = udp;
    s.clientRtpPort = static_cast<uint16_t>(t.clientPort);
    s.rtpDest = peer;
    s.rtpDest.sin_port = htons(s.clientRtpPort);
    s.serverRtpPort = ntohs(local.sin_port);
    answerf(s,
            "RTSP/1.0 200 OK\r\nCSeq: %d\r\nTransport: RTP/AVP;unicast;client_port=%u-%u;server_port=%u-%u\r\n"
            "Session: %08x\r\n\r\n",
            cseq, s.clientRtpPort, s.clientRtpPort + 1u, s.serverRtpPort, s.serverRtpPort + 1u, s.ssrc);
}

bool serveRequest(int index, const char* text);

// One received chunk; false when the session ended.
bool handleRequest(int index)
{
    RtspSession& s = gSessions[index];
    unsigned char raw[kRequestMax + 1];
    const ssize_t n = recv(s.sock, raw, kRequestMax, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        sessionEnd(index);
        return false;
    }
    if (n < 0) {
        return true;
    }
    s.waitingSince = now();
    // Interleaved units from the player (RTCP reports over TCP) are not requests.
    size_t start = 0;
    if (s.interleavedSkip > 0) {
        start = s.interleavedSkip < static_cast<size_t>(n) ? s.interleavedSkip : static_cast<size_t>(n);
        s.interleavedSkip -= start;
    }
    size_t incomplete = 0;
    start += rtspInterleavedPrefix(raw + start, static_cast<size_t>(n) - start, &incomplete);
    s.interleavedSkip += incomplete;
    if (start >= static_cast<size_t>(n)) {
        return true;
    }
    raw[n] = '\0';
    const char* text = reinterpret_cast<const char*>(raw + start);
    if (std::strlen(text) == 0) {
        return true;
    }
    return serveRequest(index, text);
}

// One request's text; false when the session ended.
bool serveRequest(int index, const char* text)
{
    RtspSession& s = gSessions[index];
    const RtspRequestLine line = rtspParseRequest(text);
    const int cseq = line.cseq;
    if (!line.mount.empty()) {
        std::snprintf(s.mount, sizeof s.mount, "%s", line.mount.c_str());
        s.port = static_cast<int8_t>(usbCamMountPort(s.mount));
    }
    const std::string& m = line.method;
    if (m == "OPTIONS") {
        answerf(s, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n", cseq);
        return true;
    }
    if (m == "DESCRIBE" || m == "SETUP" || m == "PLAY") {
        // Sign-in first: before it, every mount answers alike, so that no
        // one learns without credentials which ports have a camera.
        if (authorise(s, text, cseq) != Authorised::Yes) {
            return true;
        }
        if (!mountServed(s)) {
            answerf(s, "RTSP/1.0 404 Not Found\r\nCSeq: %d\r\n\r\n", cseq);
            sessionEnd(index);
            return false;
        }
    }
    if (m == "DESCRIBE") {
        describe(s, cseq);
    } else if (m == "SETUP") {
        setup(s, text, cseq);
    } else if (m == "PLAY") {
        if (!s.tcp && s.udpSock < 0) {
            answerf(s, "RTSP/1.0 455 Method Not Valid\r\nCSeq: %d\r\n\r\n", cseq);
            return true;
        }
        if (!s.captureStarted && s.port >= 0) {
            captureAttach(s);  // failed: it waits for its camera as one that lost it
        }
        if (!s.playing) {
            s.pictures.fed();
            logStream(s, "started");
        }
        s.playing = true;
        s.lastSend = now();
        answerf(s, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %08x\r\n\r\n", cseq, s.ssrc);
    } else if (m == "TEARDOWN") {
        answerf(s, "RTSP/1.0 200 OK\r\nCSeq: %d\r\n\r\n", cseq);
        sessionEnd(index);
        return false;
    } else if (m != "OPTIONS") {
        answerf(s, "RTSP/1.0 501 Not Implemented\r\nCSeq: %d\r\n\r\n", cseq);
    }
    return true;
}

void signInEnded(int index, const SignInDone& done)
{
    RtspSession& s = gSessions[index];
    s.signingIn = false;
    s.checkPlace.reset();
    s.waitingSince = now();
    const std::string request = std::move(s.heldRequest);
    s.heldRequest.clear();
    if (done.outcome == SignInOutcome::Busy) {
        answerf(s, "RTSP/1.0 503 Service Unavailable\r\nCSeq: %d\r\nRetry-After: 1\r\n\r\n",
                rtspParseRequest(request.c_str()).cseq);
        return;
    }
    if (done.outcome != SignInOutcome::Ok) {
        syslog(LOG_WARNING, "RTSP: Authentication failed for user '%s' from %s for mount '%s'", done.user.c_str(),
               s.peer, s.mount);
        answerf(s, kUnauthorized, rtspParseRequest(request.c_str()).cseq);
        return;
    }
    s.authenticated = true;
    std::snprintf(s.userName, sizeof s.userName, "%s", done.user.c_str());
    syslog(LOG_INFO, "RTSP: User '%s' authenticated from %s for mount '%s'", s.userName, s.peer, s.mount);
    serveRequest(index, request.c_str());
}

// The sign-ins that ended since the last pass, each to its session (one
// that ended meanwhile has none).
void signInsTake()
{
    uint64_t count;
    if (read(gSignInEvent, &count, sizeof count) < 0) {
        // Nothing counted: the list tells all the same.
    }
    std::deque<SignInDone> done;
    {
        std::lock_guard lock(gSignInLock);
        done.swap(gSignInsDone);
    }
    for (const SignInDone& d : done) {
        for (int i = 0; i < gCount; ++i) {
            if (gSessions[i].id == d.session && gSessions[i].signingIn) {
                signInEnded(i, d);
                break;
            }
        }
    }
    waitersReap(false);
}

// A playing session keeps its viewer through an unplug: once its camera
// is lost (unplugged, failed or bound anew) it gives its capture start back
// and takes one on the camera that comes back, its RTP sequence and clock
// going on. A session without pictures for the silence limit ends, whether
// its camera stays away, hangs in its open or stalls, so that its player
// reconnects rather than wait on a session with nothing to send. False:
// the session is to end.
bool cameraKept(RtspSession& s)
{
    if (s.pictures.starved()) {
        syslog(LOG_WARNING, "RTSP: %s %s, session from %s ended", s.mount,
               s.captureStarted ? "sends no pictures" : "has no camera", s.peer);
        return false;
    }
    if (s.captureStarted && usbCamCaptureRunning(s.port, s.binding)) {
        return true;
    }
    if (s.captureStarted) {
        usbCamCaptureStop(s.port, s.binding);
        s.captureStarted = false;
        syslog(LOG_WARNING, "RTSP: %s lost its camera, session from %s waits for it", s.mount, s.peer);
    }
    if (elapsedMs(s.attachTried) >= timing::kRtspAttachRetryMs && captureAttach(s)) {
        syslog(LOG_INFO, "RTSP: %s has its camera again, session from %s goes on", s.mount, s.peer);
    }
    return true;
}

void pace()
{
    for (int i = 0; i < gCount;) {
        RtspSession& s = gSessions[i];
        if (s.playing && (!mountEnabled(s) || !cameraKept(s))) {
            sessionEnd(i);
            continue;  // the next session moved into this place
        }
        ++i;
        if (!s.playing || (!s.tcp && s.udpSock < 0) || !s.captureStarted) {
            continue;
        }
        s.format = usbCamFormatByMount(s.mount);
        // MJPEG is thinned to the frame gap. An H.264 picture needs the one
        // before it, so each goes out as it comes: the camera's encoder sets
        // that rate.
        if (s.format != FORMAT_H264 && elapsedMs(s.lastSend) < timing::kRtspFrameGapMs) {
            continue;
        }
        FrameInfo frame;
        const uint32_t before = s.lastSeen;
        if (!usbCamFrameByMount(s.mount, &s.lastSeen, s.frameBuf, kFrameMax, &frame, 0)) {
            continue;
        }
        s.pictures.fed();
        if (s.lastSeen < before) {
            s.h264Sent = 0;  // the store was restarted
        }
        s.format = frame.format;
        const Payload payload = payloadOf(frame.format);
        // Frames of another kind than the player's decoder was set up for
        // (the description was of another camera, or one of another kind
        // came back on the port): it cannot take them, a new session
        // describes them.
        if (s.described != Payload::None && payload != s.described) {
            syslog(LOG_WARNING, "RTSP: %s sends %s, not the %s its description announced: session from %s ended",
                   s.mount, payloadName(payload), payloadName(s.described), s.peer);
            sessionEnd(--i);
            continue;
        }
        if (s.payload != Payload::None && payload != s.payload) {
            syslog(LOG_WARNING, "RTSP: %s changed its format, session from %s ended", s.mount, s.peer);
            sessionEnd(--i);
            continue;
        }
        const uint32_t length = frame.length;
        if (s.format == FORMAT_H264) {
            // A frame passed over (this loop or the capture was slower than
            // the camera) breaks every later one up to the next key picture.
            if (!usbCamH264MaySend(s.h264Sent, s.lastSeen, frame.key)) {
                continue;
            }
        }
        const timespec t = now();
        const uint32_t timestamp =
            static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 90000u + static_cast<uint64_t>(t.tv_nsec) / 11111u);
        // Over UDP each packet goes; over the connection each goes whole or,
        // behind a client that has not taken the last, not at all, and then
        // neither does the rest of the frame.
        bool whole = true;
        const RtpSink sink = [&s, &whole](const uint8_t* packet, size_t n) {
            if (s.tcp) {
                whole = s.out.unit(s.rtpChannel, packet, n);
            } else {
                sendto(s.udpSock, packet, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s.rtpDest),
                       sizeof s.rtpDest);
            }
            return whole;
        };
        if (s.format == FORMAT_H264) {
            usbCamRtpH264Packets(s.frameBuf, length, s.ssrc, &s.rtpSeq, timestamp, sink);
            // A picture that did not go whole breaks every later one up to
            // the next keyframe, which is waited for.
            s.h264Sent = whole ? s.lastSeen : 0;
        } else {
            const char* unfit = nullptr;
            usbCamRtpJpegPackets(s.frameBuf, length, frame.width, frame.height, s.ssrc, &s.rtpSeq, timestamp, sink,
                                 &unfit);
            // Garbage at the player helps nobody: the frames are dropped, once told.
            if (unfit && !s.unfitLogged) {
                syslog(LOG_WARNING, "RTSP: %s: camera frames not sent, RTP/JPEG cannot carry %s", s.mount, unfit);
                s.unfitLogged = true;
            }
        }
        s.payload = payload;
        s.lastSend = now();
    }
}

// The users settings changed: a signed-in session whose user may no longer
// watch (gone, renamed, disabled or without the camera right) ends, as a
// stream ends with its user's right to it. Asked on the RTSP thread's own
// pass, so that it ends within a pass of the change.
void sessionsRecheck()
{
    static SettingsChangeCheck users(PDU_USERS_SETTINGS_PATH);
    if (gCount == 0 || users.check() == 0) {
        return;
    }
    UsersConfig record{};
    if (!pduFileLoaded(userSettingsLoad(&record))) {
        return;
    }
    for (int i = gCount - 1; i >= 0; --i) {
        RtspSession& s = gSessions[i];
        if (s.authenticated &&
            (!userExistsInConfig(&record, s.userName) ||
             !isCommandAllowedIn(&record, s.userName, USER_ACTION_CAMERAS, nullptr))) {
            syslog(LOG_INFO, "RTSP: User '%s' may no longer watch: session from %s ended", s.userName, s.peer);
            sessionEnd(i);
        }
    }
}

bool anyPlaying()
{
    for (int i = 0; i < gCount; ++i) {
        if (gSessions[i].playing) {
            return true;
        }
    }
    return false;
}

void serverLoop()
{
    // Sessions that play wake on each published frame; the poll's timeout
    // stays for a store without its descriptor and for the MJPEG gap.
    const int frameEvent = usbCamFrameEventFd();
    constexpr int kFirstSession = 3;
    while (gRunning.load()) {
        sessionsRecheck();
        pollfd fds[kMaxSessions + kFirstSession];
        fds[0] = {gListen, POLLIN, 0};
        fds[1] = {anyPlaying() ? frameEvent : -1, POLLIN, 0};  // poll passes over a negative one
        fds[2] = {gSignInEvent, POLLIN, 0};
        for (int i = 0; i < gCount; ++i) {
            const RtspSession& s = gSessions[i];
            // A session whose sign-in or description runs sends nothing more until it ended.
            const short events = static_cast<short>((held(s) ? 0 : POLLIN) | (s.out.waiting() ? POLLOUT : 0));
            fds[i + kFirstSession] = {s.sock, events, 0};
        }
        const int count = gCount;
        const int rc = poll(fds, static_cast<nfds_t>(count + kFirstSession),
                            count > 0 ? timing::kRtspPollMs : timing::kRtspPollIdleMs);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            usbCamFrameEventDrain();
        }
        // Last to first: ending a session moves only the ones after it.
        for (int i = count - 1; i >= 0; --i) {
            const short revents = fds[i + kFirstSession].revents;
            RtspSession& s = gSessions[i];
            if (revents & POLLOUT) {
                s.out.flush();
            }
            if (held(s) && (revents & (POLLHUP | POLLERR))) {
                sessionEnd(i);  // gone while its sign-in or description ran
            } else if (!held(s) && (revents & (POLLIN | POLLHUP | POLLERR))) {
                handleRequest(i);
            }
        }
        if (fds[2].revents & POLLIN) {
            signInsTake();
        }
        describesProgress();
        pace();
        const auto checked = StreamOut::Clock::now();
        for (int i = gCount - 1; i >= 0; --i) {
            RtspSession& s = gSessions[i];
            const bool stalled = s.out.stalled(checked, timing::kRtspStalledLimit);
            if (stalled) {
                syslog(LOG_WARNING, "RTSP: client %s takes nothing of its stream, session ended", s.peer);
            }
            if (s.out.failed() || stalled) {
                sessionEnd(i);
            }
        }
        // Last: a newcomer may close a session, which moves the ones after it.
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(gListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                sessionCreate(fd);
            }
        }
        fullLog().flush();
        badHeaderLog().flush();
    }
    while (gCount > 0) {
        sessionEnd(gCount - 1);
    }
}

}  // namespace

bool usbCamRtspStart()
{
    if (gRunning.load()) {
        return true;
    }
    srand(static_cast<unsigned>(time(nullptr)));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "RTSP: socket failed: %s", std::strerror(errno));
        return false;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(kUsbRtspPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        syslog(LOG_ERR, "RTSP: bind failed: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    if (listen(fd, kListenBacklog) != 0) {
        syslog(LOG_ERR, "RTSP: listen failed: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    gSignInEvent = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (gSignInEvent < 0) {
        syslog(LOG_ERR, "RTSP: eventfd failed: %s", std::strerror(errno));
        close(fd);
        return false;
    }
    gListen = fd;
    gRunning = true;
    try {
        gThread = std::thread(serverLoop);
    } catch (const std::system_error&) {
        gRunning = false;
        close(fd);
        gListen = -1;
        close(gSignInEvent);
        gSignInEvent = -1;
        return false;
    }
    syslog(LOG_INFO, "RTSP server started on :%d", kUsbRtspPort);
    return true;
}

void usbCamRtspStop()
{
    if (!gRunning.load()) {
        return;
    }
    gRunning = false;
    if (gThread.joinable()) {
        gThread.join();
    }
    // The sign-ins still running end by their deadline; their outcomes find
    // no session.
    waitersReap(true);
    {
        std::lock_guard lock(gSignInLock);
        gSignInsDone.clear();
    }
    close(gListen);
    gListen = -1;
    close(gSignInEvent);
    gSignInEvent = -1;
}

}  // namespace usbcam
