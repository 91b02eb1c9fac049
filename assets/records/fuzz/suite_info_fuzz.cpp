// SuiteInfo parsing on arbitrary bytes: only the documented failures may come out, and what
// parses must survive the list reading and the written form.

#include "assets/records/exceptions.h"
#include "assets/records/suite_info.h"
#include "common/file_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace velmora::assets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    try {
        (void)get_key_value_pairs(bytes);
    } catch (const SuiteInfoSyntaxError&) {
    }

    SuiteInfoDict dict;
    try {
        dict = ReadWriteSuiteInfo("SuiteInfo").parse_file_content(bytes);
    } catch (const UnableToLoadSuiteInfoException&) {
        return 0;
    } catch (const velmora::TextDecodeError&) {
        return 0;
    }
    if (dict.empty()) std::abort();  // an empty dictionary must have been refused

    SuiteInfoModifier modifier(dict);
    for (auto read :
         {&SuiteInfoModifier::get_helper_suites, &SuiteInfoModifier::get_helped_suites}) {
        try {
            (void)(modifier.*read)();
        } catch (const UnableToLoadSuiteInfoException&) {
        } catch (const SuiteInfoKeyError&) {
        } catch (const SuiteInfoSyntaxError&) {
        }
    }
    modifier.replace_help_suite_paths({"a", "b\\c"}, {});
    const auto written = ReadWriteSuiteInfo::written_form(modifier.suite_info_dict());
    if (written.front() != '{' || !written.ends_with("; }")) std::abort();
    // Lists we wrote read back as written.
    SuiteInfoDict lists;
    lists.set("helperSuitesInfo", *modifier.suite_info_dict().find("helperSuitesInfo"));
    lists.set("helpedSuitesInfo", *modifier.suite_info_dict().find("helpedSuitesInfo"));
    const SuiteInfoModifier reread(lists);
    if (reread.get_helper_suites() != std::vector<std::string>{"a", "b\\c"}) std::abort();
    if (!reread.get_helped_suites().empty()) std::abort();
    return 0;
}
