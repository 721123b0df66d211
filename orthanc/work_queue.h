// The queue between Orthanc's change log and the threads that process images.
//
// Every job comes from one entry of the change log and carries its sequence
// number. The plugin's place in the log (position()) is the last entry up to
// which every job is finished: it is what the plugin stores in Orthanc, so
// that after a stop or a crash reading resumes there and a job that was
// queued or running is read and run again. Running a job twice does no harm,
// because a job first looks at what the instance already has.
//
// Jobs of one instance never run at once: a job whose instance is busy waits
// behind it, and the others go ahead.
#ifndef QUORVEL_ORTHANC_WORK_QUEUE_H
#define QUORVEL_ORTHANC_WORK_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quorvel::orthanc {

enum class JobKind {
    Arrived,  // a new instance
    Check,    // its metadata changed: run it if a new detection was asked for
};

struct Job {
    std::int64_t seq = 0;
    std::string instance;
    JobKind kind = JobKind::Arrived;
};

class WorkQueue {
public:
    // `start`: the position read back from Orthanc; `capacity`: how many jobs
    // may wait before the reader of the log stops for a while.
    WorkQueue(std::int64_t start, std::size_t capacity);

    // Reader side. Add() takes jobs in increasing seq; Read() says the log has
    // been read up to `seq` (entries that made no job included).
    void Add(Job job);
    void Read(std::int64_t seq);
    bool Full() const;

    // Processing side: the first waiting job whose instance is not busy,
    // waiting for one; nothing once stopped.
    std::optional<Job> Take();
    void Finish(const Job& job);

    // Every job up to and including this seq is finished.
    std::int64_t Position() const;
    // The last seq read from the log.
    std::int64_t LastRead() const;
    // Instances waiting or running.
    std::size_t Pending() const;
    bool IsPending(const std::string& instance) const;

    // Take() returns nothing from now on, at once in every thread.
    void Stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::size_t capacity_;
    std::int64_t lastRead_;
    std::deque<Job> waiting_;
    std::multiset<std::int64_t> unfinished_;        // seqs waiting or running
    std::map<std::string, std::size_t> instances_;  // jobs per instance, waiting or running
    std::set<std::string> busy_;                    // instances running
    bool stopped_ = false;
};

}  // namespace quorvel::orthanc

#endif
