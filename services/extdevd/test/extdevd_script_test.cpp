// The script-device driver against a script on libpyrpc's script side, with
// no device on the line: status, texts and all hundred values reach the
// report, answers keep their tags and order, a write of 124 registers is not
// sent, a datagram of another size is dropped, a minute of silence shows
// "N/A" (on the service's injectable clock), and names that would make a bad
// or shared socket path are refused.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core.h"
#include "framework.h"
#include "pdu/devices.h"
#include "pdu/paths.h"
#include "pdu/util.h"
#include "pyrpc.h"

using namespace extdevd;

namespace {

timespec gNow{1000, 0};
timespec fakeClock() { return gNow; }

class ScriptDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::remove_all(PDU_SETTINGS_DIR);
        deviceOpsSetup();
        monotonicClockSet(fakeClock);
        ServiceState& st = serviceState();
        devicesDeinitAll(&st.table);
        std::memset(&st.settings, 0, sizeof st.settings);
    }
    void TearDown() override
    {
        devicesDeinitAll(&serviceState().table);
        monotonicClockSet(nullptr);
    }

    void add(const char* name)
    {
        DevicesSettings& s = serviceState().settings;
        DeviceSettingsRecord& d = s.devices[s.number];
        std::memset(&d, 0, sizeof d);
        d.type = DEVICE_TYPE_SCRIPT;
        d.uri = (SensorUri)(s.number + 1);
        d.bus = 2;
        pduCopyField(d.name, name);
        commonSetEnabled(&d.common, true);
        deviceSetDefaultTemplateConfig(&d);
        d.config.mpydev.id = 5;
        ++s.number;
    }
    void build()
    {
        ServiceState& st = serviceState();
        ASSERT_EQ(devicesBuild(&st.table, &st.settings), 1);
        ASSERT_EQ(devicesInitAll(&st.table), 0);
    }
    DeviceRuntime& dev(int i) { return serviceState().table.devices[i]; }
    int poll(int i) { return deviceOps(DEVICE_TYPE_SCRIPT)->poll(&dev(i)); }
    ExtdevReportEntry report(int i)
    {
        ExtdevReportEntry e{};
        deviceOps(DEVICE_TYPE_SCRIPT)->reportFill(&e, &dev(i));
        return e;
    }
};

ScriptRequest text(uint32_t type, const char* value, uint32_t tag)
{
    ScriptRequest r{};
    r.type = type;
    std::strncpy(r.u.text, value, sizeof r.u.text - 1);
    r.tag = tag;
    return r;
}

TEST_F(ScriptDevice, RequestsAnsweredInOrderAndReported)
{
    add("pump");
    build();
    ASSERT_FALSE(dev(0).initFailed);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/mpydev-pump-serv.sock", &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "not open to everyone";

    auto q = std::make_unique<ScriptRequestMessage>();
    q->count = 5;
    q->requests[0].type = SCRIPT_REQ_STATUS;
    q->requests[0].u.status = PDU_STATUS_WARNING;
    q->requests[0].tag = 11;
    q->requests[1] = text(SCRIPT_REQ_TEXT1, "hello", 12);
    q->requests[2].type = SCRIPT_REQ_VALUE;
    q->requests[2].u.value.index = 99;
    q->requests[2].u.value.value = 7;
    q->requests[2].tag = 13;
    q->requests[3].type = SCRIPT_REQ_MODBUS_WRITE;  // 124 registers: more than a frame may carry
    q->requests[3].u.modbus.function = 16;
    q->requests[3].u.modbus.first = 0;
    q->requests[3].u.modbus.count = 124;
    q->requests[3].tag = 14;
    q->requests[4].type = 77;
    q->requests[4].tag = 15;
    ASSERT_EQ(mpydevSendRequests("pump", q.get()), (uint32_t)MPYDEV_OK);
    poll(0);
    auto a = std::make_unique<ScriptResponseMessage>();
    ASSERT_EQ(mpydevRecieveResponses("pump", a.get(), 2000), (uint32_t)MPYDEV_OK);
    ASSERT_EQ(a->count, 5);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(a->responses[k].tag, 11u + k);
    EXPECT_EQ(a->responses[0].ok, 1);
    EXPECT_EQ(a->responses[1].ok, 1);
    EXPECT_EQ(a->responses[2].ok, 1);
    EXPECT_EQ(a->responses[3].ok, 0);
    EXPECT_EQ(a->responses[3].length, 0) << "nothing sent, no data";
    EXPECT_EQ(a->responses[4].error, (uint32_t)SCRIPT_ERR_REFUSED);

    EXPECT_EQ(dev(0).status, PDU_STATUS_WARNING);
    ExtdevReportEntry e = report(0);
    EXPECT_STREQ(e.part.mpydev.text1, "hello");
    EXPECT_EQ(e.part.mpydev.values[99], 7u) << "every value reaches the report";

    // A datagram of another size is dropped: no answer.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, "/tmp/mpydev-pump-serv.sock");
    char small[100] = {1};
    ASSERT_EQ(sendto(fd, small, sizeof small, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), (ssize_t)sizeof small);
    close(fd);
    poll(0);
    EXPECT_EQ(mpydevRecieveResponses("pump", a.get(), 100), (uint32_t)MPYDEV_ERR_NOTHING);

    // A minute of silence is fine; more is not.
    gNow.tv_sec += 60;
    poll(0);
    EXPECT_NE(dev(0).state, (uint32_t)DEVICE_STATE_SCRIPT_SILENT);
    gNow.tv_sec += 1;
    poll(0);
    EXPECT_EQ(dev(0).status, PDU_STATUS_ALARM);
    EXPECT_EQ(dev(0).state, (uint32_t)DEVICE_STATE_SCRIPT_SILENT);
    e = report(0);
    EXPECT_STREQ(e.part.mpydev.text1, "");
    EXPECT_STREQ(e.part.mpydev.text2, "N/A");
}

TEST_F(ScriptDevice, NamesThatMakeNoSafeSocketAreRefused)
{
    // A file another account put at a socket's name makes way: it holds no
    // device back.
    ASSERT_TRUE(std::filesystem::create_directories("/tmp") || std::filesystem::exists("/tmp"));
    {
        FILE* f = std::fopen("/tmp/mpydev-planted-serv.sock", "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    for (const char* name : {"", "..", "a/b", "pump", "pump", "planted"}) add(name);
    build();
    EXPECT_TRUE(dev(0).initFailed) << "empty";
    EXPECT_TRUE(dev(1).initFailed) << "..";
    EXPECT_TRUE(dev(2).initFailed) << "a/b";
    EXPECT_TRUE(dev(3).initFailed && dev(4).initFailed) << "a name two script devices share";
    EXPECT_FALSE(dev(5).initFailed);
    EXPECT_TRUE(std::filesystem::is_socket("/tmp/mpydev-planted-serv.sock"));
}

}  // namespace
