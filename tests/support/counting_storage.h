// A StorageSource for tests: it records every request, can refuse a chosen one
// (or every one from a chosen request on), and counts what was obtained and
// released, so that a test can check a stage's failure path and that it leaks
// nothing. Granted requests go to the default source, element limit included.
#ifndef QUORVEL_TESTS_COUNTING_STORAGE_H
#define QUORVEL_TESTS_COUNTING_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "common/storage.h"

namespace quorvel::test {

class CountingStorage : public StorageSource {
public:
    struct Request {
        std::uint64_t count;
        std::size_t elementSize;
        bool granted;
    };

    // Requests are numbered from 1; 0 refuses nothing.
    void FailRequest(int number) { failAt_ = number; }
    void FailFrom(int number) { failFrom_ = number; }

    void* Obtain(std::uint64_t count, std::size_t elementSize) noexcept override {
        const int number = int(requests_.size()) + 1;
        const bool refused = number == failAt_ || (failFrom_ > 0 && number >= failFrom_);
        void* block = refused ? nullptr : StorageSource::Obtain(count, elementSize);
        requests_.push_back({count, elementSize, block != nullptr});
        if (block != nullptr) live_.insert(block);
        return block;
    }

    void Release(void* block) noexcept override {
        ++releases_;
        // A block this source never handed out is counted, not freed.
        if (live_.erase(block) == 0) {
            ++strayReleases_;
            return;
        }
        StorageSource::Release(block);
    }

    const std::vector<Request>& requests() const { return requests_; }
    int granted() const {
        int n = 0;
        for (const Request& r : requests_) n += r.granted ? 1 : 0;
        return n;
    }
    int releases() const { return releases_; }
    int strayReleases() const { return strayReleases_; }
    std::size_t outstanding() const { return live_.size(); }

private:
    int failAt_ = 0;
    int failFrom_ = 0;
    std::vector<Request> requests_;
    std::set<void*> live_;
    int releases_ = 0;
    int strayReleases_ = 0;
};

}  // namespace quorvel::test

#endif
