// Connections that wait for their next request without a task of their own:
// parked on one epoll set (edge-triggered: a parked connection costs no
// change of the set), served by a small pool of tasks.
//
// A few tasks of the pool lead: each waits on the set and serves every
// connection the set gives it, one after the other, parks each again and
// waits again; under load the next ones are ready by then, so many requests
// are answered per wake-up. The other tasks follow: they sleep until a lead
// is free.
//
// Handlers run on the task that serves their connection and may block as
// long as they like: a watcher looks at the leads that serve, and one that
// has finished nothing for a whole tick is deposed: what it has not begun
// goes back to the set and a follower leads in its place (one more task is
// started when none follows, up to a cap). The slow one follows once it is
// done. A follower beyond the minimum that has slept the idle time ends.
//
// A parked connection whose deadline passes with nothing come (bytes that
// came in time are served, however late a busy machine takes them up) is
// closed then and there, as is one reaped by its key (closed for a
// newcomer), on the calling task: what a connection holds never waits for a
// task of the pool to come free. One that is parked when the pool stops is
// shut down; the task that takes it then closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct epoll_event;

namespace server {

class Parking : public std::enable_shared_from_this<Parking> {
public:
    using Clock = std::chrono::steady_clock;

    // A connection as the pool holds it; its destructor closes it.
    class Client {
    public:
        virtual ~Client() = default;
        // On a task of the pool, when the socket has new bytes or hung up
        // (or, now and then, for nothing): serves what it holds. Returns the
        // time by which its next bytes must come (it is parked until then)
        // once it has read the socket until a read would block or came back
        // short, or none: it is done.
        virtual std::optional<Clock::time_point> resume() = 0;
    };

    struct Tuning {
        int leads = 2;  // tasks that wait on the set at once
        int minTasks = 3;
        int maxTasks = 128;
        Clock::duration tick = std::chrono::milliseconds(2);
        Clock::duration taskIdle = std::chrono::seconds(10);
    };

    // The set and its first tasks; null with the reason when they cannot
    // be made.
    static std::shared_ptr<Parking> Start(const Tuning& tuning, std::string* error);
    ~Parking();
    Parking(const Parking&) = delete;
    Parking& operator=(const Parking&) = delete;

    // Parks a new connection (socket fd, owned by client) until its first
    // bytes come, at most until deadline. false once the pool stops or when
    // the socket cannot be waited on: the client is closed then. key: what
    // reap knows it by (0: none).
    bool add(int fd, std::unique_ptr<Client> client, Clock::time_point deadline, uint64_t key = 0);

    // Closes the connection of key now, on the calling task, when it is
    // parked; false when it is not (a task serves it, and sees its socket
    // shut down, or it has gone).
    bool reap(uint64_t key);

    // Shuts the parked connections down and ends the tasks as they come
    // free. A connection served meanwhile is closed when its task is done.
    void stop();

    // Tasks running now (for tests).
    int tasks() const { return tasks_.load(); }

private:
    // A connection's place in the pool. Places are kept for the pool's life
    // and used again: an event may come late for a connection already closed
    // (the set reports each new arrival, and several tasks take events), and
    // then meets a place whose state tells it there is nothing to do, or a
    // connection that it finds with nothing to read.
    struct Entry {
        int fd = -1;       // the set's own descriptor of the socket
        uint64_t key = 0;  // under mutex_
        std::unique_ptr<Client> client;
        // Parked until this time (ns of the steady clock, above kTaken), or
        // taken by a task (again: an event came meanwhile, the task looks
        // once more before it parks it), or expired (shut down as the pool
        // stops; the next event closes it), or unused.
        std::atomic<int64_t> state{kUnused};
    };
    static constexpr int64_t kTaken = 0;
    static constexpr int64_t kExpired = -1;
    static constexpr int64_t kAgain = -2;
    static constexpr int64_t kUnused = -3;
    static constexpr int64_t kNever = INT64_MAX;

    struct Lead;

    explicit Parking(const Tuning& tuning) : tuning_(tuning) {}
    bool open(std::string* error);
    bool growLocked();
    void work();
    void lead(Lead& lead);
    void watch();
    void deposeLocked(Lead& lead);
    void giveBackLocked(Lead& lead);
    void handle(const epoll_event& event);
    void serve(Entry* entry);
    void drop(Entry* entry);
    void armTimer(int64_t deadline);
    void setTimerLocked(int64_t deadline);
    void sweep();
    void rearmTimer();
    static bool hasCome(int fd);
    static int64_t nanos(Clock::time_point t);

    const Tuning tuning_;
    int epoll_ = -1;
    int timer_ = -1;  // fires at the earliest deadline of a parked connection
    int stop_ = -1;   // readable once the pool stops
    // Tags of the timer's and the stop's events (a connection's is its entry).
    char timerTag_ = 0;
    char stopTag_ = 0;

    std::mutex mutex_;
    std::deque<Entry> entries_;                   // under mutex_ (grows only)
    std::vector<Entry*> unused_;                  // under mutex_
    std::unordered_map<uint64_t, Entry*> keyed_;  // under mutex_
    std::vector<Lead*> leads_;                    // under mutex_: the leading tasks
    int followers_ = 0;                           // under mutex_: tasks asleep until the lead is free
    bool growFailed_ = false;                     // under mutex_: logged once
    std::atomic<int64_t> armedAt_{kNever};        // the timer's time (changed under mutex_)
    std::atomic<bool> stopping_{false};           // set under mutex_
    std::atomic<int> tasks_{0};                   // changed under mutex_
    std::atomic<bool> watcherAsleep_{false};
    std::condition_variable watcherWake_;
    std::condition_variable followerWake_;
};

}  // namespace server
