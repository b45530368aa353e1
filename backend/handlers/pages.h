// What the settings pages share: the replies of the page shape (decode,
// check, load, save, audit line, log) and the fixed texts.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/forms.h"
#include "logger/logger.h"
#include "pdu/files.h"
#include "pdu/labels.h"
#include "types/json.h"
#include "utils/http.h"

namespace handlers::pages {

inline constexpr char kWrongJson[] = "Wrong JSON format";

// Decodes the body with forms::Decode; 400 "Wrong JSON format" otherwise.
template <typename T>
bool decode(web::Response& w, const web::Request& r, T* out)
{
    std::string error;
    if (Decode(r.body, out, &error)) return true;
    web::Error(w, kWrongJson, 400);
    return false;
}

// The page a view shows now for the stored settings, beside the request's
// body: what a save of the page is checked against (forms::Shown). Nothing
// shown (every field checked) when the view fails.
using View = void (*)(web::Response&, const web::Request&, const std::string&);
inline forms::Shown shownBy(View view, const web::Request& r, const std::string& user)
{
    web::Response page;
    view(page, r, user);
    if (page.status != 200 || page.body.empty()) return {};
    return forms::Shown(r.body, page.body);
}

// 400 with the check's text when it failed.
inline bool valid(web::Response& w, const std::string& failure)
{
    if (failure.empty()) return true;
    web::Error(w, failure, 400);
    return false;
}

// The writer's document as the JSON reply, or 500 with text (the encoder's
// own error when text is null).
inline void reply(web::Response& w, json::Writer& writer, const char* text)
{
    if (!writer.Ok()) {
        web::Error(w, text ? std::string(text) : writer.Error(), 500);
        return;
    }
    web::Json(w, writer.Take());
}

// A fixed text field up to its terminator (or its end).
template <size_t N>
std::string text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Copies text into a fixed field, cut to N - 1 bytes at a character
// boundary, terminated.
template <size_t N>
void copy(char (&field)[N], std::string_view text)
{
    const size_t n = pduUtf8Cut(text, N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

// A text a page posts back as it showed the stored one (bytes that are no
// UTF-8 shown as U+FFFD, pdu/labels.h) is no change: true when text is the
// field's text as shown.
template <size_t N>
bool asShown(const char (&field)[N], std::string_view text)
{
    return text == pduUtf8Shown(std::string_view(field, strnlen(field, N)));
}

// Copies text into a fixed field as copy() does, unless it comes back as the
// page showed the stored text: then the field keeps the stored bytes.
template <size_t N>
void copyShown(char (&field)[N], std::string_view text, const char (&stored)[N])
{
    if (!asShown(stored, text)) {
        copy(field, text);
    } else if (&field != &stored) {
        std::memcpy(field, stored, N);
    }
}

// The choice a page posts back by name, where a stored name with bytes that
// are no UTF-8 comes back as the page showed it (U+FFFD): the position among
// names of the stored choice (stored, or -1) when it shows as text, else
// exact (the name that is text itself, or -1), else the only name that
// shows as text; -1 when none or several do.
inline int choiceOf(const std::vector<std::string>& names, std::string_view text, int stored, int exact)
{
    const auto shows = [&text](const std::string& name) { return pduUtf8Shown(name) == text; };
    if (stored >= 0 && stored < static_cast<int>(names.size()) && shows(names[stored])) return stored;
    if (exact >= 0) return exact;
    int found = -1;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        if (!shows(names[i])) continue;
        if (found >= 0) return -1;
        found = i;
    }
    return found;
}

// The same for a field of N bytes that has no terminator when all are used:
// a changed text is cut to N bytes at a character boundary.
template <size_t N>
void copyShownUnterminated(char (&field)[N], std::string_view text)
{
    if (asShown(field, text)) return;
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), pduUtf8Cut(text, N));
}

// A change holds its settings file's change lock (pdu/files.h) from the load
// to the save; 500 with the page's save failure when it cannot be had.
inline bool changeLocked(web::Response& w, const SettingsChangeLock& lock, const char* failure)
{
    if (lock.held()) return true;
    web::Error(w, failure, 500);
    return false;
}

// A file made for one request, removed when the request ends: in the
// private temporary folder, or in a folder of root's that is given.
using PrivateFile = PduTempFile;

// The first value of key in the query; false when the key is absent.
inline bool queryValue(const web::Request& r, std::string_view key, std::string* value)
{
    for (auto& [k, v] : web::ParseQuery(r.rawQuery))
        if (k == key) {
            *value = std::move(v);
            return true;
        }
    return false;
}

// A signed decimal integer (the whole text); false with the parser's text.
inline bool parseInt(const std::string& text, long long* num, std::string* error)
{
    errno = 0;
    char* end = nullptr;
    *num = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) || errno == ERANGE) {
        *error =
            "strconv.Atoi: parsing \"" + text + "\": " + (errno == ERANGE ? "value out of range" : "invalid syntax");
        return false;
    }
    return true;
}

// The audit line "(F) User "<user>" <what>" with the pattern's one %s.
inline void audit(const char* pattern, const std::string& user) { logger::GetInstance().Printf(pattern, user.c_str()); }

}  // namespace handlers::pages
