// The one process logger: system log, tag "[BACKEND]", facility daemon,
// priority info. Lines with several operands have them one space apart.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace logger {

class Logger {
public:
    // Operands joined by single spaces.
    void Println(std::initializer_list<std::string_view> operands);
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Print(std::string_view line);
};

Logger& GetInstance();

}  // namespace logger
