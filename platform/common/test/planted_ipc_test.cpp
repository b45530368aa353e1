// The services' heartbeats, queues, report segments and sockets against what
// another account can make first at their well-known names, and a report
// writer against a lock another process holds.

#include "pdu/files.h"
#include "pdu/heartbeat.h"
#include "pdu/ipc.h"
#include "pdu/reports.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pdusim/testkit.h"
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

// Whatever another account put at a heartbeat's name before the first
// start (a folder with a file inside, a FIFO, a link, a file) makes way.
TEST(Planted, AnythingAtAHeartbeatsNameMakesWay)
{
    const std::string at = "/dev/shm/sem.hbthing";
    const std::vector<std::pair<const char*, std::function<bool()>>> kinds = {
        {"folder",
         [&] {
             return mkdir(at.c_str(), 0777) == 0 && close(open((at + "/in").c_str(), O_CREAT | O_WRONLY, 0666)) == 0;
         }},
        {"fifo", [&] { return mkfifo(at.c_str(), 0666) == 0; }},
        {"link", [&] { return symlink("/etc/passwd", at.c_str()) == 0; }},
        {"file", [&] { return close(open(at.c_str(), O_CREAT | O_WRONLY, 0666)) == 0; }},
    };
    for (const auto& [kind, plant] : kinds) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(plant());
        HeartbeatSemaphore* ours = heartBeatInit("hbthing");
        ASSERT_NE(ours, nullptr);
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        heartBeatUpdate(ours);
        EXPECT_EQ(sem_trywait(ours), 0);
        heartBeatDeinit(ours);
        sem_unlink("/hbthing");
    }
}

// A file at a heartbeat's name that is not one of ours, made while none
// stood there (another account's, empty or of a semaphore's size, or one
// of root's of the wrong size or mode), is never mapped: posting into an
// empty one would end the poster with SIGBUS, and another account's would
// let it take or make the posts. Ours is made in its place, whole.
TEST(Planted, AHeartbeatFileNotOursIsNeverMapped)
{
    if (!getpwuid(4100)) GTEST_SKIP() << "the sandbox maps no second account";
    const std::string at = "/dev/shm/sem.hbfile";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        size_t size;
    };
    const Case cases[] = {
        {"another account's empty file", 4100, 0644, 0},
        {"another account's file of a semaphore's size", 4100, 0600, sizeof(sem_t)},
        {"an empty file of ours", 0, 0600, 0},
        {"a file of ours one byte short", 0, 0600, sizeof(sem_t) - 1},
        {"a file of ours open to others", 0, 0666, sizeof(sem_t)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(at.c_str());
        const int fd = open(at.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
        struct stat planted {};
        ASSERT_EQ(fstat(fd, &planted), 0);
        close(fd);
        HeartbeatSemaphore* ours = heartBeatInit("hbfile");
        ASSERT_NE(ours, nullptr);
        heartBeatUpdate(ours);  // the fault: SIGBUS here
        EXPECT_EQ(sem_trywait(ours), 0);
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_NE(st.st_ino, planted.st_ino);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, static_cast<off_t>(sizeof(sem_t)));
        // The other side (the supervisor, or the service) shares it.
        HeartbeatSemaphore* again = heartBeatInit("hbfile");
        ASSERT_NE(again, nullptr);
        heartBeatUpdate(again);
        EXPECT_EQ(sem_trywait(ours), 0);
        heartBeatDeinit(again);
        heartBeatDeinit(ours);
    }
    unlink(at.c_str());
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

// Runs body as another account (the scripts account's uid 4100) in a
// child; true when it returned true there.
template <typename Body>
bool asOther(Body body)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(4100, 4100, 4100) != 0 || setresuid(4100, 4100, 4100) != 0) _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A datagram socket bound at path by the account uid (root: this process).
int boundAs(const std::string& path, uid_t uid)
{
    const int fd = pdu::dgramClientOpen(path.c_str());
    if (fd >= 0 && uid != 0) {
        chown(path.c_str(), uid, uid);
    }
    return fd;
}

bool received(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) >= 0;
}

class Senders : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getpwuid(4100)) GTEST_SKIP() << "the sandbox maps no second account";
        shared = dir.file("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        privateDir = dir.file("private");
        ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
        sender = pdu::dgramClientOpen();
    }
    void TearDown() override
    {
        if (sender >= 0) close(sender);
    }
    testsupport::TempDir dir;
    std::string shared, privateDir;
    int sender = -1;
};

