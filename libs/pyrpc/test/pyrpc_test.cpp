// Both sides of the script-device channel in one process, and python3 as an
// independent script side that packs the messages with struct.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "pdusim/testkit.h"
#include "pyrpc.h"

namespace {

using pdusim::testkit::bound;
using pdusim::testkit::boundMs;

// Builds the service's socket path by hand rather than with the header's format macro, so these
// tests check the library against their own spelling of the name.
std::string requestPath(const std::string& n) { return "/tmp/mpydev-" + n + "-serv.sock"; }
std::string responsePath(const std::string& n) { return "/tmp/mpydev-" + n + "-client.sock"; }

// Uses lstat so that a link counts as present by itself, without following it; a dangling link or
// a plain file at the path also counts.
bool exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Zeroes every byte, padding included, so whole-message memcmp comparisons are defined. All 16
// slots get tags 100 to 115 whatever the count. Callers also pass 0 or out-of-range counts, either
// to get a receive buffer or to test rejection.
std::unique_ptr<ScriptRequestMessage> request(int count)
{
    auto m = std::make_unique<ScriptRequestMessage>();
    std::memset(m.get(), 0, sizeof *m);
    m->count = uint8_t(count);
    for (int i = 0; i < kScriptMaxRequests; ++i) m->requests[i].tag = 100 + i;
    return m;
}

// A datagram of any size to a path.
bool sendRaw(const std::string& path, size_t size)
{
    // The socket stays unbound, and its result goes unchecked. The only thing under test is how
    // the receiver treats a datagram of the given size.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    std::string data(size, 'x');
    bool ok = sendto(fd, data.data(), size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(size);
    close(fd);
    return ok;
}

TEST(Pyrpc, ErrorTexts)
{
    EXPECT_STREQ(mpydevErrorStringGet(MPYDEV_OK), "Operation was successfull\n");
    EXPECT_STREQ(mpydevErrorStringGet(MPYDEV_ERR_NOTHING), "Got no request/response!\n");
    EXPECT_STREQ(mpydevErrorStringGet(6), errorStrings[6]);
    // Code 8 is one past the last of the eight texts, so the lookup gives nullptr.
    EXPECT_EQ(mpydevErrorStringGet(8), nullptr);
}

TEST(Pyrpc, NullsAndCounts)
{
    auto m = request(1);
    ScriptResponseMessage r{};
    EXPECT_EQ(mpydevInitRequests(nullptr), MPYDEV_ERR_NULL);
    EXPECT_EQ(mpydevInitRequests(""), MPYDEV_ERR_NULL);
    EXPECT_EQ(mpydevDeinitRequests(nullptr), MPYDEV_ERR_NULL);
    EXPECT_EQ(mpydevRecieveRequests("a", nullptr, 0), MPYDEV_ERR_NULL);
    EXPECT_EQ(mpydevSendResponses(nullptr, &r), MPYDEV_ERR_NULL);
    EXPECT_EQ(mpydevSendRequests("a", nullptr), MPYDEV_ERR_NULL);
    EXPECT_EQ(mpydevRecieveResponses(nullptr, &r, 0), MPYDEV_ERR_NULL);
    // Names not open.
    EXPECT_EQ(mpydevRecieveRequests("closed", m.get(), 0), MPYDEV_ERR_REQUEST_SOCKET);
    // A name never opened gives its side's socket error on receive and send. Closing such a name
    // returns MPYDEV_OK, so closing twice is harmless.
    EXPECT_EQ(mpydevSendResponses("closed", &r), MPYDEV_ERR_REQUEST_SOCKET);
    EXPECT_EQ(mpydevRecieveResponses("closed", &r, 0), MPYDEV_ERR_RESPONSE_SOCKET);
    EXPECT_EQ(mpydevDeinitRequests("closed"), MPYDEV_OK);
    // Counts out of range send nothing (and bind nothing).
    for (int count : {0, 17}) {
        // Counts 0 and 17 (one past kScriptMaxRequests) are rejected before the script table is
        // searched. No response socket is bound, as the check after the loop shows.
        m->count = uint8_t(count);
        EXPECT_EQ(mpydevSendRequests("counts", m.get()), MPYDEV_ERR_TOO_MUCH) << count;
    }
    EXPECT_FALSE(exists(responsePath("counts")));
}

TEST(Pyrpc, ServiceSideLifecycle)
{
    ASSERT_EQ(mpydevInitRequests("dev1"), MPYDEV_OK);
    // The second call finds the name in the service table and returns before binding, so one
    // socket serves both calls.
    ASSERT_EQ(mpydevInitRequests("dev1"), MPYDEV_OK) << "twice: one socket";
    struct stat st;
    ASSERT_EQ(stat(requestPath("dev1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // restrictMode sets 0660 whether or not the scripts account exists; only the socket's group
    // depends on it.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "not world-writable";

    auto m = request(1);
    EXPECT_EQ(mpydevRecieveRequests("dev1", m.get(), 20), MPYDEV_ERR_NOTHING) << "no script";
    ScriptResponseMessage r{};
    // The entry's sender is still 0 and no response socket stands at the name, so the send fails.
    EXPECT_EQ(mpydevSendResponses("dev1", &r), MPYDEV_ERR_SEND_RESPONSE) << "no response socket yet";

    // Datagrams of another size are dropped; the right size is read.
    ASSERT_TRUE(sendRaw(requestPath("dev1"), 4355));
    // 4355 is one byte short of sizeof(ScriptRequestMessage) == 4356, and receive accepts only a
    // read of exactly that size.
    EXPECT_EQ(mpydevRecieveRequests("dev1", m.get(), 100), MPYDEV_ERR_NOTHING);
    ASSERT_TRUE(sendRaw(requestPath("dev1"), 4357));
    // 4357 is one byte too long. The library reports the datagram's whole length, which is not
    // 4356, so this is dropped as well.
    EXPECT_EQ(mpydevRecieveRequests("dev1", m.get(), 100), MPYDEV_ERR_NOTHING);
    ASSERT_TRUE(sendRaw(requestPath("dev1"), 4356));
    EXPECT_EQ(mpydevRecieveRequests("dev1", m.get(), boundMs(100)), MPYDEV_OK);

    EXPECT_EQ(mpydevDeinitRequests("dev1"), MPYDEV_OK);
    EXPECT_FALSE(exists(requestPath("dev1")));
    // Closing removed both the socket file and the table entry, so the name now counts as not
    // open.
    EXPECT_EQ(mpydevRecieveRequests("dev1", m.get(), 0), MPYDEV_ERR_REQUEST_SOCKET);
}

TEST(Pyrpc, UnsafeNamesOpenNothing)
{
    // The names hold a slash or "..", and the last has 21 characters. strlen >= kMpydevNameLength
    // (21) rejects it. Each side returns its own socket error.
    for (const char* name : {"/", "a/b", "..", "x..y", "../../etc/x", "123456789012345678901"}) {
        EXPECT_EQ(mpydevInitRequests(name), MPYDEV_ERR_REQUEST_SOCKET) << name;
        auto m = request(1);
        EXPECT_EQ(mpydevSendRequests(name, m.get()), MPYDEV_ERR_RESPONSE_SOCKET) << name;
    }
    // Whatever another account put at the name makes way: a file, a link.
    {
        std::ofstream(requestPath("plain")) << "planted";
    }
    ASSERT_EQ(symlink("/etc/passwd", requestPath("linked").c_str()), 0);
    for (const char* name : {"plain", "linked"}) {
        // A planted file and a link to /etc/passwd are both cleared, and a real socket is bound in
        // their place. The check uses lstat, so the link itself is not followed.
        EXPECT_EQ(mpydevInitRequests(name), MPYDEV_OK) << name;
        struct stat st {};
        EXPECT_TRUE(lstat(requestPath(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << name;
        EXPECT_EQ(mpydevDeinitRequests(name), MPYDEV_OK);
    }
    // A socket left behind by an earlier run is replaced.
    ASSERT_EQ(mpydevInitRequests("stale"), MPYDEV_OK);
    ASSERT_EQ(mpydevDeinitRequests("stale"), MPYDEV_OK);
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", requestPath("stale").c_str());
        // Binding and closing without an unlink leaves a socket file with no reader, the kind of
        // leftover that init must replace.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    EXPECT_EQ(mpydevInitRequests("stale"), MPYDEV_OK);
    EXPECT_EQ(mpydevDeinitRequests("stale"), MPYDEV_OK);
}

TEST(Pyrpc, RoundTripBothSides)
{
    ASSERT_EQ(mpydevInitRequests("s0"), MPYDEV_OK);
    auto m = request(2);
    m->requests[0].type = SCRIPT_REQ_MODBUS_READ;
    m->requests[0].u.modbus.function = 3;
    m->requests[0].u.modbus.first = 0x10;
    m->requests[0].u.modbus.count = 2;
    m->requests[1].type = SCRIPT_REQ_TEXT1;
    std::strcpy(m->requests[1].u.text, "hello");
    // The first send for a name binds the script side's response socket "s0-client", which the
    // service later answers to.
    ASSERT_EQ(mpydevSendRequests("s0", m.get()), MPYDEV_OK);
    auto got = request(0);
    ASSERT_EQ(mpydevRecieveRequests("s0", got.get(), boundMs(500)), MPYDEV_OK);
    // Comparing all 4356 bytes also covers padding and the unused slots with their tags.
    EXPECT_EQ(std::memcmp(got.get(), m.get(), sizeof *m), 0);

    ScriptResponseMessage r{};
    r.count = 2;
    // Braced order follows the struct: ok=1, pad, error=0, length=5, five data bytes, pad2,
    // tag=100.
    r.responses[0] = {1, {}, 0, 5, {4, 0, 1, 0, 2}, {}, 100};
    r.responses[1] = {1, {}, 0, 0, {}, {}, 101};
    ASSERT_EQ(mpydevSendResponses("s0", &r), MPYDEV_OK);
    ScriptResponseMessage back{};
    ASSERT_EQ(mpydevRecieveResponses("s0", &back, boundMs(500)), MPYDEV_OK);
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
    // Only one response datagram was sent, so a second receive waits 10 ms and gets nothing.
    EXPECT_EQ(mpydevRecieveResponses("s0", &back, 10), MPYDEV_ERR_NOTHING);
    mpydevDeinitRequests("s0");
}

// Runs body as the scripts account (uid 4100) in a child; its exit status.
template <typename Body>
int asScriptsAccount(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user id is no longer root, setresgid would fail. Exit 2
        // means the switch failed; 1 means the body returned false.
        if (setresgid(4100, 4100, 4100) != 0 || setresuid(4100, 4100, 4100) != 0) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // -1 when the child did not exit normally, for example when killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The service answers only to a response socket of the request's sender:
// one swapped for root's own after the request is not written to.
TEST(Pyrpc, ResponsesOnlyToTheSendersSocket)
{
    if (!getpwuid(4100)) GTEST_SKIP() << "the sandbox maps no second account";
    ASSERT_EQ(mpydevInitRequests("sw"), MPYDEV_OK);
    // 0666 lets uid 4100 send even when its group is not the socket's group, such as when no
    // scriptuser account exists.
    chmod(requestPath("sw").c_str(), 0666);
    unlink(responsePath("sw").c_str());
    ASSERT_EQ(asScriptsAccount([] {
                  auto m = request(1);
                  return mpydevSendRequests("sw", m.get()) == MPYDEV_OK;
              }),
              0);
    auto got = request(0);
    // This receive stores uid 4100 as the entry's sender, so the response may go only to a socket
    // owned by that uid.
    ASSERT_EQ(mpydevRecieveRequests("sw", got.get(), boundMs(500)), MPYDEV_OK);
    // The account's socket is gone; a socket of root's stands at the name.
    unlink(responsePath("sw").c_str());
    const int root = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", responsePath("sw").c_str());
    ASSERT_EQ(bind(root, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ScriptResponseMessage r{};
    r.count = 1;
    // The socket at the name now belongs to root, not the recorded sender 4100, so sendTo with the
    // owner check fails.
    EXPECT_EQ(mpydevSendResponses("sw", &r), MPYDEV_ERR_SEND_RESPONSE);
    char byte;
    // A nonblocking recv that finds no datagram returns -1, which shows root's socket got nothing.
    EXPECT_LT(recv(root, &byte, 1, MSG_DONTWAIT), 0) << "root's socket got the response";
    close(root);
    unlink(responsePath("sw").c_str());
    mpydevDeinitRequests("sw");
}

// The layout as an outside script packs it.
TEST(Pyrpc, PythonScriptSide)
{
    ASSERT_EQ(mpydevInitRequests("py"), MPYDEV_OK);
    const char* script = R"PY(
import socket, struct, os, sys
req = b''
# a Modbus read of 2 registers from 0x10, tag 7; a value request index 99 = 7, tag 8
r0 = struct.pack('<IIHH256sI', 1, 3, 0x10, 2, b'', 7)
r1 = struct.pack('<IB3xI256sI', 5, 99, 7, b'', 8)
msg = struct.pack('<B3x', 2) + r0 + r1 + b'\0' * (272 * 14)
assert len(msg) == 4356
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
path = '/tmp/mpydev-py-client.sock'
if os.path.exists(path): os.unlink(path)
s.bind(path)
s.settimeout(float(os.environ['PYRPC_WAIT']))
s.sendto(msg, '/tmp/mpydev-py-serv.sock')
data = s.recv(8192)
assert len(data) == 4420, len(data)
count = data[0]
ok, err, ln = struct.unpack_from('<B3xIB', data, 4)
payload = data[4 + 9:4 + 9 + ln]
tag0 = struct.unpack_from('<I', data, 4 + 272)[0]
tag1 = struct.unpack_from('<I', data, 4 + 276 + 272)[0]
print(count, ok, err, payload.hex(), tag0, tag1)
)PY";
    // The script is passed through an environment variable so the shell never parses its quotes.
    // PYRPC_WAIT sets the script's recv time-out in seconds.
    std::string cmd = "python3 -c \"$PYSCRIPT\" 2>&1";
    setenv("PYSCRIPT", script, 1);
    setenv("PYRPC_WAIT", std::to_string(bound(30)).c_str(), 1);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    auto got = request(0);
    // python3 starts slowly on a loaded machine: the wait ends with its request.
    ASSERT_EQ(mpydevRecieveRequests("py", got.get(), boundMs(30000)), MPYDEV_OK);
    EXPECT_EQ(got->count, 2);
    EXPECT_EQ(got->requests[0].type, SCRIPT_REQ_MODBUS_READ);
    EXPECT_EQ(got->requests[0].u.modbus.function, 3u);
    EXPECT_EQ(got->requests[0].u.modbus.first, 0x10);
    EXPECT_EQ(got->requests[0].u.modbus.count, 2);
    EXPECT_EQ(got->requests[0].tag, 7u);
    EXPECT_EQ(got->requests[1].type, SCRIPT_REQ_VALUE);
    EXPECT_EQ(got->requests[1].u.value.index, 99);
    EXPECT_EQ(got->requests[1].u.value.value, 7u);
    EXPECT_EQ(got->requests[1].tag, 8u);

    ScriptResponseMessage r{};
    r.count = 2;
    // Five data bytes, tag 7. The script prints them as hex "0412340009", followed by both slots'
    // tags.
    r.responses[0] = {1, {}, 0, 5, {4, 0x12, 0x34, 0, 9}, {}, 7};
    r.responses[1] = {1, {}, 0, 0, {}, {}, 8};
    ASSERT_EQ(mpydevSendResponses("py", &r), MPYDEV_OK);
    char line[256] = {};
    std::string out;
    while (fgets(line, sizeof line, p)) out += line;
    // pclose returns 0 only when python3 exited cleanly, meaning every assert in the script held.
    // The output is shown on failure.
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out, "2 1 0 0412340009 7 8\n");
    mpydevDeinitRequests("py");
}

// Last: the script side has no close, so its table stays full.
TEST(Pyrpc, FiftyNamesPerSide)
{
    auto m = request(1);
    for (int i = 0; i < kMpydevMaxNames; ++i) {
        std::string n = "s" + std::to_string(i);
        ASSERT_EQ(mpydevInitRequests(n.c_str()), MPYDEV_OK) << n;
        // Each round binds one service socket and one script response socket, and the script
        // side's request stays queued at "sN".
        ASSERT_EQ(mpydevSendRequests(n.c_str(), m.get()), MPYDEV_OK) << n;
    }
    // With 50 entries, bindEntry refuses before binding and closes its socket, so no file is left
    // at "s50" (checked next).
    EXPECT_EQ(mpydevInitRequests("s50"), MPYDEV_ERR_REQUEST_SOCKET);
    EXPECT_FALSE(exists(requestPath("s50")));
    EXPECT_EQ(mpydevSendRequests("s50", m.get()), MPYDEV_ERR_RESPONSE_SOCKET);
    // A closed name makes room again (later entries move up).
    EXPECT_EQ(mpydevDeinitRequests("s3"), MPYDEV_OK);
    // Removing "s3" shifts later entries up one place. "s49" is still found by name, and its
    // request from the loop is still queued.
    EXPECT_EQ(mpydevRecieveRequests("s49", m.get(), boundMs(50)), MPYDEV_OK);
    EXPECT_EQ(mpydevInitRequests("s50"), MPYDEV_OK);
    // This closes only the service side's names; the script side's table stays full, which is why
    // this test runs last.
    for (int i = 0; i <= kMpydevMaxNames; ++i) mpydevDeinitRequests(("s" + std::to_string(i)).c_str());
}

}  // namespace
