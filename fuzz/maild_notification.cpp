// maild's notifications: any text of at most a queue message, as a process
// with the queue's group may put it there. What the parser accepts, queued
// again by the library's builder, parses back to the same subject and a
// prefix of the same text.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "maild.h"
#include "pdu/mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    if (size > static_cast<size_t>(kMailMessageSize)) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string tag, msg, error;
    const int rc = maild::mailNotificationParse(text.c_str(), &tag, &msg, &error);
    FUZZ_CHECK(rc >= -1 && rc <= 1, "result %d", rc);
    if (rc != 1) {
        return 0;
    }
    const std::string again = pduMailNotificationBuild(tag.c_str(), msg.c_str());
    FUZZ_CHECK(again.size() <= static_cast<size_t>(kMailMessageSize), "rebuilt text too long");
    std::string tag2, msg2;
    FUZZ_CHECK(maild::mailNotificationParse(again.c_str(), &tag2, &msg2, &error) == 1, "rebuilt text refused: %s",
               again.c_str());
    FUZZ_CHECK(tag2 == tag.substr(0, tag2.size()) && msg.compare(0, msg2.size(), msg2) == 0, "rebuilt text differs: %s",
               again.c_str());
    return 0;
}
