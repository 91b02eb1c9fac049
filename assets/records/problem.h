#pragma once

#include "assets/records/record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::assets {

// The asset service's error body.
class Problem : public Record<Problem> {
public:
    std::string type_;                                 // error type URI, e.g. "error/authorization"
    std::optional<std::string> title = std::string();  // the service may send null
    std::string detail;
    std::int64_t status = 400;

    Problem() = default;
    explicit Problem(std::string type, std::optional<std::string> title_ = std::string(),
                     std::string detail_ = {}, std::int64_t status_ = 400);

    static const CustomSchema<Problem>& schema();
};

}  // namespace velmora::assets
