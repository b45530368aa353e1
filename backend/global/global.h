// Process-wide values shared by the tasks and handlers of webd.
#pragma once

#include <string>
#include <utility>

namespace global {

// Idle logout time of the sessions, in minutes (0 or less: none). Initially 5.
void LogoutTimeoutSet(int minutes);
int LogoutTimeoutGet();

// The firmware-update owner {"type", "index"}.
struct Instance {
    std::string Type;
    int Index = 0;
};
bool FwupdateInstanceSet(const std::string& type, int index);
Instance FwupdateInstanceGet();
void FwupdateInstanceReset();

// Reply queue of the relay commands sent by the handlers: "/backend.in".
const char* QueueFeedbackNameGet();

}  // namespace global
