// The file layer: locked JSON sessions, the atomic writers and the plain
// routines.

#include "pdu/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pdu/changestamp.h"
#include "pdusim/testkit.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::TempDir;
using testsupport::writeRaw;

namespace {

// Log lines are checked on stderr (LOG_PERROR).
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { openlog("files-test", LOG_PERROR, LOG_DAEMON); }
    void TearDown() override { closelog(); }
    TempDir dir;
};

std::string jsonOf(char fill, size_t n) { return "{\"v\":\"" + std::string(n, fill) + "\"}"; }

int replace(const std::string& path, const std::string& text)
{
    return pduFileReplaceLocked(path.c_str(), text.data(), text.size());
}

// The three writers that replace a file whole: each writes data to dst
// (copy_file copies src, which holds it).
struct Writer {
    const char* name;
    int (*run)(const std::string& src, const std::string& dst, const std::string& data);
};
const Writer kWriters[] = {
    {"pduFileReplaceLocked",
     [](const std::string&, const std::string& dst, const std::string& data) { return replace(dst, data); }},
    {"jsonWriteFile",
     [](const std::string&, const std::string& dst, const std::string& data) {
         cJSON* root = cJSON_CreateObject();
         cJSON_AddStringToObject(root, "v", data.c_str());
         int rc = jsonWriteFile(dst.c_str(), root);
         cJSON_Delete(root);
         return rc;
     }},
    {"copy_file",
     [](const std::string& src, const std::string& dst, const std::string&) {
         return copy_file(src.c_str(), dst.c_str());
     }},
};

// Entries of the folder other than the named file: temporaries left behind.
std::vector<std::string> strays(const std::string& dir, const std::string& keep)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename() != keep) {
            out.push_back(e.path().filename());
        }
    }
    return out;
}

