// The two golden files: the rectangles of the shipped radiographs and of a
// fixed set of generated images, as the frozen reference gave them when the
// files were written. Each line of the generated set is
//   left right top bottom hash scene...
// (the hash of scenes.h's ImageHash, the scene in the form of scenes.h) and
// each line of the radiographs
//   name width height bitDepth left right top bottom
// Lines starting with # are comments.
#ifndef QUORVEL_TESTS_DIFFERENTIAL_GOLDEN_FILES_H
#define QUORVEL_TESTS_DIFFERENTIAL_GOLDEN_FILES_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "observation.h"
#include "scenes.h"

namespace quorvel::differential {

struct GeneratedGolden {
    Outputs expected;
    std::string hash;
    Scene scene{""};
};

struct RadiographGolden {
    std::string name;
    std::int32_t width = 0, height = 0, bitDepth = 0;
    Outputs expected;
};

inline std::vector<std::string> GoldenLines(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

inline std::vector<GeneratedGolden> ReadGeneratedGoldens(const std::string& path) {
    std::vector<GeneratedGolden> out;
    for (const std::string& line : GoldenLines(path)) {
        std::istringstream in(line);
        GeneratedGolden g;
        if (!(in >> g.expected.left >> g.expected.right >> g.expected.top >> g.expected.bottom >> g.hash))
            throw std::runtime_error(path + ": bad line: " + line);
        std::string rest;
        std::getline(in, rest);
        g.scene = Scene::Parse(rest);
        out.push_back(g);
    }
    return out;
}

inline std::vector<RadiographGolden> ReadRadiographGoldens(const std::string& path) {
    std::vector<RadiographGolden> out;
    for (const std::string& line : GoldenLines(path)) {
        std::istringstream in(line);
        RadiographGolden g;
        if (!(in >> g.name >> g.width >> g.height >> g.bitDepth >> g.expected.left >> g.expected.right >>
              g.expected.top >> g.expected.bottom))
            throw std::runtime_error(path + ": bad line: " + line);
        out.push_back(g);
    }
    return out;
}

}  // namespace quorvel::differential

#endif
