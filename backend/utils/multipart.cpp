/*
 * Reads a multipart body from a source as it arrives, without holding it whole. window_ holds the
 * unread bytes, pos_ is the read position, and fill pulls more in pieces of kReadPiece. NextPart
 * skips to the next delimiter and parses the part's headers, and Read then returns the part's
 * content up to the delimiter. state_ goes InPart, then PartEnd when the delimiter is reached, and
 * Done after the closing "--". NextPart may be called in the middle of a part: it drops the unread
 * rest.
 */
#include "utils/multipart.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/utils.h"

namespace utils {
namespace {

// Bytes asked of the source at a time, and the most a part's headers may take.
constexpr std::size_t kReadPiece = 8192;
constexpr std::size_t kMaxHeaders = 10240;
// RFC 2046 allows 70; a little more is harmless, much more is no boundary.
constexpr std::size_t kMaxBoundary = 200;

// The same text is reported whenever the source ends before the body is complete.
constexpr char kTruncated[] = "multipart: NextPart: unexpected EOF";

// A parameter of a Content-Disposition value (name="x"; filename="y").
std::string dispositionParameter(const std::string& value, const char* key) { return headerParameter(value, key); }

}  // namespace

bool MultipartStream::Boundary(const std::string& contentType, std::string* boundary, std::string* error)
{
    // The boundary is required to be non-empty and at most kMaxBoundary bytes; an empty or
    // oversized boundary gets the same message as a missing one.
    if (!mediaTypeIs(contentType, "multipart/form-data") && !mediaTypeIs(contentType, "multipart/mixed")) {
        *error = "request Content-Type isn't multipart/form-data";
        return false;
    }
    *boundary = headerParameter(contentType, "boundary");
    if (boundary->empty() || boundary->size() > kMaxBoundary) {
        *error = "no multipart boundary param in Content-Type";
        return false;
    }
    return true;
}

// The delimiter includes the CRLF before "--", so part content never ends with that line end. The
// CRLF seeded into window_ lets a body that starts with "--boundary" match the same pattern.
MultipartStream::MultipartStream(Source source, std::string boundary)
    : source_(std::move(source)), delimiter_("\r\n--" + boundary)
{
    // The first delimiter may open the body without a line end before it.
    window_ = "\r\n";
}

// Loops until want bytes follow pos_, or until the source has ended. Consumed bytes are dropped
// before each read so the window does not grow with them. The size is trimmed back to what was
// actually read, n == 0 sets ended_, and a negative n fails with the source's error. True can come
// with fewer than want bytes at the end, so callers check the size themselves.
bool MultipartStream::fill(std::size_t want, std::string* error)
{
    while (window_.size() - pos_ < want && !ended_) {
        if (pos_ > 0) {
            window_.erase(0, pos_);
            pos_ = 0;
        }
        const std::size_t have = window_.size();
        window_.resize(have + kReadPiece);
        const long n = source_(window_.data() + have, kReadPiece, error);
        window_.resize(have + static_cast<std::size_t>(std::max(n, 0L)));
        if (n < 0) {
            return false;
        }
        ended_ = n == 0;
    }
    return true;
}

std::size_t MultipartStream::delimiterAt() const { return window_.find(delimiter_, pos_); }

bool MultipartStream::parseHeaders(const std::string& headers, std::string* error)
{
    // Both are reset, so a part without Content-Disposition has an empty name and filename. A
    // later Content-Disposition line overrides an earlier one.
    name_.clear();
    fileName_.clear();
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            *error = "malformed MIME header line: " + line;
            return false;
        }
        // The header name must be exactly those 19 letters, in any case, right before the colon.
        if (colon == 19 && strncasecmp(line.c_str(), "Content-Disposition", 19) == 0) {
            const std::string value = line.substr(colon + 1);
            name_ = dispositionParameter(value, "name");
            fileName_ = dispositionParameter(value, "filename");
        }
    }
    return true;
}

