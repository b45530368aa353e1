// Live-data reports: a reader always copies a whole report, whether the
// writer is another process or another thread.

#include "pdu/inputs.h"
#include "pdu/relays.h"
#include "pdu/reports.h"

#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "pdusim/testkit.h"
#include "sandbox_log.h"

namespace {

void removeSegment(ReportType_t type)
{
    int id = shmget(reportKey(type), 0, 0);
    if (id >= 0) {
        shmctl(id, IPC_RMID, nullptr);
    }
}

bool uniform(const std::vector<uint8_t>& copy)
{
    for (uint8_t b : copy) {
        if (b != copy[0]) {
            return false;
        }
    }
    return true;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A writer process that takes the kind's lock, half rewrites the report with
// `fill`, and lets go only when told (or dies inside when `die`).
struct HeldWriter {
    pid_t pid = -1;
    int told = -1;
    int kept = -1;  // the read end stays open here, so telling a dead writer raises no SIGPIPE

    HeldWriter(ReportType_t type, uint8_t fill, bool die)
    {
        int locked[2], go[2];
        if (pipe(locked) != 0 || pipe(go) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            ReportShmem w;
            if (reportShmemInit(type, &w) != 0 || reportLock(type, 1) != 0) {
                _exit(1);
            }
            std::memset(w.addr, fill, w.size / 2);
            if (write(locked[1], "l", 1) != 1) {
                _exit(2);
            }
            if (die) {
                _exit(0);  // the record lock goes with the process
            }
            char c;
            if (read(go[0], &c, 1) != 1) {
                _exit(3);
            }
            std::memset(w.addr, fill, w.size);
            reportUnlock(type);
            _exit(0);
        }
        close(locked[1]);
        kept = go[0];
        char c;
        if (pid < 0 || read(locked[0], &c, 1) != 1) {
            pid = -1;
        }
        close(locked[0]);
        told = go[1];
    }
    // Lets go of the lock; true when the writer ended well.
    bool finish()
    {
        if (told >= 0) {
            (void)!write(told, "g", 1);
            close(told);
            close(kept);
            told = kept = -1;
        }
        int status = 0;
        const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid = -1;
        return ok;
    }
    ~HeldWriter() { finish(); }
};

// Reads in a task of its own, so that a reader stuck on the lock fails the
// test instead of hanging it (the task is waited for once the writer lets go).
template <class Fn>
std::future<void> inTask(Fn fn)
{
    return std::async(std::launch::async, fn);
}

bool endsInTime(std::future<void>& task)
{
    return task.wait_for(pdusim::testkit::bound(std::chrono::seconds(60))) == std::future_status::ready;
}

}  // namespace

TEST(Reports, ReaderInAnotherProcessCopiesWholeReports)
{
    const ReportType_t type = REPORT_TYPE_INPUTS;
    const size_t size = kReportShmSizes[type];
    removeSegment(type);
    ASSERT_EQ(reportLockApiInit(type), 0);

    // Started before the writer: no segment yet.
    ReportShmem reader;
    EXPECT_NE(reportShmemInit(type, &reader), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ReportShmem w;
        if (reportShmemCreate(type, &w) != 0 || reportLockApiInit(type) != 0) {
            _exit(1);
        }
        std::vector<uint8_t> report(size);
        for (int pass = 0; pass < 3000; ++pass) {
            std::memset(report.data(), 1 + pass % 250, size);
            if (reportCopyIn(&w, report.data(), size) != 0) {
                _exit(2);
            }
            if (pass == 0 && write(ready[1], "r", 1) != 1) {
                _exit(3);
            }
        }
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    std::vector<uint8_t> copy(size);
    int copies = 0, status = 0;
    bool done = false;
    while (!done) {
        done = waitpid(pid, &status, WNOHANG) == pid;
        ASSERT_EQ(reportCopyOut(&reader, copy.data(), size), 0);  // attaches on first use
        ASSERT_TRUE(uniform(copy)) << "torn report after " << copies << " copies";
        ASSERT_NE(copy[0], 0);
        ++copies;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(reader.size, size);
    EXPECT_EQ(copy[0], 1 + 2999 % 250);  // the writer's last report
    EXPECT_NE(reportCopyOut(&reader, copy.data(), size + 1), 0);
    reportShmemDeinit(&reader);
    reportLockApiDeinit(type);
    removeSegment(type);
    close(ready[0]);
    close(ready[1]);
}

TEST(Reports, ThreadsOfOneProcessExcludeEachOther)
{
    const ReportType_t type = REPORT_TYPE_RELAYS;
    const size_t size = kReportShmSizes[type];
    removeSegment(type);
    ReportShmem w;
    ASSERT_EQ(reportShmemCreate(type, &w), 0);
    ASSERT_EQ(reportLockApiInit(type), 0);
    std::vector<uint8_t> first(size, 7);
    ASSERT_EQ(reportCopyIn(&w, first.data(), size), 0);

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        std::vector<uint8_t> report(size);
        for (int pass = 0; pass < 4000; ++pass) {
            std::memset(report.data(), 1 + pass % 200, size);
            if (pass % 2) {
                reportCopyIn(&w, report.data(), size);
            } else {
                // The writer's own lock pair around a direct rewrite.
                reportRelaysLock(1);
                std::memcpy(w.addr, report.data(), size);
                reportRelaysUnlock();
            }
        }
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            ReportShmem h;
            if (reportShmemInit(type, &h) != 0) {
                ++torn;
                return;
            }
            std::vector<uint8_t> copy(size);
            while (writing) {
                if (reportCopyOut(&h, copy.data(), size) != 0 || !uniform(copy)) {
                    ++torn;
                }
            }
            reportShmemDeinit(&h);
        });
    }
    writer.join();
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    reportShmemDeinit(&w);
    reportLockApiDeinit(type);
    removeSegment(type);
}

