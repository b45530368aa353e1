/*
 * Tests the service-list reader. splitArguments turns a command-line string into words the way a
 * shell would, but without expansion. parseServiceList turns a parsed cJSON tree into a
 * ServiceList and a list of problem texts. Each test feeds literal JSON through a helper that
 * parses it first. The tests check that faults in the document as a whole make the parse fail. A
 * faulty entry is either dropped or kept in a safe form, with exactly one problem reported and the
 * following entry left intact.
 */
#include "servicelist.h"

#include <gtest/gtest.h>

#include <memory>

using sup::Module;
using sup::ServiceList;

namespace {

// One input line and the words it must give; ok=false marks input that must be rejected, and such
// rows leave words empty.
struct SplitCase {
    const char* text;
    std::vector<std::string> words;  // empty with ok=false: rejected
    bool ok = true;
};

TEST(SplitArguments, LikeAShellWithoutExpansion)
{
    // Quotes join the text around them ("a\"b c\"d" gives the single word "ab cd"), and an empty
    // quoted pair gives an empty word. Inside double quotes a backslash escapes only a quote or a
    // backslash, so \n stays two characters. Single quotes keep everything literal, and $, *,
    // backquotes and ; pass through unchanged. A real newline separates words.
    const SplitCase cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"-f -C", {"-f", "-C"}},
        {"  -c   /home/system/settings/snmpd.conf  ", {"-c", "/home/system/settings/snmpd.conf"}},
        {"--name \"two words\" x", {"--name", "two words", "x"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}},
        {"'single $HOME \"q\"'", {"single $HOME \"q\""}},
        {"a\\ b c", {"a b", "c"}},
        {"$HOME * `id` ;rm", {"$HOME", "*", "`id`", ";rm"}},
        {"line\none", {"line", "one"}},
        {"\"open", {}, false},
        {"'open", {}, false},
        {"end\\", {}, false},
    };
    for (const auto& c : cases) {
        // The vector starts with a stale word, so the test shows that splitArguments replaces the
        // contents on success and empties them on failure.
        std::vector<std::string> words{"stale"};
        std::string error;
        bool ok = sup::splitArguments(c.text, words, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.text;
        } else {
            // A rejected line must leave no words and a nonempty error text.
            EXPECT_TRUE(words.empty()) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

struct Parsed {
    bool ok = false;
    ServiceList list;
    std::vector<std::string> problems;
};

// Parses the JSON with cJSON and holds the tree in a unique_ptr with cJSON_Delete, so it is freed
// after parseServiceList has read it.
Parsed parse(const char* json)
{
    Parsed out;
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json), cJSON_Delete);
    EXPECT_TRUE(root) << json;
    out.ok = sup::parseServiceList(root.get(), out.list, out.problems);
    return out;
}

// Checks the layout the reader expects: restartDelay comes from config.dispatcher.proc_rst_s, and
// each module has name, enabled, hb, an optional warmup, config and env.
TEST(ServiceList, ReadsTheDefaultLayout)
{
    // The first lines of the list as the system writes it by default.
    Parsed p =
        parse("{\"config\":{\"dispatcher\":{\"proc_rst_s\":5},\"modules\":[\n"
              "{\"name\":\"/usr/sbin/snmpd\",\"enabled\":true,\"hb\":30,\"config\":\"-f -C -c "
              "/home/system/settings/snmpd.conf -Ls0 0.0.0.0\",\"env\":[{\"key\":\"SNMP_PERSISTENT_FILE\",\"val\":"
              "\"/dev/null\"}]},\n"
              "{\"name\":\"inputd\",\"enabled\":true,\"hb\":30,\"warmup\":5,\"config\":{}},\n"
              "{\"name\":\"maild\",\"enabled\":false,\"hb\":0.25,\"config\":{}}\n"
              "]}}");
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.problems.empty());
    EXPECT_EQ(p.list.restartDelay, 5);
    ASSERT_EQ(p.list.modules.size(), 3u);
    const Module& snmpd = p.list.modules[0];
    EXPECT_EQ(snmpd.name, "/usr/sbin/snmpd");
    EXPECT_EQ(sup::baseName(snmpd.name), "snmpd");
    EXPECT_TRUE(snmpd.enabled);
    EXPECT_EQ(snmpd.hb, 30);
    EXPECT_EQ(snmpd.warmup, 0);
    // A string config is split into arguments; here the six words come out of one string.
    EXPECT_EQ(snmpd.args,
              (std::vector<std::string>{"-f", "-C", "-c", "/home/system/settings/snmpd.conf", "-Ls0", "0.0.0.0"}));
    ASSERT_EQ(snmpd.env.size(), 1u);
    // Each env object becomes one key/value pair.
    EXPECT_EQ(snmpd.env[0], (std::pair<std::string, std::string>{"SNMP_PERSISTENT_FILE", "/dev/null"}));
    EXPECT_EQ(p.list.modules[1].warmup, 5);
    // A config given as an empty object yields no arguments, and a missing warmup reads as 0.
    EXPECT_TRUE(p.list.modules[1].args.empty());
    EXPECT_FALSE(p.list.modules[2].enabled);
    EXPECT_EQ(p.list.modules[2].hb, 0.25);
}

