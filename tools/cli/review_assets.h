// The review page's own files (tools/review/), built into the tool so that it
// writes the page without needing its source tree.
#ifndef QUORVEL_TOOLS_CLI_REVIEW_ASSETS_H
#define QUORVEL_TOOLS_CLI_REVIEW_ASSETS_H

#include <cstddef>

namespace quorvel::tool {

struct ReviewAsset {
    const char* name;  // file name in the review directory
    const unsigned char* data;
    std::size_t size;
};

extern const ReviewAsset kReviewAssets[];
extern const std::size_t kReviewAssetCount;

}  // namespace quorvel::tool

#endif
