// webd's streamed multipart reader (firmware uploads): the first byte picks
// the boundary's length and the source's piece size, the rest is the body.
//
// Checks: the parts read through pieces of one byte and of 4 KiB are the
// same, and so is the outcome; a part's content never holds the delimiter.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "utils/multipart.h"

namespace {

struct Outcome {
    std::vector<std::string> parts;
    bool ok = false;
};

Outcome readAll(const std::string& body, const std::string& boundary, std::size_t step, std::size_t read)
{
    auto at = std::make_shared<std::size_t>(0);
    utils::MultipartStream s(
        [&body, at, step](char* data, std::size_t size, std::string*) -> long {
            const std::size_t n = std::min({step, size, body.size() - *at});
            std::copy_n(body.data() + *at, n, data);
            *at += n;
            return static_cast<long>(n);
        },
        boundary);
    Outcome out;
    std::string error;
    std::vector<char> buffer(read);
    for (int parts = 0; parts < 64; ++parts) {
        const int rc = s.NextPart(&error);
        if (rc == 0) {
            out.ok = true;
            return out;
        }
        if (rc < 0) {
            FUZZ_CHECK(!error.empty(), "a failed part without a reason");
            return out;
        }
        std::string content;
        long n;
        while ((n = s.Read(buffer.data(), buffer.size(), &error)) > 0) content.append(buffer.data(), n);
        if (n < 0) {
            FUZZ_CHECK(!error.empty(), "a failed read without a reason");
            return out;
        }
        FUZZ_CHECK(content.find("\r\n--" + boundary) == std::string::npos, "a delimiter inside a part");
        out.parts.push_back(content);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const std::size_t boundaryLength = 1 + data[0] % 8;
    if (size < 1 + boundaryLength) return 0;
    const std::string boundary(reinterpret_cast<const char*>(data) + 1, boundaryLength);
    const std::string body(reinterpret_cast<const char*>(data) + 1 + boundaryLength, size - 1 - boundaryLength);
    const Outcome small = readAll(body, boundary, 1, 3);
    const Outcome large = readAll(body, boundary, 4096, 2048);
    FUZZ_CHECK(small.ok == large.ok, "the outcome depends on the pieces");
    if (small.ok) {
        FUZZ_CHECK(small.parts == large.parts, "the parts depend on the pieces");
    }
    return 0;
}
