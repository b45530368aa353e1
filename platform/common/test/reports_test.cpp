// Live-data reports: a reader always copies a whole report, whether the
// writer is another process or another thread.

#include "pdu/relays.h"
#include "pdu/reports.h"

#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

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
    usleep(100000);  // the readers overlap by now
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
    for (int i = 0; i < 3000 && !done; ++i) {  // 30 s at most; done within one hold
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
