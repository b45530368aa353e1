/*
 * Reads request parameters from the URL query and from form bodies, either URL-encoded or
 * multipart/form-data. A multipart body is split in memory by parseMultipart. multipartParts
 * applies it only to POST, PUT and PATCH requests, and the public readers then keep either the
 * plain fields or the file parts. FormValues puts body values before query values. The
 * query-parameter readers take their value in that order but require the name to appear in the
 * query itself.
 */
#include "utils/utils.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace utils {
namespace {

// Strips only spaces and tabs, from both ends; other whitespace such as CR stays.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct Part {
    std::string name;
    std::string filename;
    // Set when the text "filename" occurs anywhere in the Content-Disposition value, so a part
    // sent with filename="" still counts as a file.
    bool hasFilename = false;
    std::string content;
};

// The parts of a multipart body; false when it does not parse to its
// closing delimiter.
bool parseMultipart(const std::string& body, const std::string& boundary, std::vector<Part>* parts)
{
    if (boundary.empty()) {
        return false;
    }
    // Anything before the first delimiter is skipped. With boundary b, the body
    // "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--" gives one part a with
    // content "1", and the "--" after the last delimiter returns true.
    const std::string delimiter = "--" + boundary;
    size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) {
            return true;  // closing delimiter
        }
        if (body.compare(pos, 2, "\r\n") == 0) {
            pos += 2;
        }
        const size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos) {
            return false;
        }
        // A part ends only at a delimiter that starts a line; the CRLF before it belongs to
        // neither part.
        const size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos) {
            return false;
        }
        std::string_view headers(body.data() + pos, headersEnd - pos);
        Part part;
        while (!headers.empty()) {
            const size_t eol = headers.find("\r\n");
            std::string_view line = headers.substr(0, eol);
            headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view key = trim(line.substr(0, colon));
            // Only Content-Disposition is read. Other headers and lines without a colon are
            // ignored, and a later Content-Disposition replaces an earlier one.
            if (key.size() == 19 && strncasecmp(key.data(), "Content-Disposition", 19) == 0) {
                std::string_view value = line.substr(colon + 1);
                part.name = headerParameter(value, "name");
                part.filename = headerParameter(value, "filename");
                part.hasFilename = value.find("filename") != std::string_view::npos;
            }
        }
        part.content = body.substr(headersEnd + 4, next - headersEnd - 4);
        parts->push_back(std::move(part));
        pos = next + 2;
        pos = body.find(delimiter, pos);
    }
    // Delimiters ran out before the closing "--". The parts already pushed stay in *parts.
    return false;
}

std::vector<Part> multipartParts(const web::Request& r, bool* wellFormed)
{
    std::vector<Part> parts;
    *wellFormed = true;
    // Other methods have no form body: no parts, and the body counts as well formed, as does any
    // body that is not multipart/form-data.
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") {
        return parts;
    }
    const std::string contentType = r.headerValue("Content-Type");
    if (mediaTypeIs(contentType, "multipart/form-data")) {
        *wellFormed = parseMultipart(r.body, headerParameter(contentType, "boundary"), &parts);
    }
    return parts;
}

}  // namespace

std::string headerParameter(std::string_view header, std::string_view key)
{
    // Only segments after the first ';' are checked, so the media type never matches. The first
    // segment whose trimmed key equals key, ignoring case, wins. Example: "multipart/form-data;
    // Boundary=\"ab\"" with key "boundary" gives ab. Quotes are removed only when they enclose the
    // whole value, and nothing is unescaped.
    size_t pos = header.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = header.substr(pos + 1);
        const size_t next = rest.find(';');
        std::string_view part = trim(rest.substr(0, next));
        const size_t eq = part.find('=');
        if (eq != std::string_view::npos && trim(part.substr(0, eq)).size() == key.size() &&
            strncasecmp(trim(part.substr(0, eq)).data(), key.data(), key.size()) == 0) {
            std::string_view value = trim(part.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            return std::string(value);
        }
        pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
    }
    return {};
}

bool mediaTypeIs(std::string_view contentType, std::string_view type)
{
    std::string_view media = trim(contentType.substr(0, contentType.find(';')));
    return media.size() == type.size() && strncasecmp(media.data(), type.data(), type.size()) == 0;
}

bool ParseInteger(const std::string& text, int64_t* value, std::string* error)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(begin, &end, 10);
    // strtoll skips leading whitespace and stops at a bad character, so the text must be consumed
    // to its end and hold no whitespace. A leading sign is still accepted. Syntax is checked
    // before range: "12a" is invalid syntax, while "99999999999999999999" is out of range.
    const bool digitsOnly =
        !text.empty() && end == begin + text.size() && text.find_first_of(" \t\n\r\f\v") == std::string::npos;
    if (!digitsOnly) {
        *error = "parsing \"" + text + "\": invalid syntax";
        return false;
    }
    if (errno == ERANGE) {
        *error = "parsing \"" + text + "\": value out of range";
        return false;
    }
    *value = parsed;
    return true;
}

std::vector<std::pair<std::string, std::string>> PostFormValues(const web::Request& r)
{
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") {
        return {};
    }
    const std::string contentType = r.headerValue("Content-Type");
    if (mediaTypeIs(contentType, "application/x-www-form-urlencoded")) {
        return web::ParseQuery(r.body);
    }
    if (mediaTypeIs(contentType, "multipart/form-data")) {
        bool wellFormed = true;
        std::vector<std::pair<std::string, std::string>> values;
        for (auto& part : multipartParts(r, &wellFormed)) {
            // Keeps named fields without a filename. A body that breaks midway yields the fields
            // before the break, with no error.
            if (!part.name.empty() && !part.hasFilename) values.emplace_back(part.name, std::move(part.content));
        }
        return values;
    }
    return {};
}

std::vector<FormFile> PostFormFiles(const web::Request& r)
{
    bool wellFormed = true;
    std::vector<FormFile> files;
    for (auto& part : multipartParts(r, &wellFormed)) {
        if (part.hasFilename) files.push_back(FormFile{part.name, part.filename, std::move(part.content)});
    }
    return files;
}

bool MultipartWellFormed(const web::Request& r)
{
    bool wellFormed = true;
    multipartParts(r, &wellFormed);
    return wellFormed;
}

std::vector<std::pair<std::string, std::string>> FormValues(const web::Request& r)
{
    auto values = PostFormValues(r);
    auto query = web::ParseQuery(r.rawQuery);
    values.insert(values.end(), query.begin(), query.end());
    return values;
}

std::string FirstValue(const std::vector<std::pair<std::string, std::string>>& values, const std::string& name,
                       bool* found)
{
    for (const auto& [key, value] : values) {
        if (key == name) {
            if (found) *found = true;
            return value;
        }
    }
    if (found) *found = false;
    return {};
}

bool QueryParameterTextualGet(const web::Request& r, const std::string& name, std::string* value, std::string* error)
{
    bool inQuery = false;
    // Presence is judged by the query alone, but the value comes from FormValues, where a POST
    // body value comes first. With ?id=1 and a body id=2 the result is "2".
    FirstValue(web::ParseQuery(r.rawQuery), name, &inQuery);
    if (!inQuery) {
        *error = "Parameter `" + name + "` is abcent";
        return false;
    }
    *value = FirstValue(FormValues(r), name);
    return true;
}

bool QueryParameterNumericGet(const web::Request& r, const std::string& name, int64_t* value, std::string* error)
{
    std::string text;
    if (!QueryParameterTextualGet(r, name, &text, error)) {
        return false;
    }
    return ParseInteger(text, value, error);
}

}  // namespace utils
