// The route table shared by the three servers, and the frames that run
// each route: the request frame (session check, method dispatch, time
// limit), the WebSocket frame, the stream frame, and routes of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "handlers/handlers.h"
#include "session/session.h"
#include "utils/http.h"

namespace routes {

enum class Frame { Request, WebSocket, Stream, Own };

// What a route takes as its request body: at most limit bytes (a larger one
// is refused with the route's own reply before it is read), held in memory,
// or written to a file as it arrives (large uploads; see web::Request), or
// streamed: the handler reads it through web::Request::bodyReader, and makes
// every check of the body's length itself, before reading.
struct Body {
    std::size_t limit = 0;
    bool toFile = false;
    int tooLargeStatus = 413;
    const char* tooLargeText = "Request Entity Too Large";
    bool streamed = false;
};
// Ordinary JSON and form routes.
Body FormBody();

// The right a route's method needs (a userAction_t), checked by the frame
// after the session and before the handler; kNone: none. A refusal is 400
// "You don't have permissions for this action" (403 on the few routes that
// say so). Checks that depend on the request (a user route's target, the
// log's "clear") are the handler's, through handlers::refuse.
struct Rights {
    static constexpr int kNone = -1;
    int get = kNone;
    int post = kNone;
    int status = 400;
};

struct Route {
    std::string path;
    handlers::Handler get = nullptr;
    handlers::Handler post = nullptr;
    int limit = 0;  // seconds; 0 = none
    Frame frame = Frame::Request;
    handlers::OwnHandler own = nullptr;
    Body body;
    Rights rights;
};

class Table {
public:
    void add(std::string path, handlers::Handler get, handlers::Handler post, int limit, Frame frame,
             Body body = FormBody(), Rights rights = {});
    void own(std::string path, handlers::OwnHandler handler);
    // Every limit so far times `factor`, rounded up to whole seconds.
    void scaleLimits(double factor);
    // Exact path; "/" catches every path no other route names. Null when
    // even "/" is missing.
    const Route* match(const std::string& path) const;
    const std::vector<Route>& all() const { return routes_; }

private:
    void index(const std::string& path);

    std::vector<Route> routes_;
    std::unordered_map<std::string, std::size_t> byPath_;  // the first route of each path
    std::optional<std::size_t> root_;                      // the last "/"
};

// The process-wide table.
Table& Routes();
// Registers the 150 routes, in their order.
void SetupRoutes();

// What the server may read of a request whose header alone has arrived.
struct Admission {
    // false: w holds the reply, and the body is not read: a refusal (no
    // route, no session, method refused), or the whole answer of a handler
    // that reads no body (not built yet, method not allowed).
    bool admitted = false;
    Body body;
    std::chrono::seconds bodyDeadline{0};
    // The admitted request's route, and its session check (none on routes
    // of their own): a request without a body is served on them, as nothing
    // has changed since. A request refused for the session it named has the
    // failed check too (not admitted).
    const Route* route = nullptr;
    std::optional<session::CheckResult> check;
};
// Decides a request from its header (r.body still empty): the route, its
// session check and its method, in the order the frames check them.
Admission Admit(const web::Request& r, web::Response& w);

// The right the route needs for the request's method (Rights::kNone: none).
int RightFor(const Route& route, const std::string& method);
// false when user lacks the right the route needs for the method.
bool Allowed(const Route& route, const std::string& method, const std::string& user);

// Serves one request through its route and frame. With an admission of the
// request's own header whose body was not read since, its route and session
// check are taken as they are; else both are looked up again.
void Serve(const web::Request& r, web::Response& w, const Admission* admitted = nullptr);

// The frames (exposed for the test build's extra routes and for unit tests);
// check: the request's session check when already made.
void RunRequestFrame(const Route& route, const web::Request& r, web::Response& w,
                     const session::CheckResult* check = nullptr);
void RunWebSocketFrame(const Route& route, const web::Request& r, web::Response& w,
                       const session::CheckResult* check = nullptr);
void RunStreamFrame(const Route& route, const web::Request& r, web::Response& w,
                    const session::CheckResult* check = nullptr);

}  // namespace routes
