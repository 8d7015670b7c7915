#include "server/transport/load_queue.h"

#include <utility>

namespace serve {

LoadQueue::LoadQueue() : thread_([this] { Work(); }) {}

LoadQueue::~LoadQueue() {
    Stop();
}

void LoadQueue::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return; // the job is destroyed here, as a dropped one is in Stop
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void LoadQueue::Stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_one();
    // Outside the lock: what a job holds may post again while it is destroyed.
    dropped.clear();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LoadQueue::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

} // namespace serve
