// JSON text of webd's replies and channel messages: keys in the order they
// are written, numbers in their shortest exact form (32-bit floats as 32-bit),
// texts as valid UTF-8. A value that JSON cannot carry (NaN, infinity) makes
// the whole document fail with "json: unsupported value: ...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Writer {
public:
    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view key);
    Writer& String(std::string_view text);
    Writer& Bool(bool value);
    Writer& Int(int64_t value);
    Writer& Uint(uint64_t value);
    Writer& Double(double value);
    Writer& Float(float value);
    Writer& Null();
    // A complete JSON value written as it is.
    Writer& Raw(std::string_view text);

    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    // The document; empty when writing failed.
    std::string Take();

private:
    void separate();
    std::string out_;
    std::vector<bool> hasItems_;
    bool afterKey_ = false;
    std::string error_;
};

// Shortest texts of numbers as the writer prints them; false for NaN and infinities.
bool FormatDouble(double value, std::string* text);
bool FormatFloat(float value, std::string* text);
// A JSON string literal of text (quotes included); bytes that are not UTF-8
// become U+FFFD.
std::string Quote(std::string_view text);

// Standard Base64 (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

}  // namespace json
