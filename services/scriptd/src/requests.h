// scriptd's request API: the settings copies the requests read, and one
// request turned into one answer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "pdu/cpdus.h"
#include "pdu/devices.h"
#include "pdu/info.h"
#include "pdu/inputs_settings.h"
#include "pdu/lan.h"
#include "pdu/scripts.h"
#include "pdu/scriptsapi.h"

namespace scriptd {

// The settings copies: the main thread loads them, the request thread reads
// them and changes the scripts copy; `lock` keeps the two apart.
struct Context {
    std::mutex lock;
    InputsSettingsRecord inputs{};
    CpdusConfig cpdus{};
    DevicesSettings devices{};
    ScriptsConfig scripts{};
    InfoConfig info{};
    LanConfig lan{};
};

struct RequestHooks {
    std::function<int(uint8_t unit, uint8_t outlet, uint8_t state)> outletSwitch;
    std::function<int(int line, int level)> gpioSet;  // 0 set
    std::function<void(const char* name)> dataFolderRemove;
    // The door hub's power status through extdevd's command channel; 0 done.
    std::function<int(uint8_t doorhub, uint32_t status)> doorhubPower;
    std::string broadcastPath;
};

// Fills answer for request (answer zeroed first). The request is used as
// received: every text in it is read within its field.
void requestHandle(Context& ctx, const RequestHooks& hooks, const ScriptsServiceRequest& request,
                   ScriptsServiceResponse* answer);

// Serves one request and answers it on fd: a name lookup, a TFTP load or a
// door hub request to extdevd on a thread beside, which answers when it ends
// (the request thread goes on meanwhile), every other request at once
// through requestHandle.
void requestServe(Context& ctx, const RequestHooks& hooks, int fd, const ScriptsServiceRequest& request, uid_t sender,
                  ScriptsServiceResponse* answer);

// Waits for requests served beside that use the copies or the hooks (before
// they go).
void requestServeEnd();

// The request socket: "/tmp/scriptsd.sock", mode 0666, credentials passed,
// bound as soon as /tmp has room for it (pdu/ipc.h dgramServerOpen). -1 on
// failure (logged; the service ends).
int requestSocketOpen(const char* path);
// Takes one datagram within timeoutMs: 1 a request of the right size from
// root or scriptuser (request filled, *sender its uid), 0 nothing to serve
// (time-out, wrong size, another sender), -1 a receive error.
int requestReceive(int fd, int timeoutMs, ScriptsServiceRequest* request, uid_t* sender);
// Sends the answer to the request's inbox, only to a socket that belongs to
// the sender. 0 sent.
int requestAnswer(int fd, const ScriptsServiceRequest& request, uid_t sender, const ScriptsServiceResponse& answer);

}  // namespace scriptd
