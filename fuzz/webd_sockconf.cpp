// webd's reader of the outlet settings file (sock_conf.json as the outlet
// settings page shows it) and the page's JSON written from it. Whatever the
// file holds, the written text is JSON that reads back to the same text.
#include <string>
#include <string_view>

#include "config/sockconf.h"
#include "fuzz_util.h"

namespace {

bool write(const config::DataSockServiceConf_t& conf, std::string* text)
{
    json::Writer w;
    config::Write(w, conf);
    *text = w.Take();
    return w.Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const config::DataSockServiceConf_t conf =
        config::SockConfDecode(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string first, second;
    FUZZ_CHECK(write(conf, &first), "the page's JSON could not be written");
    FUZZ_CHECK(write(config::SockConfDecode(first), &second), "the page's JSON read back could not be written");
    FUZZ_CHECK(first == second, "written, read and written again differs:\n%s\n%s", first.c_str(), second.c_str());
    return 0;
}
