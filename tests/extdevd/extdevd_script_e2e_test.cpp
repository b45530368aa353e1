// A script device end to end: a python3 script (struct and a datagram socket,
// as a user script would) asks extdevd for reads of pdusim's plain register
// device and sets a text and a value; the answers come back in order with
// their tags, the frames go to the device's address, and the report shows
// what the script set.
#include <gtest/gtest.h>

#include <sstream>

#include "extdevd_harness.h"

using namespace extdevd_e2e;

namespace {

const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "regdev", "id": "pump", "address": 5, "fields": {"h.0": 4660, "h.1": 22136, "i.0": 99}}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

TEST(ExtdevdScript, AScriptReadsThroughTheServiceAndSetsItsReport)
{
    reportClear();
    ASSERT_EQ(std::system("rm -rf " PDU_ANNOUNCED_DIR " /home/system/settings/pdu"), 0);
    auto sim = std::make_unique<pdusim::testkit::Simulator>(kScenario);
    writeSerial(serialSettings());
    writeDevices({"pump;1;1;0;0;1;2;9;2"});
    writeTemplate(1, R"({"id":5,"dh":-1,"params":[]})");
    pid_t extdevd = spawn({buildDir() + "/bin/extdevd"});
    ASSERT_TRUE(waitFor([] { return access("/tmp/mpydev-pump-serv.sock", F_OK) == 0; }, bound(20)));
    ASSERT_EQ(sim->command("framelog 2 clear"), "ok");

    std::istringstream out(run("/usr/bin/python3 " + sourceWord("tests/extdevd/script_side.py") + " pump"));
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "4420");
    const char* expected[] = {"101 1 0 0412345678", "102 1 0 020063", "103 1 0 ", "104 1 0 ", "105 1 0 "};
    for (const char* e : expected) {
        ASSERT_TRUE(std::getline(out, line));
        EXPECT_EQ(line, e);
    }
    auto log = frameLog(*sim, 2);
    EXPECT_EQ(requestsTo(log, 5, 3), 1);
    EXPECT_EQ(requestsTo(log, 5, 4), 1);
    EXPECT_TRUE(waitEntry(
        1,
        [](const ExtdevReportEntry& e) {
            return std::string(e.part.mpydev.text1) == "hello" && e.part.mpydev.values[99] == 7 &&
                e.status == PDU_STATUS_NORMAL && e.state == DEVICE_STATE_NORMAL;
        },
        bound(5)));
    stopAndWait(extdevd);
}

}  // namespace
