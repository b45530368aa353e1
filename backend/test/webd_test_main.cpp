// webd with routes that only the tests use.

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "main/routes.h"
#include "main/webd.h"
#include "pdusim/testkit.h"

namespace {

using namespace std::chrono_literals;

// Held past its 1-second limit, however late a loaded machine's watchdog acts.
void holdGet(web::Response& w, const web::Request&, const std::string&)
{
    std::this_thread::sleep_for(pdusim::testkit::bound(5s));
    w.body = "released\n";
}

void faultGet(web::Response&, const web::Request&, const std::string&) { throw std::runtime_error("test fault"); }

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

// Takes its body into a file; answers the body's length, its SHA-256 and
// the file's path.
void uploadPost(web::Response& w, const web::Request& r, const std::string&)
{
    std::ifstream in(r.bodyFile, std::ios::binary);
    if (r.bodyFile.empty() || !in) {
        web::Error(w, "no body file", 400);
        return;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> chunk(64 * 1024);
    std::size_t length = 0;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
        length += static_cast<std::size_t>(in.gcount());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    w.body = std::to_string(length) + " " + hex + " " + r.bodyFile + "\n";
}

// Answers its query: tells pipelined answers apart.
void echoGet(web::Response& w, const web::Request& r, const std::string&) { w.body = r.rawQuery + "\n"; }

// Handlers that wait until a request to /test_release.fcgi lets them go (at
// most a calm machine's 20 s): slow handlers whose end the test decides.
// /test_waiting.fcgi answers once as many wait as its query says (or after
// that time). Both stretched once, with their routes' limits (a calm
// machine's 30 s), so the wait always ends inside the limit.
std::chrono::milliseconds waitMost{20s};
int waitRouteLimitSeconds = 30;

struct Release {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned round = 0;
    int waiting = 0;
};

Release& release()
{
    static Release r;
    return r;
}

void waitGet(web::Response& w, const web::Request&, const std::string&)
{
    Release& r = release();
    std::unique_lock lock(r.mutex);
    const unsigned round = r.round;
    ++r.waiting;
    r.changed.notify_all();
    const bool released = r.changed.wait_for(lock, waitMost, [&] { return r.round != round; });
    --r.waiting;
    w.body = released ? "released\n" : "not released\n";
}

void waitingGet(web::Response& w, const web::Request& r, const std::string&)
{
    const int expected = std::atoi(r.rawQuery.c_str());
    Release& g = release();
    std::unique_lock lock(g.mutex);
    g.changed.wait_for(lock, waitMost, [&] { return g.waiting >= expected; });
    w.body = std::to_string(g.waiting) + " waiting\n";
}

void releaseGet(web::Response& w, const web::Request&, const std::string&)
{
    Release& g = release();
    std::lock_guard lock(g.mutex);
    ++g.round;
    g.changed.notify_all();
    w.body = std::to_string(g.waiting) + " released\n";
}

void addTestRoutes()
{
    auto& t = routes::Routes();
    const double slowness = pdusim::testkit::slowness();
    waitMost = std::chrono::duration_cast<std::chrono::milliseconds>(20s * slowness);
    waitRouteLimitSeconds = int(std::ceil(30 * slowness));
    t.add("/test_hold.fcgi", holdGet, handlers::noSuchMethodHandler, 1, routes::Frame::Request);
    t.add("/test_fault.fcgi", faultGet, handlers::noSuchMethodHandler, 10, routes::Frame::Request);
    t.add("/test_ws", echoEndpoint, handlers::noSuchMethodHandler, 10, routes::Frame::WebSocket);
    t.add("/test_stream.fcgi", streamGet, handlers::noSuchMethodHandler, 0, routes::Frame::Stream);
    t.add("/test_echo.fcgi", echoGet, handlers::noSuchMethodHandler, 10, routes::Frame::Request);
    t.add("/test_wait.fcgi", waitGet, handlers::noSuchMethodHandler, waitRouteLimitSeconds, routes::Frame::Request);
    t.add("/test_waiting.fcgi", waitingGet, handlers::noSuchMethodHandler, waitRouteLimitSeconds,
          routes::Frame::Request);
    t.add("/test_release.fcgi", releaseGet, handlers::noSuchMethodHandler, 10, routes::Frame::Request);
    t.add("/test_upload.fcgi", handlers::noSuchMethodHandler, uploadPost, 240, routes::Frame::Request,
          routes::Body{64 * 1024 * 1024, true});
}

}  // namespace

int main(int argc, char** argv)
{
    webd::Hooks hooks;
    hooks.extraRoutes = addTestRoutes;
    // A "minute" of the session's idle time is a second here, stretched on a
    // slow machine (the tests' kit hands its figure on in PDU_TEST_SLOWNESS),
    // where the pause between two requests of a test may pass one.
    hooks.logoutMinute = pdusim::testkit::bound(1s);
    // The routes' limits are the board's: a crowded machine's import or
    // export, its account tools and its saves, gets them stretched as a beat
    // webd keeps for its life (the test routes keep their own).
    hooks.routeLimitScale = pdusim::testkit::beat(1);
    const int status = webd::Main(argc, argv, hooks);
    std::fflush(nullptr);
    _exit(status);
}
