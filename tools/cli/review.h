// Pieces of quorvel review that its tests reach.
#ifndef QUORVEL_TOOLS_CLI_REVIEW_H
#define QUORVEL_TOOLS_CLI_REVIEW_H

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::tool {

// JSON text that can stand in a script anywhere: ASCII only, with <, > and &
// (and so "</script>", "<!--") and U+2028 / U+2029 written as \u escapes.
std::string ScriptSafeJson(const nlohmann::ordered_json& value);

// results.js: a script that sets window.QUORVEL_REVIEW to `review`, given as
// JSON text in a string literal for JSON.parse, which a browser reads many
// times faster than the same data as an object literal (a second, not three,
// for 20,000 files). The literal is ScriptSafeJson's text with \ and '
// escaped, so it holds no <, >, & or line end either.
std::string ResultsScript(const nlohmann::ordered_json& review);

}  // namespace quorvel::tool

#endif
