// The door scenario acsd's tests and benchmark with extdevd share: pdusim's
// line 2 with a door hub and the card lock behind it, a second hub with the
// keypad panel; the devices settings naming them; one door "d" (readers: the
// panel and the lock; lock: the card lock; opening sensor: the first hub's
// door contact) and user u with PIN 1234 and card 1001. DoorScenario starts
// it all (the simulator, extdevd, then acsd) and stops it again.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>

#include "extdevd_harness.h"
#include "pdu/acs_channel.h"
#include "pdu/lockcards.h"
#include "pdu/sensors.h"

namespace acsd_extdevd {

using namespace extdevd_e2e;

inline const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "doorhub", "id": "hubA", "address": 1, "sw": 263},
    {"type": "doorhub", "id": "hubB", "address": 2, "sw": 262},
    {"type": "cardlock", "id": "lock", "address": 9, "hub": "hubA"},
    {"type": "keypad", "id": "pad", "address": 9, "hub": "hubB"}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

constexpr SensorUri kHubA = 1, kLock = 3;
constexpr int kLockAddress = 51;  // hub index 0 shifts by 50, the lock sits at 1 behind it
inline const std::string kCards = std::string(PDU_LOCK_CARDS_DIR) + "/lockA.json";
inline const std::string kAcs = std::string(kSettings) + "/acs.json";

// Written whole: acsd never reads half a file.
inline void writeAtomic(const std::string& path, const std::string& text)
{
    writeFile(path + ".tmp", text);
    ::rename((path + ".tmp").c_str(), path.c_str());
}

// User userName (PIN 1234, card 1001) and `more` users with cards 5000...
inline void writeAcs(const std::string& userName, int more = 0)
{
    const std::string door = std::to_string(doorhubDoorUriGet(kHubA));
    std::string users = R"({"name":")" + userName + R"(","cardID":1001,"cardType":1,"password":"1234","zones":[0]})";
    for (int i = 0; i < more; ++i)
        users += R"(,{"name":"p)" + std::to_string(i) + R"(","cardID":)" + std::to_string(5000 + i) +
            R"(,"cardType":1,"password":"","zones":[0]})";
    writeAtomic(kAcs,
                R"({"traps":true,"doors":[{"name":"d","readers":[4,3],"lock":3,"sensor":)" + door +
                    R"(,"hasButton":false,"button":-1,"device2FA":-1}],"doorGroups":[],)"
                    R"("zones":[{"name":"z","doors":[0],"doorGroups":[]}],"users":[)" +
                    users + "]}");
}

// Writes of the open value to the lock's open register.
inline int openWrites(const std::vector<Frame>& log)
{
    int n = 0;
    for (const Frame& f : log) {
        if (f.in && hexByte(f.hex, 0) == kLockAddress && hexByte(f.hex, 1) == 6 && hexByte(f.hex, 2) == 0x20 &&
            hexByte(f.hex, 3) == 0x04 && hexByte(f.hex, 5) == 0x33) {
            ++n;
        }
    }
    return n;
}

// The devices, their settings and the access-control settings, before
// extdevd and acsd start.
inline void writeSetup()
{
    writeSerial(serialSettings());
    writeDevices({"Hub A;1;1;0;0;1;2;10;2", "Hub B;1;2;0;0;1;2;10;2", "Lock;1;3;1;1;1;2;4;2", "Pad;1;4;0;0;0;2;5;2"});
    writeTemplate(1, R"({"id":1,"baud":9600,"lockAddr":1,"displayAddr":2,"devicesBaud":19200})");
    writeTemplate(2, R"({"id":2,"baud":9600,"lockAddr":1,"displayAddr":3,"devicesBaud":19200})");
    writeTemplate(3, R"({"id":1,"open_timeout":8,"cards":"lockA.json","dh":1,"device2FA":-1})");
    writeTemplate(4, R"({"addr":1,"dh":2,"fields":[{"type":"sens","icon":"power","uri":-1}]})");
    writeFile(kCards, R"({"cards":[]})");
    writeAcs("u");
}

