// The C boundary of the library: the one exported function. Nothing here may
// throw, and no C++ type crosses it. Every outcome that is not Ok carries a zero
// rectangle, which is what the caller receives.
#include "quorvel.h"

#include "boundary/pipeline.h"

extern "C" QUORVEL_API void QUORVEL_CALL AutoCropDect(const uint16_t* image, int32_t width, int32_t height,
                                                      int32_t* left, int32_t* right, int32_t* top, int32_t* bottom,
                                                      int32_t bitDepth) {
    const quorvel::Outcome outcome = quorvel::RunPipeline(image, width, height, bitDepth);
    const quorvel::CropRect& r = outcome.rect;
    // Written left, top, right, bottom: where two pointers name one integer,
    // the later write is what the caller sees.
    if (left != nullptr) *left = r.left;
    if (top != nullptr) *top = r.top;
    if (right != nullptr) *right = r.right;
    if (bottom != nullptr) *bottom = r.bottom;
}
