/*
 * Checks that AutoCropDect puts each side 60 samples inside a flat 1000 x 800 image, as in 1000 -
 * 60 = 940.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quorvel.h"

TEST(Smoke, UniformImageGivesDefaultRectangle) {
    std::vector<uint16_t> image(1000 * 800, 2000);
    int32_t l = -1, r = -1, t = -1, b = -1;
    AutoCropDect(image.data(), 1000, 800, &l, &r, &t, &b, 12);
    EXPECT_EQ(l, 60);
    EXPECT_EQ(r, 940);
    EXPECT_EQ(t, 60);
    EXPECT_EQ(b, 740);
}
