#include "common/storage.h"

#include <cstdlib>
#include <new>

namespace quorvel {

void* StorageSource::Obtain(std::uint64_t count, std::size_t elementSize) noexcept {
    if (count >= kMaxElements) return nullptr;
    // count < 2^29 and elements are at most 8 bytes here, so the product cannot wrap.
    const std::size_t bytes = static_cast<std::size_t>(count) * elementSize;
    // malloc(0) may return nullptr, which would read as a failure.
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void StorageSource::Release(void* block) noexcept { std::free(block); }

StorageSource& DefaultStorage() noexcept {
    // Stateless, so one instance serves every thread. It is never destroyed:
    // buffers held by static objects may still be released after exit begins.
    alignas(StorageSource) static unsigned char place[sizeof(StorageSource)];
    static StorageSource* const source = ::new (static_cast<void*>(place)) StorageSource;
    return *source;
}

}  // namespace quorvel
