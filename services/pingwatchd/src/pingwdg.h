// pingwatchd: pings one host with the platform's ping and asks relayd to
// power-cycle the watchdog outlets when it stops answering.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pdu/pingwdg.h"

namespace pingwatchd {

constexpr uint32_t kPassUs = 1000000;
constexpr int kReplyTimeoutS = 1;
// The longest a ping may run, its name lookup included: past it ping is
// ended and the ping counts as failed (-1), well within the heartbeat's time.
constexpr int kPingDeadlineS = 5;
constexpr size_t kLineSize = 512;
constexpr const char* kReplyQueue = "/mq-relays-out-pingwdg";

// 1 when the host may be handed to ping: a name or an address, nothing that
// ping could read as an option or anything else.
bool pingwdgHostValid(const char* host);
// Reads ping's standard output line by line: 1 replies came, 0 none, -1 the
// output lacks the summary ping writes (or holds one that is not ping's).
int pingwdgParse(const std::function<bool(std::string& line)>& nextLine);
// Runs "ping -W timeout -c 1 -q host" (an argument list, no shell) and reads
// its output: 1, 0 or -1 as pingwdgParse; -1 also when it cannot be started,
// the host is not valid, or it did not end within kPingDeadlineS.
int pingwdgPing(const char* host, int timeoutS);

struct Watchdog {
    uint32_t passes = 0;    // since the last ping
    uint32_t failures = 0;  // in a row
    // Hooks: the ping and the reboot request (0 = accepted).
    std::function<int(const char* host)> ping;
    std::function<int()> reboot;
};

// One pass: false when the service must end (a ping that cannot be run).
bool pingwdgPass(Watchdog& w, const PingwdgConfig& config);
// Settings loaded again: the counters go on while the same host stays
// watched; the watch of another host, or one switched on again, counts from
// nothing (failures of a host no longer watched say nothing of this one).
void pingwdgSettingsTake(Watchdog& w, const PingwdgConfig& before, const PingwdgConfig& after);

}  // namespace pingwatchd
