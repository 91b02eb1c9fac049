/*
 * Turns a caught exception into a message by rethrowing it and letting the handlers sort it by
 * type.
 */
#include "common/failure_text.h"

#include "common/paths.h"

#include <filesystem>

namespace velmora {

std::string failure_text(const std::exception_ptr& error) {
    try {
        // `error` must not be null. The filesystem_error handler has to precede that of its base,
        // std::exception.
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& e) {
        std::string text = e.code().message();
        if (!e.path1().empty()) text += ": " + path_text(e.path1());
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace velmora