// True once /proc/locks shows a request waiting on the file's inode.
bool lockRequestWaiting(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return false;
    }
    std::ifstream in("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(in, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST_F(FilesTest, ReadingAMissingFileCreatesItEmptyAndFails)
{
    const std::string path = dir.file("absent.json");
    JsonReadSession s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(jsonReadSessionOpen(&s, path.c_str()), PDU_FILE_IO_ERROR);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("File " + path + " is empty"), std::string::npos) << log;
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(s.text, nullptr);
    EXPECT_EQ(s.root, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    jsonReadSessionClose(&s);  // safe on an empty session
    jsonReadSessionClose(nullptr);
}

TEST_F(FilesTest, GunzipReadsWholeArchivesAndRefusesTheRest)
{
    // Fixtures from the gzip program: two members, one after the other (as
    // `cat a.gz b.gz`), and the bytes of one whole archive.
    const std::string two = dir.file("two.gz");
    ASSERT_EQ(std::system(("printf 'a 1\\n' | gzip -c >" + two + " && printf 'b 2\\n' | gzip -c >>" + two).c_str()), 0);
    const std::string whole = readAll(two);
    struct Case {
        const char* name;
        std::string bytes;
        size_t max;
        bool ok;
        std::string text;
    } cases[] = {
        {"two members", whole, SIZE_MAX, true, "a 1\nb 2\n"},
        {"cut short", whole.substr(0, whole.size() - 6), SIZE_MAX, false, ""},
        {"no gzip file", "a 1\n", SIZE_MAX, false, ""},
        {"empty", "", SIZE_MAX, false, ""},
        {"over max", whole, 5, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("case.gz");
        writeRaw(path, c.bytes);
        std::string out = "kept:";
        EXPECT_EQ(pduFileGunzipTo(path.c_str(), &out, c.max == SIZE_MAX ? SIZE_MAX : c.max + 5), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, "kept:" + c.text);
        }
    }
    std::string out;
    EXPECT_FALSE(pduFileGunzipTo(dir.file("absent.gz").c_str(), &out));
}

TEST_F(FilesTest, SettingsLoadOfAMissingFileLeavesNoFileBehind)
{
    const std::string path = dir.file("absent-settings.json");
    JsonReadSession s;
    EXPECT_EQ(jsonSettingsReadOpen(&s, path.c_str()), PDU_FILE_DEFAULTS);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    ASSERT_EQ(pdu_file_write(path.c_str(), "{\"a\":1}", 7), 0);
    ASSERT_EQ(jsonSettingsReadOpen(&s, path.c_str()), PDU_FILE_OK);
    EXPECT_TRUE(cJSON_IsObject(s.root));
    jsonReadSessionClose(&s);
}

TEST_F(FilesTest, ReadSessionResults)
{
    struct Case {
        const char* content;
        bool root;
    };
    for (const Case& c : {Case{"{", false}, Case{"{\"a\":1}", true}, Case{"[1,2]", true}, Case{"not json", false}}) {
        const std::string path = dir.file("s.json");
        writeRaw(path, c.content);
        JsonReadSession s;
        ASSERT_EQ(jsonReadSessionOpen(&s, path.c_str()), PDU_FILE_OK) << c.content;
        EXPECT_STREQ(s.text, c.content);
        EXPECT_EQ(s.root != nullptr, c.root) << c.content;
        jsonReadSessionClose(&s);
        EXPECT_EQ(s.stream, nullptr);
        EXPECT_EQ(s.text, nullptr);
        EXPECT_EQ(s.root, nullptr);
    }
    JsonReadSession s;
    EXPECT_EQ(jsonReadSessionOpen(nullptr, "x"), PDU_FILE_MISSING_ARGUMENT);
    EXPECT_EQ(jsonReadSessionOpen(&s, nullptr), PDU_FILE_MISSING_ARGUMENT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jsonReadSessionOpen(&s, (dir.path() + "/no/such/dir.json").c_str()), PDU_FILE_IO_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("open error"), std::string::npos);
}

TEST_F(FilesTest, WriteIsUnformattedWithoutLineEnd)
{
    const std::string path = dir.file("w.json");
    cJSON* empty = cJSON_CreateObject();
    EXPECT_EQ(jsonWriteFile(path.c_str(), empty), PDU_FILE_OK);
    EXPECT_EQ(readAll(path), "{}");

    cJSON_AddNumberToObject(empty, "port", 502);
    cJSON_AddStringToObject(empty, "name", "a b");
    cJSON_AddItemToObject(empty, "list", cJSON_CreateIntArray(std::vector<int>{1, 2}.data(), 2));
    EXPECT_EQ(jsonWriteFile(path.c_str(), empty), PDU_FILE_OK);
    EXPECT_EQ(readAll(path), "{\"port\":502,\"name\":\"a b\",\"list\":[1,2]}");

    EXPECT_EQ(jsonWriteFile(nullptr, empty), PDU_FILE_FAILURE);
    EXPECT_EQ(jsonWriteFile(path.c_str(), nullptr), PDU_FILE_FAILURE);
    EXPECT_EQ(jsonWriteFile((dir.path() + "/no/such/dir.json").c_str(), empty), PDU_FILE_FAILURE);
    cJSON_Delete(empty);
    EXPECT_TRUE(strays(dir.path(), "w.json").empty());
}

TEST_F(FilesTest, ReplaceKeepsModeAndLinks)
{
    const std::string real = dir.file("real.json");
    const std::string link = dir.file("link.json");
    writeRaw(real, "{}");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink("real.json", link.c_str()), 0);

    EXPECT_EQ(replace(link, "{\"a\":1}"), PDU_FILE_OK);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readAll(real), "{\"a\":1}");
}

