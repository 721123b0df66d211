/*
 * Keeps jobs in order between a reader thread and processing threads, under one mutex. Add()
 * enters a job in three records: waiting, unfinished by seq, and count per instance. Take() moves
 * it from waiting to busy, and Finish() clears the rest, so a taken job must be finished once or
 * Position() stays behind it.
 */
#include "work_queue.h"

#include <algorithm>
#include <utility>

namespace quorvel::orthanc {

WorkQueue::WorkQueue(std::int64_t start, std::size_t capacity) : capacity_(capacity), lastRead_(start) {}

void WorkQueue::Add(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unfinished_.insert(job.seq);
        ++instances_[job.instance];
        lastRead_ = std::max(lastRead_, job.seq);
        waiting_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void WorkQueue::Read(std::int64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastRead_ = std::max(lastRead_, seq);
}

bool WorkQueue::Full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unfinished_.size() >= capacity_;
}

std::optional<Job> WorkQueue::Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped_) return std::nullopt;
        // The oldest job with a free instance: with A busy, the queue A, B gives B.
        const auto free = std::find_if(waiting_.begin(), waiting_.end(),
                                       [this](const Job& job) { return busy_.count(job.instance) == 0; });
        if (free != waiting_.end()) {
            Job job = std::move(*free);
            waiting_.erase(free);
            busy_.insert(job.instance);
            return job;
        }
        ready_.wait(lock);
    }
}

void WorkQueue::Finish(const Job& job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unfinished_.erase(unfinished_.find(job.seq));
        busy_.erase(job.instance);
        const auto it = instances_.find(job.instance);
        if (it != instances_.end() && --it->second == 0) instances_.erase(it);
    }
    // A job of the same instance may have been waiting behind this one.
    ready_.notify_all();
}

std::int64_t WorkQueue::Position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 5 and 8 unfinished and 9 read, this gives 4; once 5 is finished it gives 7, and after 8
    // it gives 9.
    return unfinished_.empty() ? lastRead_ : *unfinished_.begin() - 1;
}

std::int64_t WorkQueue::LastRead() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastRead_;
}

std::size_t WorkQueue::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return instances_.size();
}

bool WorkQueue::IsPending(const std::string& instance) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return instances_.count(instance) != 0;
}

void WorkQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    // Wakes idle threads so that they see stopped_; waiting jobs stay unfinished and hold
    // Position() back.
    ready_.notify_all();
}

}  // namespace quorvel::orthanc
