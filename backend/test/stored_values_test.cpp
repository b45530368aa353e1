// Values the controller already stores, as an older build or an SNMP set
// left them: the pages read them as leniently as the services do, show what
// is no UTF-8 as U+FFFD, take back what they show without checking it again
// (the stored bytes stay) and refuse a changed value that breaks a rule,
// naming its field. Runs in its own sandbox: the settings files are private.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/sockconf.h"
#include "handlers/forms.h"
#include "handlers/handlers.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/snmp.h"
#include "pdu/util.h"

namespace {

web::Response call(handlers::Handler handler, const std::string& body = {}, const std::string& query = {})
{
    web::Request r;
    r.method = body.empty() ? "GET" : "POST";
    r.rawQuery = query;
    r.body = body;
    web::Response w;
    handler(w, r, "admin");
    return w;
}

std::string fileText(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const char* path, const std::string& text)
{
    pdu_make_parents(path);
    std::ofstream(path, std::ios::binary) << text;
}

// "über" as ISO 8859-1 writes it: 0xFC is no UTF-8.
const std::string kLatin1 = "\xfc"
                            "ber";

}  // namespace

TEST(StoredValues, OutletFileWithBytesThatAreNoUtf8StillShowsEveryUnit)
{
    const std::string text = "{\"pdu\":[{\"name\":\"PDU\",\"mdu\":[{\"addr\":1,\"loads\":[{\"n\":\"" + kLatin1 +
        "\",\"rt\":7,\"wd\":true},{\"n\":\"B\",\"rt\":3,\"wd\":false}]}]}]}";
    const config::DataSockServiceConf_t conf = config::SockConfDecode(text);
    ASSERT_TRUE(conf.Pdu.has_value()) << "the page lost every unit";
    ASSERT_EQ(conf.Pdu->size(), 1u);
    const auto& loads = *(*conf.Pdu)[0].Mdu->at(0).Load;
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].RestartTime, 7);
    EXPECT_TRUE(loads[0].WatchdogAware);
    json::Writer w;
    config::Write(w, conf);
    EXPECT_NE(w.Take().find("\"n\":\"\xef\xbf\xbd"
                            "ber\""),
              std::string::npos)
        << "shown as U+FFFD";
}

