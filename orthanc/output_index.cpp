/*
 * Maps source keys to output strings, spread over numbered buckets that each hold one JSON object
 * as text. An operation hashes its key to a bucket, takes that bucket's lock, loads and parses the
 * text, and writes the whole object back if it stores a change. Loading and storing go through the
 * two functions given to the constructor.
 */
#include "output_index.h"

#include <nlohmann/json.hpp>

namespace quorvel::orthanc {
namespace {

nlohmann::json Parse(const std::string& text) {
    auto bucket = nlohmann::json::parse(text, nullptr, false);
    // A bucket that is not an object was not written by us: start it afresh
    // rather than fail every image that hashes there.
    return bucket.is_object() ? bucket : nlohmann::json::object();
}

}  // namespace

OutputIndex::OutputIndex(std::int32_t first, Load load, Store store)
    : first_(first), load_(std::move(load)), store_(std::move(store)) {}

// Only the part before the first '/' is hashed (32-bit FNV-1a, wrapping on overflow), so "a/1",
// "a/2" and "a" share a bucket. RemoveGroup relies on this to search just one. Changing the hash
// or kBuckets would make existing entries unfindable.
std::int32_t OutputIndex::BucketOf(const std::string& key) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : key.substr(0, key.find('/'))) hash = (hash ^ c) * 16777619u;
    return std::int32_t(hash % std::uint32_t(kBuckets));
}

std::optional<std::string> OutputIndex::Get(const std::string& source) {
    const std::int32_t bucket = BucketOf(source);
    std::lock_guard<std::mutex> lock(locks_[std::size_t(bucket) % locks_.size()]);
    const nlohmann::json entries = Parse(load_(first_ + bucket));
    const auto it = entries.find(source);
    if (it == entries.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> OutputIndex::Set(const std::string& source, const std::string& output) {
    return Change(source, output);
}

std::optional<std::string> OutputIndex::Remove(const std::string& source) { return Change(source, std::nullopt); }

std::vector<std::string> OutputIndex::RemoveGroup(const std::string& group) {
    const std::int32_t bucket = BucketOf(group);
    std::lock_guard<std::mutex> lock(locks_[std::size_t(bucket) % locks_.size()]);
    nlohmann::json entries = Parse(load_(first_ + bucket));
    std::vector<std::string> outputs;
    // The slash keeps group "ab" from matching "abc/1"; a key equal to the bare group name stays
    // too.
    const std::string prefix = group + "/";
    for (auto it = entries.begin(); it != entries.end();) {
        if (it.key().compare(0, prefix.size(), prefix) == 0) {
            if (it->is_string()) outputs.push_back(it->get<std::string>());
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    if (!outputs.empty()) store_(first_ + bucket, entries.dump());
    return outputs;
}

std::optional<std::string> OutputIndex::Change(const std::string& source, const std::optional<std::string>& output) {
    const std::int32_t bucket = BucketOf(source);
    // The lock spans load to store; otherwise two writers to one bucket could each save their own
    // copy and lose the other's entry. Buckets with the same remainder share a lock.
    std::lock_guard<std::mutex> lock(locks_[std::size_t(bucket) % locks_.size()]);
    nlohmann::json entries = Parse(load_(first_ + bucket));
    std::optional<std::string> before;
    const auto it = entries.find(source);
    // Copied out first, because the assignment or erase below destroys the old value.
    if (it != entries.end() && it->is_string()) before = it->get<std::string>();
    if (output)
        entries[source] = *output;
    else if (it != entries.end())
        entries.erase(it);
    else
        return before;
    store_(first_ + bucket, entries.dump());
    return before;
}

}  // namespace quorvel::orthanc
