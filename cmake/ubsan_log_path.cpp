// Linked into every program and library of the sanitizer build.
//
// g++ runs UBSan as a library of its own beside ASan's. Its report-path call
// at start reaches ASan's copy of the function, so UBSan itself keeps
// writing to stderr whatever UBSAN_OPTIONS' log_path says (a service's
// stderr may go nowhere). This hands UBSan its own log_path directly.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void ubsanLogPath()
{
    const char* options = std::getenv("UBSAN_OPTIONS");
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (options == nullptr || ubsan == nullptr) return;
    using SetPath = void (*)(const char*);
    const auto setPath = reinterpret_cast<SetPath>(dlsym(ubsan, "__sanitizer_set_report_path"));
    // The last log_path wins, as in the sanitizers' own option parsing.
    const std::string all = std::string(":") + options;
    const auto at = all.rfind(":log_path=");
    if (setPath != nullptr && at != std::string::npos) {
        const std::string rest = all.substr(at + 10);
        setPath(rest.substr(0, rest.find(':')).c_str());
    }
    dlclose(ubsan);
}

}  // namespace