// An answer goes only to a socket of the one who asked (any socket for
// root), never through a link or to anything that is no socket.
TEST_F(Senders, AnswersOnlyToTheRequestersSocket)
{
    const std::string theirs = shared + "/theirs.sock", root = privateDir + "/root.sock", link = shared + "/link.sock";
    const int theirFd = boundAs(theirs, 4100), rootFd = boundAs(root, 0);
    ASSERT_GE(theirFd, 0);
    ASSERT_GE(rootFd, 0);
    ASSERT_EQ(symlink(root.c_str(), link.c_str()), 0);
    EXPECT_EQ(pdu::dgramSendToOwner(sender, theirs.c_str(), 4100, "a", 1), 1);
    EXPECT_TRUE(received(theirFd));
    for (const std::string& to : {root, link}) {
        errno = 0;
        EXPECT_EQ(pdu::dgramSendToOwner(sender, to.c_str(), 4100, "a", 1), -1) << to;
        EXPECT_EQ(errno, EPERM) << to;
    }
    EXPECT_FALSE(received(rootFd)) << "root's socket reached for another account";
    EXPECT_EQ(pdu::dgramSendToOwner(sender, root.c_str(), 0, "a", 1), 1) << "root asked";
    EXPECT_TRUE(received(rootFd));
    close(theirFd);
    close(rootFd);
}

