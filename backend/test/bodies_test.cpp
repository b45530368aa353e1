// JSON request bodies: the decoder, and each route that takes one, with bodies
// that must be refused before anything is switched or written. Runs in its
// own sandbox: the settings files and relayd's request queue are private.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mqueue.h>

#include <fstream>
#include <iterator>

#include "handlers/handlers.h"
#include "pdu/cpdus.h"
#include "pdu/ledlevels.h"
#include "pdu/relays.h"
#include "pdu/util.h"
#include "types/decode.h"

using namespace std::string_literals;

namespace {

// One refused body and the text its 400 reply must carry.
struct BadBody {
    std::string body;
    std::string error;  // the reply's text without its line end
};

// Runs a handler on a POST with the given body and query and returns the whole response for the
// test to inspect.
web::Response post(handlers::Handler handler, const std::string& body, const std::string& query = {})
{
    web::Request r;
    r.method = "POST";
    r.rawQuery = query;
    r.body = body;
    web::Response w;
    handler(w, r, "admin");  // the owner of the default users
    return w;
}

// Reads the file byte for byte, so any change to the stored settings shows up in the comparison.
std::string fileText(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(JsonBody, Document)
{
    const struct {
        std::string text;
        std::string error;  // empty: parses
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {" \r\n\t", "unexpected end of JSON input"},
        {" {\"a\":1} \r\n", ""},
        {"{\"a\":\"\\u00e9\\\"\\\\\"}", ""},
        {"{\"num\":\0 3}"s, "invalid character '\\x00' at offset 7"},
        {"\0{}"s, "invalid character '\\x00' at offset 0"},
        {"{}\0"s, "invalid character '\\x00' at offset 2"},
        {"{\"n\":\"Web\0server\"}"s, "invalid character '\\x00' at offset 9"},
        {"{\"n\":\"tab\there\"}", "invalid character '\\x09' at offset 9"},
        {"{\"n\":\x0b 1}", "invalid character '\\x0b' at offset 5"},
        {"{\"n\":\"\\\"\x1f\"}", "invalid character '\\x1f' at offset 8"},
        {"{} {}", "invalid JSON after the value at offset 3"},
        {"{\"a\":1,}", "invalid JSON at offset 7"},
        // cJSON would cut the text at an escaped NUL and answer the first of
        // a key given twice.
        {R"({"n":"Web\u0000server"})", "invalid escape \\u0000 at offset 9"},
        {R"({"n":"\\u0000"})", ""},
        {R"({"n":"\u0001"})", ""},
        {R"({"n":1,"n":2})", "duplicate key \"n\""},
        {R"({"a":{"n":1,"m":2,"n":3}})", "duplicate key \"n\""},
        {R"([{"n":1},{"n":2}])", ""},
        {R"({"n":1,"N":2})", ""},
        {R"({"\u006e":1,"n":2})", "duplicate key \"n\""},
        // RFC 8259: UTF-8 throughout (cJSON would store the bytes as they
        // came), numbers without leading zeros and with digits after a point.
        {"{\"name\":\"a\xff"
         "b\"}",
         "invalid UTF-8 at offset 10"},
        {"{\"n\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x8c\"}", ""},
        {"{\"n\":\"\xc0\xaf\"}", "invalid UTF-8 at offset 6"},
        {"{\"n\":\"\xed\xa0\x80\"}", "invalid UTF-8 at offset 6"},
        {"{\"n\":\"\xf4\x90\x80\x80\"}", "invalid UTF-8 at offset 6"},
        {"{\"n\":\"\xe2\x82\"}", "invalid UTF-8 at offset 6"},
        {"{\"n\xff\":1}", "invalid UTF-8 at offset 3"},
        {R"({"port":069})", "invalid number at offset 8"},
        {R"({"port":-01})", "invalid number at offset 8"},
        {R"({"port":1.})", "invalid number at offset 8"},
        {R"({"port":1.e3})", "invalid number at offset 8"},
        {R"({"port":1e})", "invalid number at offset 8"},
        {R"({"port":-.5})", "invalid number at offset 8"},
        {R"([0,-0,0.5,-1.25e-3,1E+2,10])", ""},
        {R"({"s":"069 1."})", ""},
    };
    for (const auto& c : cases) {
        json::Document doc;
        std::string error;
        // Parse returns true exactly when the case expects no error, and it leaves the error empty
        // on success.
        EXPECT_EQ(doc.Parse(c.text, &error), c.error.empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// Integers as written: a double holds every integer only up to 2^53.
TEST(JsonBody, IntegersAreExactOrRefused)
{
    // The exactness is checked against the literal itself. 9007199254740993 is 2^53+1, which a
    // double would round to its even neighbour. A value that fits only the unsigned range reports
    // false for IntegerOf and true for UnsignedOf. 1e3 and 2.0 count as integers, but 1e17 and 1.5
    // do not.
    const struct {
        const char* literal;
        bool isInt;
        int64_t asInt;
        bool isUnsigned;
        uint64_t asUnsigned;
    } cases[] = {
        {"0", true, 0, true, 0},
        {"-0", true, 0, true, 0},
        {"9007199254740993", true, 9007199254740993, true, 9007199254740993u},
        {"12345678901234567", true, 12345678901234567, true, 12345678901234567u},
        {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807u},
        {"-9223372036854775808", true, INT64_MIN, false, 0},
        {"9223372036854775808", false, 0, true, 9223372036854775808u},
        {"18446744073709551615", false, 0, true, UINT64_MAX},
        {"18446744073709551616", false, 0, false, 0},
        {"-1", true, -1, false, 0},
        {"1.5", false, 0, false, 0},
        {"1e3", true, 1000, true, 1000},
        {"2.0", true, 2, true, 2},
        {"1e17", false, 0, false, 0},
        {"1e999", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        json::Document doc;
        std::string error;
        // The literal is placed as the second element of a nested array, so the helpers are tested
        // on a value deep in a document rather than on the root.
        ASSERT_TRUE(doc.Parse(std::string("[\"x\",{\"a\":[true,") + c.literal + "]}]", &error)) << c.literal;
        const cJSON* v = cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(doc.Root(), 1), "a"), 1);
        int64_t i = 0;
        uint64_t u = 0;
        EXPECT_EQ(json::IntegerOf(v, &i), c.isInt) << c.literal;
        // i and u start at 0, so a refused value must leave them at 0.
        EXPECT_EQ(i, c.isInt ? c.asInt : 0) << c.literal;
        EXPECT_EQ(json::UnsignedOf(v, &u), c.isUnsigned) << c.literal;
        EXPECT_EQ(u, c.isUnsigned ? c.asUnsigned : 0) << c.literal;
        // NumberText gives back the literal exactly as written, including -0 and 1e999.
        EXPECT_EQ(json::NumberText(v), c.literal);
    }
}

// A member is optional by default: absent or null returns true and leaves the output value
// unchanged. With Need::Required, absent and null both give "missing field", and a value of the
// wrong kind names both the JSON kind and the target type.
TEST(JsonBody, RequiredAndOptionalMembers)
{
    json::Document doc;
    std::string error;
    ASSERT_TRUE(doc.Parse(R"({"a":3,"n":null,"s":"x"})", &error));
    int64_t value = 7;
    EXPECT_TRUE(json::GetInt(doc.Root(), "b", &value, &error));
    EXPECT_TRUE(json::GetInt(doc.Root(), "n", &value, &error));
    EXPECT_EQ(value, 7) << "an optional member that is absent or null leaves the value";
    EXPECT_FALSE(json::GetInt(doc.Root(), "b", &value, &error, json::Need::Required));
    EXPECT_EQ(error, "json: missing field \"b\"");
    EXPECT_FALSE(json::GetInt(doc.Root(), "n", &value, &error, json::Need::Required));
    EXPECT_EQ(error, "json: missing field \"n\"");
    EXPECT_FALSE(json::GetInt(doc.Root(), "s", &value, &error, json::Need::Required));
    EXPECT_EQ(error, "json: cannot unmarshal string into field \"s\" of type int");
    ASSERT_TRUE(json::GetInt(doc.Root(), "a", &value, &error, json::Need::Required));
    EXPECT_EQ(value, 3);
}

// An outlet reboot queues a request to relayd; a body that names no outlet
// queues nothing.
TEST(JsonBody, LoadsRebootRefusesBodiesWithoutAnOutlet)
{
    // The queue is created under relayd's name with the request size and depth, so the test can
    // count what the handler queues. O_NONBLOCK keeps any call on it from waiting.
    mq_attr attr{};
    attr.mq_maxmsg = kRelaysQueueDepth;
    attr.mq_msgsize = sizeof(RelaysRequest);
    const mqd_t queue = mq_open(kRelaysQueueName, O_RDONLY | O_CREAT | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(queue, (mqd_t)-1);
    ASSERT_EQ(pduRelaysBegin(nullptr), 0);

    // A body of null is treated as an empty object. Keys match case-sensitively, so "Num" does not
    // count. cnum and clnum are needed as a pair, and once cnum is present the pair is asked for
    // even if num is given.
    const BadBody cases[] = {
        {"{}", "json: missing field \"num\""},
        {"null", "json: missing field \"num\""},
        {" null ", "json: missing field \"num\""},
        {R"({"Num":3,"outlet":3})", "json: missing field \"num\""},
        {R"({"num":null})", "json: missing field \"num\""},
        {R"({"cnum":2})", "json: missing field \"clnum\""},
        {R"({"clnum":5})", "json: missing field \"cnum\""},
        {R"({"num":3,"cnum":1})", "json: missing field \"clnum\""},
        {"{\"num\":\0 3}"s, "invalid character '\\x00' at offset 7"},
        {"{\"num\":3}\0"s, "invalid character '\\x00' at offset 9"},
        {R"({"num":"3"})", "json: cannot unmarshal string into field \"num\" of type int"},
        {R"({"num":1.5})", "json: cannot unmarshal number 1.5 into field \"num\" of type int"},
        {"[3]", "json: cannot unmarshal array into value of type loadsRebootBody"},
        {"", "unexpected end of JSON input"},
        {"{\"num\":3", "invalid JSON at offset 7"},
    };
    for (const auto& c : cases) {
        const web::Response w = post(handlers::handleLoadsRebootGet, c.body);
        EXPECT_EQ(w.status, 400) << c.body;
        // The reply body is the decoder's error followed by a newline.
        EXPECT_EQ(w.body, c.error + "\n") << c.body;
    }
    // Bodies that name an outlet pass the decoder and stop at the next step:
    // no relays report here, so no unit.
    for (const char* body : {R"({"num":3})", R"({"cnum":0,"clnum":3})", R"({"cnum":1,"clnum":0,"x":1})"}) {
        const web::Response w = post(handlers::handleLoadsRebootGet, body);
        EXPECT_EQ(w.body, "PDU index is out of bounds\n") << body;
    }
    mq_attr now{};
    ASSERT_EQ(mq_getattr(queue, &now), 0);
    // The queue is still empty after every case in both loops, so neither refused bodies nor the
    // out-of-bounds ones sent a request.
    EXPECT_EQ(now.mq_curmsgs, 0) << "nothing was queued to relayd";
    // Tear-down in reverse order: the relays client first, then the queue, which is unlinked so
    // the next run starts empty.
    pduRelaysEnd();
    mq_close(queue);
    mq_unlink(kRelaysQueueName);
}

TEST(JsonBody, SockConfRefusesBodiesThatLackWhatItWrites)
{
    // The seed config has one unit with two loads, A and B, and is saved so a refused body can be
    // shown to leave the file unchanged.
    CpdusConfig config{};
    pduCopyField(config.pdu.name, "PDU");
    config.pdu.mduNum = 1;
    config.pdu.mdu[0].address = 1;
    config.pdu.mdu[0].loadNum = 2;
    for (int l = 0; l < 2; ++l) {
        LoadConfig& load = config.pdu.mdu[0].load[l];
        pduCopyField(load.name, l ? "B" : "A");
        load.rt = 5;
        load.wd = 1;
    }
    ASSERT_EQ(cpdusConfigSave(&config), 0);
    const std::string stored = fileText(PDU_CPDUS_CONFIG_PATH);

    // Errors name the innermost missing field, and a null list element counts as a missing object.
    // The NUL case counts offsets the same way: the W of "Web" is at offset 32, so the NUL is at
    // offset 35.
    const BadBody cases[] = {
        {"{}", "json: missing field \"pdu\""},
        {"null", "json: missing field \"pdu\""},
        {R"({"pdu":null})", "json: missing field \"pdu\""},
        {R"({"units":[]})", "json: missing field \"pdu\""},
        {R"({"pdu":[{}]})", "json: missing field \"mdu\""},
        {R"({"pdu":[null]})", "json: missing field \"mdu\""},
        {R"({"pdu":[{"mdu":[{"addr":1}]}]})", "json: missing field \"loads\""},
        {R"({"pdu":[{"mdu":[{"loads":[{"rt":3,"wd":true}]}]}]})", "json: missing field \"n\""},
        {R"({"pdu":[{"mdu":[{"loads":[{"n":"A","wd":true}]}]}]})", "json: missing field \"rt\""},
        {R"({"pdu":[{"mdu":[{"loads":[{"n":"A","rt":3}]}]}]})", "json: missing field \"wd\""},
        {R"({"pdu":[{"mdu":[{"loads":[{"n":"A","rt":3,"wd":true},null]}]}]})", "json: missing field \"n\""},
        {R"({"pdu":[{"mdu":[{"loads":[{"n":"A","rt":3,"wd":1}]}]}]})",
         "json: cannot unmarshal number into field \"wd\" of type bool"},
        {R"({"pdu":{}})", "json: cannot unmarshal object into field \"pdu\" of type list"},
        {"{\"pdu\":[{\"mdu\":[{\"loads\":[{\"n\":\"Web\0server\",\"rt\":3,\"wd\":true}]}]}]}"s,
         "invalid character '\\x00' at offset 35"},
    };
    for (const auto& c : cases) {
        const web::Response w = post(handlers::handleSockConfPost, c.body);
        EXPECT_EQ(w.status, 400) << c.body;
        EXPECT_EQ(w.body, c.error + "\n") << c.body;
    }
    // The file must match byte for byte after all the refused bodies.
    EXPECT_EQ(fileText(PDU_CPDUS_CONFIG_PATH), stored) << "nothing was written";

    // A whole outlet entry is written; name and address are not needed.
    const web::Response w =
        post(handlers::handleSockConfPost, R"({"pdu":[{"mdu":[{"loads":[{"n":"Server","rt":9,"wd":false}]}]}]})");
    EXPECT_EQ(w.status, 200) << w.body;
    // Only the load given in the body is replaced: load 0 becomes Server with rt 9 and wd false,
    // stored as 0, while load 1 keeps its name B.
    ASSERT_EQ(cpdusConfigLoad(&config), 0);
    EXPECT_STREQ(config.pdu.mdu[0].load[0].name, "Server");
    EXPECT_EQ(config.pdu.mdu[0].load[0].rt, 9);
    EXPECT_EQ(config.pdu.mdu[0].load[0].wd, 0);
    EXPECT_STREQ(config.pdu.mdu[0].load[1].name, "B");
}

TEST(JsonBody, LedLevelsRefuseBodiesThatLackAValue)
{
    // One level is stored for PDU 0, and the query pdu=0&num=0 used below addresses it.
    LedLevelsConfig config{};
    config.pduNum = 1;
    config.pdu_led_levels[0].levelsNum = 1;
    config.pdu_led_levels[0].led_levels[0] = LedLevel{180, 260, 10, 16};
    ASSERT_EQ(ledLevelsConfigSave(&config), 0);
    const std::string stored = fileText(PDU_LED_LEVELS_CONFIG_PATH);

    // Each would pass the checks with the missing value read as 0.
    for (const std::string& body :
         {R"({"vmax":250,"c_al":1,"c_ov":5})"s, R"({"vmin":0,"vmax":250,"c_ov":5})"s,
          R"({"vmin":null,"vmax":250,"c_al":1,"c_ov":5})"s, "{\"vmin\":0,\"vmax\":250,\"c_al\":1,\0\"c_ov\":5}"s}) {
        // Unlike the other routes, this one answers every refused body with the same generic text
        // rather than the decoder's error.
        const web::Response w = post(handlers::handlePhcConfPost, body, "pdu=0&num=0");
        EXPECT_EQ(w.status, 400) << body;
        EXPECT_EQ(w.body, "Wrong JSON format\n") << body;
    }
    EXPECT_EQ(fileText(PDU_LED_LEVELS_CONFIG_PATH), stored) << "nothing was written";
    const web::Response w =
        post(handlers::handlePhcConfPost, R"({"vmin":0,"vmax":250,"c_al":1,"c_ov":5})", "pdu=0&num=0");
    EXPECT_EQ(w.status, 200) << w.body;
    // The complete body is accepted and the stored file changes, so the refusals above were about
    // the missing values and not about the route.
    EXPECT_NE(fileText(PDU_LED_LEVELS_CONFIG_PATH), stored);
}
