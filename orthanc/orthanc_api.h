// The few calls of Orthanc's plugin SDK the plugin makes, as C++: Orthanc's
// REST API called from inside (no network), its global properties, an
// instance's bytes, its log. Each may be called from any thread once the
// plugin is initialised.
#ifndef QUORVEL_ORTHANC_ORTHANC_API_H
#define QUORVEL_ORTHANC_ORTHANC_API_H

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct _OrthancPluginContext_t;

namespace quorvel::orthanc {

void SetContext(_OrthancPluginContext_t* context);
_OrthancPluginContext_t* Context();

// The body of a successful call; nothing for an unknown resource or any
// other failure.
std::optional<std::string> RestGet(const std::string& uri);
std::optional<std::string> RestPost(const std::string& uri, const std::string& body);
std::optional<std::string> RestPut(const std::string& uri, const std::string& body);
bool RestDelete(const std::string& uri);

// RestGet, parsed; nothing when the call or the parse fails.
std::optional<nlohmann::json> RestGetJson(const std::string& uri);

std::optional<std::string> InstanceDicom(const std::string& instance);

std::string GetGlobalProperty(std::int32_t property, const std::string& fallback);
bool SetGlobalProperty(std::int32_t property, const std::string& value);

void LogInfo(const std::string& message);
void LogWarning(const std::string& message);
void LogError(const std::string& message);

// An Orthanc identifier: 44 characters, five groups of 8 lower-case hex
// digits joined by '-'. Anything else in a URL is refused before Orthanc
// sees it.
bool IsOrthancId(const std::string& text);

}  // namespace quorvel::orthanc

#endif
