// Timing constants and fixed names of webd, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace config {

using namespace std::chrono_literals;

// Heartbeat posts; the first one comes one period after start.
inline constexpr auto kHeartbeatPeriod = 3s;
// Relay feedback queue poll while it is empty.
inline constexpr auto kRelayFeedbackIdlePoll = 100ms;
// HTTP/HTTPS settings change check.
inline constexpr auto kSettingsTrackerPeriod = 1s;
// How often the accounts tracker looks for account changes another process
// made (the change stamps it asks see a change at once through inotify,
// else within a second).
inline constexpr auto kAccountsTrackerPeriod = 100ms;

// Dashboard channel: one message step per tick; a frame the browser has not
// taken within the write limit ends its channel.
inline constexpr auto kDashboardTick = 1s;
inline constexpr auto kDashboardWriteTimeout = 3s;
// malloc arenas the tasks share. One per task (up to 8 per core) would leave
// each of a hundred channel tasks' arenas holding what it once used.
inline constexpr int kMallocArenas = 4;
// The device channel "/ws-dev": one pass a second, a write may take 3 s.
inline constexpr auto kDeviceChannelTick = 1s;
inline constexpr auto kDeviceChannelWriteTimeout = 3s;

// Firmware uploads: the image goes on to the update daemon in pieces of this
// size; a full install channel is tried again after the full pause, the rest
// of a partly taken piece after the partial pause; a piece of which the
// channel takes nothing for the stall limit ends the upload.
inline constexpr std::size_t kFwupdatePiece = 2048;
inline constexpr auto kFwupdateFullPause = 1ms;
inline constexpr auto kFwupdatePartialPause = 100us;
inline constexpr auto kFwupdateStallLimit = 30s;
// The update client of the TFTP routes is ended when it has not finished
// this long before its route's 240-s limit.
inline constexpr auto kFwupdateClientLimit = 220s;
// The progress channel: pause of an idle pass or of a failed connection to
// the daemon, and the time a browser has to take one message.
inline constexpr auto kFwupdateWsIdlePause = 500ms;
inline constexpr auto kFwupdateWsWriteTimeout = 3s;

// A request whose handler runs past its route's limit is answered with this
// status and text and its connection closed; the handler runs on alone. The
// answer may take the write time to go out. webd ends (status 1) only when
// the hung count of given-up handlers have each run on for the hung time:
// see utils/watchdog.h.
inline constexpr int kGivenUpStatus = 503;
inline constexpr const char* kGivenUpText = "Request timed out";
inline constexpr auto kGivenUpWriteTime = 2s;
inline constexpr auto kHungHandlerTime = 60s;
inline constexpr int kMaxHungHandlers = 8;

// Watchdogs of the three sign-in routes, in seconds.
inline constexpr unsigned kSigninWatchdogSeconds = 6;
inline constexpr unsigned kAuthWatchdogSeconds = 4;
inline constexpr unsigned kLogoutWatchdogSeconds = 4;
// A sign-in's answer is due this long before its watchdog: one that waited
// for the login stack until then is answered "Request timed out".
inline constexpr auto kSigninAnswerMargin = 1s;
// Failed sign-ins cost their client address time (pdu/signin_limits.h):
// each at least the cost (the login stack's failure delay when longer),
// doubled for each recent failure past the free failures, up to the cap; an
// address is refused (429) while it owes more than the free failures' worth.
// The record of recent failures halves every half-life. So many addresses
// are kept. An address from which a sign-in succeeded, and that has failed
// none since, is trusted for the trust time: its sign-ins and connections
// stand before those of addresses never seen. The login stack runs on so many tasks, RADIUS exchanges on so
// many others; at most so many sign-ins wait for either, and one that finds
// no place is refused with the busy status, text and Retry-After. Such a
// refusal, a sign-in not begun before its answer is due, and a failure of
// the login stack's own (not a refusal of the credentials) cost the
// address nothing; the last is answered with the stack-failed status (the
// stack-broken one when it cannot start at all).
inline constexpr auto kSigninFailureCost = 2s;
inline constexpr int kSigninFreeFailures = 3;
inline constexpr auto kSigninFailureCostMax = 60s;
inline constexpr auto kSigninFailureHalfLife = 5min;
inline constexpr std::size_t kSigninAddressesKept = 4096;
inline constexpr auto kSigninTrustTime = 30min;
inline constexpr int kSigninLoginTasks = 2;
inline constexpr int kSigninRadiusTasks = 2;
inline constexpr std::size_t kSigninWaitingMax = 16;
inline constexpr int kSigninBusyStatus = 503;
inline constexpr const char* kSigninBusyText = "Too many sign-ins at once, try again later";
inline constexpr long kSigninBusyRetrySeconds = 1;
inline constexpr int kSigninStackFailedStatus = 503;
inline constexpr int kSigninStackBrokenStatus = 500;

