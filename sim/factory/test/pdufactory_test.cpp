// pdufactory: what it places for the default rack agrees with the model code
// and with the modules pdusim puts on the own unit's bus; a scenario it can't
// use is refused before anything is written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/inputs_settings.h"
#include "pdu/model.h"
#include "pdu/powerunit.h"
#include "pdusim/testkit.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Clears every path pdufactory writes before each run, so a run starts from an empty device and
// the refusal cases can check that nothing was written. It returns the exit code, or -1 when the
// process did not exit normally. The arguments are appended unquoted, so callers quote any path
// that may hold a blank.
int runFactory(const std::string& args = "")
{
    ::system("rm -rf /tmp/misc /tmp/mac /tmp/mac2 /home/system/settings");
    // Quoted: the build tree's path may hold a blank.
    int status = std::system((std::string("'") + PDUFACTORY_BIN + "' " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the text up to the first newline, or the whole text when there is none. pdufactory ends
// every identity and model file with "\n".
std::string firstLine(const std::string& path)
{
    std::string text = readFile(path);
    return text.substr(0, text.find('\n'));
}

TEST(Pdufactory, DefaultRackAgreesWithItsModelCodeAndItsBus)
{
    ASSERT_EQ(runFactory(), 0);
    std::string code = firstLine("/tmp/misc/model");
    ModelSettings parsed{}, loaded{};
    // The code placed in /tmp/misc/model must parse to exactly the parameters saved in the model
    // parameters file. Both structs are zero-initialised before being filled.
    ASSERT_EQ(modelParse(code.c_str(), &parsed), 0) << code;
    ASSERT_EQ(modelSettingsLoad(&loaded), 0);
    EXPECT_EQ(std::memcmp(&parsed, &loaded, sizeof parsed), 0) << readFile(PDU_MODEL_PARAMS_PATH);
    // The own unit meters its banks with the on-board chip: the bus holds
    // outlet modules only, one per bank.
    EXPECT_EQ(loaded.bank, 2);
    EXPECT_EQ(loaded.has_circuit_breaker, 1u);

    CpduConfig layout{};
    ASSERT_EQ(pduFactoryConfigLoad(&layout), 0);
    // The default scenario's factory layout names two modules, one per bank.
    ASSERT_EQ(layout.mduNum, 2);
    int outlets = 0;
    // Each layout address is asked on bus 1 for its family and variant. The simulator answers "ok
    // N", so a module missing from the bus fails the comparison.
    pdusim::testkit::Simulator sim("default.json");
    for (int m = 0; m < layout.mduNum; ++m) {
        const MduConfig& e = layout.mdu[m];
        std::string at = "dev get 1 " + std::to_string(e.address) + " ";
        EXPECT_EQ(sim.command(at + "family"), "ok " + std::to_string(e.modelHi)) << (int)e.address;
        EXPECT_EQ(sim.command(at + "variant"), "ok " + std::to_string(e.modelLow)) << (int)e.address;
        for (int l = 0; l < e.loadNum; ++l) EXPECT_EQ(e.load[l].socketType, SOCKET_TYPE_C13);
        outlets += e.loadNum;
    }
    // pdufactory only warns when the layout's outlet count differs from the model code's relay
    // count. This check makes the default rack agree exactly.
    EXPECT_EQ(outlets, loaded.relay);  // 12xC13

    PduCalibrationConfig calibration{};
    ASSERT_EQ(pduCalibrationConfigLoad(&calibration), 0);
    EXPECT_EQ(calibration.bankNum, loaded.bank);
    // The calibration counts come from the model's banks and the layout's outlets, as passed to
    // cpduCalibrationConfigDefault.
    EXPECT_EQ(calibration.loadNum, outlets);
    EXPECT_EQ(readFile("/home/system/settings/emeter_calibration.json"), readFile("/tmp/misc/emeter_calibration.json"));
    // substr(3) drops the simulator's "ok " prefix, leaving the board value pdufactory copied into
    // the file.
    EXPECT_EQ(firstLine("/tmp/misc/serial"), sim.command("board get eeprom.serial").substr(3));
    EXPECT_EQ(firstLine("/tmp/misc/hwrev"), loaded.model);
    EXPECT_EQ(firstLine("/tmp/mac2"), sim.command("board get eeprom.mac1").substr(3));

    // The monitoring services' defaults: every input of the model listed, the guard disarmed.
    InputsSettingsRecord inputs{};
    ASSERT_EQ(inputsConfigLoad(&inputs), 0);
    EXPECT_EQ(inputs.obNumber, 1);
    // The number of listed digital inputs is capped at kInputsSettingsMaxDin; for example, 10
    // inputs with a cap of 8 gives 8.
    EXPECT_EQ(inputs.dinNumber, loaded.din < kInputsSettingsMaxDin ? loaded.din : kInputsSettingsMaxDin);
    GuardConfig guard{};
    ASSERT_TRUE(pdu_file_exist(PDU_GUARD_CONFIG_PATH));
    ASSERT_EQ(guardConfigLoad(&guard), 0);
    EXPECT_EQ(guard.enable, 0);
}

TEST(Pdufactory, AScenarioThatExtendsAnotherIsItsRack)
{
    ASSERT_EQ(runFactory(), 0);
    const std::string model = readFile("/tmp/misc/model");
    const std::string layout = readFile(PDU_FACTORY_SOCKETS_PATH);
    // runFactory wipes the first run's files, so the equal bytes come from this run alone.
    ASSERT_EQ(runFactory("--scenario '" + pdusim::testkit::scenarioPath("camera-h264.json") + "'"), 0);
    EXPECT_EQ(readFile("/tmp/misc/model"), model);
    EXPECT_EQ(readFile(PDU_FACTORY_SOCKETS_PATH), layout);
}

TEST(Pdufactory, RefusedScenariosLeaveNothingBehind)
{
    // A valid module list, so the chip-gain case is refused only for its gain.
    const std::string good = R"("modules": [{"address": 1, "family": 17, "variant": 22, "sockets": ["c13"]}])";
    const struct {
        const char* what;
        std::string factory;
    } cases[] = {
        {"no factory object", ""},
        {"code off the grammar", R"("factory": {"model": "V-1MC3-32-12xC13-A-MCL"})"},
        {"unknown socket type", R"("factory": {"model": "V-1MC3-32-12xC13-A-MCL-1820-3-3PN",
            "modules": [{"address": 1, "family": 17, "variant": 22, "sockets": ["c14"]}]})"},
        {"address off the own unit", R"("factory": {"model": "V-1MC3-32-12xC13-A-MCL-1820-3-3PN",
            "modules": [{"address": 16, "family": 17, "variant": 22, "sockets": []}]})"},
        {"address twice", R"("factory": {"model": "V-1MC3-32-12xC13-A-MCL-1820-3-3PN",
            "modules": [{"address": 1, "family": 17, "variant": 22, "sockets": []},
                        {"address": 1, "family": 16, "variant": 2, "sockets": []}]})"},
        {"bad chip gain",
         R"("factory": {"model": "V-1MC3-32-12xC13-A-MCL-1820-3-3PN", )" + good +
             R"(}, "board": {"emeter.1.voltage_gain": 70000})"},
    };
    for (const auto& c : cases) {
        // Each case is wrapped in braces, so "no factory object" becomes the empty object "{}".
        std::ofstream("/tmp/scenario.json") << "{" << c.factory << "}";
        // Exit code 1 is the caught Failure. Because planFrom checks everything before place
        // writes anything, no model or layout file may exist afterwards.
        EXPECT_EQ(runFactory("--scenario /tmp/scenario.json"), 1) << c.what;
        EXPECT_FALSE(pdu_file_exist("/tmp/misc/model")) << c.what;
        EXPECT_FALSE(pdu_file_exist(PDU_FACTORY_SOCKETS_PATH)) << c.what;
    }
}

}  // namespace
