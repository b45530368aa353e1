// The services' heartbeats, queues, report segments and sockets against what
// another account can make first at their well-known names, and a report
// writer against a lock another process holds.

#include "pdu/files.h"
#include "pdu/heartbeat.h"
#include "pdu/ipc.h"
#include "pdu/reports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Makes what follows with exactly the mode asked, as another account would.
struct OpenUmask {
    mode_t old = umask(0);
    ~OpenUmask() { umask(old); }
};

TEST(Planted, HeartbeatMadeByAnotherIsMadeAgainPrivate)
{
    sem_unlink("/hbplanted");
    sem_t* theirs;
    {
        OpenUmask open;
        theirs = sem_open("/hbplanted", O_CREAT | O_EXCL, 0666, 0);
    }
    ASSERT_NE(theirs, SEM_FAILED);
    HeartbeatSemaphore* ours = heartBeatInit("/usr/bin/hbplanted");
    ASSERT_NE(ours, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat("/dev/shm/sem.hbplanted", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Their posts no longer reach the supervisor's side, nor do they take ours.
    sem_post(theirs);
    EXPECT_NE(sem_trywait(ours), 0);
    EXPECT_EQ(sem_trywait(theirs), 0);
    heartBeatUpdate(ours);
    EXPECT_NE(sem_trywait(theirs), 0);
    // The second opener (the supervisor, or the service) shares it.
    HeartbeatSemaphore* again = heartBeatInit("hbplanted");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(sem_trywait(again), 0);
    heartBeatDeinit(again);
    heartBeatDeinit(ours);
    sem_close(theirs);
    sem_unlink("/hbplanted");
}

TEST(Planted, QueueMadeByAnotherIsNeitherUsedNorKept)
{
    const char* name = "/pdu-planted";
    mq_unlink(name);
    mqd_t theirs;
    {
        OpenUmask open;
        mq_attr attr{};
        attr.mq_maxmsg = 4;
        attr.mq_msgsize = 16;
        theirs = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0666, &attr);
    }
    ASSERT_NE(theirs, static_cast<mqd_t>(-1));
    errno = 0;
    EXPECT_EQ(pdu::mqOpen(name, O_WRONLY | O_NONBLOCK), static_cast<mqd_t>(-1));
    EXPECT_EQ(errno, EACCES);
    const mqd_t ours = pdu::mqCreate(name, 4, 16);
    ASSERT_NE(ours, static_cast<mqd_t>(-1));
    EXPECT_TRUE(pdu::mqOurs(ours));
    EXPECT_EQ(pdu::mqSend(theirs, "injected", 8, 0), 0);
    char buf[16];
    EXPECT_EQ(pdu::mqReceive(ours, buf, sizeof buf, 0), 0);
    pdu::mqClose(ours);
    pdu::mqClose(theirs);
    mq_unlink(name);
}

TEST(Planted, ReportSegmentMadeByAnotherIsReplaced)
{
    const key_t key = reportKey(REPORT_TYPE_GUARD);
    int theirs = shmget(key, 0, 0);
    if (theirs >= 0) shmctl(theirs, IPC_RMID, nullptr);
    theirs = shmget(key, kReportShmSizes[REPORT_TYPE_GUARD], IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(theirs, 0);
    ReportShmem reader;
    EXPECT_NE(reportShmemInit(REPORT_TYPE_GUARD, &reader), 0);
    ReportShmem writer;
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_GUARD, &writer), 0);
    EXPECT_NE(writer.shmId, theirs);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(writer.shmId, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0644u);
    EXPECT_EQ(reportShmemInit(REPORT_TYPE_GUARD, &reader), 0);
    EXPECT_EQ(reader.shmId, writer.shmId);
    reportShmemDeinit(&reader);
    reportShmemDeinit(&writer);
}

// However long another process holds the report's lock, the writer waits a
// bounded while, leaves that update out and writes again once it is free.
TEST(Planted, WriterLeavesAnUpdateOutPastItsDeadline)
{
    ReportShmem writer;
    ASSERT_EQ(reportShmemCreate(REPORT_TYPE_INPUTS, &writer), 0);
    ASSERT_EQ(reportLockApiInit(REPORT_TYPE_INPUTS), 0);
    const std::string lockFile =
        std::string(PDU_LOCK_DIR) + "/report-" + std::to_string(kReportShmIds[REPORT_TYPE_INPUTS]) + ".lock";
    struct stat st {};
    ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(lockFile.c_str(), O_RDONLY);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(held[1], &ok, 1);
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const std::vector<uint8_t> report(64, 0x5a);
    EXPECT_NE(reportCopyIn(&writer, report.data(), report.size()), 0);
    (void)!write(go[1], "g", 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(reportCopyIn(&writer, report.data(), report.size()), 0);
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
    reportLockApiDeinit(REPORT_TYPE_INPUTS);
    reportShmemDeinit(&writer);
}

TEST(Planted, SocketBindsOverWhatStandsAtItsName)
{
    testsupport::TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string at = shared + "/service.sock";
    ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((at + "/inside").c_str(), 0777), 0);
    const int fd = pdu::dgramServerBind(at.c_str());
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    pdu::dgramClose(fd, at.c_str());
}

}  // namespace