// A request goes only to a service socket of root's: another account's
// socket at a service's name (while the service is away) gets nothing.
TEST_F(Senders, RequestsOnlyToRootsServiceSocket)
{
    const std::string service = shared + "/service.sock";
    const int theirFd = boundAs(service, 4100);
    ASSERT_GE(theirFd, 0);
    errno = 0;
    EXPECT_EQ(pdu::dgramSendTo(sender, service.c_str(), "a", 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(received(theirFd));
    close(theirFd);
    unlink(service.c_str());
    const int ours = pdu::dgramServerBind(service.c_str());
    ASSERT_GE(ours, 0);
    EXPECT_EQ(pdu::dgramSendTo(sender, service.c_str(), "a", 1), 1);
    EXPECT_TRUE(received(ours));
    pdu::dgramClose(ours, service.c_str());
}

// A reply socket is in the private folder: no other account can answer in a
// service's place, however well it knows the name.
TEST_F(Senders, ReplySocketsTakeNoAnswerOfAnothers)
{
    std::string path;
    const int fd = pdu::dgramReplySocketOpen("test-reply", &path);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(path.rfind(PDU_REPLY_SOCKET_DIR "/test-reply-", 0), 0u) << path;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    EXPECT_FALSE(asOther([&] {
        const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        return s >= 0 && sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    }));
    EXPECT_FALSE(received(fd));
    pdu::dgramClose(fd, path.c_str());
}

// A listener's mode and group are set, and its name removed, only while a
// socket of ours stands there: what the account put at the name (its socket,
// a link to a file of root's) keeps its mode and stays.
TEST_F(Senders, OnlyOurSocketIsSharedOrRemoved)
{
    const std::string ours = shared + "/ours.sock", theirs = shared + "/theirs.sock", link = shared + "/link.sock";
    const std::string rootFile = privateDir + "/root-file";
    const int fd = pdu::dgramServerBind(ours.c_str());
    ASSERT_GE(fd, 0);
    const group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    const std::string ownGroup = own->gr_name;
    struct stat st {};
    struct Case {
        const char* group;
        mode_t mode;
    };
    for (const Case& c : {Case{ownGroup.c_str(), 0640}, Case{"no-such-group", 0600}, Case{nullptr, 0600}}) {
        ASSERT_EQ(pdu::unixSocketShare(ours.c_str(), c.group, 0640, 0600), 0) << (c.group ? c.group : "none");
        ASSERT_EQ(lstat(ours.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << (c.group ? c.group : "none");
    }
    const int theirFd = boundAs(theirs, 4100);
    ASSERT_GE(theirFd, 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    testsupport::writeRaw(rootFile, "root's own");
    ASSERT_EQ(chmod(rootFile.c_str(), 0600), 0);
    ASSERT_EQ(symlink(rootFile.c_str(), link.c_str()), 0);
    for (const std::string& at : {theirs, link}) {
        errno = 0;
        EXPECT_EQ(pdu::unixSocketShare(at.c_str(), ownGroup.c_str(), 0660, 0600), -1) << at;
        EXPECT_EQ(errno, EPERM) << at;
        pdu::unixUnbind(at.c_str());
        EXPECT_EQ(lstat(at.c_str(), &st), 0) << at << " removed";
    }
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(stat(rootFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    pdu::unixUnbind(ours.c_str());
    EXPECT_NE(lstat(ours.c_str(), &st), 0) << "our socket stays";
    close(fd);
    close(theirFd);
}

// Another account that plants something at a service socket's name again
// and again (a FIFO, a folder, a link), as fast as it can while the service
// starts: every bind takes the name at once, and nothing of the bind's own
// is left behind.
TEST_F(Senders, SocketBindsAtOnceAgainstAPlantingLoop)
{
    const std::string at = shared + "/service.sock";
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the account reaches the shared folder
    int stop[2], first[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe2(first, O_NONBLOCK), 0);
    std::vector<pid_t> planters;
    for (int kind = 0; kind < 3; ++kind) {
        const pid_t child = fork();
        if (child == 0) {
            close(stop[1]);
            close(first[0]);
            if (setresgid(4100, 4100, 4100) != 0 || setresuid(4100, 4100, 4100) != 0) _exit(2);
            for (unsigned n = 0, planted = 0;; ++n) {
                const int rc = kind == 0 ? mkfifo(at.c_str(), 0666)
                    : kind == 1          ? mkdir(at.c_str(), 0777)
                                         : symlink("/etc/passwd", at.c_str());
                if (rc == 0 && planted++ == 0) {
                    (void)!write(first[1], "p", 1);  // its first plant: the parent counts it
                }
                pollfd p{stop[0], POLLIN, 0};
                if (n % 64 == 0 && poll(&p, 1, 0) != 0) _exit(planted > 0 ? 0 : 1);
            }
        }
        planters.push_back(child);
    }
    close(stop[0]);
    close(first[1]);
    // Forty rounds at least, and on until each planter has planted once (a
    // slow or emulated machine may start them late).
    int seen = 0;
    const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(30));
    for (int round = 0; round < 40 || (seen < 3 && std::chrono::steady_clock::now() < giveUp); ++round) {
        char c;
        while (read(first[0], &c, 1) == 1) ++seen;
        const int fd = pdu::dgramServerBind(at.c_str());
        ASSERT_GE(fd, 0) << "round " << round << ": " << std::strerror(errno);
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) << "round " << round;
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        EXPECT_EQ(pdu::dgramSendTo(sender, at.c_str(), "a", 1), 1) << "round " << round;
        EXPECT_TRUE(received(fd)) << "round " << round;
        pdu::dgramClose(fd, at.c_str());
    }
    close(first[0]);
    close(stop[1]);
    for (pid_t child : planters) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_EQ(status, 0) << "a planter that planted nothing proves nothing";
    }
    std::vector<std::string> left;
    if (DIR* d = opendir(shared.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind(".service.sock", 0) == 0) left.push_back(e->d_name);
        }
        closedir(d);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A shared folder whose inodes another account took: a service that ended
// without removing its socket (a crash) binds again in the room its old
// socket gives; with none left the bind fails (ENOSPC) at once, or, with a
// waiter, says what it waits for and binds once there is room.
TEST_F(Senders, SocketBindsInAFolderWithoutRoom)
{
    const std::string full = dir.file("full"), at = full + "/service.sock";
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the account reaches the shared folder
    ASSERT_EQ(mkdir(full.c_str(), 0777), 0);
    ASSERT_EQ(mount("full-test", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=8,mode=1777"), 0);
    const int crashed = pdu::dgramServerBind(at.c_str());
    ASSERT_GE(crashed, 0);
    close(crashed);
    int fills = 0;
    auto fill = [&] {
        const std::string stem = full + "/fill-" + std::to_string(fills++) + "-";
        return asOther([&] {
            for (int n = 0;; ++n) {
                const int fd = open((stem + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0) return errno == ENOSPC;
                close(fd);
            }
        });
    };
    ASSERT_TRUE(fill());
    const int again = pdu::dgramServerBind(at.c_str());
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_EQ(pdu::dgramSendTo(sender, at.c_str(), "a", 1), 1);
    EXPECT_TRUE(received(again));
    pdu::dgramClose(again, at.c_str());
    ASSERT_TRUE(fill());
    errno = 0;
    EXPECT_EQ(pdu::dgramServerBind(at.c_str()), -1);
    EXPECT_EQ(errno, ENOSPC);
    struct Waiter : pdu::RoomWaiter {
        std::string full;
        std::vector<std::string> asked;
        bool wait(const char* what, int error) override
        {
            asked.push_back(std::string(what) + ": " + std::strerror(error));
            return unlink((full + "/fill-0-0").c_str()) == 0;
        }
    } waiter;
    waiter.full = full;
    pdu::roomWaiterSet(&waiter);
    const int last = pdu::dgramServerBind(at.c_str());
    pdu::roomWaiterSet(nullptr);
    ASSERT_GE(last, 0) << std::strerror(errno);
    EXPECT_EQ(waiter.asked, std::vector<std::string>{at + ": " + std::strerror(ENOSPC)});
    pdu::dgramClose(last, at.c_str());
    umount2(full.c_str(), MNT_DETACH);
}

// A socket whose name a full shared folder puts off is open at once and
// waits for nobody: the retry puts it at its name once there is room, and
// the same descriptor receives from then on; a listener starts from the
// hook. Until then answers go from the twin, and nothing gives the shared
// socket a name of the kernel's.
TEST_F(Senders, SocketNamePutOffUntilThereIsRoom)
{
    const std::string full = dir.file("full"), at = full + "/service.sock", listenAt = full + "/stream.sock";
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // the account reaches the shared folder
    ASSERT_EQ(mkdir(full.c_str(), 0777), 0);
    ASSERT_EQ(mount("full-test", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=8,mode=1777"), 0);
    ASSERT_TRUE(asOther([&] {
        for (int n = 0;; ++n) {
            const int fd = open((full + "/fill-" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) return errno == ENOSPC;
            close(fd);
        }
    }));
    const int twin = pdu::dgramClientOpen(dir.file("twin.sock").c_str());
    const int fd = pdu::dgramServerOpen(at.c_str());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int listening = -1;
    ASSERT_EQ(pdu::unixBindWhenRoom(listener, listenAt.c_str(), 0600,
                                    [&](int bound) { listening = listen(bound, 1) == 0 ? bound : -1; }),
              1);
    EXPECT_FALSE(pdu::unixBound(fd));
    EXPECT_EQ(pdu::dgramAnswerSocket(fd, twin), twin);
    pdu::unixBindsRetry();
    EXPECT_FALSE(pdu::unixBound(fd));
    EXPECT_EQ(listening, -1);
    ASSERT_EQ(unlink((full + "/fill-0").c_str()), 0);
    ASSERT_EQ(unlink((full + "/fill-1").c_str()), 0);
    pdu::unixBindsRetry();
    ASSERT_TRUE(pdu::unixBound(fd));
    struct stat st {};
    ASSERT_EQ(lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode) && st.st_uid == geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(pdu::dgramSendTo(sender, at.c_str(), "a", 1), 1);
    EXPECT_TRUE(received(fd));
    EXPECT_EQ(pdu::dgramAnswerSocket(fd, twin), fd);
    EXPECT_EQ(listening, listener);
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(pdu::unixConnectTrusted(client, listenAt.c_str()), 0) << std::strerror(errno);
    close(client);
    close(listener);
    pdu::dgramServerClose(fd, at.c_str());
    EXPECT_NE(lstat(at.c_str(), &st), 0);
    close(twin);
    umount2(full.c_str(), MNT_DETACH);
}

// A stream client connects only to a listener of root's in a shared folder.
TEST_F(Senders, StreamsOnlyFromRootsListener)
{
    const std::string at = shared + "/stream.sock";
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The listener is the account's: it listens as that account.
        const int l = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", at.c_str());
        const bool bound = bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (setresgid(4100, 4100, 4100) != 0 || setresuid(4100, 4100, 4100) != 0) _exit(2);
        const char state = bound && listen(l, 4) == 0 ? 'r' : 'n';
        (void)!write(ready[1], &state, 1);
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'r');
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(pdu::unixConnectTrusted(fd, at.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);
    (void)!write(go[1], "g", 1);
    waitpid(child, nullptr, 0);
    for (int p : {ready[0], ready[1], go[0], go[1]}) close(p);
}

}  // namespace
