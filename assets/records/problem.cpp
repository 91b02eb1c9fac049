#include "assets/records/problem.h"

namespace velmora::assets {

Problem::Problem(std::string type, std::optional<std::string> title_, std::string detail_,
                 std::int64_t status_)
    : type_(std::move(type)),
      title(std::move(title_)),
      detail(std::move(detail_)),
      status(status_) {}

const CustomSchema<Problem>& Problem::schema() {
    static const CustomSchema<Problem> s{
        // Older services send "type_"; when both are present it is the one that counts.
        field("type", &Problem::type_, {.alternative = "type_", .alternative_wins = true}),
        field("title", &Problem::title, {.allow_null = true}),
        field("detail", &Problem::detail),
        field("status", &Problem::status),
    };
    return s;
}

}  // namespace velmora::assets
