// The program of webd, with the few things a test build may change.
#pragma once

#include <chrono>
#include <functional>

namespace webd {

struct Hooks {
    // Called after the route table is set up (the test build adds routes).
    std::function<void()> extraRoutes;
    // Length of one idle-logout minute.
    std::chrono::steady_clock::duration logoutMinute = std::chrono::minutes(1);
    // Each route's time limit times this (the test build's crowded machine;
    // the routes it adds itself keep theirs).
    double routeLimitScale = 1.0;
};

int Main(int argc, char** argv, const Hooks& hooks);

}  // namespace webd
