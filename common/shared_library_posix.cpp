/*
 * Opens a library with dlopen and finds its functions with dlsym; a failure of either becomes an
 * exception carrying the loader's own text.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

namespace velmora {

namespace {

std::string last_load_error() {
    const char* text = dlerror();
    return text ? text : "unknown reason";
}

}  // namespace

// `name_` is declared before `handle_`, so it is already filled when dlopen reads it.
SharedLibrary::SharedLibrary(std::string name)
    : name_(std::move(name)), handle_(dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        throw std::runtime_error("The library " + name_ +
                                 " could not be loaded: " + last_load_error());
    }
}

void* SharedLibrary::address(const char* symbol) const {
    // Clears any older error, so that the text reported below belongs to this lookup.
    dlerror();
    void* found = dlsym(handle_, symbol);
    if (!found) {
        throw std::runtime_error("The library " + name_ + " has no function " + symbol + ": " +
                                 last_load_error());
    }
    return found;
}

}  // namespace velmora
