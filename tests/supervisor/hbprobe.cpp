// hbprobe: a small service for the supervisor's tests. It runs the common
// service skeleton and posts its heartbeat every pass until told to stall.
//   --ident TAG        syslog tag (default "hbprobe")
//   --facility NAME    daemon (default) or local0..local7
//   --period S         inner-loop period in seconds (default 0.05)
//   --stall-file PATH  when PATH appears: delete it and stop posting for good
//   --say TEXT         log "say TEXT" once at start
//   --stubborn         after SIGINT, never finish (to be killed)
//   --listen PORT      answer "hbprobe\n" to every TCP connection on PORT
//   --socket PATH      bind a datagram socket at PATH at start (as a service's endpoint)
// The value of PROBE_GREETING, when set, is logged as "greeting VALUE".
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/ipc.h"
#include "pdu/service.h"

namespace {

struct Args {
    std::string ident = "hbprobe";
    int facility = LOG_DAEMON;
    double period = 0.05;
    std::string stallFile;
    std::string say;
    bool stubborn = false;
    int listenPort = 0;
    std::string socketPath;
};

int facilityByName(const std::string& name)
{
    static const int locals[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                 LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
    if (name.size() == 6 && name.compare(0, 5, "local") == 0 && name[5] >= '0' && name[5] <= '7') {
        return locals[name[5] - '0'];
    }
    return LOG_DAEMON;
}

class Probe : public pdu::Service {
public:
    Probe(const Args& args, pdu::ServiceOptions options) : pdu::Service(std::move(options)), args_(args) {}

protected:
    bool openEndpoints() override
    {
        if (!args_.socketPath.empty()) {
            socket_ = pdu::dgramServerBind(args_.socketPath.c_str());
            if (socket_ < 0) {
                syslog(LOG_ERR, "Unable to bind %s: %m", args_.socketPath.c_str());
                return false;
            }
            syslog(LOG_INFO, "bound %s", args_.socketPath.c_str());
        }
        if (args_.listenPort <= 0) {
            return true;
        }
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(args_.listenPort));
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listener_, 8) != 0) {
            syslog(LOG_ERR, "Unable to listen on port %d: %m", args_.listenPort);
            return false;
        }
        return true;
    }

    bool startPass() override
    {
        syslog(LOG_INFO, "pid %d", static_cast<int>(getpid()));
        if (!args_.say.empty()) {
            syslog(LOG_INFO, "say %s", args_.say.c_str());
        }
        if (const char* greeting = std::getenv("PROBE_GREETING")) {
            syslog(LOG_INFO, "greeting %s", greeting);
        }
        return true;
    }

    bool step() override
    {
        if (!stalled_ && !args_.stallFile.empty() && access(args_.stallFile.c_str(), F_OK) == 0) {
            unlink(args_.stallFile.c_str());
            stalled_ = true;
            syslog(LOG_WARNING, "stalling");
        }
        if (!stalled_) {
            heartbeat();
        }
        for (int c; listener_ >= 0 && (c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            static const char kHello[] = "hbprobe\n";
            ssize_t ignored = send(c, kHello, sizeof kHello - 1, MSG_NOSIGNAL);
            (void)ignored;
            close(c);
        }
        return true;
    }

    void closeEndpoints() override
    {
        if (listener_ >= 0) {
            close(listener_);
        }
        if (socket_ >= 0) {
            pdu::dgramClose(socket_, args_.socketPath.c_str());
        }
        while (args_.stubborn) {
            pause();
        }
    }

private:
    Args args_;
    bool stalled_ = false;
    int listener_ = -1;
    int socket_ = -1;
};

}  // namespace

int main(int argc, char** argv)
{
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (opt == "--stubborn") {
            args.stubborn = true;
            continue;
        }
        ++i;
        if (opt == "--ident") {
            args.ident = value;
        } else if (opt == "--facility") {
            args.facility = facilityByName(value);
        } else if (opt == "--period") {
            args.period = std::atof(value);
        } else if (opt == "--stall-file") {
            args.stallFile = value;
        } else if (opt == "--listen") {
            args.listenPort = std::atoi(value);
        } else if (opt == "--socket") {
            args.socketPath = value;
        } else if (opt == "--say") {
            args.say = value;
        }
    }
    pdu::ServiceOptions options;
    options.ident = args.ident.c_str();
    options.facility = args.facility;
    options.periodUs = static_cast<uint32_t>(args.period * 1e6);
    options.heartbeatEachPass = false;
    return Probe(args, options).run(argc, argv);
}
