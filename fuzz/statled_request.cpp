// Datagrams on "/tmp/statledd.sock" as any local process may send them,
// handled by ledd one after another (a run of them in one input, 53 bytes
// apart, the last one of any length).
//
// Checks: the login lists stay within their bound, the LAN counts equal the
// sum of the users' logins, no name is empty or longer than 50 characters.
#include <cstring>

#include "fuzz_util.h"
#include "statled.h"
#include "timing.h"

namespace {

class NoLines : public ledd::LedLines {
public:
    bool open(int, int) override { return true; }
    void set(int, int) override {}
    void close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NoLines lines;
    ledd::StatledState s;
    s.lines = &lines;
    const size_t record = sizeof(StatLedRequest);
    while (size > 0) {
        size_t n = size > record ? record : size;
        if (size > record && size < 2 * record) n = size;  // the last one: any length
        ledd::statledRequestHandle(s, data, n);
        data += n;
        size -= n;
    }
    for (int lan = 0; lan < 2; ++lan) {
        FUZZ_CHECK(s.users[lan].size() <= ledd::timing::kMaxUsersPerLan, "list past its bound");
        uint32_t sum = 0;
        for (const ledd::LoginUser& u : s.users[lan]) {
            FUZZ_CHECK(!u.name.empty() && u.name.size() <= 50, "bad name kept");
            FUZZ_CHECK(u.logins > 0, "user without logins kept");
            sum += u.logins;
        }
        FUZZ_CHECK(sum == s.lanLogins[lan], "LAN %d count %u, users %u", lan, s.lanLogins[lan], sum);
    }
    return 0;
}
