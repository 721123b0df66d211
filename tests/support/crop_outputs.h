// The four outputs of AutoCropDect, in the order of the call (left, right,
// top, bottom), and a call that fills them, for tests that compare whole
// results.
#ifndef QUORVEL_TESTS_CROP_OUTPUTS_H
#define QUORVEL_TESTS_CROP_OUTPUTS_H

#include <cstdint>
#include <ostream>

#include "quorvel.h"

namespace quorvel::test {

struct CropOutputs {
    std::int32_t left = -7, right = -7, top = -7, bottom = -7;
    bool operator==(const CropOutputs& o) const {
        return left == o.left && right == o.right && top == o.top && bottom == o.bottom;
    }
    bool operator!=(const CropOutputs& o) const { return !(*this == o); }
};

inline std::ostream& operator<<(std::ostream& os, const CropOutputs& o) {
    return os << "(left " << o.left << ", right " << o.right << ", top " << o.top << ", bottom " << o.bottom << ")";
}

inline CropOutputs CallAutoCropDect(const std::uint16_t* image, std::int32_t width, std::int32_t height,
                                    std::int32_t bitDepth) {
    CropOutputs o;
    AutoCropDect(image, width, height, &o.left, &o.right, &o.top, &o.bottom, bitDepth);
    return o;
}

}  // namespace quorvel::test

#endif
