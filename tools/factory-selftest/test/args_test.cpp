// factory-selftest's command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "factory.h"

namespace {

// One parse: whether the arguments make a run, and the config they filled.
struct Parsed {
    bool valid;
    SelftestConfig config;
};

Parsed parse(std::vector<const char*> args)
{
    // argumentsParse starts at argv[1], so a program name goes first, and the config comes
    // zero-initialised as args.h asks.
    args.insert(args.begin(), "factory-selftest");
    Parsed p{false, {}};
    p.valid = argumentsParse(int(args.size()), args.data(), &p.config);
    return p;
}

TEST(FactoryArgs, Table)
{
    // Invalid cases give only args and false, so their other fields stay zero and are not checked;
    // "M3-0123" shows the model cut to fit its buffer, and wait 255 means no wait was given.
    const struct {
        std::vector<const char*> args;
        bool valid;
        int stage, board, wait, op;
        const char* model;
    } cases[] = {
        {{"model=M1", "stage=first"}, true, 0, 0, 255, 0, "M1"},
        {{"stage=mount", "model=M3-0123456789"}, true, 0, 0, 255, 0, "M3-0123"},
        {{"s=second", "b=daughter", "o=3"}, true, 1, 1, 255, 3, ""},  // prefixes; no model off the main board
        {{"stage=asmbl", "board=cross", "operator=255", "gen2v3=1"}, true, 1, 2, 255, 255, ""},
        {{"model=M1", "stage=third", "board=main", "operator=5", "wait=24"}, true, 2, 0, 24, 5, "M1"},
        {{"m=M2", "st=third", "op=1", "w=0", "board=whatever"}, true, 2, 0, 0, 1, "M2"},
        {{"=M1", "stage=first"}, true, 0, 0, 255, 0, "M1"},  // an empty key is the first keyword
        // Not a run.
        {{"stage=third", "board=main", "model=M1", "operator=5"}, false},  // no wait
        {{"model=M1", "stage=third", "operator=5", "wait=49"}, false},     // wait out of range
        {{"model=M1", "stage=second"}, false},                             // no operator
        {{"model=M1", "stage=second", "operator=256"}, false},
        {{"stage=second", "operator=1"}, false},  // main board without model
        {{"model=", "stage=first"}, false},
        {{"model=M1", "stage=secnd", "operator=1"}, false},  // mistyped stage: never stage 0
        {{"model=M1", "stage="}, false},
        {{"first", "M1"}, false},  // no '=' at all
        {{}, false},
        {{"models=M1", "stage=first"}, false},  // longer than the keyword
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* a : c.args) {
            line += std::string(a) + " ";
        }
        // Names a failing case by its arguments joined with blanks.
        SCOPED_TRACE(line);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.valid, c.valid);
        // Fields are compared only for valid runs, since a failed parse may leave them partly set.
        if (c.valid) {
            EXPECT_EQ(p.config.stage, c.stage);
            EXPECT_EQ(p.config.board, c.board);
            EXPECT_EQ(p.config.waitHours, c.wait);
            EXPECT_EQ(p.config.operatorNumber, c.op);
            EXPECT_STREQ(p.config.model, c.model);
        }
    }
    // Only "true" and "1" set gen2v3; any other word gives 0.
    EXPECT_EQ(parse({"model=M1", "stage=first", "gen2v3=true"}).config.gen2v3, 1);
    EXPECT_EQ(parse({"model=M1", "stage=first", "gen2v3=yes"}).config.gen2v3, 0);
}

TEST(FactoryArgs, UsageEndsWith255)
{
    // "thrid" is no stage, so parsing fails; argc is 5, and the trailing nullptr ends argv.
    const char* const mistyped[] = {"factory-selftest", "model=M1", "stage=thrid", "operator=1", "wait=1", nullptr};
    testing::internal::CaptureStdout();
    // kExitUsage is -1, and its low byte 255 is the exit status a shell would see.
    EXPECT_EQ(factorySelftestMain(5, mistyped) & 0xff, 255);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 returning 0 means the output begins with the usage text.
    EXPECT_EQ(out.rfind("Неправильные параметры для запуска!\nПример stage=second: factory-selftest model=Mx "
                        "stage=second board=<main|daughter> operator=<int>\nПример stage=third: factory-selftest "
                        "model=Mx stage=third board=main operator=<int> wait=<N>\n",
                        0),
              0u)
        << out;
    // The rejected stage never became stage 0, so no testing marker was created.
    EXPECT_NE(access("/home/testing", F_OK), 0);  // nothing of stage 0 ran
}

}  // namespace