// Returns 1 when a part is ready for Read, 0 when there are no more parts (and on every call after
// that), and -1 with *error set.
int MultipartStream::NextPart(std::string* error)
{
    if (state_ == State::Done) {
        return 0;
    }
    // To the next delimiter, dropping what is left of the part (or the preamble).
    for (;;) {
        const std::size_t at = delimiterAt();
        if (at != std::string::npos) {
            pos_ = at;
            break;
        }
        // The last delimiter_.size() - 1 bytes may be the start of a delimiter split across reads,
        // so they stay in the window. With boundary "xyz", the delimiter "\r\n--xyz" is 7 bytes,
        // so 6 are kept.
        const std::size_t keep = delimiter_.size() - 1;
        if (window_.size() - pos_ > keep) {
            pos_ = window_.size() - keep;
        }
        if (ended_) {
            *error = kTruncated;
            return -1;
        }
        // Asking for one byte more than is held forces at least one read.
        if (!fill(window_.size() - pos_ + 1, error)) {
            return -1;
        }
    }
    // Two bytes past the delimiter are needed to tell the closing "--" from a line end.
    if (!fill(delimiter_.size() + 2, error)) {
        return -1;
    }
    if (window_.size() - pos_ < delimiter_.size() + 2) {
        *error = kTruncated;
        return -1;
    }
    pos_ += delimiter_.size();
    if (window_.compare(pos_, 2, "--") == 0) {
        state_ = State::Done;
        return 0;
    }
    // Transport padding, then the line end.
    for (;;) {
        if (!fill(2, error)) {
            return -1;
        }
        if (window_.size() - pos_ < 2) {
            *error = kTruncated;
            return -1;
        }
        // Spaces and tabs after the boundary are skipped one byte at a time.
        if (window_[pos_] == ' ' || window_[pos_] == '\t') {
            ++pos_;
            continue;
        }
        if (window_.compare(pos_, 2, "\r\n") != 0) {
            *error = "multipart: expecting a new Part; got a malformed delimiter line";
            return -1;
        }
        pos_ += 2;
        break;
    }
    // The part's headers, up to the empty line.
    std::size_t end;
    for (;;) {
        // A part without headers has its empty line at once; then pos_ moves past only those 2
        // bytes.
        if (window_.compare(pos_, 2, "\r\n") == 0) {
            end = pos_;
            break;
        }
        end = window_.find("\r\n\r\n", pos_);
        if (end != std::string::npos) {
            break;
        }
        if (window_.size() - pos_ > kMaxHeaders) {
            *error = "multipart: part headers too large";
            return -1;
        }
        if (ended_) {
            *error = kTruncated;
            return -1;
        }
        if (!fill(window_.size() - pos_ + 1, error)) {
            return -1;
        }
    }
    // The terminator found may lie past the limit when one read brought in a lot, so the size is
    // checked again.
    if (end - pos_ > kMaxHeaders) {
        *error = "multipart: part headers too large";
        return -1;
    }
    const std::string headers = window_.substr(pos_, end - pos_);
    pos_ = end == pos_ ? end + 2 : end + 4;
    if (!parseHeaders(headers, error)) {
        return -1;
    }
    state_ = State::InPart;
    return 1;
}

// Returns the bytes copied, or 0 at the end of the part, or -1 on a truncated body or a source
// error. Reaching the delimiter sets PartEnd, so later calls return 0 until NextPart. Without a
// delimiter in view, the tail is held back: with a 7-byte delimiter and 10 bytes buffered, 4 bytes
// are returned.
long MultipartStream::Read(char* data, std::size_t size, std::string* error)
{
    if (state_ != State::InPart || size == 0) {
        return 0;
    }
    for (;;) {
        const std::size_t at = delimiterAt();
        std::size_t ready;
        if (at != std::string::npos) {
            ready = at - pos_;
            if (ready == 0) {
                state_ = State::PartEnd;
                return 0;
            }
        } else {
            // The tail may be the start of a delimiter: keep it back.
            const std::size_t keep = delimiter_.size() - 1;
            const std::size_t have = window_.size() - pos_;
            ready = have > keep ? have - keep : 0;
        }
        if (ready > 0) {
            const std::size_t n = std::min(ready, size);
            std::memcpy(data, window_.data() + pos_, n);
            pos_ += n;
            return static_cast<long>(n);
        }
        if (ended_) {
            *error = kTruncated;
            return -1;
        }
        // Asks for at least one byte more than is held, so the held-back tail can be resolved.
        if (!fill(window_.size() - pos_ + 1, error)) {
            return -1;
        }
    }
}

}  // namespace utils
