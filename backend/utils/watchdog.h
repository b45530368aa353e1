// Time limits and the fault catcher of the request frames.
//
// A request that outlives its limit cannot be cancelled (a task cannot be
// stopped from outside): the watchdog logs the frame's line and gives the
// request up, which the frame's callback carries out (the client gets its
// answer and its connection closes); the handler runs on alone and its reply
// is dropped when it returns. A fault (an exception escaping a handler) fails
// its request alone, with the fault and a stack trace in the log.
//
// The process ends only when it cannot go on: when config::kMaxHungHandlers
// given-up handlers have each gone on running config::kHungHandlerTime past
// their limits. They hold their tasks, their connections and whatever they
// locked, every later request of their kind joins them, and only a restart
// (by the service supervisor) frees them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "utils/http.h"

namespace watchdog {

struct Slot;

// Called once, from a task of its own, when a held guard's limit passes.
using GiveUp = std::function<void()>;

class Guard {
public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { End(); }

    // Ends the guard, first waiting for its give-up callback when that runs.
    // true when the request was given up at its limit.
    bool End();

private:
    friend Guard Arm(std::chrono::milliseconds, std::string, GiveUp);
    explicit Guard(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
};

// Gives the request up (line logged, giveUp called) unless the guard has
// ended before limit.
Guard Arm(std::chrono::milliseconds limit, std::string line, GiveUp giveUp = nullptr);

// True when the calling task's outermost guard has given its request up: a
// handler that notices it leaves undone what nobody would see (a session no
// token reaches).
bool GivenUp();

// The time left before the calling task's outermost guard gives its request
// up: zero once it has, milliseconds::max() with no guard held. A handler
// bounds a slow step of its own (a transfer) by it, so that the step's own
// error is the answer, not the limit's.
std::chrono::milliseconds Left();

// Runs fn; false when a fault escaped it, after logging "panic stacktrace: \n"
// and the trace.
bool Catch(const std::function<void()>& fn);

// A request's handler fn under its limit and the fault catcher; w is its
// answer. Given up at the limit, the request is answered with the timeout
// status at once (web::GiveUp); w says the same once fn has returned. A
// fault answers 500.
void Serve(std::chrono::seconds limit, std::string line, web::Response& w, const std::function<void()>& fn);
// The same without a limit.
void Serve(web::Response& w, const std::function<void()>& fn);

// Given-up handlers that have not returned yet.
int Running();

}  // namespace watchdog
