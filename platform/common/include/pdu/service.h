// The one skeleton of every service:
//   install the stop signals, open the system log under the service's ident,
//   create its own endpoints and report, open its clients, open the heartbeat;
//   outer loop: load settings and build the run-time state, refresh the change
//   stamps, start the workers, log "Started", then run the inner loop with a
//   fixed period until the service stops or asks for a reload; stop the
//   workers; after the loops: close everything in reverse order, log
//   "Finished" and return 0, also after a failed start.
//
// The signal handler only sets a flag; the skeleton logs "Signal %d received"
// from the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "pdu/heartbeat.h"

namespace pdu {

// Other accounts can fill /dev/shm and /tmp and crowd the system's tables.
// What a service must make there at its start and cannot for want of room
// (its socket, queue, report segment; pdu/ipc.h RoomWaiter) is tried again
// this often, the heartbeat posted meanwhile; a heartbeat that cannot be made
// for want of room leaves the service running unwatched and is tried again
// as often. A socket a service keeps in such a folder beside one of root's
// alone never holds its start: it serves root's clients at once and makes
// the shared name once there is room, tried as often from the loop.
constexpr int kRoomRetryMs = 1000;

struct ServiceOptions {
    const char* ident = nullptr;             // "[EXTDEV]", "RELAYS", ...
    int logOption = 0x08;                    // LOG_NDELAY; LOG_PID for inputd and its kin
    int facility = 3 << 3;                   // LOG_DAEMON
    uint32_t periodUs = 500000;              // inner-loop period
    std::vector<int> stopSignals{2};         // SIGINT; ledd adds SIGTERM and SIGQUIT
    bool ignoreSigpipe = false;              // maild
    bool heartbeatEachPass = true;           // false: the service posts itself (relayd, acsd)
    const char* startedMessage = "Started";  // each outer pass; nullptr: the service logs its own
    const char* finishedMessage = "Finished";
};

class Service {
public:
    explicit Service(ServiceOptions options);
    virtual ~Service() = default;

    // Runs the whole skeleton; returns the program's exit status (0 unless
    // the service set another).
    int run(int argc, char** argv);

    // True until a stop signal arrived or stop() was called.
    static bool running();
    static void stop();
    // Asks the inner loop to end after the present pass, so that the outer
    // loop reloads the settings and restarts the workers.
    void reload() { reload_ = true; }

    void heartbeat();
    const char* programName() const { return programName_; }
    const ServiceOptions& options() const { return options_; }

protected:
    // The exit status run() returns (a service whose start fails in a way
    // its supervisor must tell apart).
    void setExitStatus(int status) { exitStatus_ = status; }

    // Each close runs whenever its open ran, also when that open failed, so a
    // close must cope with a half-opened state.
    // Own endpoints and report; false ends the service (after cleanup).
    virtual bool openEndpoints() { return true; }
    virtual void closeEndpoints() {}
    // Clients of other services; false ends the service.
    virtual bool openClients() { return true; }
    virtual void closeClients() {}
    // One outer pass: load the settings, build the state, refresh the change
    // stamps, start the workers. false ends the service.
    virtual bool startPass() { return true; }
    // One inner-loop step, run once per period after the heartbeat is posted
    // (heartbeatEachPass); false ends the pass (reload).
    virtual bool step() = 0;
    // End of an outer pass: stop and join the workers.
    virtual void endPass() {}

private:
    friend class StartRoomWaiter;
    bool heartbeatOpen(bool quiet);
    // Tries the heartbeat again once its time has come (a service that runs
    // without it).
    void heartbeatRetry();
    // Tries the sockets' names put off for want of room (pdu/ipc.h
    // unixBindWhenRoom) once their time has come.
    void bindsRetry();

    ServiceOptions options_;
    const char* programName_ = "";
    // Set once by the main thread, posted by any.
    std::atomic<HeartbeatSemaphore*> heartbeat_{nullptr};
    std::chrono::steady_clock::time_point nextHeartbeatTry_{};
    std::chrono::steady_clock::time_point nextBindTry_{};
    std::atomic<bool> reload_{false};
    int exitStatus_ = 0;
};

}  // namespace pdu
