// The default service list and the boot console.

#include "pdu/default_services.h"

#include <gtest/gtest.h>

#include <cJSON.h>

#include <cstring>
#include <fstream>
#include <string>

#include "pdu/bootenv.h"
#include "pdu/paths.h"
#include "test_support.h"

namespace {

// The file as the supervisor of every delivered controller has read it.
const char* const kExpected =
    "{\"config\":{\"dispatcher\":{\"proc_rst_s\":5},\"modules\":[\n"
    "{\"name\":\"/usr/sbin/snmpd\",\"enabled\":true,\"hb\":30,\"config\":\"-f -C -c /home/system/settings/snmpd.conf "
    "-Ls0 0.0.0.0\",\"env\":[{\"key\":\"SNMP_PERSISTENT_FILE\",\"val\":\"/dev/null\"}]},\n"
    "{\"name\":\"inputd\",\"enabled\":true,\"hb\":30,\"warmup\":5,\"config\":{}},\n"
    "{\"name\":\"pingwatchd\",\"enabled\":true,\"hb\":15,\"config\":{}},\n"
    "{\"name\":\"relayd\",\"enabled\":true,\"hb\":20,\"warmup\":20,\"config\":{}},\n"
    "{\"name\":\"extdevd\",\"enabled\":true,\"hb\":30,\"config\":{}},\n"
    "{\"name\":\"guardd\",\"enabled\":true,\"hb\":5,\"config\":{}},\n"
    "{\"name\":\"shiftregd\",\"enabled\":true,\"hb\":15,\"config\":{}},\n"
    "{\"name\":\"webd\",\"enabled\":true,\"hb\":10,\"warmup\":10,\"config\":{}},\n"
    "{\"name\":\"ledd\",\"enabled\":true,\"hb\":15,\"config\":{}},\n"
    "{\"name\":\"maild\",\"enabled\":true,\"hb\":120,\"config\":{}}\n"
    "]}}";

// Runs setDefaultServices once over an existing list, then checks three things: the file's exact
// bytes, its parsed module list, and two boot-environment variables that the call sets.
TEST(DefaultServices, WritesTheListAndTheBootConsole)
{
    // Over an older list, which it replaces whole.
    std::ofstream(PDU_SERVICE_LIST) << "{\"config\":{\"modules\":[{\"name\":\"old\"}]}}\n";
    // 0 means success; on failure the test stops here instead of reading a file that may not have
    // been rewritten.
    ASSERT_EQ(setDefaultServices(), 0);
    const std::string text = testsupport::readAll(PDU_SERVICE_LIST);
    EXPECT_EQ(text, kExpected);
    // defaultServicesText must return the very text written to the file, so the two cannot differ
    // by even a newline.
    EXPECT_STREQ(defaultServicesText(), kExpected);

    cJSON* root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr);
    const cJSON* modules = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "config"), "modules");
    // Ten modules, with snmpd first and maild last, shows that the order in the text is kept.
    ASSERT_EQ(cJSON_GetArraySize(modules), 10);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(modules, 0), "name")->valuestring, "/usr/sbin/snmpd");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(modules, 9), "name")->valuestring, "maild");
    std::string warm;
    const cJSON* m;
    // Only modules with a warmup key add to warm, each as name=value followed by a space, so the
    // expected string also pins their order: inputd, relayd, webd.
    cJSON_ArrayForEach(m, modules)
    {
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(m, "enabled")));
        if (const cJSON* w = cJSON_GetObjectItem(m, "warmup")) {
            warm += std::string(cJSON_GetObjectItem(m, "name")->valuestring) + "=" + std::to_string(w->valueint) + " ";
        }
    }
    EXPECT_EQ(warm, "inputd=5 relayd=20 webd=10 ");
    cJSON_Delete(root);

    // 32 bytes hold the expected "tty0,115200", which is 11 characters plus its terminator.
    char value[32];
    ASSERT_EQ(bootEnvGet("console", value, sizeof value), BOOTENV_OK);
    EXPECT_STREQ(value, "tty0,115200");
    // console_off is expected to carry the same value as console.
    ASSERT_EQ(bootEnvGet("console_off", value, sizeof value), BOOTENV_OK);
    EXPECT_STREQ(value, "tty0,115200");
}

}  // namespace
