/*
 * Sends each line to syslog at info priority; GetInstance opens the log with its tag on first
 * call, and Println and Printf build a line for Print.
 */
#include "logger/logger.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace logger {

Logger& GetInstance()
{
    // openlog keeps the ident pointer: a literal lives for the whole process.
    static Logger* instance = [] {
        openlog("[BACKEND]", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        return new Logger;
    }();
    return *instance;
}

void Logger::Print(std::string_view line)
{
    // %.*s with the view's size: the view need not end in a NUL.
    syslog(LOG_DAEMON | LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
}

void Logger::Println(std::initializer_list<std::string_view> operands)
{
    std::string line;
    bool first = true;
    for (auto operand : operands) {
        if (!first) {
            line += ' ';
        }
        first = false;
        line += operand;
    }
    Print(line);
}

void Logger::Printf(const char* format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    // Longer output is cut at 2047 characters; vsnprintf still ends the buffer with a NUL.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Print(buffer);
}

}  // namespace logger
