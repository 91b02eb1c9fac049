// Feeds arbitrary bytes through the JSON reader and the strict loaders of several record types.
// Only the documented failures may come out; everything loaded must write and reload equal.

#include "assets/records/asset_records.h"
#include "assets/records/problem.h"
#include "assets/records/record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

using namespace velmora::assets;

template <typename R>
void round_trip(const velmora::Json& value) {
    R record;
    try {
        record = R::load(value);
    } catch (const RecordValidationError& e) {
        if (e.messages().empty()) std::abort();  // a failure must name what failed
        return;
    }
    std::string text;
    try {
        text = record.dumps();
    } catch (const std::invalid_argument&) {
        return;  // text that is not UTF-8 cannot be written; the parser never lets it through
    }
    const R again = R::load(parse_json(text));
    if (!(again == record) || again.hash() != record.hash() || again.dumps() != text) std::abort();
}

template <typename R>
void load_many(const velmora::Json& value) {
    try {
        const auto records = R::load_many(value);
        (void)R::schema().dump_list(records);
    } catch (const RecordValidationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::Json value;
    try {
        value = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const JsonParseError&) {
        return 0;
    }
    round_trip<Problem>(value);
    round_trip<AssetWithoutVersion>(value);
    round_trip<Asset>(value);
    round_trip<VersionWithoutAsset>(value);
    round_trip<Version>(value);
    round_trip<VersionDependency>(value);
    round_trip<Lock>(value);
    load_many<Version>(value);
    load_many<Asset>(value);
    if (value.is_object() && value.contains("created") && value["created"].is_string()) {
        // Every accepted date-time writes and reads back to the same instant.
        if (const auto parsed = parse_date_time(value["created"].get<std::string>())) {
            if (parse_date_time(format_date_time(*parsed)) != parsed) std::abort();
        }
    }
    return 0;
}
