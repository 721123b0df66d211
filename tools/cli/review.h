// Pieces of quorvel review that its tests reach.
#ifndef QUORVEL_TOOLS_CLI_REVIEW_H
#define QUORVEL_TOOLS_CLI_REVIEW_H

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::tool {

// JSON text that can stand in a script anywhere: ASCII only, with <, > and &
// (and so "</script>", "<!--") and U+2028 / U+2029 written as \u escapes.
std::string ScriptSafeJson(const nlohmann::ordered_json& value);

}  // namespace quorvel::tool

#endif
