// Query-parameter and form readers shared by the handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/http.h"

namespace utils {

// The name must appear in the URL query, else the error
// "Parameter `<name>` is abcent". Its value is then the first one of that
// name in the combined form (form body of a POST first, then the URL query).
// The numeric reader returns a conversion error naming the value.
// Each returns true on success; *error holds the text otherwise.
bool QueryParameterNumericGet(const web::Request& r, const std::string& name, int64_t* value, std::string* error);
bool QueryParameterTextualGet(const web::Request& r, const std::string& name, std::string* value, std::string* error);

// Values of a form body (URL-encoded or multipart/form-data), in order;
// empty for other bodies. File parts are left out.
std::vector<std::pair<std::string, std::string>> PostFormValues(const web::Request& r);
// File parts of a multipart/form-data body, in order.
struct FormFile {
    std::string field;     // the part's "name"
    std::string filename;  // as the client sent it
    std::string content;
};
std::vector<FormFile> PostFormFiles(const web::Request& r);
// false when the body is multipart/form-data that does not parse (no
// boundary, a part without its end).
bool MultipartWellFormed(const web::Request& r);

// Form body values first, then the URL query (first value of a name wins).
std::vector<std::pair<std::string, std::string>> FormValues(const web::Request& r);
// First value of name among values, or empty.
std::string FirstValue(const std::vector<std::pair<std::string, std::string>>& values, const std::string& name,
                       bool* found = nullptr);

// The value of a parameter in a header such as `multipart/form-data;
// boundary=x` (unquoted), or empty; whether the header's media type is type
// (case-insensitive).
std::string headerParameter(std::string_view header, std::string_view key);
bool mediaTypeIs(std::string_view contentType, std::string_view type);

// Decimal signed integer; false with the error text otherwise.
bool ParseInteger(const std::string& text, int64_t* value, std::string* error);

}  // namespace utils
