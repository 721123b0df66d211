// Reading a corrections file and finding the entry that names an input.
#include "cli/corrections.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvel::tool {
namespace {

using nlohmann::json;

std::int32_t Integer(const json& entry, const char* name, std::size_t index) {
    const auto it = entry.find(name);
    if (it == entry.end() || !it->is_number_integer())
        throw InputError("correction " + std::to_string(index + 1) + ": \"" + name + "\" must be an integer");
    const std::int64_t v = it->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw InputError("correction " + std::to_string(index + 1) + ": \"" + name + "\" is out of range");
    return std::int32_t(v);
}

std::string Describe(const CropRect& r) {
    return "left " + std::to_string(r.left) + ", top " + std::to_string(r.top) + ", right " + std::to_string(r.right) +
           ", bottom " + std::to_string(r.bottom);
}

}  // namespace

std::string CanonicalPath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? std::string() : canonical.string();
}

Corrections Corrections::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError("cannot be read");
    return Parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

Corrections Corrections::Parse(const std::string& text) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::parse_error& e) {
        throw InputError(std::string("not valid JSON: ") + e.what());
    }
    if (!document.is_object() || !document.contains("corrections") || !document["corrections"].is_array())
        throw InputError("expected an object with a \"corrections\" array");
    if (document.contains("schema") && document["schema"] != kCorrectionsSchema)
        throw InputError(std::string("unknown schema (this tool reads ") + kCorrectionsSchema + ")");
    Corrections out;
    const json& list = document["corrections"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& entry = list[i];
        if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string() ||
            entry["file"].get<std::string>().empty())
            throw InputError("correction " + std::to_string(i + 1) + ": \"file\" must be a file name");
        Correction c;
        c.file = entry["file"].get<std::string>();
        if (entry.contains("canonical")) {
            if (!entry["canonical"].is_string())
                throw InputError("correction " + std::to_string(i + 1) + ": \"canonical\" must be a path");
            c.canonical = entry["canonical"].get<std::string>();
        }
        c.width = Integer(entry, "width", i);
        c.height = Integer(entry, "height", i);
        c.rect = {Integer(entry, "left", i), Integer(entry, "top", i), Integer(entry, "right", i),
                  Integer(entry, "bottom", i)};
        const std::size_t index = out.entries_.size();
        out.byPath_.emplace(c.file, index);
        if (!c.canonical.empty()) out.byCanonical_.emplace(c.canonical, index);
        const std::string resolved = CanonicalPath(c.file);
        if (!resolved.empty() && resolved != c.canonical) out.byCanonical_.emplace(resolved, index);
        out.entries_.push_back(std::move(c));
    }
    return out;
}

std::vector<Correction> Corrections::Naming(const std::string& path) const {
    std::vector<Correction> named;
    for (auto [it, end] = byPath_.equal_range(path); it != end; ++it) named.push_back(entries_[it->second]);
    const std::string canonical = CanonicalPath(path);
    if (!canonical.empty())
        for (auto [it, end] = byCanonical_.equal_range(canonical); it != end; ++it)
            named.push_back(entries_[it->second]);
    return named;
}

std::optional<CropRect> Corrections::Resolve(const std::vector<Correction>& named, std::int32_t width,
                                             std::int32_t height) {
    const Correction* match = nullptr;
    for (const Correction& c : named) {
        if (match != nullptr && (match->rect != c.rect || match->width != c.width || match->height != c.height))
            throw InputError("the corrections name this file more than once, with different rectangles");
        match = &c;
    }
    if (match == nullptr) return std::nullopt;
    if (match->width != width || match->height != height)
        throw InputError("the correction was made on a " + std::to_string(match->width) + " x " +
                         std::to_string(match->height) + " image, this one is " + std::to_string(width) + " x " +
                         std::to_string(height));
    const CropRect& r = match->rect;
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height || r.left >= r.right || r.top >= r.bottom)
        throw InputError("the corrected rectangle (" + Describe(r) + ") does not lie inside the " +
                         std::to_string(width) + " x " + std::to_string(height) + " image");
    return r;
}

std::optional<CropRect> Corrections::For(const std::string& path, std::int32_t width, std::int32_t height) const {
    return Resolve(Naming(path), width, height);
}

}  // namespace quorvel::tool
