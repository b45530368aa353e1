/*
 * Holds process-wide values behind small accessors. The logout minutes are an atomic read and
 * written without a lock. The firmware-update owner sits behind a mutex and is set, copied out or
 * reset to empty.
 */
#include "global/global.h"

#include <atomic>
#include <mutex>

namespace global {
namespace {

std::atomic<int> logoutMinutes{5};
std::mutex instanceMutex;
Instance instance;

}  // namespace

void LogoutTimeoutSet(int minutes) { logoutMinutes.store(minutes); }
int LogoutTimeoutGet() { return logoutMinutes.load(); }

bool FwupdateInstanceSet(const std::string& type, int index)
{
    std::lock_guard lock(instanceMutex);
    instance.Type = type;
    instance.Index = index;
    // Always reports success; callers never see false from this setter.
    return true;
}

Instance FwupdateInstanceGet()
{
    std::lock_guard lock(instanceMutex);
    return instance;
}

void FwupdateInstanceReset()
{
    std::lock_guard lock(instanceMutex);
    instance = Instance{};
}

const char* QueueFeedbackNameGet() { return "/backend.in"; }

}  // namespace global
