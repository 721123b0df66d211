// Running one job per file on N threads while the caller emits the results in
// input order as soon as each is next in line, so the output does not depend
// on N.
#ifndef QUORVEL_TOOLS_CLI_BATCH_H
#define QUORVEL_TOOLS_CLI_BATCH_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::tool {

// `work(i)` runs on a worker and must not throw; `emit(i, result)` and
// `tick(done)` run on the calling thread, tick at least every quarter second
// while waiting.
template <typename Result, typename Work, typename Emit, typename Tick>
void RunOrdered(std::size_t count, unsigned jobs, Work work, Emit emit, Tick tick) {
    std::vector<std::optional<Result>> results(count);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;

    std::vector<std::thread> workers;
    const unsigned threads = unsigned(std::max<std::size_t>(1, std::min<std::size_t>(jobs, count)));
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                Result result = work(i);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    results[i] = std::move(result);
                    ++done;
                }
                ready.notify_all();
            }
        });
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> lock(mutex);
        while (!results[i]) {
            ready.wait_for(lock, std::chrono::milliseconds(250));
            const std::size_t finished = done;
            lock.unlock();
            tick(finished);
            lock.lock();
        }
        Result result = std::move(*results[i]);
        results[i].reset();
        const std::size_t finished = done;
        lock.unlock();
        emit(i, result);
        tick(finished);
    }
    for (std::thread& worker : workers) worker.join();
}

// A progress bar on stderr: files done of total, rate and time left. Does
// nothing unless enabled (the caller enables it when stderr is a terminal).
class Progress {
public:
    Progress(std::size_t total, bool enabled);
    void Update(std::size_t done);
    // Wipes the bar so that other output can be written; the next Update
    // draws it again.
    void Clear();

private:
    std::size_t total_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace quorvel::tool

#endif