// A RADIUS exchange resends its request every second and gives up after this
// time, well inside the shorter of the sign-in watchdogs.
inline constexpr auto kRadiusResendPeriod = 1s;
inline constexpr auto kRadiusExchangeDeadline = 3s;
// An exchange cut short by the sign-in's own time ends this long before the
// answer is due, so the client gets the exchange's error ("no answer") rather
// than "Request timed out" from a pool that stopped waiting at the same moment.
inline constexpr auto kRadiusAnswerMargin = 500ms;
inline constexpr int kRadiusMaxInvalidAnswers = 10;

// Stopping the servers waits for requests in progress at most this long: the
// longest route limit (240 s, firmware uploads) and a margin. Streams and
// upgraded connections are never waited for.
inline constexpr auto kServerStopDeadline = 250s;

// Request bodies are read only once the header has passed the route's
// session and method checks (a route whose handler is not built reads none),
// and at most this much per kind of route. Sign-in and the start page are
// open to anyone: small forms only.
inline constexpr std::size_t kSigninBodyLimit = 64 * 1024;
// Ordinary JSON and form routes.
inline constexpr std::size_t kFormBodyLimit = 1024 * 1024;
// Upload routes. Firmware images go to a file as they arrive (each route's
// image limit, the whole multipart body); so do settings archives.
inline constexpr std::size_t kFwupdateBodyLimit = 41947136;  // 40 MiB and 4 KiB
inline constexpr std::size_t kPfwuBodyLimit = 0x42000;
inline constexpr std::size_t kDfwuBodyLimit = 0x20000;
inline constexpr std::size_t kSettingsArchiveBodyLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kCertificateBodyLimit = 1024 * 1024;
inline constexpr std::size_t kScriptBodyLimit = 1024 * 1024;
// Bodies that go to a file are written into the private temporary folder
// (memory on the board), one at a time in the whole process; the file goes
// when its request ends.
inline constexpr const char* kUploadFileStem = "webd-upload";
// A streamed body (firmware images, passed on as they arrive) must be in
// this long before its route's time limit ends, so that its handler still
// answers before the route's watchdog.
inline constexpr auto kStreamedBodyMargin = 10s;

