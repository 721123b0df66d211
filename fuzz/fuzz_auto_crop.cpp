// Fuzz target: AutoCropDect on any image size, bit depth and samples.
//
// Besides the sanitizers' own checks, each input must give results that the
// public contract fixes: even outputs; zeros for a negative size; the default
// rectangle when the half-scale image has no room for a line; otherwise borders
// inside the image. Every bit depth above 14 must act as 16 and every one below
// 14 as 12, and the unread last column and row of an odd size must not matter.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "boundary/internal_api.h"
#include "fuzz_input.h"
#include "quorvel.h"

namespace {

// Aggregate initialisers of CropRect go left, top, right, bottom.
using quorvel::CropRect;

CropRect Run(const std::uint16_t* image, std::int32_t width, std::int32_t height, std::int32_t bitDepth) {
    // Poisoned so that an output left unwritten cannot pass for a result.
    CropRect c{-12345, -12345, -12345, -12345};
    AutoCropDect(image, width, height, &c.left, &c.right, &c.top, &c.bottom, bitDepth);
    return c;
}

[[noreturn]] void Fail(const char* what, const quorvel::fuzz::FuzzCase& input, const CropRect& got) {
    std::fprintf(stderr,
                 "invariant broken: %s\n  width %d height %d bitDepth %d -> left %d right %d top %d bottom %d\n", what,
                 int(input.width), int(input.height), int(input.bitDepth), int(got.left), int(got.right), int(got.top),
                 int(got.bottom));
    std::abort();
}

std::int32_t EquivalentDepth(std::int32_t bitDepth) {
    if (bitDepth > 14) return 16;
    if (bitDepth == 14) return 14;
    return 12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvel::fuzz::FuzzCase input = quorvel::fuzz::DecodeInput(data, size);
    const std::unique_ptr<std::uint16_t[]> image = quorvel::fuzz::MakeImage(input);
    const CropRect got = Run(image.get(), input.width, input.height, input.bitDepth);

    if (got.left % 2 != 0 || got.right % 2 != 0 || got.top % 2 != 0 || got.bottom % 2 != 0)
        Fail("an output is odd", input, got);
    if (input.width < 0 || input.height < 0) {
        if (got != CropRect{0, 0, 0, 0}) Fail("a negative size must give zeros", input, got);
        return 0;
    }

    const std::int32_t cols = input.width / 2;
    const std::int32_t rows = input.height / 2;
    if (cols <= 30 || rows <= 30) {
        if (got != CropRect{60, 60, 2 * (cols - 30), 2 * (rows - 30)})
            Fail("a half-scale side of 30 or less must give the default rectangle", input, got);
    } else if (got.left < 0 || got.left > 2 * (cols - 1) || got.right < 0 || got.right > 2 * (cols - 1) ||
               got.top < 0 || got.top > 2 * (rows - 1) || got.bottom < 0 || got.bottom > 2 * (rows - 1)) {
        Fail("a border lies outside the image", input, got);
    }

    // Also a second run of the same image when the depth is already one of the three.
    if (Run(image.get(), input.width, input.height, EquivalentDepth(input.bitDepth)) != got)
        Fail("the result differs from that of the equivalent bit depth", input, got);

    if (input.width % 2 != 0 || input.height % 2 != 0) {
        const std::size_t evenWidth = std::size_t(2 * cols);
        const std::size_t evenHeight = std::size_t(2 * rows);
        const std::unique_ptr<std::uint16_t[]> cropped(new std::uint16_t[evenWidth * evenHeight]);
        for (std::size_t y = 0; y < evenHeight; ++y)
            for (std::size_t x = 0; x < evenWidth; ++x)
                cropped[y * evenWidth + x] = image[y * std::size_t(input.width) + x];
        if (Run(cropped.get(), 2 * cols, 2 * rows, input.bitDepth) != got)
            Fail("the unread last column or row changed the result", input, got);
    }
    return 0;
}
