// Which object the plugin stored for which image: the presentation state or
// shuttered copy of each source instance, kept in Orthanc's global properties
// so that it outlives the source's own metadata. When Orthanc deletes an
// image its metadata goes with it, and this is how the plugin still finds the
// state it made and removes it; a new detection finds the earlier one to
// replace.
//
// One property would have to be rewritten whole for every image, so keys are
// spread by a hash over kBuckets properties, each a small JSON object from key
// to output. A key "group/name" is placed by its group alone, so that a whole
// group can be taken out at once: the plugin keys its second index by
// "series/source", for the deletion of a series, which Orthanc announces for
// the series alone.
#ifndef QUORVEL_ORTHANC_OUTPUT_INDEX_H
#define QUORVEL_ORTHANC_OUTPUT_INDEX_H

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::orthanc {

class OutputIndex {
public:
    static constexpr std::int32_t kBuckets = 4096;

    using Load = std::function<std::string(std::int32_t property)>;
    using Store = std::function<void(std::int32_t property, const std::string& value)>;

    // `first`: the property of bucket 0; the others follow it.
    OutputIndex(std::int32_t first, Load load, Store store);

    std::optional<std::string> Get(const std::string& source);
    // Records `output` for `source`; returns what was recorded before.
    std::optional<std::string> Set(const std::string& source, const std::string& output);
    // Forgets `source`; returns its output if it had one.
    std::optional<std::string> Remove(const std::string& source);
    // Forgets every key "group/..."; returns their outputs.
    std::vector<std::string> RemoveGroup(const std::string& group);

    // The bucket of a key (FNV-1a of its group, the part before any '/'):
    // fixed, since the buckets are stored.
    static std::int32_t BucketOf(const std::string& key);

private:
    std::optional<std::string> Change(const std::string& source, const std::optional<std::string>& output);

    std::int32_t first_;
    Load load_;
    Store store_;
    std::array<std::mutex, 64> locks_;
};

}  // namespace quorvel::orthanc

#endif
