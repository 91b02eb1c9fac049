#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::assets {

// Base of every failure of the asset library. The message is shown to users and sent to the
// server as it stands.
class AssetManagerException : public std::runtime_error {
public:
    explicit AssetManagerException(const std::string& message) : std::runtime_error(message) {}
};

#define VELMORA_ASSET_EXCEPTION(NAME)                                                 \
    class NAME : public AssetManagerException {                                       \
    public:                                                                           \
        explicit NAME(const std::string& message) : AssetManagerException(message) {} \
    }

// Raised by the client itself.
VELMORA_ASSET_EXCEPTION(ConnectionException);
VELMORA_ASSET_EXCEPTION(TimeoutException);
VELMORA_ASSET_EXCEPTION(IllegalAssetNameException);
VELMORA_ASSET_EXCEPTION(UnableToLoadSuiteInfoException);

// Raised for the service's error types (see ERROR_TO_EXCEPTION_MAP).
VELMORA_ASSET_EXCEPTION(AssetAlreadyExistsException);
VELMORA_ASSET_EXCEPTION(AssetDoesNotExistException);
VELMORA_ASSET_EXCEPTION(AuthorizationException);
VELMORA_ASSET_EXCEPTION(AssetLockedException);
VELMORA_ASSET_EXCEPTION(AssetLockDoesNotExistException);
VELMORA_ASSET_EXCEPTION(AssetLockRequiredException);
VELMORA_ASSET_EXCEPTION(VersionDoesNotExistException);
VELMORA_ASSET_EXCEPTION(VersionAlreadyExistsException);
VELMORA_ASSET_EXCEPTION(VersionIsNotLatestException);
VELMORA_ASSET_EXCEPTION(AssetDependencyDoesNotExistException);
VELMORA_ASSET_EXCEPTION(VersionDependencyDoesNotExistException);
VELMORA_ASSET_EXCEPTION(IllegalTarException);
VELMORA_ASSET_EXCEPTION(IllegalDependencyException);
VELMORA_ASSET_EXCEPTION(AdminRequiredException);
VELMORA_ASSET_EXCEPTION(AssetArchivedException);
VELMORA_ASSET_EXCEPTION(AssetTypeDoesNotExistException);
VELMORA_ASSET_EXCEPTION(InvalidUUIDException);
VELMORA_ASSET_EXCEPTION(AssetHasDependantsException);

#undef VELMORA_ASSET_EXCEPTION

// Throws the exception of the family given by an exception-class factory; with
// `nest_current`, the failure being handled (std::current_exception) becomes its cause
// (std::throw_with_nested), so call it from inside a catch block in that case.
using AssetExceptionThrower = void (*)(const std::string& message, bool nest_current);

struct ErrorTypeMapping {
    std::string_view type_uri;
    std::string_view exception_name;
    AssetExceptionThrower raise;
};

// The service's error type URIs and the exception each one becomes, in table order.
const std::vector<ErrorTypeMapping>& ERROR_TO_EXCEPTION_MAP();

// What becomes the cause of a raised exception.
enum class Cause {
    None,
    CurrentFailure,  // the failure being handled (inside a catch block)
};

// Throws the exception that the error type URI maps to (exact match), or AssetManagerException
// for an unknown or empty URI, with `message` as its text and the given cause. Never returns.
[[noreturn]] void raise_for_error_type(std::string_view type_uri, const std::string& message,
                                       Cause cause = Cause::None);

}  // namespace velmora::assets