// Connections: a whole request header (and the TLS handshake before the
// first one) must arrive within the header limit, counted from its first
// byte (from the connection's start for the first one), so that a client
// sending it a byte at a time cannot hold its slot for long. A kept-alive
// connection with no new request within the idle limit is closed. A body
// must arrive within its route's time limit, and never less than the body
// minimum. A refused request whose body is left unread gets the linger time
// to stop sending before its connection closes (so that the reply is not
// lost to a reset). An answer whose client takes none of its bytes for the
// write stall time ends its connection; while it waits so, the connection
// gives way to a newcomer of a full table as a waiting one does (a client
// that sends requests and reads no answer held its place for good).
inline constexpr auto kHeaderReadTimeout = 5s;
inline constexpr auto kIdleTimeout = 60s;
inline constexpr auto kBodyReadMinTimeout = 10s;
inline constexpr auto kLingerTimeout = 2s;
inline constexpr auto kWriteStallTimeout = 10s;
// What a connection's socket holds of answers not yet sent, beyond which a
// write waits (TCP_NOTSENT_LOWAT; what is on its way to the client is left to
// the kernel, so a fast or distant client is not slowed). Without it a
// client that sends requests back to back and reads nothing had the server
// produce and hold megabytes of answers (the kernel grows the buffer on a
// fast link) before its writes stalled.
inline constexpr int kUnsentAnswersMax = 64 * 1024;
// The TLS 1.2 cipher suites of the HTTPS servers, in their order of
// preference: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305.
inline constexpr const char* kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                             "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                             "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// A TLS connection's close_notify alert gets this long to go out before the
// connection closes all the same.
inline constexpr auto kCloseNotifyTime = 2s;
// Connections served at once by one server (waiting or in progress),
// at most so many of them from one client address. A newcomer beyond either
// cap takes the place of a connection without a request in progress (idle,
// or its header or handshake incomplete): the longest waiting of its own
// address at its share, else of the address that holds the most; it is
// refused only when every connection in its way has a request in progress.
inline constexpr int kMaxConnections = 128;
inline constexpr int kMaxConnectionsPerAddress = 16;
// A connection closed for a newcomer frees its place at once but ends on its
// own task: a server with so many connections not yet ended (those in the
// table and those on their way out) leaves newcomers in the listen queue.
inline constexpr int kMaxConnectionsAlive = kMaxConnections + kMaxConnections / 2;
// WebSocket channels of one server (they have left its table). A channel
// beyond the caps takes the place of one whose user holds no right its own
// user lacks, of a user with fewer rights first, else the oldest of its own
// address at its share (kMaxConnectionsPerAddress), else of the address that
// holds the most.
inline constexpr int kMaxChannels = kMaxConnections;
// A channel closed for another gets a close frame with this code and the
// reason ("too many channels"), and its close handshake a few seconds
// (the WebSocket layer's close limit); so many channels may be alive at
// once, closing ones included, beyond which the one closing longest is cut.
inline constexpr unsigned short kChannelGivenAwayCode = 1013;  // try again later
inline constexpr int kMaxChannelsAlive = kMaxChannels + kMaxChannels / 2;
// The answer to a WebSocket request for which no place can be made (every
// channel in its way is of a user holding a right its own user lacks, or of
// an address without failed sign-ins while its own has some).
inline constexpr int kChannelsFullStatus = 503;
inline constexpr const char* kChannelsFullText = "Too many channels at once, try again later";
// Channels closed for another user's (a WebSocket channel, the update
// progress channel) are logged at a bounded rate for each pair of users:
// the first lines of an interval as they come, the rest counted in one line.
inline constexpr auto kChannelLogInterval = 1min;
inline constexpr uint32_t kChannelLogBurst = 4;
// webd runs with its open files limit raised to the hard limit. The caps
// above are made smaller in proportion when that limit cannot hold both
// servers full (a plain and a TLS one) with the reserve the rest of the
// process needs (the login stack, settings and log files, report channels),
// counting so many descriptors per connection alive (a TLS one: its socket,
// the table's descriptor of it, its I/O context's three and the certificate
// and key files while its handshake reads them) and per channel alive (its
// socket, the channel set's descriptor of it and its I/O context's three).
inline constexpr long kReservedDescriptors = 256;
inline constexpr int kDescriptorsPerPlainConnection = 3;
inline constexpr int kDescriptorsPerTlsConnection = 7;
inline constexpr int kDescriptorsPerChannel = 5;
// Plain connections wait for their requests parked on one set, served by a
// pool of tasks that run the handlers (TLS connections keep a task each: the
// set cannot see what the TLS layer holds). kPoolLeads tasks wait on the set
// and serve what it reports, many requests per wake-up; one that has
// finished nothing for a whole kPoolTick (a slow handler) gives its place to
// another task, one more being started when none is free (up to
// kMaxConnections). kPoolMinTasks are kept; a task beyond them that has
// waited kPoolTaskIdle for work ends.
inline constexpr int kPoolLeads = 2;
inline constexpr int kPoolMinTasks = 3;
inline constexpr auto kPoolTick = 2ms;
inline constexpr auto kPoolTaskIdle = 10s;

inline constexpr const char* kSessionKeyPath = "/home/system/settings/ssl/private/session.key";
inline constexpr const char* kServerCertPath = "/home/system/settings/ssl/certs/www.crt";
inline constexpr const char* kServerKeyPath = "/home/system/settings/ssl/private/www.key";
inline constexpr const char* kCaCertPath = "/home/system/settings/ssl/certs/ca.crt";
inline constexpr const char* kWebRoot = "/var/www/pdu/";
inline constexpr const char* kRelayClientQueue = "/mq-relays-out-backend";

}  // namespace config