// The scenario running: the simulator, extdevd with the lock up, acsd
// started. Every wait is a bound of the kit.
class DoorScenario {
public:
    // Empty settings and state, the setup written, the programs started;
    // false when one of them did not come up.
    bool start()
    {
        logStart_ = syslogText().size();
        reportClear();
        if (std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu /home/system/state") != 0) return false;
        sim_ = std::make_unique<pdusim::testkit::Simulator>(kScenario);
        writeSetup();
        extdevd_ = spawn({buildDir() + "/bin/extdevd"});
        if (!waitFor([&] { return logged("[EXTDEV]: Started") > 0; }, kLogWait)) return false;
        if (!waitEntry(
                kLock,
                [](const ExtdevReportEntry& e) {
                    return e.status == PDU_STATUS_NORMAL && e.state != DEVICE_STATE_STARTING;
                },
                bound(15)))
            return false;
        acsd_ = spawn({buildDir() + "/bin/acsd"});
        return logShows("[ACS]: Started", bound(20));
    }

    // acsd's exit status (-1 when it was not running), after extdevd and the
    // simulator are stopped too.
    int stop()
    {
        const int status = acsd_ > 0 ? stopAndWait(acsd_) : -1;
        acsd_ = -1;
        if (extdevd_ > 0) stopAndWait(extdevd_);
        extdevd_ = -1;
        sim_.reset();
        return status;
    }

    ~DoorScenario() { stop(); }

    // The log since the start.
    std::string log() const { return syslogText().substr(logStart_); }
    int logged(const std::string& what) const { return countOf(log(), what); }
    bool logShows(const std::string& what, double seconds = kLogWait) const
    {
        return waitFor([&] { return logged(what) > 0; }, seconds);
    }
    std::string sim(const std::string& c) const { return sim_->command(c); }
    pdusim::testkit::Simulator& simulator() { return *sim_; }
    pid_t acsd() const { return acsd_; }

private:
    std::unique_ptr<pdusim::testkit::Simulator> sim_;
    pid_t extdevd_ = -1, acsd_ = -1;
    size_t logStart_ = 0;
};

// The user scripts' account of the sandbox: false when it has none (run as
// an ordinary user, the sandbox maps no second id).
inline bool scriptsAccount(uid_t* uid, gid_t* gid)
{
    const passwd* p = getpwnam("scriptuser");
    if (!p) return false;
    *uid = p->pw_uid;
    *gid = p->pw_gid;
    return true;
}

// A process of the scripts account that sends access-control requests to
// one of acsd's sockets, without pause, until it is stopped: every one is
// refused (only root and acsd's own user are served).
class RequestFlood {
public:
    RequestFlood(uid_t uid, gid_t gid, const char* socketPath = PDU_ACS_SOCKET)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ != 0) {
            close(ready[1]);
            ready_ = ready[0];
            return;
        }
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::strcpy(to.sun_path, socketPath);
        AcsRequest r{};
        r.type = std::strcmp(socketPath, PDU_ACS_SOCKET) == 0 ? ACS_REQUEST_PASSWORD : ACS_REQUEST_DOOR_STATES;
        r.reader = 4;
        std::memcpy(r.password, "1234", 4);
        for (unsigned sent = 0;; ++sent) {
            if (sent == kSentWhenReady) (void)!write(ready[1], "r", 1);
            sendto(fd, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    ~RequestFlood() { stop(); }

    // True once the flood has sent its first requests (within seconds).
    bool started(double seconds)
    {
        pollfd p{ready_, POLLIN, 0};
        return ready_ >= 0 && poll(&p, 1, static_cast<int>(seconds * 1000)) == 1;
    }
    void stop()
    {
        if (pid_ > 0) stopAndWait(pid_, SIGKILL);
        pid_ = -1;
        if (ready_ >= 0) close(ready_);
        ready_ = -1;
    }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

private:
    static constexpr unsigned kSentWhenReady = 100;  // well past the sockets' queues
    pid_t pid_ = -1;
    int ready_ = -1;
};

}  // namespace acsd_extdevd
