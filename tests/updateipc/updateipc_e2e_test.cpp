// libupdateipc against the real SWUpdate daemon in dry-run mode, started by
// the sandbox's stand-in for "/etc/init.d/S80swupdate". The library stops
// programs by name (killall): this runs only in a sandbox with a pid
// namespace of its own, where that reaches the sandbox's processes alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pdu/process.h"
#include "network_ipc.h"
#include "pdusim/testkit.h"
#include "swupdate_status.h"
#include "updateipc.h"

namespace {

using pdusim::testkit::bound;
using pdusim::testkit::settle;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// killall reaches every process it can see: only a pid namespace of the
// sandbox's own, which shows a handful of them, keeps it off the host's.
bool ownPidNamespace()
{
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
        closedir(d);
    }
    return n > 0 && n < 64;
}

int run(std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    return pduProgramRun(argv.data(), true);
}

// One member of a cpio archive in the "crc" form SWUpdate reads.
void cpioAdd(std::string& out, const std::string& name, const std::string& data)
{
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    char head[111];
    std::snprintf(head, sizeof head, "070702%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 0u, 0100644u, 0u, 0u,
                  1u, 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u, (unsigned)name.size() + 1, sum);
    out += head;
    out += name;
    out += '\0';
    out.append((4 - out.size() % 4) % 4, '\0');
    out += data;
    out.append((4 - out.size() % 4) % 4, '\0');
}

std::string sha256(const std::string& path)
{
    const char* const argv[] = {"/usr/bin/sha256sum", path.c_str(), nullptr};
    char out[256] = {};
    pduProgramOutput(argv, out, sizeof out);
    return std::string(out).substr(0, 64);
}

// A signed image of two files for hardware pdu 1.0.
std::string makeImage()
{
    const std::string dir = "/tmp/swu";
    mkdir(dir.c_str(), 0700);
    std::ofstream(dir + "/first.img") << std::string(60000, 'A');
    std::ofstream(dir + "/second.img") << std::string(90000, 'B');
    std::ofstream(dir + "/sw-description")
        << "software = { version = \"1.0.0\"; hardware-compatibility: [ \"1.0\" ]; images: ( "
           "{ filename = \"first.img\"; type = \"raw\"; device = \"/dev/null\"; sha256 = \"" +
            sha256(dir + "/first.img") +
            "\"; }, "
            "{ filename = \"second.img\"; type = \"raw\"; device = \"/dev/null\"; sha256 = \"" +
            sha256(dir + "/second.img") + "\"; } ); };\n";
    EXPECT_EQ(run({"/usr/bin/openssl", "cms", "-sign", "-in", "/tmp/swu/sw-description", "-out",
                   "/tmp/swu/sw-description.sig", "-signer", "/run/swupdate/public.pem", "-inkey", "/tmp/swu/key.pem",
                   "-outform", "DER", "-nosmimecap", "-binary"}),
              0);
    std::string image;
    for (const char* f : {"sw-description", "sw-description.sig", "first.img", "second.img"})
        cpioAdd(image, f, readFile(dir + "/" + f));
    cpioAdd(image, "TRAILER!!!", "");
    return image;
}

// Progress lines until SUCCESS or FAILURE, at most `seconds`.
std::vector<std::string> progressLines(int* fd, double seconds)
{
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && *fd >= 0) {
        pollfd p{*fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char line[512];
        int n = getProgressMessage(fd, line);
        if (n < 0) continue;
        lines.emplace_back(line);
        if (lines.back().find("SUCCESS") != std::string::npos || lines.back().find("FAILURE") != std::string::npos)
            break;
    }
    return lines;
}

