/*
 * Draws a one-line progress bar on stderr, redrawn in place by returning to the line's start and
 * erasing it. Update marks the line as shown and Clear erases it, so other output can be printed
 * between the two.
 */
#include <cstdio>

#include "cli/batch.h"

namespace quorvel::tool {

// A total of zero disables drawing, which also keeps Update from dividing by it.
Progress::Progress(std::size_t total, bool enabled)
    : total_(total), enabled_(enabled && total > 0), start_(std::chrono::steady_clock::now()) {}

void Progress::Update(std::size_t done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws within 100 ms are skipped, except the first, one after Clear, and the final count.
    if (shown_ && done < total_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? double(done) / elapsed : 0.0;
    constexpr int kWidth = 30;
    const int filled = int(double(kWidth) * double(done) / double(total_));
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
    bar[kWidth] = '\0';
    char left[32] = "?";
    if (rate > 0) std::snprintf(left, sizeof left, "%.0f s", double(total_ - done) / rate);
    std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files, %.1f files/s, %s left", bar, done, total_, rate, left);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace quorvel::tool