TEST(StoredValues, OutletPageTakesBackWhatItShowsAndKeepsTheStoredBytes)
{
    CpdusConfig config{};
    pduCopyField(config.pdu.name, "PDU");
    config.pdu.mduNum = 1;
    config.pdu.mdu[0].address = 1;
    config.pdu.mdu[0].loadNum = 2;
    pduCopyField(config.pdu.mdu[0].load[0].name, kLatin1.c_str());
    pduCopyField(config.pdu.mdu[0].load[1].name, "Bell\x07");
    config.pdu.mdu[0].load[0].rt = 5;
    config.pdu.mdu[0].load[1].rt = 0;  // below today's range
    ASSERT_EQ(cpdusConfigSave(&config), 0);
    const std::string stored = fileText(PDU_CPDUS_CONFIG_PATH);

    const web::Response page = call(handlers::handleSockConfGet);
    ASSERT_EQ(page.status, 200);
    ASSERT_NE(page.body, "{\"pdu\":null}");
    const web::Response saved = call(handlers::handleSockConfPost, page.body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(fileText(PDU_CPDUS_CONFIG_PATH), stored) << "the page saved unchanged";
    EXPECT_EQ(call(handlers::handleSockConfGet).body, page.body);

    // A changed value is checked, and the refusal names it.
    std::string body = page.body;
    body.replace(body.find("\"rt\":0"), 6, "\"rt\":256");
    EXPECT_EQ(call(handlers::handleSockConfPost, body).body, "Invalid socket reload time: pdu[0].mdu[0].loads[1].rt\n");
    body = page.body;
    body.replace(body.find("Bell\\u0007"), 10, "Bell\\u0008");
    EXPECT_EQ(call(handlers::handleSockConfPost, body).body, "Invalid parameter: pdu[0].mdu[0].loads[1].n\n");
    EXPECT_EQ(fileText(PDU_CPDUS_CONFIG_PATH), stored);

    // A name the operator changes is stored as given, cut at a character boundary.
    body = page.body;
    body.replace(body.find("\xef\xbf\xbd"
                           "ber"),
                 6, "Stromschiene Nord 1\xc3\xbc");
    EXPECT_EQ(call(handlers::handleSockConfPost, body).status, 200);
    ASSERT_EQ(cpdusConfigLoad(&config), 0);
    EXPECT_STREQ(config.pdu.mdu[0].load[0].name, "Stromschiene Nord 1");
    EXPECT_STREQ(config.pdu.mdu[0].load[1].name, "Bell\x07");
}

TEST(StoredValues, InputsPageTakesBackAStoredNameAndNamesTheOneItRefuses)
{
    // The defaults first: they bring the hit detector's own file.
    InputsConfig inputs{};
    inputsConfigDefaults(&inputs, 1, 2);
    ASSERT_EQ(inputsConfigSave(&inputs), 0);
    writeText(PDU_INPUTS_CONFIG_PATH,
              "{\"ob\":[\"Hit;1;0;0;0;0;2;0\"],\"din\":[\"Door\\u0007bell;1;0;0;0;0;1;0\","
              "\"" +
                  kLatin1 + ";0;0;0;0;0;2;9\"],\"ain\":[\"ain1;0;0;0;0;0;2;1\"]}");
    const std::string stored = fileText(PDU_INPUTS_CONFIG_PATH);
    const web::Response page = call(handlers::handleInputsGet);
    ASSERT_EQ(page.status, 200);
    const web::Response saved = call(handlers::handleInputsPost, page.body);
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(fileText(PDU_INPUTS_CONFIG_PATH), stored) << "the page saved unchanged";
    ASSERT_EQ(inputsConfigLoad(&inputs), 0);
    EXPECT_STREQ(inputs.dins[0].name,
                 "Door\x07"
                 "bell");
    EXPECT_EQ(inputs.dins[1].name, kLatin1);

    std::string body = page.body;
    body.replace(body.find("\"ain1\""), 6, "\"ain\\u001b\"");
    EXPECT_EQ(call(handlers::handleInputsPost, body).body, "Bad inputs name format: ain[0].name\n");
    body = page.body;
    body.replace(body.find("\"ain1\""), 6, "\"Hit\"");
    EXPECT_EQ(call(handlers::handleInputsPost, body).body, "Name of inputs must be unique: ain[0].name\n");
    ASSERT_EQ(inputsConfigLoad(&inputs), 0);
    EXPECT_STREQ(inputs.ains[0].name, "ain1");
}

TEST(StoredValues, SnmpPageSavesWithPassPhrasesStoredEmptyAndChecksWhatChanges)
{
    writeText(PDU_SNMP_CONFIG_PATH,
              "{\"snmp_enable\":true,\"snmp_v1\":false,\"snmp_v2\":true,\"snmp_v3\":true,\"snmp_comm_read\":\"public\","
              "\"snmp_comm_write\":\"private\",\"snmp_comm_trap\":\"public\",\"snmp_user\":\"admin\","
              "\"snmp_auth_pass\":\"\",\"snmp_enc_pass\":\"\",\"snmp_auth\":\"SHA1\",\"snmp_enc\":\"AES\","
              "\"snmp_sec_lvl\":2,\"snmp_trap_format\":1,\"snmp_traps\":[\"\",\"\",\"\",\"\"]}");
    const std::string page = call(handlers::handleSnmpGet).body;
    forms::DataSnmp body;
    std::string error;
    ASSERT_TRUE(forms::Decode(page, &body, &error)) << error;
    const auto check = [&page](const std::string& sent) {
        forms::DataSnmp b;
        std::string e;
        EXPECT_TRUE(forms::Decode(sent, &b, &e)) << e;
        return forms::Validate(b, forms::Shown(sent, page));
    };
    EXPECT_EQ(check(page), "") << "the page as shown";
    EXPECT_EQ(forms::Validate(body), "Invalid parameter: snmp_auth_pass") << "today's rules on every field";
    std::string changed = page;
    changed.replace(changed.find("\"public\""), 8, "\"ops-ro\"");
    EXPECT_EQ(check(changed), "") << "another field changed";
    changed = page;
    changed.replace(changed.find("\"snmp_sec_lvl\":2"), 16, "\"snmp_sec_lvl\":3");
    EXPECT_EQ(check(changed), "Invalid parameter: snmp_auth_pass") << "the level changed";
    changed = page;
    changed.replace(changed.find("\"snmp_enc_pass\":\"\""), 18, "\"snmp_enc_pass\":\"short\"");
    EXPECT_EQ(check(changed), "Invalid parameter: snmp_enc_pass") << "a pass phrase changed";
}

TEST(StoredValues, ShownComparesByPath)
{
    const forms::Shown shown(R"({"a":1,"l":[{"n":"x"},{"n":"y"}],"z":null})", R"({"a":1.0,"l":[{"n":"x"},{"n":"q"}]})");
    EXPECT_FALSE(shown.Changed("a"));
    EXPECT_FALSE(shown.Changed("l[0].n"));
    EXPECT_TRUE(shown.Changed("l[1].n"));
    EXPECT_TRUE(shown.Changed("z")) << "a value left out is checked";
    EXPECT_TRUE(shown.Changed("q"));
    EXPECT_TRUE(shown.Changed({"a", "l[1].n"}));
    EXPECT_FALSE(shown.Within("l[0].").Changed("n"));
    EXPECT_TRUE(forms::Shown().Changed("a")) << "nothing shown: every field is checked";
}

TEST(StoredValues, SerialPageOfEveryPortNamesThePortOfTheFieldItRefuses)
{
    const web::Response page = call(handlers::handleSerialGet);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_NE(page.body.find("\"baud\":"), std::string::npos) << page.body;
    EXPECT_EQ(call(handlers::handleSerialPost, page.body).status, 200) << "the page as shown";
    std::string body = page.body;
    const size_t second = body.find("\"baud\":", body.find("\"baud\":") + 1);
    ASSERT_NE(second, std::string::npos) << "two ports";
    body.replace(second, body.find(',', second) - second, "\"baud\":1234");
    EXPECT_EQ(call(handlers::handleSerialPost, body).body, "Invalid parameter: serial[1].baud\n");
}