// Whether the daemon has finished an install and is idle again: a progress
// channel opened before that would report the end of that install. Before
// its first install the daemon's last result is IDLE; the status calls pass
// through the queued states (START, RUN, SUCCESS) before the present one.
bool installEnded(std::chrono::steady_clock::duration limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        ipc_message msg{};
        if (ipc_get_status_timeout(&msg, 1000) > 0 && msg.data.status.current == IDLE &&
            (msg.data.status.last_result == SUCCESS || msg.data.status.last_result == FAILURE))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool upload(const std::string& image)
{
    int fd = getUploaderIpc("update");
    if (fd < 0) return false;
    size_t sent = 0;
    auto end = std::chrono::steady_clock::now() + bound(std::chrono::seconds(20));
    while (sent < image.size() && std::chrono::steady_clock::now() < end) {
        size_t chunk = std::min<size_t>(4096, image.size() - sent);
        int n = writeUploaderIpc(fd, image.data() + sent, (int)chunk);
        if (n < 0) break;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sent += (size_t)n;
    }
    closeIpc(fd);
    return sent == image.size();
}

TEST(UpdateIpc, TwoFileImageThroughTheDaemon)
{
    if (!ownPidNamespace()) GTEST_SKIP() << "needs a sandbox with its own pid namespace (killall)";
    mkdir("/run/swupdate", 0700);
    mkdir("/tmp/swu", 0700);
    ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/tmp/swu/key.pem",
                   "-out", "/run/swupdate/public.pem", "-days", "30", "-subj", "/CN=pdu-test", "-addext",
                   "extendedKeyUsage=emailProtection", "-addext", "keyUsage=digitalSignature"}),
              0);
    std::string image = makeImage();

    // No daemon: the progress channel is not there, and the caller is not kept waiting.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(getProgressIpc(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound(std::chrono::seconds(2)));
    // The install channel starts the daemon through its init script once.
    ASSERT_TRUE(upload(image));
    EXPECT_NE(readFile("/run/sandbox/standins.log").find("S80swupdate start"), std::string::npos);
    ASSERT_TRUE(installEnded(bound(std::chrono::seconds(30)))) << "the first image's install";

    // With the daemon up: progress from START to SUCCESS.
    // Once the daemon it started listens on its progress channel.
    int progress = -1;
    for (auto end = std::chrono::steady_clock::now() + bound(std::chrono::seconds(30));
         progress < 0 && std::chrono::steady_clock::now() < end;) {
        fwUpdateReset();
        progress = getProgressIpc();
        if (progress < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(progress, 0) << "the daemon's progress channel";
    int notes = getNotifierIpc();
    ASSERT_TRUE(upload(image));
    std::vector<std::string> lines = progressLines(&progress, bound(30));
    ASSERT_FALSE(lines.empty());
    std::string all;
    for (const std::string& l : lines) all += l;
    EXPECT_EQ(lines.front(), "{\"type\":\"status\",\"status\":\"START\"}\r\n") << all;
    EXPECT_EQ(lines.back(), "{\"type\":\"status\",\"status\":\"SUCCESS\"}\r\n") << all;
    EXPECT_NE(all.find("\"name\":\"first.img\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"name\":\"second.img\""), std::string::npos) << all;
    char line[512];
    ASSERT_GT(fwUpdateProgressMessageGetLastStatus(line), 0);
    EXPECT_STREQ(line, "{\"type\":\"status\",\"status\":\"SUCCESS\"}\r\n");
    if (fwUpdateProgressMessageGetLastProgress(line) > 0 &&
        std::string(line).find("\"step\":\"2\"") != std::string::npos) {
        EXPECT_NE(std::string(line).find("second.img"), std::string::npos) << line;
    }
    // The daemon's notifications come as message lines.
    int messages = 0;
    for (int i = 0; i < 200 && notes >= 0; ++i) {
        char note[4160];
        if (getNotifierMessage(&notes, note) > 0) {
            ++messages;
            EXPECT_EQ(std::string(note).rfind("{\"type\":\"message\",\"level\":\"", 0), 0u) << note;
        }
    }
    closeIpc(progress);
    closeIpc(notes);
    EXPECT_GT(messages, 0);
    run({"/etc/init.d/S80swupdate", "stop"});
}

}  // namespace
