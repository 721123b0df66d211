/*
 * Runs AutoCropDect end to end, on a featureless image and on a generated phantom.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quorvel.h"

TEST(Smoke, UniformImageGivesDefaultRectangle) {
    std::vector<uint16_t> image(1000 * 800, 2000);
    int32_t l = -1, r = -1, t = -1, b = -1;
    AutoCropDect(image.data(), 1000, 800, &l, &r, &t, &b, 12);
    // Borders sit 30 pixels inside the half-size 500 x 400 working image, then double: 2 * (500 -
    // 30) = 940.
    EXPECT_EQ(l, 60);
    EXPECT_EQ(r, 940);
    EXPECT_EQ(t, 60);
    EXPECT_EQ(b, 740);
}

#include "phantom/phantom.h"

TEST(Smoke, PhantomFieldIsFound) {
    quorvel::phantom::Params p;
    const auto img = quorvel::phantom::Generate(p);
    int32_t l, r, t, b;
    AutoCropDect(img.samples.data(), img.width, img.height, &l, &r, &t, &b, img.bitDepth);
    // A tolerance of 4 is two working pixels either way.
    EXPECT_NEAR(l, 200, 4);
    EXPECT_NEAR(r, 1000, 4);
    EXPECT_NEAR(t, 150, 4);
    EXPECT_NEAR(b, 850, 4);
}
