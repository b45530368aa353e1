// Settings archives as an import reads them (upload, TFTP, legacy, custom,
// profiles): the whole-archive check and each file's loader check.
//
// Checks: what the check accepts holds the manifest, at most the bounded
// count of files, each within the size bound, with a plain relative name
// (no "..", not absolute, no empty step) that belongs to a group or is the
// manifest, and no name twice.
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "pdu/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<SettingsArchiveFile> files;
    std::string error;
    if (!settingsArchiveParse(bytes, &files, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused archive without a reason");
        return 0;
    }
    FUZZ_CHECK(files.size() <= kSettingsArchiveMaxFiles, "too many files accepted");
    bool manifest = false;
    std::set<std::string> names;
    for (const SettingsArchiveFile& f : files) {
        FUZZ_CHECK(f.data.size() <= kSettingsArchiveMaxFileSize, "oversize file accepted");
        FUZZ_CHECK(!f.name.empty() && f.name[0] != '/', "absolute name accepted: %s", f.name.c_str());
        FUZZ_CHECK(("/" + f.name + "/").find("/../") == std::string::npos, "climbing name accepted: %s",
                   f.name.c_str());
        FUZZ_CHECK(f.name.find("//") == std::string::npos && f.name.back() != '/', "odd name: %s", f.name.c_str());
        FUZZ_CHECK(f.group >= -1 && f.group < 8, "a file of no group: %s", f.name.c_str());
        FUZZ_CHECK(names.insert(f.name).second, "a name twice: %s", f.name.c_str());
        manifest = manifest || f.group == -1;
        std::string why;
        if (!settingsArchiveFileAccepted(f.name, f.data, &why)) {
            FUZZ_CHECK(!why.empty(), "a refused file without a reason");
        }
    }
    FUZZ_CHECK(manifest, "an archive without its manifest accepted");
    return 0;
}