// A write that fails part-way (file size limit) reports -125 and leaves the
// destination as it was, with no temporary behind.
TEST_F(FilesTest, FailedWritesLeaveTheOldFile)
{
    const std::string big(64 * 1024, 'x');
    const std::string source = dir.file("source.bin");
    writeRaw(source, big);

    for (const Writer& c : kWriters) {
        const std::string dest = dir.file("dest.json");
        writeRaw(dest, "{\"old\":true}");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{16 * 1024, 16 * 1024};
            setrlimit(RLIMIT_FSIZE, &lim);
            _exit(c.run(source, dest, big) == PDU_FILE_IO_ERROR ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " did not report -125";
        EXPECT_EQ(readAll(dest), "{\"old\":true}") << c.name;
        std::vector<std::string> left = strays(dir.path(), "dest.json");
        std::erase(left, "source.bin");
        EXPECT_TRUE(left.empty()) << c.name << " left " << left.front();
    }
}

// A first save that fails (a full disk) leaves no file where there was none;
// once there is room again it makes the file whole. Also when the save waits
// for another writer's first save of the same path.
TEST_F(FilesTest, FailedFirstSaveLeavesNoFile)
{
    const std::string disk = dir.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    // The sandbox gives the test a mount namespace of its own.
    // A folder of root's, as the settings folders are (a bare tmpfs is open to all).
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=755"), 0) << std::strerror(errno);
    const std::string filler = disk + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {}
        close(fd);
    }
    const std::string text = jsonOf('x', 6000);
    const std::string source = dir.file("source.json");
    writeRaw(source, text);

    testing::internal::CaptureStderr();
    for (const Writer& c : kWriters) {
        const std::string dest = disk + "/new.json";
        EXPECT_EQ(c.run(source, dest, text), PDU_FILE_IO_ERROR) << c.name;
        EXPECT_NE(access(dest.c_str(), F_OK), 0) << c.name << " left a file";
        std::vector<std::string> left = strays(disk, "filler");
        EXPECT_TRUE(left.empty()) << c.name << " left " << left.front();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("write error: No space left on device"), std::string::npos) << log;

    // Quiet for a caller that tries again and logs once itself; errno tells why.
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(pduFileReplaceLocked((disk + "/new.json").c_str(), text.data(), text.size(), false), PDU_FILE_IO_ERROR);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Room again: the save makes the file whole; a writer that waited for
    // the path's writers' lock meanwhile finds it there and replaces it.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const std::string dest = disk + "/new.json";
    const std::string lockFile = fileWriteLockPath(dest);
    auto first = std::make_unique<FileWriteLock>(dest);  // another writer's first save of the file
    ASSERT_TRUE(first->held());
    std::thread second([&] { EXPECT_EQ(replace(dest, "{\"second\":true}"), PDU_FILE_OK); });
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
        waiting = lockRequestWaiting(lockFile);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting);
    EXPECT_NE(access(dest.c_str(), F_OK), 0);  // nothing made while it waits
    writeRaw(dest, text);                      // that writer's rename
    first.reset();
    second.join();
    EXPECT_EQ(readAll(dest), "{\"second\":true}");
    EXPECT_TRUE(strays(disk, "new.json").empty());
    ASSERT_EQ(umount(disk.c_str()), 0);
}

TEST_F(FilesTest, CopyFile)
{
    const std::string src = dir.file("a.bin");
    const std::string dst = dir.file("b.bin");
    std::string data(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    writeRaw(src, data);
    EXPECT_EQ(copy_file(src.c_str(), dst.c_str()), PDU_FILE_OK);
    EXPECT_EQ(readAll(dst), data);

    // A missing source creates no destination.
    const std::string none = dir.file("none.bin");
    EXPECT_EQ(copy_file(dir.file("missing").c_str(), none.c_str()), PDU_FILE_IO_ERROR);
    EXPECT_FALSE(pdu_file_exist(none.c_str()));
    EXPECT_EQ(copy_file(nullptr, dst.c_str()), PDU_FILE_MISSING_ARGUMENT);

    // A source that opens but cannot be read (a folder) fails and leaves the
    // destination as it was.
    EXPECT_EQ(copy_file(dir.path().c_str(), dst.c_str()), PDU_FILE_IO_ERROR);
    EXPECT_EQ(readAll(dst), data);
}

// The writer is killed at random moments while it rewrites the file again and
// again; what is left is always one of its two texts, whole.
TEST_F(FilesTest, KilledWriterLeavesOldOrNewWhole)
{
    const std::string path = dir.file("settings.json");
    const std::string a = jsonOf('a', 96 * 1024);
    const std::string b = jsonOf('b', 128 * 1024);
    ASSERT_EQ(replace(path, a), PDU_FILE_OK);
    std::mt19937 rng(12345);
    for (int round = 0; round < 30; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                replace(path, b);
                replace(path, a);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string now = readAll(path);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
}

// Readers in this process never see anything but one whole text while
// another process rewrites the file.
TEST_F(FilesTest, ReaderNeverSeesPartialFile)
{
    const std::string path = dir.file("settings.json");
    const std::string a = jsonOf('a', 40 * 1024);
    const std::string b = jsonOf('b', 70 * 1024);
    ASSERT_EQ(replace(path, a), PDU_FILE_OK);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < 150; ++i) {
            if (replace(path, i % 2 ? a : b) != PDU_FILE_OK) {
                _exit(1);
            }
        }
        _exit(0);
    }
    int reads = 0, status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0 || reads == 0) {
        JsonReadSession s;
        ASSERT_EQ(jsonReadSessionOpen(&s, path.c_str()), PDU_FILE_OK);
        const std::string text = s.text;
        const bool parsed = s.root != nullptr;
        jsonReadSessionClose(&s);
        ASSERT_TRUE(text == a || text == b) << text.size() << " bytes";
        ASSERT_TRUE(parsed);
        ++reads;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A reader's record lock (which any account that may read the file can
// take) holds no writer back: the writer of another process finishes while
// the session is open, and the session keeps the whole text it read.
TEST_F(FilesTest, AReaderHoldsNoWriterBack)
{
    const std::string path = dir.file("settings.json");
    ASSERT_EQ(replace(path, "{\"v\":1}"), PDU_FILE_OK);
    JsonReadSession s;
    ASSERT_EQ(jsonReadSessionOpen(&s, path.c_str()), PDU_FILE_OK);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cJSON* root = cJSON_Parse("{\"v\":2}");
        _exit(jsonWriteFile(path.c_str(), root) == PDU_FILE_OK ? 0 : 1);
    }
    const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid) << "the writer waited for the reader";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readAll(path), "{\"v\":2}");
    EXPECT_STREQ(s.text, "{\"v\":1}");
    jsonReadSessionClose(&s);
}

