// AutoCropDect called into the library's own rectangle type, for tests that
// compare whole results. A field the call does not write keeps kUnwritten's -7,
// which no result can hold.
#ifndef QUORVEL_TESTS_CROP_OUTPUTS_H
#define QUORVEL_TESTS_CROP_OUTPUTS_H

#include <cstdint>
#include <ostream>

#include "common/geometry.h"
#include "quorvel.h"

namespace quorvel {

// Found by argument-dependent lookup, so that failed comparisons print it.
inline std::ostream& operator<<(std::ostream& os, const CropRect& r) {
    return os << "(left " << r.left << ", top " << r.top << ", right " << r.right << ", bottom " << r.bottom << ")";
}

namespace test {

constexpr CropRect kUnwritten{-7, -7, -7, -7};

inline CropRect CallAutoCropDect(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                                 std::int32_t bitDepth) {
    CropRect r = kUnwritten;
    AutoCropDect(image, width, height, &r.left, &r.right, &r.top, &r.bottom, bitDepth);
    return r;
}

}  // namespace test
}  // namespace quorvel

#endif
