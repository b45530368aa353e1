// pdusimctl: sends one command to pdusim's control socket and prints the reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void usage(FILE* f)
{
    std::fprintf(f,
                 "usage: pdusimctl [-s SOCKET] [--wait SECONDS] [--split] <command...>\n"
                 "  sends one command line to pdusim (default socket: $PDUSIM_SOCKET or /run/pdusim.sock)\n"
                 "  and prints the reply; exit 0 for \"ok\", 1 for \"err\", 2 when pdusim can't be reached.\n"
                 "  --wait: keep trying to connect for up to SECONDS (for start-up).\n"
                 "  --split: print a frame log one entry per line.\n"
                 "  pdusimctl help lists the commands.\n");
}

// Returns a connected socket, or -1 on any failure.
int connectTo(const std::string& path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL in sun_path.
    if (path.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* env = std::getenv("PDUSIM_SOCKET");
    // An empty PDUSIM_SOCKET falls back to the default.
    std::string path = env && *env ? env : "/run/pdusim.sock";
    double wait = 0;
    bool split = false;
    int i = 1;
    // Options end at the first other word, which starts the command. An option missing its
    // argument also ends them and becomes a command word.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-s" || a == "--socket") && i + 1 < argc)
            path = argv[++i];
        else if (a == "--wait" && i + 1 < argc)
            wait = std::atof(argv[++i]);
        else if (a == "--split")
            split = true;
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else
            break;
    }
    // No command words: usage, exit 2.
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    std::string cmd;
    // pdusim writes a picture where it runs: a relative FILE is taken from here.
    const bool picture = argc - i == 3 && std::string(argv[i]) == "fb" && std::string(argv[i + 1]) == "png";
    // k marks the first command word, so k + 2 is FILE. Run in /tmp/w, "fb png out.png" becomes
    // "fb png /tmp/w/out.png"; if getcwd fails the word stays relative.
    for (int k = i; i < argc; ++i) {
        if (!cmd.empty()) cmd += ' ';
        std::string word = argv[i];
        if (picture && i == k + 2 && !word.empty() && word[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) word = std::string(cwd) + "/" + word;
        }
        cmd += word;
    }
    // The reply ends at the first newline, so a newline inside the command would be taken as a
    // second command; it is refused.
    if (cmd.find('\n') != std::string::npos) {
        std::fprintf(stderr, "pdusimctl: a command is one line\n");
        return 2;
    }

    // With no --wait the deadline is now, so there is one attempt.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    int fd;
    while ((fd = connectTo(path)) < 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "pdusimctl: can't reach %s: %s\n", path.c_str(), std::strerror(errno));
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cmd += '\n';
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    for (size_t off = 0; off < cmd.size();) {
        ssize_t w = ::send(fd, cmd.data() + off, cmd.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
            std::fprintf(stderr, "pdusimctl: send: %s\n", std::strerror(errno));
            return 2;
        }
        off += size_t(w);
    }
    std::string reply;
    char buf[65536];
    // Reads until the first newline, end of stream or an error; anything after that newline is
    // dropped.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
        if (reply.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    auto nl = reply.find('\n');
    if (nl == std::string::npos) {
        std::fprintf(stderr, "pdusimctl: no reply\n");
        return 2;
    }
    reply.resize(nl);
    // "ok 3 a | b | c" prints as "ok 3", then a, b and c on lines of their own.
    if (split && reply.rfind("ok ", 0) == 0) {
        size_t sp = reply.find(' ', 3);  // after "ok <count>"
        if (sp != std::string::npos) reply[sp] = '\n';
        for (size_t p; (p = reply.find(" | ")) != std::string::npos;) reply.replace(p, 3, "\n");
    }
    std::printf("%s\n", reply.c_str());
    // Exit 0 for a reply starting with "ok", 1 otherwise.
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