// The documents cover: no config, a top level that is not an object, config as an array, no
// modules, and modules given as an object. Each must fail and name a problem.
TEST(ServiceList, UnusableDocumentsAreRejected)
{
    for (const char* json :
         {"{}", "[]", "{\"config\":[]}", "{\"config\":{\"dispatcher\":{}}}", "{\"config\":{\"modules\":{}}}"}) {
        Parsed p = parse(json);
        EXPECT_FALSE(p.ok) << json;
        EXPECT_FALSE(p.problems.empty()) << json;
    }
}

// A faulty entry is left out (or run in a safe form) and named; the others stay.
TEST(ServiceList, FaultyEntriesAreReportedAndTheRestKept)
{
    // Failing entries must be dropped: a non-object entry, a missing or empty name, a relative
    // path with a slash, a name ending in a slash, a config string with an open quote, a config
    // object with members, a number, or an array holding a non-string. Bare names such as "a" are
    // accepted. The kept entries are disabled when enabled is missing, unwatched for a negative or
    // string hb, given warmup 0 for a negative warmup, and given an empty env for any bad env.
    struct Case {
        const char* module;
        bool kept;
    } cases[] = {
        {"7", false},
        {"{\"enabled\":true,\"hb\":1}", false},
        {"{\"name\":\"\",\"enabled\":true,\"hb\":1}", false},
        {"{\"name\":\"bin/relative\",\"enabled\":true,\"hb\":1}", false},
        {"{\"name\":\"/usr/bin/\",\"enabled\":true,\"hb\":1}", false},
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"config\":\"\\\"open\"}", false},
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"config\":{\"x\":1}}", false},
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"config\":5}", false},
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"config\":[\"x\",1]}", false},
        // Kept, in a safe form:
        {"{\"name\":\"a\",\"hb\":1}", true},                                 // not run
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":-1}", true},               // unwatched
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":\"5\"}", true},            // unwatched
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"warmup\":-3}", true},  // no warm-up
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"env\":{}}", true},     // no env
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"env\":[{\"key\":\"A=B\",\"val\":\"x\"}]}", true},
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"env\":[{\"key\":\"K\"}]}", true},
        {"{\"name\":\"a\",\"enabled\":true,\"hb\":1,\"env\":[{\"key\":\"\",\"val\":\"x\"}]}", true},
    };
    for (const auto& c : cases) {
        // Each case is put before a valid "good" module, which must come through with its
        // arguments, so one bad entry does not spoil its neighbour.
        std::string json = std::string("{\"config\":{\"dispatcher\":{\"proc_rst_s\":0.5},\"modules\":[") + c.module +
            ",{\"name\":\"good\",\"enabled\":true,\"hb\":2,\"config\":\"-x\"}]}}";
        Parsed p = parse(json.c_str());
        ASSERT_TRUE(p.ok) << c.module;
        EXPECT_EQ(p.problems.size(), 1u) << c.module;
        ASSERT_EQ(p.list.modules.size(), c.kept ? 2u : 1u) << c.module;
        const Module& good = p.list.modules.back();
        EXPECT_EQ(good.name, "good");
        EXPECT_EQ(good.args, std::vector<std::string>{"-x"});
        if (c.kept) {
            const Module& m = p.list.modules.front();
            // A kept entry is either disabled or has a hb that is not negative.
            EXPECT_TRUE(!m.enabled || m.hb >= 0) << c.module;
            EXPECT_EQ(m.warmup, 0) << c.module;
            EXPECT_TRUE(m.env.empty()) << c.module;
        }
    }
    // A bad hb becomes 0 but the entry stays enabled, so it runs unwatched rather than not at all.
    Parsed badHb = parse("{\"config\":{\"modules\":[{\"name\":\"a\",\"enabled\":true,\"hb\":-1}]}}");
    EXPECT_EQ(badHb.list.modules.at(0).hb, 0);
    EXPECT_TRUE(badHb.list.modules.at(0).enabled);
}

// Duplicates are found by base name: "relayd" and "/opt/relayd" clash. The first entry (hb 20)
// stays and the second is reported.
TEST(ServiceList, SameBaseNameTwiceKeepsTheFirst)
{
    Parsed p = parse("{\"config\":{\"modules\":["
                     "{\"name\":\"relayd\",\"enabled\":true,\"hb\":20},"
                     "{\"name\":\"/opt/relayd\",\"enabled\":true,\"hb\":3}]}}");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.list.modules.size(), 1u);
    EXPECT_EQ(p.list.modules[0].hb, 20);
    EXPECT_EQ(p.problems.size(), 1u);
}

// With no dispatcher the delay is 5 and fractions are kept. A negative delay falls back to 5 and
// reports one problem, but the document still parses.
TEST(ServiceList, RestartDelay)
{
    EXPECT_EQ(parse("{\"config\":{\"modules\":[]}}").list.restartDelay, 5);
    EXPECT_EQ(parse("{\"config\":{\"dispatcher\":{\"proc_rst_s\":0.2},\"modules\":[]}}").list.restartDelay, 0.2);
    Parsed bad = parse("{\"config\":{\"dispatcher\":{\"proc_rst_s\":-1},\"modules\":[]}}");
    EXPECT_TRUE(bad.ok);
    EXPECT_EQ(bad.list.restartDelay, 5);
    EXPECT_EQ(bad.problems.size(), 1u);
}

}  // namespace
