#pragma once
// Work that must not run on an event loop (reading and digesting a changed stub), done one
// job at a time on a thread of its own. Unlike a thread pool, whose queued jobs live until
// the pool is destroyed, Stop drops the jobs not started at once: a job may hold a
// connection, which must be gone while the loops and the connection set it refers to exist.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace serve {

class LoadQueue {
  public:
    LoadQueue();
    ~LoadQueue();
    LoadQueue(const LoadQueue&) = delete;
    LoadQueue& operator=(const LoadQueue&) = delete;

    // Runs `job` after those posted before it; dropped unrun once stopped.
    void Post(std::function<void()> job);
    // Destroys the jobs not started, on the calling thread, and waits for the one running.
    void Stop();

  private:
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_; // last: it starts once the rest exists
};

} // namespace serve
