/*
 * Forwards each begin, end and notice call to the service library of the same name, and keeps a
 * cache of the access-control door states. One detached task, started once, asks for the states
 * each second and stores them through acsDoorStatesCacheStore under an exclusive lock. Readers
 * copy the whole struct under a shared lock.
 */
#include "ipc/clients.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "pdu/acs_channel.h"
#include "pdu/statled.h"
#include "pdu/usbcams.h"

namespace clients {

int usbApiBegin() { return ::usbApiBegin(); }
void usbApiEnd() { ::usbApiEnd(); }
int statledApiBegin() { return ::statledApiBegin(); }
void statledApiEnd() { ::statledApiEnd(); }
int statledServUserSet(uint8_t lanIndex, int action, const std::string& user)
{
    // Only action 1 means login; any other value, such as 0 or 2, is sent as a logout.
    return ::statledServUserSet(lanIndex, action == 1 ? STATLED_SERV_USER_LOGIN : STATLED_SERV_USER_LOGOUT,
                                user.c_str());
}
int pduAcsApiBegin() { return ::pduAcsApiBegin(); }
void pduAcsApiEnd() { ::pduAcsApiEnd(); }

namespace {

constexpr auto kAcsDoorStatesPeriod = std::chrono::seconds(1);

std::shared_mutex gDoorStatesMutex;
AcsDoorStates gDoorStates{};

void refreshDoorStates()
{
    AcsDoorStates fresh{};
    // A failed request returns before storing, so readers keep the last good states.
    if (pduAcsGetDoorStates(&fresh) != 0) return;
    acsDoorStatesCacheStore(fresh);
}

}  // namespace

void acsDoorStatesCacheStore(const AcsDoorStates& states)
{
    AcsDoorStates copy = states;
    // A count beyond the array would be read past it.
    if (copy.doorNum > kAcsMaxDoors) copy.doorNum = kAcsMaxDoors;
    std::unique_lock lock(gDoorStatesMutex);
    gDoorStates = copy;
}

void StartAcsDoorStatesCache()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            // Ticks are counted from this start in fixed steps, so a slow request does not shift
            // later ticks.
            auto next = std::chrono::steady_clock::now();
            for (;;) {
                refreshDoorStates();
                next += kAcsDoorStatesPeriod;
                const auto now = std::chrono::steady_clock::now();
                if (next <= now) {
                    // The tick that came during the request runs at once;
                    // the ones after it are dropped.
                    next = now;
                    continue;
                }
                std::this_thread::sleep_until(next);
            }
        }).detach();
    });
}

AcsDoorStates acsDoorStatesGetCached()
{
    // Readers copy at the same time; the store's exclusive lock keeps them from seeing a
    // half-written struct.
    std::shared_lock lock(gDoorStatesMutex);
    return gDoorStates;
}

}  // namespace clients
