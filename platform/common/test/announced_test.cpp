// The record of what a service announced: kept across processes in a
// private folder, written only when it changed, read leniently.
#include "pdu/announced.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

using pdu::AnnouncedRecord;
using pdu::AnnouncedWords;
using testsupport::readAll;
using testsupport::writeRaw;

namespace {

class Announced : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::remove_all(PDU_ANNOUNCED_DIR); }
    static void record(AnnouncedRecord& r, std::initializer_list<std::pair<const char*, AnnouncedWords>> sources)
    {
        r.begin();
        for (const auto& [key, words] : sources) r.put(key, words);
        ASSERT_TRUE(r.commit());
    }
    static ino_t inode(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

// A new process takes over what the one before recorded last; a source
// recorded no more (removed meanwhile) is gone with its entry.
TEST_F(Announced, ANewProcessGoesOnFromTheLastRecord)
{
    {
        AnnouncedRecord before("svc");
        before.load();
        record(before, {{"u1 t6 b2 a2", {2}}, {"u3 t7 b2 a15", {2, 5, 1}}, {"gone", {1}}});
        record(before, {{"u1 t6 b2 a2", {2}}, {"u3 t7 b2 a15", {2, 7, -1, 9007199254740992}}});
    }
    AnnouncedRecord after("svc");
    EXPECT_EQ(after.find("u1 t6 b2 a2"), nullptr) << "nothing before the load";
    after.load();
    ASSERT_NE(after.find("u3 t7 b2 a15"), nullptr);
    EXPECT_EQ(*after.find("u3 t7 b2 a15"), (AnnouncedWords{2, 7, -1, 9007199254740992}));
    EXPECT_EQ(*after.find("u1 t6 b2 a2"), (AnnouncedWords{2}));
    EXPECT_EQ(after.find("gone"), nullptr);

    struct stat st {};
    ASSERT_EQ(stat(PDU_ANNOUNCED_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// The file is replaced only when the record changed: a pass that changed
// nothing writes nothing.
TEST_F(Announced, OnlyAChangeIsWritten)
{
    AnnouncedRecord r("svc");
    r.load();
    record(r, {{"a", {0}}});
    const ino_t first = inode(r.path());
    ASSERT_NE(first, 0u);
    record(r, {{"a", {0}}});
    EXPECT_EQ(inode(r.path()), first);
    record(r, {{"a", {2}}});
    EXPECT_NE(inode(r.path()), first);
}

// Whatever stands in the file, a load gives the entries that are lists of
// whole numbers and nothing else; a file of another form is no record.
TEST_F(Announced, DamagedFilesAreReadLeniently)
{
    struct Case {
        const char* text;
        bool keepsGood;  // the entry "good" survives
    };
    const Case cases[] = {
        {"", false},
        {"{", false},
        {"[]", false},
        {"{\"sources\":[]}", false},
        {"{\"sources\":{\"good\":[1,2]}", false},  // cut short
        {"{\"sources\":{\"good\":[1,2],\"f\":[1.5],\"s\":[\"1\"],\"o\":{},\"n\":[null],\"big\":[1e300]}}", true},
        {"{\"other\":1,\"sources\":{\"good\":[1,2],\"x\":7}}", true},
    };
    for (const Case& c : cases) {
        AnnouncedRecord r("svc");
        r.load();  // makes the folder
        writeRaw(r.path(), c.text);
        r.load();
        if (c.keepsGood) {
            ASSERT_NE(r.find("good"), nullptr) << c.text;
            EXPECT_EQ(*r.find("good"), (AnnouncedWords{1, 2})) << c.text;
        } else {
            EXPECT_EQ(r.find("good"), nullptr) << c.text;
        }
        for (const char* bad : {"f", "s", "o", "n", "big", "x"}) EXPECT_EQ(r.find(bad), nullptr) << c.text << bad;
    }
    // Too large to be ours: not read at all.
    AnnouncedRecord r("svc");
    writeRaw(r.path(), "{\"sources\":{\"good\":[1,2]}}" + std::string(2 * 1024 * 1024, ' '));
    r.load();
    EXPECT_EQ(r.find("good"), nullptr);
}

// A folder other accounts may write holds no record to trust, and gets none.
TEST_F(Announced, AFolderOthersCanWriteIsNotUsed)
{
    testsupport::TempDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 01777), 0);
    writeRaw(shared.file("svc.json"), "{\"sources\":{\"planted\":[2]}}");
    AnnouncedRecord r("svc", shared.path().c_str());
    r.load();
    EXPECT_EQ(r.find("planted"), nullptr);
    r.begin();
    r.put("mine", {1});
    EXPECT_FALSE(r.commit());
    EXPECT_EQ(readAll(shared.file("svc.json")), "{\"sources\":{\"planted\":[2]}}");
    ASSERT_NE(r.find("mine"), nullptr) << "kept in memory all the same";
}

// A write that failed is tried again by the next commit, even one that
// changed nothing; the record in memory goes on meanwhile.
TEST_F(Announced, AFailedWriteIsTriedAgain)
{
    std::filesystem::create_directories(PDU_PRIVATE_RUN_DIR);
    writeRaw(PDU_ANNOUNCED_DIR, "in the way");  // a file where the folder goes
    AnnouncedRecord r("svc");
    r.load();
    r.begin();
    r.put("a", {2});
    EXPECT_FALSE(r.commit());
    EXPECT_EQ(*r.find("a"), (AnnouncedWords{2}));
    std::filesystem::remove(PDU_ANNOUNCED_DIR);
    r.begin();
    r.put("a", {2});
    EXPECT_TRUE(r.commit());
    AnnouncedRecord next("svc");
    next.load();
    ASSERT_NE(next.find("a"), nullptr);
    EXPECT_EQ(*next.find("a"), (AnnouncedWords{2}));
}

// Forgetting empties the record and removes its file: the next process
// announces every level once.
TEST_F(Announced, ForgetRemovesTheFile)
{
    AnnouncedRecord r("svc");
    r.load();
    record(r, {{"a", {2}}});
    r.forget();
    EXPECT_EQ(r.find("a"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(r.path()));
}

}  // namespace
