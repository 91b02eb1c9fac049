#pragma once

#include <string>

namespace velmora {

// A shared library opened while the program runs, for the few large libraries that only some
// runs need: the program does not load them, and what they bring in turn, before their first
// use. It stays loaded until the program ends.
class SharedLibrary {
public:
    // Opens the library by its file name (its SONAME); throws std::runtime_error naming it when
    // it cannot be loaded.
    explicit SharedLibrary(std::string name);

    // The library's function `symbol`; throws std::runtime_error when it has none by that name.
    template <typename Function>
    Function* function(const char* symbol) const {
        return reinterpret_cast<Function*>(address(symbol));
    }

private:
    void* address(const char* symbol) const;

    std::string name_;
    void* handle_;
};

}  // namespace velmora
