// A multipart/form-data body read part by part as it arrives, without
// holding it: only a window of a few KiB around the current position is
// kept, so a part of any size passes through in the reader's pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace utils {

class MultipartStream {
public:
    // Reads more of the body: count, 0 at its end, -1 with *error.
    using Source = std::function<long(char* data, std::size_t size, std::string* error)>;

    // The boundary of a Content-Type header value; false with the error
    // text when the type is not multipart/form-data or has no boundary.
    static bool Boundary(const std::string& contentType, std::string* boundary, std::string* error);

    MultipartStream(Source source, std::string boundary);

    // Skips what is left of the current part and goes to the next one:
    // 1 a part (its headers read), 0 no further part (the closing
    // delimiter), -1 with *error (truncated or malformed body).
    int NextPart(std::string* error);
    // The current part's "name" and "filename" (empty when absent).
    const std::string& Name() const { return name_; }
    const std::string& FileName() const { return fileName_; }
    // Up to size bytes of the current part: count, 0 at the part's end,
    // -1 with *error.
    long Read(char* data, std::size_t size, std::string* error);

private:
    // Makes at least want bytes available unless the body ends first;
    // false with *error when the source failed.
    bool fill(std::size_t want, std::string* error);
    bool parseHeaders(const std::string& headers, std::string* error);
    std::size_t delimiterAt() const;

    Source source_;
    std::string delimiter_;  // CR LF "--" boundary
    std::string window_;     // unread bytes, from pos_
    std::size_t pos_ = 0;
    bool ended_ = false;  // the source gave its end
    enum class State { Preamble, InPart, PartEnd, Done } state_ = State::Preamble;
    std::string name_;
    std::string fileName_;
};

}  // namespace utils
