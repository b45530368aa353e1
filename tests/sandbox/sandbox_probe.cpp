// Probe for the sandbox's isolation tests, run inside sandboxes by host_test.sh.
//   sandbox_probe hold     makes a message queue, a SysV segment (ftok("/tmp", 198)),
//                          a named semaphore and files, prints "ready <key>", waits
//                          for end of input, then checks they are all still its own.
//   sandbox_probe absent [KEY]   checks none of them (nor segment KEY) is visible,
//                          then that the names are free to make here.
//   sandbox_probe fill     makes queues until the user's queue budget is spent,
//                          prints "full <bytes>", waits for end of input.
//   sandbox_probe budget   checks that queues of a board's worth of bytes can be made.
#include <fcntl.h>
#include <mqueue.h>
#include <semaphore.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

const char* kQueue = "/sbx-probe-queue";
const char* kSem = "/sbx-probe-sem";
const char* kFiles[] = {"/tmp/sbx-probe", "/home/system/sbx-probe", "/var/www/sbx-probe",
                        "/run/sbx-probe", "/dev/shm/sbx-probe",     "/dev/sbx-probe"};
constexpr int kProjectId = 198;
constexpr uint32_t kMark = 0x5eed1234;

int failures = 0;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::cerr << "FAIL: " << what << " (" << std::strerror(errno) << ")\n";
        ++failures;
    }
}

key_t segmentKey() { return ftok("/tmp", kProjectId); }

// Makes everything and leaves a mark in the segment.
void makeAll(bool mustBeNew)
{
    const int excl = mustBeNew ? O_EXCL : 0;
    mq_attr attr{};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    const mqd_t q = mq_open(kQueue, O_CREAT | excl | O_RDWR, 0600, &attr);
    check(q != static_cast<mqd_t>(-1), "make queue");
    if (q != static_cast<mqd_t>(-1)) {
        check(mq_send(q, "mine", 4, 0) == 0, "send to queue");
        mq_close(q);
    }
    const int id = shmget(segmentKey(), 4096, IPC_CREAT | (mustBeNew ? IPC_EXCL : 0) | 0600);
    check(id >= 0, "make segment");
    if (id >= 0) {
        void* p = shmat(id, nullptr, 0);
        check(p != reinterpret_cast<void*>(-1), "attach segment");
        if (p != reinterpret_cast<void*>(-1)) {
            *static_cast<uint32_t*>(p) = kMark;
            shmdt(p);
        }
    }
    sem_t* s = sem_open(kSem, O_CREAT | excl, 0600, 7);
    check(s != SEM_FAILED, "make semaphore");
    if (s != SEM_FAILED) sem_close(s);
    for (const char* f : kFiles) {
        std::ofstream out(f);
        out << "mine\n";
        check(static_cast<bool>(out), std::string("write ") + f);
    }
}

void removeAll()
{
    mq_unlink(kQueue);
    sem_unlink(kSem);
    const int id = shmget(segmentKey(), 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    for (const char* f : kFiles) unlink(f);
}

int hold()
{
    makeAll(true);
    std::cout << "ready " << segmentKey() << std::endl;
    std::string ignore;
    while (std::getline(std::cin, ignore)) {}
    // Still ours, untouched by whatever ran meanwhile.
    const mqd_t q = mq_open(kQueue, O_RDONLY | O_NONBLOCK);
    check(q != static_cast<mqd_t>(-1), "queue still there");
    if (q != static_cast<mqd_t>(-1)) {
        char buf[64];
        check(mq_receive(q, buf, sizeof buf, nullptr) == 4, "own message still queued");
        mq_close(q);
    }
    const int id = shmget(segmentKey(), 0, 0);
    check(id >= 0, "segment still there");
    if (id >= 0) {
        void* p = shmat(id, nullptr, SHM_RDONLY);
        check(p != reinterpret_cast<void*>(-1) && *static_cast<uint32_t*>(p) == kMark, "segment mark kept");
        if (p != reinterpret_cast<void*>(-1)) shmdt(p);
    }
    sem_t* s = sem_open(kSem, 0);
    check(s != SEM_FAILED, "semaphore still there");
    if (s != SEM_FAILED) {
        int v = -1;
        sem_getvalue(s, &v);
        check(v == 7, "semaphore value kept");
        sem_close(s);
    }
    for (const char* f : kFiles) {
        std::ifstream in(f);
        std::string text;
        std::getline(in, text);
        check(text == "mine", std::string("own ") + f);
    }
    removeAll();
    return failures == 0 ? 0 : 1;
}

int absent(const char* otherKey)
{
    errno = 0;
    check(mq_open(kQueue, O_RDONLY) == static_cast<mqd_t>(-1) && errno == ENOENT, "queue not visible");
    errno = 0;
    check(sem_open(kSem, 0) == SEM_FAILED && errno == ENOENT, "semaphore not visible");
    errno = 0;
    check(shmget(segmentKey(), 0, 0) < 0 && errno == ENOENT, "segment of this /tmp not visible");
    if (otherKey) {
        errno = 0;
        const key_t k = static_cast<key_t>(std::strtol(otherKey, nullptr, 0));
        check(shmget(k, 0, 0) < 0 && errno == ENOENT, "other sandbox's segment not visible");
    }
    std::ifstream segments("/proc/sysvipc/shm");
    std::string line;
    int rows = 0;
    while (std::getline(segments, line)) ++rows;
    errno = 0;
    check(rows <= 1, "no SysV segments at all");
    for (const char* f : kFiles) {
        errno = 0;
        check(access(f, F_OK) != 0, std::string(f) + " not visible");
    }
    makeAll(true);  // the names are free here
    removeAll();
    return failures == 0 ? 0 : 1;
}

// What a queue costs against the budget: its messages and a pointer each.
constexpr long kQueueCost = 10 * 8192 + 10 * static_cast<long>(sizeof(void*));

mqd_t makeQueue(const std::string& name)
{
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 8192;
    return mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
}

int fill()
{
    int made = 0;
    while (makeQueue("/sbx-fill-" + std::to_string(made)) != static_cast<mqd_t>(-1)) ++made;
    check(errno == EMFILE, "the budget is what ends the queues");
    std::cout << "full " << made * kQueueCost << std::endl;
    std::string ignore;
    while (std::getline(std::cin, ignore)) {}
    for (int i = 0; i < made; ++i) mq_unlink(("/sbx-fill-" + std::to_string(i)).c_str());
    return failures == 0 ? 0 : 1;
}

int budget()
{
    // The services of a board together hold about this much.
    constexpr int kQueues = 6;
    for (int i = 0; i < kQueues; ++i) {
        errno = 0;
        check(makeQueue("/sbx-budget-" + std::to_string(i)) != static_cast<mqd_t>(-1),
              "queue " + std::to_string(i) + " of " + std::to_string(kQueues));
    }
    for (int i = 0; i < kQueues; ++i) mq_unlink(("/sbx-budget-" + std::to_string(i)).c_str());
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold") return hold();
    if (mode == "absent") return absent(argc > 2 ? argv[2] : nullptr);
    if (mode == "fill") return fill();
    if (mode == "budget") return budget();
    std::cerr << "usage: sandbox_probe hold | absent [KEY] | fill | budget\n";
    return 2;
}
