/*
 * Checks the route table that SetupRoutes fills: its size and order, that no path appears twice,
 * and, for chosen routes, the frame kind, the limit and which methods are refused through
 * noSuchMethodHandler. Matching is exact, and an unmatched path falls back to the "/" route.
 */
#include <gtest/gtest.h>

#include <set>

#include "main/routes.h"

using routes::Frame;

TEST(Routes, TableAsRegistered)
{
    routes::SetupRoutes();
    const auto& all = routes::Routes().all();
    // There are exactly 150 routes, starting at "/" and ending with the camera stream.
    ASSERT_EQ(all.size(), 150u);
    EXPECT_EQ(all.front().path, "/");
    EXPECT_EQ(all.back().path, "/camera_stream.fcgi");
    std::set<std::string> paths;
    for (const auto& r : all) {
        EXPECT_TRUE(paths.insert(r.path).second) << "twice: " << r.path;
        // A route with any frame but Own must have both a GET and a POST handler; a 405 handler
        // counts.
        if (r.frame != Frame::Own) {
            EXPECT_TRUE(r.get && r.post) << r.path;
        }
    }
    struct Row {
        const char* path;
        Frame frame;
        int limit;
        bool get405, post405;
    };
    const Row rows[] = {
        {"/acs_log_archived.fcgi", Frame::Request, 30, false, true},
        {"/protocols/sntp.fcgi", Frame::Request, 20, false, false},
        {"/cert.fcgi", Frame::Request, 10, true, false},
        {"/fwupdate.fcgi", Frame::Request, 240, true, false},
        {"/dfwu_tftp.fcgi", Frame::Request, 240, false, true},
        {"/doorhub_varlock_searsh.fcgi", Frame::Request, 15, true, false},
        {"/alarm_state.fcgi", Frame::Request, 10, false, false},
        {"/ws-mon", Frame::WebSocket, 10, false, true},
        {"/camera_stream.fcgi", Frame::Stream, 0, false, true},
    };
    for (const auto& row : rows) {
        const routes::Route* r = routes::Routes().match(row.path);
        ASSERT_TRUE(r && r->path == row.path) << row.path;
        EXPECT_EQ(r->frame, row.frame) << row.path;
        EXPECT_EQ(r->limit, row.limit) << row.path;
        // Comparing with noSuchMethodHandler tells a refused method from a real handler.
        EXPECT_EQ(r->get == handlers::noSuchMethodHandler, row.get405) << row.path;
        EXPECT_EQ(r->post == handlers::noSuchMethodHandler, row.post405) << row.path;
    }
    for (const char* own : {"/signin.fcgi", "/auth.fcgi", "/logout.fcgi"}) {
        EXPECT_EQ(routes::Routes().match(own)->frame, Frame::Own) << own;
    }
    EXPECT_EQ(routes::Routes().match("/index.html")->path, "/") << "unrouted paths go to /";
    EXPECT_EQ(routes::Routes().match("/mon.fcgi/")->path, "/") << "matching is exact";
}
