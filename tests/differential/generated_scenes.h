// The generated images of the differential test, by size and content class,
// each class drawn from its own fixed seed so that a class's images do not
// change when another class changes.
#ifndef QUORVEL_TESTS_DIFFERENTIAL_GENERATED_SCENES_H
#define QUORVEL_TESTS_DIFFERENTIAL_GENERATED_SCENES_H

#include <string>
#include <vector>

#include "scenes.h"

namespace quorvel::differential {

struct SceneClass {
    const char* name;
    const char* what;
    std::vector<Scene> (*make)();
};

// Every class, in a fixed order.
const std::vector<SceneClass>& SceneClasses();

}  // namespace quorvel::differential

#endif