TEST(Reports, WriterIsNotStarvedByOverlappingReaders)
{
    // Reader processes whose shared locks overlap without a gap, as many
    // readers of a busy report do; the writer must still get its turn.
    const ReportType_t type = REPORT_TYPE_GUARD;
    std::vector<pid_t> readers;
    for (int r = 0; r < 4; ++r) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            usleep(5000 * r);
            for (;;) {
                if (reportLock(type, 0) != 0) {
                    _exit(1);
                }
                usleep(20000);
                reportUnlock(type);
                usleep(2000);
            }
        }
        readers.push_back(pid);
    }
    pdusim::testkit::settle(std::chrono::milliseconds(100));  // the readers overlap by now
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        if (reportLock(type, 1) != 0) {
            _exit(1);
        }
        reportUnlock(type);
        _exit(0);
    }
    int status = 0;
    bool done = false;
    // The kit's 30 s at most; done within one hold.
    for (auto end = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
         !done && std::chrono::steady_clock::now() < end;) {
        done = waitpid(writer, &status, WNOHANG) == writer;
        if (!done) {
            usleep(10000);
        }
    }
    if (!done) {
        kill(writer, SIGKILL);
        waitpid(writer, &status, 0);
    }
    for (pid_t pid : readers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(done) << "the writer never got the lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A writer that holds its lock past every reader's deadline (an outside
// party with the lock tool, a stalled writer) keeps no reader waiting: each
// serves its last good copy, the process logs it once, and the writer's next
// report is read as soon as it lets go.
TEST(Reports, ReadersServeTheirLastCopyWhileAWriterHoldsTheLock)
{
    const ReportType_t type = REPORT_TYPE_INPUTS;
    const size_t size = kReportShmSizes[type];
    removeSegment(type);
    ReportShmem w, r;
    ASSERT_EQ(reportShmemCreate(type, &w), 0);
    ASSERT_EQ(reportLockApiInit(type), 0);
    std::vector<uint8_t> report(size, 5);
    ASSERT_EQ(reportCopyIn(&w, report.data(), size), 0);
    ASSERT_EQ(reportShmemInit(type, &r), 0);
    std::vector<uint8_t> copy(size);
    ASSERT_EQ(reportCopyOut(&r, copy.data(), size), 0);

    HeldWriter writer(type, 9, false);
    ASSERT_GT(writer.pid, 0);
    std::atomic<int> wrong{0};
    auto task = inTask([&] {
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
            readers.emplace_back([&] {
                std::vector<uint8_t> c(size);
                for (int i = 0; i < 20; ++i) {
                    if (reportCopyOut(&r, c.data(), size) != 0 || c[0] != 5 || !uniform(c)) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& t : readers) {
            t.join();
        }
    });
    const bool ended = endsInTime(task);
    ASSERT_TRUE(writer.finish());
    task.wait();
    ASSERT_TRUE(ended) << "readers waited for the writer";
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(count(sandbox::logSynced(), "Can't lock the inputs report in time, serving its last copy"), 1u);

    ASSERT_EQ(reportCopyOut(&r, copy.data(), size), 0);
    EXPECT_TRUE(uniform(copy) && copy[0] == 9) << "the writer's new report";
    reportShmemDeinit(&r);
    reportShmemDeinit(&w);
    reportLockApiDeinit(type);
    removeSegment(type);
}

// A reader with no copy yet (no other test here reads this kind) fails
// instead of waiting.
TEST(Reports, AReaderWithoutACopyFailsWhileAWriterHoldsTheLock)
{
    const ReportType_t type = REPORT_TYPE_EXTDEV;
    removeSegment(type);
    ReportShmem w;
    ASSERT_EQ(reportShmemCreate(type, &w), 0);
    HeldWriter writer(type, 2, false);
    ASSERT_GT(writer.pid, 0);
    std::vector<uint8_t> copy(w.size);
    int rc = 0;
    auto task = inTask([&] { rc = reportCopyOut(&w, copy.data(), copy.size()); });
    const bool ended = endsInTime(task);
    ASSERT_TRUE(writer.finish());
    task.wait();
    ASSERT_TRUE(ended) << "the reader waited for the writer";
    EXPECT_NE(rc, 0);
    EXPECT_EQ(reportCopyOut(&w, copy.data(), copy.size()), 0);
    reportShmemDeinit(&w);
    removeSegment(type);
}

// The same within one process: a thread inside its writer's lock.
TEST(Reports, ThreadsReadTheLastCopyWhileAnotherThreadWrites)
{
    const ReportType_t type = REPORT_TYPE_USB;
    const size_t size = kReportShmSizes[type];
    removeSegment(type);
    ReportShmem w;
    ASSERT_EQ(reportShmemCreate(type, &w), 0);
    std::vector<uint8_t> report(size, 6);
    ASSERT_EQ(reportCopyIn(&w, report.data(), size), 0);
    std::vector<uint8_t> copy(size);
    ASSERT_EQ(reportCopyOut(&w, copy.data(), size), 0);
    uint32_t before = 0;
    ASSERT_EQ(reportGeneration(type, &before), 0);
    EXPECT_EQ(before % 2, 0u);

    std::promise<void> locked, go;
    std::thread writer([&] {
        reportUsbLock(1);
        std::memset(w.addr, 8, size / 2);
        locked.set_value();
        go.get_future().wait();
        std::memset(w.addr, 8, size);
        reportUsbUnlock();
    });
    locked.get_future().wait();
    // What a reader made of a copy holds while the generation stands: odd
    // while the writer is inside, another even one once it is out.
    uint32_t inside = 0, after = 0;
    ASSERT_EQ(reportGeneration(type, &inside), 0);
    EXPECT_EQ(inside % 2, 1u);
    int rc = -1;
    auto task = inTask([&] { rc = reportCopyOut(&w, copy.data(), size); });
    const bool ended = endsInTime(task);
    go.set_value();
    writer.join();
    task.wait();
    ASSERT_TRUE(ended) << "the reader waited for the writer";
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(uniform(copy) && copy[0] == 6) << "the last good copy";
    ASSERT_EQ(reportCopyOut(&w, copy.data(), size), 0);
    EXPECT_TRUE(uniform(copy) && copy[0] == 8);
    ASSERT_EQ(reportGeneration(type, &after), 0);
    EXPECT_EQ(after % 2, 0u);
    EXPECT_NE(after, before);
    reportShmemDeinit(&w);
    removeSegment(type);
}

// A writer that died inside its lock leaves the generation odd: readers copy
// under the free lock until the next writer comes, then without it again.
TEST(Reports, AWriterThatDiedInsideKeepsNoReaderOut)
{
    const ReportType_t type = REPORT_TYPE_GUARD;
    const size_t size = kReportShmSizes[type];
    removeSegment(type);
    ReportShmem w;
    ASSERT_EQ(reportShmemCreate(type, &w), 0);
    std::vector<uint8_t> report(size, 1);
    ASSERT_EQ(reportCopyIn(&w, report.data(), size), 0);
    std::vector<uint8_t> copy(size);
    ASSERT_EQ(reportCopyOut(&w, copy.data(), size), 0);

    HeldWriter dead(type, 3, true);
    ASSERT_TRUE(dead.finish());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(reportCopyOut(&w, copy.data(), size), 0);
        EXPECT_EQ(copy[0], 3) << "what the dead writer left";
        EXPECT_EQ(copy[size - 1], 1);
    }
    std::memset(report.data(), 4, size);
    ASSERT_EQ(reportCopyIn(&w, report.data(), size), 0);
    ASSERT_EQ(reportCopyOut(&w, copy.data(), size), 0);
    EXPECT_TRUE(uniform(copy) && copy[0] == 4);
    reportShmemDeinit(&w);
    removeSegment(type);
}

// A reader keeps its segment while the writer keeps it, follows the writer to
// a segment made anew, and fails while the writer has removed its segment and
// made none.
TEST(Reports, AReaderFollowsTheWriterToANewSegment)
{
    const ReportType_t type = REPORT_TYPE_INPUTS;
    removeSegment(type);
    ASSERT_EQ(reportLockApiInit(type), 0);
    ReportShmem writer;
    ASSERT_EQ(reportShmemCreate(type, &writer), 0);
    InputsReport report{};
    report.dinNumber = 1;
    ASSERT_EQ(reportCopyIn(&writer, &report, sizeof report), 0);

    ReportShmem reader;
    InputsReport copy{};
    ASSERT_EQ(reportInputsParse(&reader, &copy), 0);
    EXPECT_EQ(copy.dinNumber, 1);
    const int first = reader.shmId;
    report.dinNumber = 2;
    ASSERT_EQ(reportCopyIn(&writer, &report, sizeof report), 0);
    ASSERT_EQ(reportInputsParse(&reader, &copy), 0);
    EXPECT_EQ(copy.dinNumber, 2);
    EXPECT_EQ(reader.shmId, first);

    // The writer starts again: a new segment under the same key.
    removeSegment(type);
    reportShmemDeinit(&writer);
    EXPECT_NE(reportInputsParse(&reader, &copy), 0);
    ASSERT_EQ(reportShmemCreate(type, &writer), 0);
    report.dinNumber = 3;
    ASSERT_EQ(reportCopyIn(&writer, &report, sizeof report), 0);
    ASSERT_EQ(reportInputsParse(&reader, &copy), 0);
    EXPECT_EQ(copy.dinNumber, 3);
    EXPECT_EQ(reader.shmId, writer.shmId);
    EXPECT_NE(reader.shmId, first);

    reportShmemDeinit(&reader);
    reportShmemDeinit(&writer);
    removeSegment(type);
    reportLockApiDeinit(type);
}

TEST(Reports, KeysAndNames)
{
    EXPECT_EQ(reportKey(REPORT_TYPE_GUARD), static_cast<int>(ftok("/tmp", 196)));
    EXPECT_EQ(reportKey(REPORT_TYPE_USB), static_cast<int>(ftok("/tmp", 195)));
    EXPECT_STREQ(reportTypeToString(REPORT_TYPE_EXTDEV), "extdev");
    EXPECT_EQ(reportKey(REPORT_TYPE_COUNT), -1);
}

// An outlet's bank comes back from the place the report gives it.
TEST(Reports, BankFromPhaseAndPlaceWithinIt)
{
    for (uint8_t banks : {1, 2, 3, 6})
        for (uint8_t b = 0; b < banks; ++b) {
            uint8_t phase = 9, inPhase = 9;
            bankAndPhaseIndexesGet(b, banks, &phase, &inPhase);
            EXPECT_EQ(bankIndexFromPhase(phase, inPhase, banks), b) << (int)banks << " " << (int)b;
        }
    uint8_t phase, inPhase;
    bankAndPhaseIndexesGet(5, 6, &phase, &inPhase);
    EXPECT_EQ(phase, 2);
    EXPECT_EQ(inPhase, 1);
    bankAndPhaseIndexesGet(2, 3, &phase, &inPhase);
    EXPECT_EQ(phase, 2);
    EXPECT_EQ(inPhase, 0);
}
