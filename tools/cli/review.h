// Pieces of quorvel review that its tests reach.
#ifndef QUORVEL_TOOLS_CLI_REVIEW_H
#define QUORVEL_TOOLS_CLI_REVIEW_H

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quorvel::tool {

// JSON text that can stand in a script anywhere: ASCII only, with <, > and &
// (and so "</script>", "<!--") and U+2028 / U+2029 written as \u escapes.
std::string ScriptSafeJson(const nlohmann::ordered_json& value);

// results.js: a script that sets window.QUORVEL_REVIEW to `review`, given as
// JSON text in a string literal for JSON.parse, which a browser reads many
// times faster than the same data as an object literal. The literal is
// ScriptSafeJson's text with \ and ' escaped, so it holds no <, >, & or line
// end either.
std::string ResultsScript(const nlohmann::ordered_json& review);

// How many files' reports one script of details/ holds: the page reads one
// when a detail view opens, so it is kept small enough to read at once.
constexpr std::size_t kDetailsChunk = 256;

// details/NNNNNN.js: the reports (with the trace and the row's `review`
// fields) of the files kDetailsChunk * chunk onwards, handed as
// window.QUORVEL_REVIEW_DETAILS(chunk, rows), in the same literal form.
std::string DetailsScript(std::size_t chunk, const nlohmann::ordered_json& rows);

// What the overview needs of every file, as one list per field, the files in
// input order, so that a batch of tens of thousands reads at once: `file`,
// `canonical`, `status`, `error`, `width`, `height`, `left`, `top`, `right`,
// `bottom` as in the report; `found` as bits (1 left, 2 top, 4 right, 8
// bottom) and `rule` as the first letters of the four rules in that order,
// both null on error; `selection` as SelectionDigest gives it. A readable
// file's previews are previews/NNNNNN.png and NNNNNN.small.png, NNNNNN its
// place in the batch counted from 1.
nlohmann::ordered_json OverviewColumns(const nlohmann::ordered_json& rows);

// Which candidates each selection pass of the trace tried, and which of them
// led: the candidates' bands as letters (l, t, r, b, n for none), then per
// pass a '/', the first letter of its border and its steps, separated by
// commas, each the index of the candidate it tried (the next one equal to it
// in the list; '?' when none is) and '+' when it beat the best score so far.
// Empty when the detector did not run to the end. "rtllb/r0+/t1/l2,3+/b4+/r0": five candidates, and
// in the third pass, over the left border, candidate 2 was tried, then
// candidate 3, which led.
std::string SelectionDigest(const nlohmann::ordered_json& trace);

}  // namespace quorvel::tool

#endif
