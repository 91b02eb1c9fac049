#include "drive/xmlrpc_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::drive::xmlrpc {

Fault::Fault(std::int64_t code, std::string fault_string)
    : std::runtime_error("Fault " + std::to_string(code) + ": '" + fault_string + "'"),
      code_(code),
      fault_string_(std::move(fault_string)) {}

std::int64_t whole_number(const Value& value) {
    if (value.is<std::int64_t>()) return value.as<std::int64_t>();
    if (value.is<bool>()) return value.as<bool>() ? 1 : 0;
    if (value.is<double>()) {
        const double d = std::trunc(value.as<double>());
        // 2^63 is exact as a double; everything below it in magnitude fits.
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        throw std::invalid_argument("A real out of the whole-number range");
    }
    if (value.is<std::string>()) {
        std::string_view text = value.as<std::string>();
        constexpr std::string_view SPACE = " \t\n\r\f\v";
        const auto first = text.find_first_not_of(SPACE);
        text = first == std::string_view::npos
                   ? std::string_view()
                   : text.substr(first, text.find_last_not_of(SPACE) - first + 1);
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        std::int64_t n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return n;
        throw std::invalid_argument("Text that is not a whole number: \"" +
                                    value.as<std::string>() + "\"");
    }
    throw std::invalid_argument("A value that is not a whole number");
}

}  // namespace velmora::drive::xmlrpc