// A reader that waited behind a writer reads the writer's new file, not the
// replaced one it had opened.
TEST_F(FilesTest, ReaderWaitingBehindWriterReadsNewFile)
{
    const std::string path = dir.file("settings.json");
    ASSERT_EQ(replace(path, "{\"v\":1}"), PDU_FILE_OK);
    int fd = jsonFileOpenLocked(path.c_str(), O_RDWR, F_WRLCK);  // a writer at work
    ASSERT_GE(fd, 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        JsonReadSession r;
        if (jsonReadSessionOpen(&r, path.c_str()) != PDU_FILE_OK) {
            _exit(1);
        }
        ssize_t n = write(out[1], r.text, std::strlen(r.text));
        _exit(n > 0 ? 0 : 1);
    }
    close(out[1]);
    const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    while (!lockRequestWaiting(path) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(lockRequestWaiting(path));
    // The new file appears beside the locked old one, then the lock goes.
    const std::string tmp = dir.file(".new");
    writeRaw(tmp, "{\"v\":2}");
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
    close(fd);

    char buf[64] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "{\"v\":2}");
}

TEST_F(FilesTest, TouchMarksAChangeAndCreatesNothing)
{
    const std::string path = dir.file("inputs.json");
    writeRaw(path, "{}");
    SettingsChangeCheck stamp(path);
    stamp.update();
    EXPECT_EQ(stamp.check(), 0);
    ASSERT_EQ(pduFileTouch(path.c_str()), 0);
    EXPECT_NE(stamp.check(), 0);
    EXPECT_EQ(readAll(path), "{}");

    const std::string missing = dir.file("missing.json");
    errno = 0;
    EXPECT_EQ(pduFileTouch(missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(FileRoutines, HexStringToArray)
{
    struct Case {
        const char* text;
        size_t n;
        bool ok;
        std::vector<uint8_t> stored;  // bytes expected before the result
    };
    const Case cases[] = {
        {"28ff", 2, true, {0x28, 0xFF}},   {"28FF", 2, true, {0x28, 0xFF}},
        {"aB09", 2, true, {0xAB, 0x09}},   {"28f", 2, false, {0x28}},
        {"28fg", 2, false, {0x28}},        {"g8ff", 2, false, {}},
        {"28ff99", 2, true, {0x28, 0xFF}}, {"", 1, false, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(hexStringToArray(c.text, out, c.n), c.ok) << c.text;
        for (size_t i = 0; i < c.stored.size(); ++i) {
            EXPECT_EQ(out[i], c.stored[i]) << c.text << " byte " << i;
        }
        EXPECT_EQ(out[c.n], 0xEE) << c.text << " wrote past n";
    }
}

TEST(FileRoutines, StrTruncate)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"3.6.0\r\n", "3.6.0"}, {"3.6.0 ", "3.6.0 "}, {"3.6.0\t\n\x7f\xff", "3.6.0"}, {"\r\n", ""}, {"", ""},
        {"a\nb\n", "a\nb"},
    };
    for (const Case& c : cases) {
        char buf[32];
        std::strcpy(buf, c.in);
        strTruncate(buf);
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(FileRoutines, StrIsNumber)
{
    for (const char* yes : {"0", "12", "-5", "+7"}) {
        EXPECT_TRUE(strIsNumber(yes)) << yes;
    }
    for (const char* no : {"", "1a", "abc", "1.5", "12 "}) {
        EXPECT_FALSE(strIsNumber(no)) << no;
    }
    EXPECT_FALSE(strIsNumber(nullptr));
}

TEST(FileRoutines, PlainReadWrite)
{
    TempDir dir;
    const std::string path = dir.file("version");
    EXPECT_EQ(pdu_file_write(path.c_str(), "3.6.0\r\nsecond\n", 14), PDU_FILE_OK);
    char buf[16];
    EXPECT_EQ(pdu_file_read_string(path.c_str(), buf, sizeof buf), PDU_FILE_OK);
    EXPECT_STREQ(buf, "3.6.0");

    char raw[8] = {};
    EXPECT_EQ(pdu_file_read(path.c_str(), raw, sizeof raw - 1), 7);
    EXPECT_STREQ(raw, "3.6.0\r\n");

    EXPECT_EQ(pdu_file_read_string(dir.file("none").c_str(), buf, sizeof buf), PDU_FILE_IO_ERROR);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(pdu_file_read(dir.file("none").c_str(), raw, sizeof raw), 0);
    EXPECT_EQ(pdu_file_read_string(nullptr, buf, sizeof buf), PDU_FILE_MISSING_ARGUMENT);
    EXPECT_EQ(pdu_file_write(nullptr, "x", 1), PDU_FILE_MISSING_ARGUMENT);
    EXPECT_EQ(pdu_file_write((dir.path() + "/no/dir").c_str(), "x", 1), PDU_FILE_IO_ERROR);
    EXPECT_TRUE(pdu_file_exist(path.c_str()));
    EXPECT_FALSE(pdu_file_exist(dir.file("none").c_str()));
}

namespace {

// One change of a list of names in a JSON file: read, add a name, write.
void addName(const std::string& path, const std::string& name)
{
    JsonReadSession s;
    cJSON* root = nullptr;
    if (jsonReadSessionOpen(&s, path.c_str()) == PDU_FILE_OK && cJSON_IsObject(s.root)) {
        root = cJSON_Duplicate(s.root, true);
    }
    jsonReadSessionClose(&s);
    if (!root) {
        root = cJSON_CreateObject();
    }
    cJSON* names = cJSON_GetObjectItemCaseSensitive(root, "names");
    if (!cJSON_IsArray(names)) {
        names = cJSON_AddArrayToObject(root, "names");
    }
    cJSON_AddItemToArray(names, cJSON_CreateString(name.c_str()));
    jsonWriteFile(path.c_str(), root);
    cJSON_Delete(root);
}

std::vector<std::string> namesIn(const std::string& path)
{
    std::vector<std::string> out;
    cJSON* root = cJSON_Parse(readAll(path).c_str());
    const cJSON* n = nullptr;
    cJSON_ArrayForEach(n, cJSON_GetObjectItemCaseSensitive(root, "names")) out.push_back(n->valuestring);
    cJSON_Delete(root);
    return out;
}

bool waitForLockRequest(const std::string& path)
{
    const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    while (!lockRequestWaiting(path) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lockRequestWaiting(path);
}

}  // namespace

// A change of another process waits while this one holds the lock across its
// read, change and write, then reads what this one wrote: both changes stay.
TEST_F(FilesTest, ChangeLockKeepsTheOtherProcessChange)
{
    const std::string path = dir.file("users.json");
    writeRaw(path, "{\"names\":[\"admin\"]}");
    SettingsChangeLock mine(path.c_str());
    ASSERT_TRUE(mine.held());
    JsonReadSession s;
    ASSERT_EQ(jsonReadSessionOpen(&s, path.c_str()), PDU_FILE_OK);
    cJSON* root = cJSON_Duplicate(s.root, true);
    jsonReadSessionClose(&s);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        SettingsChangeLock theirs(path.c_str());
        addName(path, "dave");
        _exit(theirs.held() ? 0 : 1);
    }
    ASSERT_TRUE(waitForLockRequest(settingsChangeLockPath(path.c_str()))) << "the other change never waited";
    cJSON_AddItemToArray(cJSON_GetObjectItemCaseSensitive(root, "names"), cJSON_CreateString("carol"));
    ASSERT_EQ(jsonWriteFile(path.c_str(), root), PDU_FILE_OK);
    cJSON_Delete(root);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the other change did not wait for the lock";
    mine.release();
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(namesIn(path), (std::vector<std::string>{"admin", "carol", "dave"}));
}

// Processes and threads changing one file at once, each change under the
// lock: every change is in the file at the end. Nested locks of one thread
// do not wait for themselves; locks of two files taken in either order by
// two processes never wait for each other.
TEST_F(FilesTest, ChangeLockUnderConcurrentWriters)
{
    const std::string path = dir.file("devices.json");
    const std::string other = dir.file("inputs.json");
    constexpr int kRounds = 40;
    auto worker = [&](const std::string& who, bool reversed) {
        for (int i = 0; i < kRounds; ++i) {
            SettingsChangeLock both = reversed ? SettingsChangeLock{other.c_str(), path.c_str()}
                                               : SettingsChangeLock{path.c_str(), other.c_str()};
            SettingsChangeLock again(path.c_str());
            if (!both.held() || !again.held()) {
                return false;
            }
            addName(path, who + std::to_string(i));
        }
        return true;
    };
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            std::thread t([&] { ok = worker("p" + std::to_string(p) + "t", p == 1) && ok; });
            ok = worker("p" + std::to_string(p) + "m", p == 0) && ok;
            t.join();
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> names = namesIn(path);
    EXPECT_EQ(names.size(), 4u * kRounds);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

// The change locks live in the private lock folder, which no other account
// can write: no one else can make, open or hold a lock there.
TEST_F(FilesTest, ChangeLocksLiveInThePrivateFolder)
{
    const std::string path = dir.file("users.json");
    {
        SettingsChangeLock lock(path.c_str());
        ASSERT_TRUE(lock.held());
    }
    struct stat st {};
    ASSERT_EQ(lstat(PDU_LOCK_DIR, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(settingsChangeLockPath(path.c_str()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The lock file is made on first use beside nothing of the settings: the
// settings folder holds only what the writers put there.
TEST_F(FilesTest, ChangeLockLeavesTheSettingsFolderAlone)
{
    const std::string path = dir.file("acs.json");
    {
        SettingsChangeLock lock(path.c_str());
        ASSERT_TRUE(lock.held());
        lock.release();
        EXPECT_FALSE(lock.held());
        ASSERT_TRUE(lock.take());
    }
    EXPECT_TRUE(strays(dir.path(), "").empty());
    EXPECT_EQ(settingsChangeLockPath("/home/system/settings/pdu/acs.json"),
              "/run/pdu/locks/settings_home_system_settings_pdu_acs.json.lock");
    EXPECT_TRUE(std::filesystem::exists(settingsChangeLockPath(path.c_str())));
}

namespace {

// What another account can put at a name in a folder open to it: a link (to
// a file of root's), a FIFO, a folder with something in it, or a file of its
// own. Each is made by plant() in a shared folder.
struct Planted {
    const char* kind;
    bool (*plant)(const std::string& at, const std::string& victim);
};
const Planted kPlanted[] = {
    {"link", [](const std::string& at, const std::string& victim) { return symlink(victim.c_str(), at.c_str()) == 0; }},
    {"fifo", [](const std::string& at, const std::string&) { return mkfifo(at.c_str(), 0666) == 0; }},
    {"folder",
     [](const std::string& at, const std::string&) {
         if (mkdir(at.c_str(), 0777) != 0) return false;
         writeRaw(at + "/inside", "x");
         return mkdir((at + "/deeper").c_str(), 0777) == 0;
     }},
    {"another account's file",
     [](const std::string& at, const std::string&) {
         writeRaw(at, "theirs");
         // The user scripts' account of the sandbox; root's own file stands
         // in where the sandbox maps no second account.
         return chown(at.c_str(), 4100, 4100) == 0 || errno == EINVAL;
     }},
};

class SharedFolderTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        shared = dir.file("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        victim = dir.file("victim");
        writeRaw(victim, "root's own");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    }
    std::string shared, victim;
};

// Files and folders of one use: private, each of its own, gone with the
// object; never in a folder another account may write.
TEST_F(SharedFolderTest, FilesOfOneUse)
{
    std::string first, second, folder;
    {
        PduTempFile a("merge"), b("merge");
        PduTempDir d("archive");
        ASSERT_TRUE(a.ok() && b.ok() && d.ok());
        first = a.path();
        second = b.path();
        folder = d.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(first.rfind(PDU_PRIVATE_TMP_DIR "/merge.", 0), 0u) << first;
        struct stat st {};
        ASSERT_EQ(lstat(PDU_PRIVATE_TMP_DIR, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 077, 0u);
        ASSERT_EQ(lstat(first.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        writeRaw(folder + "/inside", "x");
    }
    for (const std::string& gone : {first, second, folder}) {
        EXPECT_NE(access(gone.c_str(), F_OK), 0) << gone;
    }
    EXPECT_FALSE(PduTempFile("merge", shared.c_str()).ok()) << "a shared folder";
    EXPECT_FALSE(PduTempDir("archive", shared.c_str()).ok()) << "a shared folder";
    EXPECT_FALSE(PduTempFile("../merge").ok()) << "a name that leaves the folder";
    PduTempFile beside("beside", dir.path().c_str());
    EXPECT_TRUE(beside.ok()) << "a folder of root's own";
}

TEST_F(SharedFolderTest, PrivateFilesAreWrittenWhole)
{
    const std::string path = PDU_PRIVATE_RUN_DIR "/files-test-mark";
    ASSERT_EQ(pduPrivateFileWrite(path.c_str(), "1 2\n", 4), 0);
    EXPECT_EQ(readAll(path), "1 2\n");
    EXPECT_NE(pduPrivateFileWrite((shared + "/mark").c_str(), "x", 1), 0) << "not in a private folder";
    unlink(path.c_str());
}

// A settings-form file in a shared folder is read without waiting on a lock
// another account holds on it, without following a link, and never made.
TEST_F(SharedFolderTest, ReadersNeitherWaitNorFollow)
{
    const std::string at = shared + "/exchange.json";
    writeRaw(at, "{\"v\":1}");
    const int held = open(at.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The lock of another process, held while the parent reads.
        const char taken = fcntl(held, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &taken, 1);
        pause();
        _exit(0);
    }
    char taken = 0;
    ASSERT_EQ(read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 'y');
    close(ready[0]);
    close(ready[1]);
    JsonReadSession session;
    EXPECT_EQ(jsonSettingsReadOpen(&session, at.c_str()), PDU_FILE_OK);
    EXPECT_TRUE(cJSON_IsObject(session.root));
    jsonReadSessionClose(&session);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(held);

    const std::string link = shared + "/linked.json";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(jsonSettingsReadOpen(&session, link.c_str()), PDU_FILE_IO_ERROR);
    jsonReadSessionClose(&session);
    const std::string missing = shared + "/missing.json";
    EXPECT_EQ(jsonReadSessionOpen(&session, missing.c_str()), PDU_FILE_DEFAULTS);
    jsonReadSessionClose(&session);
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "made in a shared folder";
}

// A fixed name of the system's in a shared folder is read only as a file
// of ours (or root's) of one name: another account's file at a name that was
// free, or a hard link to a root-only file, is not.
TEST_F(SharedFolderTest, ReadersTakeOnlyOurOwnFileOfOneName)
{
    const std::string own = shared + "/own", theirs = shared + "/theirs", hard = shared + "/hard";
    writeRaw(own, "ours");
    writeRaw(theirs, "theirs");
    ASSERT_EQ(chown(theirs.c_str(), 4100, 4100), 0);
    ASSERT_EQ(link(victim.c_str(), hard.c_str()), 0);
    char text[32] = {};
    EXPECT_EQ(pdu_file_read(own.c_str(), text, sizeof text - 1), 4);
    for (const std::string& refused : {theirs, hard}) {
        errno = 0;
        EXPECT_LT(pduOpenRead(refused.c_str()), 0) << refused;
        EXPECT_EQ(errno, EPERM) << refused;
        std::memset(text, 0, sizeof text);
        EXPECT_LE(pdu_file_read(refused.c_str(), text, sizeof text - 1), 0) << refused;
        EXPECT_STREQ(text, "") << refused;
    }
    // Outside a shared folder a file of two names is read as before.
    const std::string second = dir.file("second");
    ASSERT_EQ(link(victim.c_str(), second.c_str()), 0);
    EXPECT_EQ(pdu_file_read(second.c_str(), text, sizeof text - 1), 10);
}

TEST_F(SharedFolderTest, FoldersAreToldApart)
{
    EXPECT_TRUE(pduInSharedFolder((shared + "/name").c_str()));
    EXPECT_FALSE(pduInSharedFolder(victim.c_str()));
}

// A fixed name in a shared folder is made anew whatever stands there; nothing
// is followed, opened or kept of what was there, and no writer waits on it.
TEST_F(SharedFolderTest, WritersReplaceWhatStandsAtTheName)
{
    const Writer* kinds[] = {&kWriters[0], &kWriters[2]};
    for (const Planted& p : kPlanted) {
        for (const Writer* w : kinds) {
            SCOPED_TRACE(std::string(p.kind) + " / " + w->name);
            const std::string at = shared + "/fixed";
            ASSERT_TRUE(p.plant(at, victim));
            const std::string source = dir.file("source");
            writeRaw(source, "new");
            EXPECT_EQ(w->run(source, at, "new"), PDU_FILE_OK);
            struct stat st {};
            ASSERT_EQ(lstat(at.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(readAll(at), "new");
            EXPECT_EQ(readAll(victim), "root's own");
            ASSERT_EQ(unlink(at.c_str()), 0);
        }
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(shared)) left.push_back(e.path().filename());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

// The plain readers never wait on a FIFO, never follow a link planted in a
// shared folder, and a settings read refuses anything but a file.
TEST_F(SharedFolderTest, ReadersNeitherBlockNorFollow)
{
    const std::string fifo = shared + "/fifo";
    const std::string link = shared + "/link";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    for (const std::string& at : {fifo, link}) {
        SCOPED_TRACE(at);
        char buf[64] = {};
        EXPECT_EQ(pdu_file_read(at.c_str(), buf, sizeof buf), 0);
        EXPECT_EQ(pdu_file_read_string(at.c_str(), buf, sizeof buf), PDU_FILE_IO_ERROR);
        EXPECT_EQ(pdu_file_exist(at.c_str()), at == fifo);  // a FIFO is there; the link is not followed
        std::string out;
        EXPECT_FALSE(pduFileAppendTo(at.c_str(), &out));
    }
    const std::string settings = dir.file("settings.json");
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
    JsonReadSession session;
    EXPECT_EQ(jsonSettingsReadOpen(&session, settings.c_str()), PDU_FILE_IO_ERROR);
    jsonReadSessionClose(&session);
}

TEST_F(SharedFolderTest, AppendsGoToAFileOfOurOwn)
{
    for (const Planted& p : kPlanted) {
        SCOPED_TRACE(p.kind);
        const std::string at = shared + "/running.csv";
        ASSERT_TRUE(p.plant(at, victim));
        const int fd = pduOpenAppendOwn(at.c_str(), 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "line\n", 5), 5);
        close(fd);
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(readAll(at).substr(readAll(at).size() - 5), "line\n");
        EXPECT_EQ(readAll(victim), "root's own");
        ASSERT_EQ(unlink(at.c_str()), 0);
    }
}

}  // namespace
