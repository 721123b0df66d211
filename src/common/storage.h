// Working storage for the pipeline's stages.
//
// Every buffer and record of a call is obtained through a StorageSource, so that
// tests can make any single request fail and check that the stage takes its
// failure path. The default source refuses any request of 2^29 elements or more
// (counted exactly, never wrapped), the same limit on every platform, so that a
// size that one build could allocate never gives another build a different
// result.
#ifndef QUORVEL_COMMON_STORAGE_H
#define QUORVEL_COMMON_STORAGE_H

#include <cstddef>
#include <cstdint>

#include "common/limits.h"

namespace quorvel {

class StorageSource {
public:
    virtual ~StorageSource() = default;
    // Returns storage for `count` elements of `elementSize` bytes, or nullptr.
    // A request for 0 elements succeeds with a pointer that must not be read.
    virtual void* Obtain(std::uint64_t count, std::size_t elementSize) noexcept;
    virtual void Release(void* block) noexcept;
};

// The source used by the library itself: the C heap with the element limit.
StorageSource& DefaultStorage() noexcept;

// Owns one block from a StorageSource and releases it when it goes.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    Buffer(StorageSource& source, std::uint64_t count) noexcept
        : source_(&source), data_(static_cast<T*>(source.Obtain(count, sizeof(T)))) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept : source_(other.source_), data_(other.data_) { other.data_ = nullptr; }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            reset();
            source_ = other.source_;
            data_ = other.data_;
            other.data_ = nullptr;
        }
        return *this;
    }
    ~Buffer() { reset(); }

    void reset() noexcept {
        if (data_ != nullptr) source_->Release(data_);
        data_ = nullptr;
    }
    T* get() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    StorageSource* source_ = nullptr;
    T* data_ = nullptr;
};

}  // namespace quorvel

#endif
