/*
 * Wraps the Orthanc plugin SDK's C calls so that callers get owned C++ values and no SDK status
 * codes. Calls that return bytes go through one helper, which turns the status and buffer into an
 * optional string. All calls share one context pointer, so SetContext has to run before anything
 * else here.
 */
#include "orthanc_api.h"

#include <orthanc/OrthancCPlugin.h>

namespace quorvel::orthanc {
namespace {

OrthancPluginContext* context_ = nullptr;

// The SDK call is an argument of Take, so it has finished and filled the buffer, held by
// reference, before this body runs. The bytes are copied before the buffer is released. The
// explicit size keeps zero bytes, which DICOM data contains. An empty body is still a success,
// distinct from nullopt.
std::optional<std::string> Take(OrthancPluginErrorCode code, OrthancPluginMemoryBuffer& buffer) {
    if (code != OrthancPluginErrorCode_Success) return std::nullopt;
    std::string body(static_cast<const char*>(buffer.data), buffer.size);
    OrthancPluginFreeMemoryBuffer(context_, &buffer);
    return body;
}

}  // namespace

void SetContext(OrthancPluginContext* context) { context_ = context; }
OrthancPluginContext* Context() { return context_; }

std::optional<std::string> RestGet(const std::string& uri) {
    OrthancPluginMemoryBuffer buffer{};
    return Take(OrthancPluginRestApiGet(context_, &buffer, uri.c_str()), buffer);
}

std::optional<std::string> RestPost(const std::string& uri, const std::string& body) {
    OrthancPluginMemoryBuffer buffer{};
    return Take(OrthancPluginRestApiPost(context_, &buffer, uri.c_str(), body.data(), uint32_t(body.size())), buffer);
}

std::optional<std::string> RestPut(const std::string& uri, const std::string& body) {
    OrthancPluginMemoryBuffer buffer{};
    return Take(OrthancPluginRestApiPut(context_, &buffer, uri.c_str(), body.data(), uint32_t(body.size())), buffer);
}

bool RestDelete(const std::string& uri) {
    return OrthancPluginRestApiDelete(context_, uri.c_str()) == OrthancPluginErrorCode_Success;
}

std::optional<nlohmann::json> RestGetJson(const std::string& uri) {
    const auto body = RestGet(uri);
    if (!body) return std::nullopt;
    // With exceptions turned off, bad JSON comes back as a discarded value. A body of plain null
    // parses, so it is returned as JSON null and not as nullopt.
    auto parsed = nlohmann::json::parse(*body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<std::string> InstanceDicom(const std::string& instance) {
    OrthancPluginMemoryBuffer buffer{};
    return Take(OrthancPluginGetDicomForInstance(context_, &buffer, instance.c_str()), buffer);
}

std::string GetGlobalProperty(std::int32_t property, const std::string& fallback) {
    // The string belongs to Orthanc's allocator, so it is copied and then given back through the
    // SDK.
    char* value = OrthancPluginGetGlobalProperty(context_, property, fallback.c_str());
    if (value == nullptr) return fallback;
    std::string text(value);
    OrthancPluginFreeString(context_, value);
    return text;
}

bool SetGlobalProperty(std::int32_t property, const std::string& value) {
    return OrthancPluginSetGlobalProperty(context_, property, value.c_str()) == OrthancPluginErrorCode_Success;
}

void LogInfo(const std::string& message) { OrthancPluginLogInfo(context_, ("Quorvel: " + message).c_str()); }
void LogWarning(const std::string& message) { OrthancPluginLogWarning(context_, ("Quorvel: " + message).c_str()); }
void LogError(const std::string& message) { OrthancPluginLogError(context_, ("Quorvel: " + message).c_str()); }

bool IsOrthancId(const std::string& text) {
    if (text.size() != 44) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The hyphens sit at indexes 8, 17, 26 and 35, each leaving 8 when divided by 9. Five
        // groups of 8 plus 4 hyphens make the 44 characters.
        if (i % 9 == 8) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvel::orthanc
