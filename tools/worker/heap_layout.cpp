// The zygote's heap layout (heap_layout.h): glibc's main arena laid out by
// allocations that it holds for good, its pages given back, and by the kernel's
// huge pages.
#include "worker/heap_layout.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The end of the program's data, where the heap begins (the linker's).
extern "C" char end;

namespace quorvel::worker {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUORVEL_LAYS_OUT_THE_HEAP 1

// Gives back the whole pages between `from` and `to`.
void GiveBackPages(std::uintptr_t from, std::uintptr_t to) {
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (from + page - 1) & ~(page - 1);
    const std::uintptr_t last = to & ~(page - 1);
    if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Where the last held piece lies: a store the compiler must keep, so that it
// cannot leave out an allocation whose piece is never used.
volatile std::uintptr_t lastHeld;

// Keeps `piece` of `size` bytes for good, its whole pages given back.
void Hold(void* piece, std::size_t size) {
    lastHeld = reinterpret_cast<std::uintptr_t>(piece);
    GiveBackPages(reinterpret_cast<std::uintptr_t>(piece), reinterpret_cast<std::uintptr_t>(piece) + size);
}

// Whether malloc is glibc's own, cutting from the heap past the program's
// data: not under an allocator that replaces it (the sanitizers', Valgrind's),
// whose memory lies elsewhere and of which glibc's figures know nothing.
bool MallocCutsTheHeap() {
    void* probe = std::malloc(64);
    const bool inHeap = probe != nullptr && static_cast<char*>(probe) >= &end && probe < sbrk(0);
    std::free(probe);
    return inHeap;
}

constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;

// Where the heap begins: the first [heap] mapping; 0 when it is not found.
std::uintptr_t HeapBase() {
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) return 0;
    char line[512];
    std::uintptr_t base = 0;
    while (base == 0 && std::fgets(line, sizeof line, maps) != nullptr)
        if (std::strstr(line, "[heap]") != nullptr) base = std::uintptr_t(std::strtoull(line, nullptr, 16));
    std::fclose(maps);
    return base;
}

// In glibc's main arena the top chunk ends at the break.
std::uintptr_t TopStart() { return reinterpret_cast<std::uintptr_t>(sbrk(0)) - mallinfo2().keepcost; }

// Holds a piece from the start of the top to `where(top)`, so that the top
// begins there; a free piece that took the request instead is held, and the
// top tried again.
template <class Where>
void StartTheTopAt(Where where) {
    for (int i = 0; i < 8; ++i) {
        const std::uintptr_t top = TopStart();
        const std::size_t size = where(top) - top - 8;
        void* rest = std::malloc(size);
        if (rest == nullptr) break;
        Hold(rest, size);
        if (reinterpret_cast<std::uintptr_t>(rest) >= top) break;
    }
}

// Holds every free piece left below the top of the heap, down to the
// smallest, so that later allocations, the zygote's and its children's, are
// cut from the top alone. Descending sizes take the large pieces whole or
// split (best fit); then every size the per-size caches hold, exactly.
void HoldEveryFreePiece() {
    constexpr std::size_t kMaxHeld = std::size_t(1) << 20;
    std::size_t held = 0;
    const auto drain = [&](std::size_t size) {
        while (held < kMaxHeld) {
            const std::uintptr_t top = TopStart();
            void* piece = std::malloc(size);
            if (piece == nullptr) return;
            if (reinterpret_cast<std::uintptr_t>(piece) >= top) {
                // Cut from the top: no free piece that large is left. A large
                // piece goes back to the top; a small one would stay apart in
                // a cache, so it is held too.
                if (size > 1024)
                    std::free(piece);
                else
                    Hold(piece, size);
                return;
            }
            Hold(piece, size);
            ++held;
        }
    };
    for (std::size_t size = std::size_t(128) << 10; size > 1024; size /= 2) drain(size);
    for (std::size_t size = 1032; size >= 24; size -= 16) drain(size);
}
#endif

}  // namespace

// Before anything is loaded: the top of the heap moved on to the first huge
// page past the break, so that what the zygote loads lies on whole huge pages
// of one mapping. The kernel collapses a range only inside one mapping, and
// the heap's mappings part where it has grown: glibc grows it by ranges that
// end on a huge page but begin at the break, wherever that was.
void StartTheHeapOnAHugePage() {
#ifdef QUORVEL_LAYS_OUT_THE_HEAP
    if (!MallocCutsTheHeap() || mallinfo2().keepcost == 0) return;
    StartTheTopAt([](std::uintptr_t top) {
        const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(sbrk(0)) + kHugePage - 1) & ~(kHugePage - 1);
        return start < top + 4096 ? start + kHugePage : start;
    });
#endif
}

void LeaveChildrenAHeapOfTheirOwn() {
#ifdef QUORVEL_LAYS_OUT_THE_HEAP
    if (!MallocCutsTheHeap() || mallinfo2().keepcost == 0) return;
    const std::uintptr_t heapBase = HeapBase();
    // Room for a small file's buffers before the huge pages begin: clearing
    // a whole huge page for them would cost more than the 4 KB faults.
    constexpr std::uintptr_t kRoom = std::uintptr_t(256) << 10;
    HoldEveryFreePiece();
    // A piece that ends kRoom before a huge page, so that the top begins there.
    StartTheTopAt([](std::uintptr_t top) { return ((top + 128 + kRoom + kHugePage - 1) & ~(kHugePage - 1)) - kRoom; });
    // The top given back in whole huge pages (their page tables with them)
    // and the pages inside free chunks; then the pages of what is left of the
    // top, so that a child's first kRoom bytes from it are cleared pages of its
    // own, 4 KB at a time, and its larger buffers grow on into huge pages.
    malloc_trim(0);
    const std::uintptr_t top = TopStart();
    GiveBackPages(top + 2 * sizeof(std::size_t), reinterpret_cast<std::uintptr_t>(sbrk(0)));
    // What lies below the room, GDCM's dictionary above all, laid on huge
    // pages: a fork copies, and an exit takes down, one entry for 2 MB instead
    // of one for each 4 KB page written (some 1,400 of them), the largest part
    // of what a child costs the machine. Nothing writes there once the zygote
    // has forked: every allocation is cut from the top, and the zygote keeps
    // its own records elsewhere (zygote.cpp); a write would split the huge page
    // back into small ones. Only ranges with some pages in use are worth the
    // memory a huge page takes whole.
    if (heapBase == 0) return;
#ifndef MADV_COLLAPSE
    constexpr int MADV_COLLAPSE = 25;
#endif
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(kHugePage / page);
    const std::uintptr_t last = top & ~(kHugePage - 1);
    for (std::uintptr_t range = (heapBase + kHugePage) & ~(kHugePage - 1); range < last; range += kHugePage) {
        if (mincore(reinterpret_cast<void*>(range), kHugePage, resident.data()) != 0) continue;
        if (std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }) >= 64)
            madvise(reinterpret_cast<void*>(range), kHugePage, MADV_COLLAPSE);
    }
#endif
}

}  // namespace quorvel::worker
