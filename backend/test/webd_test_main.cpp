// webd with routes that only the tests use.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "main/routes.h"
#include "main/webd.h"

namespace {

using namespace std::chrono_literals;

// Held past its 1-second limit.
void holdGet(web::Response& w, const web::Request&, const std::string&)
{
    std::this_thread::sleep_for(5s);
    w.body = "released\n";
}

void faultGet(web::Response&, const web::Request&, const std::string&)
{
    throw std::runtime_error("test fault");
}

// Echoes text messages until the peer closes.
void echoEndpoint(web::Response& w, const web::Request& r, const std::string& user)
{
    auto ws = web::Upgrade(w, r);
    if (!ws) {
        return;
    }
    std::thread([ws = std::move(ws), user] {
        ws->WriteText("hello " + user);
        std::string message;
        while (ws->ReadText(&message)) {
            if (!ws->WriteText(message)) break;
        }
    }).detach();
}

// A stream that never finishes by itself, like a camera stream.
void streamGet(web::Response& w, const web::Request& r, const std::string&)
{
    w.set("Content-Type", "text/plain");
    auto stream = web::BeginStream(w, r);
    for (unsigned n = 0; stream && stream->Write("tick " + std::to_string(n) + "\n"); ++n) {
        std::this_thread::sleep_for(100ms);
    }
}

void addTestRoutes()
{
    auto& t = routes::Routes();
    t.add("/test_hold.fcgi", holdGet, handlers::noSuchMethodHandler, 1, routes::Frame::Request);
    t.add("/test_fault.fcgi", faultGet, handlers::noSuchMethodHandler, 10, routes::Frame::Request);
    t.add("/test_ws", echoEndpoint, handlers::noSuchMethodHandler, 10, routes::Frame::WebSocket);
    t.add("/test_stream.fcgi", streamGet, handlers::noSuchMethodHandler, 0, routes::Frame::Stream);
}

}  // namespace

int main(int argc, char** argv)
{
    webd::Hooks hooks;
    hooks.extraRoutes = addTestRoutes;
    hooks.logoutMinute = 1s;
    const int status = webd::Main(argc, argv, hooks);
    std::fflush(nullptr);
    _exit(status);
}
