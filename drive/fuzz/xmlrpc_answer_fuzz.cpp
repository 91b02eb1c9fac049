// Feeds arbitrary bytes as a drive answer through what the bridge does with one: the XML-RPC
// codec, the value and result texts, the reply record's JSON form and, for screen records, the
// PNG encoder. Only the documented failures may come out, and a parsed value must write and
// read back equal.

#include "drive/command_relay.h"
#include "drive/result_text.h"
#include "drive/xmlrpc_codec.h"
#include "drive/xmlrpc_json.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace xmlrpc = velmora::drive::xmlrpc;

// True when every real inside is a number (NaN never equals itself).
bool numbers_only(const xmlrpc::Value& value) {
    if (value.is<double>()) return !std::isnan(value.as<double>());
    if (value.is<xmlrpc::Array>()) {
        for (const auto& v : value.as<xmlrpc::Array>())
            if (!numbers_only(v)) return false;
    }
    if (value.is<xmlrpc::Struct>()) {
        for (const auto& [k, v] : value.as<xmlrpc::Struct>())
            if (!numbers_only(v)) return false;
    }
    return true;
}

void record_forms(xmlrpc::Struct record) {
    (void)velmora::drive::result_text(record);
    velmora::drive::cleanDictForJSON(record);
    try {
        (void)velmora::drive::record_as_base64_json(record);
    } catch (const velmora::drive::JsonConversionError&) {
        // base64 and dateTime values have no JSON form: the relay drops the message
    } catch (const std::invalid_argument&) {
        // text that is not UTF-8 has no JSON form either
    }
    try {
        (void)velmora::drive::sutScreenSave(record);
    } catch (const std::exception&) {
        // not a screen record, or one whose size does not match its data
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    xmlrpc::Value value;
    try {
        value = xmlrpc::parse_response(body);
    } catch (const xmlrpc::Fault& fault) {
        (void)velmora::drive::failure_text(fault.what());
        (void)velmora::drive::failure_record(fault.what());
        try {
            (void)xmlrpc::parse_response(xmlrpc::render_fault(fault));
        } catch (const xmlrpc::Fault& again) {
            if (again.code() != fault.code() || again.fault_string() != fault.fault_string())
                std::abort();
            return 0;
        }
        std::abort();  // a fault must read back as a fault
    } catch (const xmlrpc::ResponseError&) {
        return 0;
    }

    (void)velmora::drive::value_text(value);
    (void)velmora::drive::nested_value_text(value);
    if (numbers_only(value) && !(xmlrpc::parse_response(xmlrpc::render_response(value)) == value))
        std::abort();
    if (value.is<xmlrpc::Struct>()) record_forms(value.as<xmlrpc::Struct>());
    return 0;
}
