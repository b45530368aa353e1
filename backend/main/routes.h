// The route table shared by the three servers, and the frames that run
// each route: the request frame (session check, method dispatch, time
// limit), the WebSocket frame, the stream frame, and routes of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "utils/http.h"

namespace routes {

enum class Frame { Request, WebSocket, Stream, Own };

struct Route {
    std::string path;
    handlers::Handler get = nullptr;
    handlers::Handler post = nullptr;
    int limit = 0;  // seconds; 0 = none
    Frame frame = Frame::Request;
    handlers::OwnHandler own = nullptr;
};

class Table {
public:
    void add(std::string path, handlers::Handler get, handlers::Handler post, int limit,
             Frame frame);
    void own(std::string path, handlers::OwnHandler handler);
    // Exact path; "/" catches every path no other route names. Null when
    // even "/" is missing.
    const Route* match(const std::string& path) const;
    const std::vector<Route>& all() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// The process-wide table.
Table& Routes();
// Registers the 150 routes, in their order.
void SetupRoutes();

// What the server may read of a request whose header alone has arrived.
struct Admission {
    // false: w holds the refusal (no route, no session, method refused), and
    // the body is not read.
    bool admitted = false;
    std::size_t bodyLimit = 0;
    std::chrono::seconds bodyDeadline{0};
};
// Decides a request from its header (r.body still empty): the route, its
// session check and its method, in the order the frames check them.
Admission Admit(const web::Request& r, web::Response& w);
// Largest body the route takes.
std::size_t BodyLimit(const Route& route);

// Serves one request through its route and frame.
void Serve(const web::Request& r, web::Response& w);

// The frames (exposed for the test build's extra routes and for unit tests).
void RunRequestFrame(const Route& route, const web::Request& r, web::Response& w);
void RunWebSocketFrame(const Route& route, const web::Request& r, web::Response& w);
void RunStreamFrame(const Route& route, const web::Request& r, web::Response& w);

}  // namespace routes
