// Boot-loader environment through fw_printenv / fw_setenv (pdu/bootenv.h).

#include "pdu/bootenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/process.h"

namespace {

// Rejects a null or empty name and any name holding a byte at or below space, '=' or DEL, so a
// name can neither split the "name=value" lines that bootEnvSetMany writes nor break the argument
// list; bytes above 127 pass. For example, "boot cmd" fails at its space.
bool nameValid(const char* name)
{
    if (!name || !*name) {
        return false;
    }
    for (const char* c = name; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u <= ' ' || u == '=' || u == 0x7f) {
            return false;
        }
    }
    return true;
}

// A null value is accepted because it means delete; a CR or LF would add a line to the script and
// make one value into two entries.
bool valueValid(const char* value) { return !value || (!std::strchr(value, '\n') && !std::strchr(value, '\r')); }

}  // namespace

int bootEnvGet(const char* name, char* value, size_t capacity)
{
    if (!value || capacity == 0) {
        return BOOTENV_BAD_ARGUMENT;
    }
    // Emptied before the name check, so every failure after the argument check still leaves a
    // terminated empty string for the caller.
    value[0] = '\0';
    if (!nameValid(name)) {
        return BOOTENV_BAD_ARGUMENT;
    }
    const char* argv[] = {PDU_FW_PRINTENV, "-n", name, nullptr};
    // Zero-filled, so c_str() below ends where the program's output ends.
    std::string out(capacity + 2, '\0');
    const int status = pduProgramOutput(argv, out.data(), out.size());
    if (status < 0 || status == 127) {
        return BOOTENV_FAILED;
    }
    // Only the first line is kept: "abc\n" becomes "abc".
    out.resize(std::strcspn(out.c_str(), "\r\n"));
    // A nonzero exit and an empty first line both mean not set, so an empty value cannot be told
    // apart from a missing one.
    if (status != 0 || out.empty()) {
        return BOOTENV_NOT_SET;
    }
    // Longer values are cut to capacity - 1 bytes and still return OK; for example, capacity 4 and
    // "abcdef" give "abc".
    const size_t take = std::min(out.size(), capacity - 1);
    std::memcpy(value, out.data(), take);
    value[take] = '\0';
    return BOOTENV_OK;
}

int bootEnvSet(const char* name, const char* value)
{
    if (!nameValid(name) || !valueValid(value)) {
        return BOOTENV_BAD_ARGUMENT;
    }
    // A null or empty value deletes: the argument list then ends after the name.
    const bool remove = !value || !*value;
    const char* argv[] = {PDU_FW_SETENV, name, remove ? nullptr : value, nullptr};
    return pduProgramRun(argv, true) == 0 ? BOOTENV_OK : BOOTENV_FAILED;
}

int bootEnvSetMany(const BootEnvVar* vars, size_t count)
{
    if (!vars || count == 0) {
        return BOOTENV_BAD_ARGUMENT;
    }
    // The script's form: "name=value" sets, "name=" deletes, one a line.
    std::string script;
    // Each entry is checked before the file is made, so one bad entry rejects the whole batch and
    // nothing is changed.
    for (size_t i = 0; i < count; ++i) {
        if (!nameValid(vars[i].name) || !valueValid(vars[i].value)) {
            return BOOTENV_BAD_ARGUMENT;
        }
        script += vars[i].name;
        script += '=';
        if (vars[i].value) {
            script += vars[i].value;
        }
        script += '\n';
    }
    // The script is fw_setenv's to read only: a file of one use.
    PduTempFile file("fwenv");
    if (!file.ok()) {
        return BOOTENV_FAILED;
    }
    // write may store fewer bytes than asked, so the loop resumes at the first unwritten byte; an
    // error or a zero return stops it.
    size_t done = 0;
    while (done < script.size()) {
        const ssize_t n = write(file.fd(), script.data() + done, script.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    int result = BOOTENV_FAILED;
    // fw_setenv runs only when the whole script reached the file, and it applies all entries in
    // one run.
    if (done == script.size()) {
        const char* argv[] = {PDU_FW_SETENV, "-s", file.c_str(), nullptr};
        result = pduProgramRun(argv, true) == 0 ? BOOTENV_OK : BOOTENV_FAILED;
    }
    return result;
}
