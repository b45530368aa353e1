// The streamed multipart reader and the pump of the firmware uploads, fed
// by sources that hand out the body in pieces of chosen sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "global/global.h"
#include "handlers/fwupdate.h"
#include "utils/multipart.h"

namespace {

using handlers::fwupdate::Pump;
using utils::MultipartStream;

// A source that gives body in pieces of at most step bytes (then 0, or an
// error when fail is set).
MultipartStream::Source pieces(const std::string& body, std::size_t step, bool fail = false)
{
    // The lambda is not mutable, so the read position lives behind a shared pointer, and any copy
    // of the returned function advances the same position.
    auto at = std::make_shared<std::size_t>(0);
    return [body, step, fail, at](char* data, std::size_t size, std::string* error) -> long {
        if (*at == body.size()) {
            // The failure comes only after the whole body has been delivered, so a reader sees all
            // the data and then the error text.
            if (fail) {
                *error = "connection reset";
                return -1;
            }
            return 0;
        }
        // Each call hands out the smallest of step, the caller's buffer and what is left. For
        // example, with step 7, a 2048-byte buffer and 3 bytes left, it returns 3.
        const std::size_t n = std::min({step, size, body.size() - *at});
        std::copy_n(body.data() + *at, n, data);
        *at += n;
        return static_cast<long>(n);
    };
}

// The CR LF after the content belongs to the next delimiter, so the part's content is exactly the
// given string.
std::string part(const std::string& boundary, const std::string& name, const std::string& content)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
        ".swu\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// Every part's content, read in reads of `read` bytes.
bool readAll(MultipartStream& s, std::size_t read, std::vector<std::string>* parts, std::string* error)
{
    // NextPart returns 1 for each part and 0 after the closing delimiter. Read returns the byte
    // count, 0 at the end of a part and a negative value on error, and any negative result ends
    // the whole read as a failure.
    int rc;
    while ((rc = s.NextPart(error)) == 1) {
        std::string content;
        std::vector<char> buffer(read);
        long n;
        while ((n = s.Read(buffer.data(), buffer.size(), error)) > 0) content.append(buffer.data(), n);
        if (n < 0) return false;
        parts->push_back(content);
    }
    return rc == 0;
}

TEST(FwupdateMultipart, PartsWholeAndInOrderWhateverThePieces)
{
    // Contents that hold most of a delimiter, CR LF and "--" runs.
    const std::string b = "XyZ123";
    std::string big;
    // Multiplying by 7 and truncating to char cycles through all 256 byte values.
    for (int i = 0; i < 5000; ++i) big += static_cast<char>(i * 7);
    // "\r\n--XyZ12" is one byte short of a delimiter, the second content is empty, and the last
    // begins with the boundary line followed by x. None of them may end a part.
    const std::vector<std::string> contents = {big + "\r\n--XyZ12" + big, "", "\r\n--XyZ12\r\n", "--XyZ123x"};
    std::string body = "preamble\r\n";
    for (std::size_t i = 0; i < contents.size(); ++i) body += part(b, "p" + std::to_string(i), contents[i]);
    body += "--" + b + "--\r\nepilogue";
    // Step 1 splits every delimiter at every position, and step 100000 delivers the whole body in
    // one piece.
    for (std::size_t step : {1u, 7u, 2048u, 100000u}) {
        for (std::size_t read : {1u, 2048u}) {
            MultipartStream s(pieces(body, step), b);
            std::vector<std::string> got;
            std::string error;
            ASSERT_TRUE(readAll(s, read, &got, &error)) << error << " step " << step;
            EXPECT_EQ(got, contents) << "step " << step << " read " << read;
        }
    }
    MultipartStream first(pieces(part(b, "file", "abc") + "--" + b + "--", 3), b);
    std::string error;
    ASSERT_EQ(first.NextPart(&error), 1);
    EXPECT_EQ(first.Name(), "file");
    // Name and FileName come from the Content-Disposition header of the current part.
    EXPECT_EQ(first.FileName(), "file.swu");
}

TEST(FwupdateMultipart, BrokenBodiesAreErrors)
{
    const std::string b = "bnd";
    const struct {
        std::string body;
        bool sourceFails;
    } cases[] = {
        {"no delimiter at all", false},
        {part(b, "f", "abc"), false},                                 // no closing delimiter
        {"--bnd\r\nContent-Disposition: form-data", false},           // headers cut
        {"--bnd\r\nno colon here\r\n\r\nx\r\n--bnd--", false},        // malformed header
        {"--bndjunk\r\n\r\nx\r\n--bnd--", false},                     // delimiter line
        {"--bnd\r\n" + std::string(20000, 'h') + "\r\n\r\n", false},  // headers too large
        {part(b, "f", std::string(10000, 'a')), true},                // the connection fails
    };
    for (const auto& c : cases) {
        // Each broken body has to produce a false result with a non-empty error, whichever step
        // fails.
        MultipartStream s(pieces(c.body, 512, c.sourceFails), b);
        std::vector<std::string> got;
        std::string error;
        EXPECT_FALSE(readAll(s, 2048, &got, &error)) << c.body.substr(0, 40);
        EXPECT_FALSE(error.empty());
    }
    std::string boundary, error;
    EXPECT_FALSE(MultipartStream::Boundary("text/plain", &boundary, &error));
    EXPECT_EQ(error, "request Content-Type isn't multipart/form-data");
    EXPECT_FALSE(MultipartStream::Boundary("multipart/form-data", &boundary, &error));
    EXPECT_EQ(error, "no multipart boundary param in Content-Type");
    // The media type is matched without regard to case, and a quoted boundary is returned without
    // its quotes but with its space.
    ASSERT_TRUE(MultipartStream::Boundary("Multipart/Form-Data; boundary=\"a b\"", &boundary, &error));
    EXPECT_EQ(boundary, "a b");
}

// A channel that takes what its script says, one write at a time (then all).
struct Channel {
    std::vector<int> script;
    std::size_t calls = 0;
    std::string taken;
    int operator()(const char* data, int length)
    {
        // Each call returns the next scripted count and then the full length once the script runs
        // out. Positive counts are capped at the length, and 0 or a negative count takes nothing.
        int n = calls < script.size() ? script[calls] : length;
        ++calls;
        if (n > 0) {
            n = std::min(n, length);
            taken.append(data, n);
        }
        return n;
    }
};

TEST(FwupdatePump, PiecesPartialWritesAndFullChannel)
{
    const std::string b = "B";
    std::string image(5000, 'i'), second(3000, 's');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
    const std::string body = part(b, "a", image) + part(b, "b", second) + "--B--\r\n";
    auto channel = std::make_shared<Channel>();
    // The write sequence is: nothing, then a 1 ms pause (pauses[0]); nothing again (pauses[1]);
    // 100 bytes, a partial write, then a 100 us pause (pauses[2]); nothing; and finally 1000
    // bytes.
    channel->script = {0, 0, 100, 0, 1000};
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::chrono::microseconds> pauses;
    // The Pump gets a write function, a clock and a sleep function. The sleep only moves the
    // injected clock, so the test never really waits.
    Pump pump([channel](const char* d, int n) { return (*channel)(d, n); }, [&now] { return now; },
              [&](std::chrono::microseconds d) {
                  pauses.push_back(d);
                  now += d;
              });
    MultipartStream s(pieces(body, 300), b);
    std::string error;
    ASSERT_TRUE(pump.Run(s, &error)) << error;
    EXPECT_EQ(channel->taken, image + second) << "both parts, in order";
    // Written counts only content bytes, 5000 plus 3000, with no headers or delimiters.
    EXPECT_EQ(pump.Written(), image.size() + second.size());
    // Full: 1 ms; a partial write: 100 us before the rest.
    ASSERT_GE(pauses.size(), 4u);
    EXPECT_EQ(pauses[0], std::chrono::milliseconds(1));
    EXPECT_EQ(pauses[2], std::chrono::microseconds(100));
}

TEST(FwupdatePump, StallWriteErrorAndBrokenBodyEndTheUpload)
{
    const std::string b = "B";
    const std::string body = part(b, "a", std::string(4096, 'x')) + "--B--\r\n";
    // Nothing taken for more than the stall limit (on the injected clock).
    auto now = std::chrono::steady_clock::time_point{};
    int writes = 0;
    // The writer always returns 0 because ++writes is always positive. Each pause moves the clock
    // on by a thousand times its length, so the stall limit is reached after few pauses.
    Pump stalled([&writes](const char*, int) { return ++writes > 0 ? 0 : 1; }, [&now] { return now; },
                 [&now](std::chrono::microseconds d) { now += d * 1000; });
    MultipartStream s1(pieces(body, 4096), b);
    std::string error;
    EXPECT_FALSE(stalled.Run(s1, &error));
    EXPECT_EQ(error, "Uploader IPC write stalled");
    EXPECT_GT(now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(30));

    // A negative return that is not EPIPE ends the upload with a write error.
    Pump failing([](const char*, int) { return -1; });
    MultipartStream s2(pieces(body, 4096), b);
    EXPECT_FALSE(failing.Run(s2, &error));
    EXPECT_EQ(error, "Uploader IPC write error");

    // A channel the daemon closed takes no more, and the body is read to its end.
    int calls = 0;
    // A write that fails with EPIPE is recorded as the daemon closing the channel and is not an
    // error. The writer is called once, and the remaining 9000-byte body is still read to its end.
    Pump closing([&calls](const char*, int) {
        ++calls;
        errno = EPIPE;
        return -1;
    });
    MultipartStream s4(pieces(part(b, "a", std::string(9000, 'x')) + "--B--\r\n", 4096), b);
    EXPECT_TRUE(closing.Run(s4, &error)) << error;
    EXPECT_TRUE(closing.ClosedByDaemon());
    EXPECT_EQ(calls, 1);

    Pump fine([](const char*, int n) { return n; });
    // The body is cut at 3000 bytes and the source then fails, so the source's own error text must
    // appear in the Pump's error.
    MultipartStream s3(pieces(body.substr(0, 3000), 4096, true), b);
    EXPECT_FALSE(fine.Run(s3, &error));
    EXPECT_NE(error.find("connection reset"), std::string::npos) << error;
}

// TagLine adds an "instance" object from the global setting and writes the keys in alphabetical
// order. It drops the trailing CR LF of a JSON object and keeps the escaped quote. After the
// reset, the instance is an empty type with index 0.
TEST(FwupdateTag, LinesCarryTheOwnerWithKeysInOrder)
{
    global::FwupdateInstanceSet("pfwu", 2);
    EXPECT_EQ(handlers::fwupdate::TagLine("{\"type\":\"status\",\"status\":\"START\"}\r\n"),
              "{\"instance\":{\"type\":\"pfwu\",\"index\":2},\"status\":\"START\",\"type\":\"status\"}");
    EXPECT_EQ(handlers::fwupdate::TagLine(
                  "{\"type\":\"step\",\"name\":\"a\\\"b\",\"number\":\"2\",\"step\":\"1\",\"percent\":\"40\"}"),
              "{\"instance\":{\"type\":\"pfwu\",\"index\":2},\"name\":\"a\\\"b\",\"number\":\"2\",\"percent\":\"40\","
              "\"step\":\"1\",\"type\":\"step\"}");
    global::FwupdateInstanceReset();
    EXPECT_EQ(handlers::fwupdate::TagLine("{\"type\":\"status\",\"status\":\"IDLE\"}"),
              "{\"instance\":{\"type\":\"\",\"index\":0},\"status\":\"IDLE\",\"type\":\"status\"}");
    // Lines that are not a JSON object, including a JSON array, come back unchanged, line end
    // included.
    EXPECT_EQ(handlers::fwupdate::TagLine("not json\r\n"), "not json\r\n");
    EXPECT_EQ(handlers::fwupdate::TagLine("[1,2]"), "[1,2]");
}

}  // namespace
