// The shapes every stage passes around: views of the working image and of a
// gradient plane, the crop rectangle, and a flag per border.
//
// A view does not own its samples. Every image and plane is row-major, top row
// first: the element of column x and row y lies at index y * cols + x.
#ifndef QUORVEL_COMMON_GEOMETRY_H
#define QUORVEL_COMMON_GEOMETRY_H

#include <cstddef>
#include <cstdint>

namespace quorvel {

template <typename T>
struct View {
    T* data = nullptr;
    std::int32_t cols = 0;
    std::int32_t rows = 0;

    std::size_t count() const noexcept { return std::size_t(cols) * std::size_t(rows); }
    T* row(std::int32_t y) const noexcept { return data + std::size_t(y) * std::size_t(cols); }
    T& at(std::int32_t x, std::int32_t y) const noexcept { return row(y)[x]; }
};

// The working image (read-only) and a plane of doubles (read-only) as the
// detector's stages take them.
using ImageView = View<const std::uint16_t>;
using PlaneView = View<const double>;

// A crop rectangle: left and right are columns, top and bottom rows. Inside the
// detector it is in working-image pixels; at the library's boundary, in the
// caller's. The crop keeps columns left..right-1 and rows top..bottom-1.
struct CropRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    friend bool operator==(const CropRect& a, const CropRect& b) noexcept {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
    friend bool operator!=(const CropRect& a, const CropRect& b) noexcept { return !(a == b); }
};

// One flag per border, in the same field order as CropRect.
struct BorderFlags {
    bool left = false;
    bool top = false;
    bool right = false;
    bool bottom = false;
};

}  // namespace quorvel

#endif
