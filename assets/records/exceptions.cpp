/*
 * Turns the error type named by the service into a C++ exception that callers can catch by class.
 * raise_for_error_type looks the type up in a table whose entries each hold a function that throws
 * one class, and falls back to AssetManagerException. It never returns normally.
 */
#include "assets/records/exceptions.h"

#include "assets/records/asset_constants.h"
#include "assets/records/settings.h"

#include <exception>

namespace velmora::assets {
namespace {

// Nests only while an exception is being handled; otherwise the nested part would be null, and
// rethrowing it would end the program.
template <typename E>
[[noreturn]] void raise(const std::string& message, bool nest_current) {
    if (nest_current && std::current_exception()) std::throw_with_nested(E(message));
    throw E(message);
}

// Takes the class once for both the name text and the throwing function, so the two cannot
// disagree.
#define VELMORA_MAPPING(URI, TYPE) \
    ErrorTypeMapping {             \
        URI, #TYPE, &raise<TYPE>   \
    }

}  // namespace

const std::vector<ErrorTypeMapping>& ERROR_TO_EXCEPTION_MAP() {
    static const std::vector<ErrorTypeMapping> map{
        VELMORA_MAPPING(ERROR_ASSET_ALREADY_EXISTS, AssetAlreadyExistsException),
        VELMORA_MAPPING(ERROR_ASSET_NOT_FOUND, AssetDoesNotExistException),
        VELMORA_MAPPING(ERROR_AUTHORIZATION, AuthorizationException),
        VELMORA_MAPPING(ERROR_ASSET_LOCKED, AssetLockedException),
        VELMORA_MAPPING(ERROR_LOCK_NOT_FOUND, AssetLockDoesNotExistException),
        VELMORA_MAPPING(ERROR_ASSET_LOCK_REQUIRED, AssetLockRequiredException),
        VELMORA_MAPPING(ERROR_VERSION_NOT_FOUND, VersionDoesNotExistException),
        VELMORA_MAPPING(ERROR_VERSION_ALREADY_EXISTS, VersionAlreadyExistsException),
        VELMORA_MAPPING(ERROR_VERSION_NOT_LATEST, VersionIsNotLatestException),
        VELMORA_MAPPING(ERROR_ASSET_DEPENDENCY_NOT_FOUND, AssetDependencyDoesNotExistException),
        VELMORA_MAPPING(ERROR_VERSION_DEPENDENCY_NOT_FOUND, VersionDependencyDoesNotExistException),
        VELMORA_MAPPING(ERROR_ILLEGAL_TAR, IllegalTarException),
        VELMORA_MAPPING(ERROR_ILLEGAL_DEPENDENCY, IllegalDependencyException),
        VELMORA_MAPPING(ERROR_ADMIN_REQUIRED, AdminRequiredException),
        VELMORA_MAPPING(ERROR_ASSET_ARCHIVED, AssetArchivedException),
        VELMORA_MAPPING(ERROR_ASSET_TYPE_NOT_FOUND, AssetTypeDoesNotExistException),
        VELMORA_MAPPING(ERROR_INVALID_UUID, InvalidUUIDException),
        VELMORA_MAPPING(ERROR_ASSET_HAS_DEPENDANTS, AssetHasDependantsException),
    };
    return map;
}

#undef VELMORA_MAPPING

// Cause::CurrentFailure has an effect only when called during the handling of an exception, which
// then travels inside the new one.
void raise_for_error_type(std::string_view type_uri, const std::string& message, Cause cause) {
    const bool nest_current = cause == Cause::CurrentFailure;
    if (!type_uri.empty()) {
        for (const auto& mapping : ERROR_TO_EXCEPTION_MAP()) {
            if (mapping.type_uri == type_uri) {
                // Throws, so the search ends at the first match.
                mapping.raise(message, nest_current);
            }
        }
    }
    // Reached for an empty type or one that the table does not hold.
    raise<AssetManagerException>(message, nest_current);
}

}  // namespace velmora::assets
