/*
 * Checks how records declared by a schema are loaded from JSON, validated, compared, hashed and
 * written back, both in memory and through files. Small record types made for the tests supply the
 * schemas, and the same field list drives loading, output and equality. Loading gathers the
 * failures of all fields into one error whose messages follow the shape of the input. The later
 * tests cover the Problem record and the integer settings read from the environment, where each
 * test sets its variable through a scoped helper.
 */
#include "assets/records/record.h"
#include "assets/records/problem.h"
#include "assets/records/settings.h"

#include <gtest/gtest.h>

#include "assets/records/tests/date_time_at.h"
#include "common/tests/temp_tree.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <sys/resource.h>
#include <sys/stat.h>

namespace velmora::assets {
namespace {

using namespace std::chrono;

using testing::at;

enum class Colour { RED, DARK_BLUE };
// The text in JSON is the second member of each pair, not the C++ name: "red" loads, "RED" is
// refused.
constexpr std::array<std::pair<Colour, std::string_view>, 2> COLOUR_MEMBERS{{
    {Colour::RED, "red"},
    {Colour::DARK_BLUE, "dark blue"},
}};
// The argument serves only to pick the overload for this enum. Returning a reference is fine
// because the table has static storage.
const auto& enum_members(Colour) {
    return COLOUR_MEMBERS;
}

// Both fields are required, unlike those of Sample, so this type serves the tests for missing
// members as well as for nesting.
class Inner : public Record<Inner> {
public:
    std::string label;
    std::int64_t weight = 0;

    // Sample holds an Inner by value and creates it without arguments, so this constructor must
    // stay.
    Inner() = default;
    Inner(std::string l, std::int64_t w) : label(std::move(l)), weight(w) {}
    static const CustomSchema<Inner>& schema() {
        // Built on the first call and shared by all later ones; C++ guarantees that such a static
        // is initialised once even with several threads.
        static const CustomSchema<Inner> s{
            field("label", &Inner::label, REQUIRED),
            field("weight", &Inner::weight, REQUIRED),
        };
        return s;
    }
};

// One field of every kind, with the options a schema can give.
class Sample : public Record<Sample> {
public:
    std::string text = "preset";
    // Differs from the load default of 42 in the schema, so a test can tell which of the two was
    // used.
    std::int64_t count = 7;
    bool flag = false;
    DateTime when{};
    std::string link;
    Colour colour = Colour::RED;
    Inner inner;
    std::vector<Inner> items;
    std::vector<std::string> urls;
    Json extra = Json::object();
    // A preset value, so that a missing member, which keeps it, can be told from an explicit null,
    // which clears it.
    std::optional<std::string> note = std::string("none");
    std::string ignored_in_equality;

    static const CustomSchema<Sample>& schema() {
        // Text and URL fields share the C++ type std::string, so the URL kinds have to be named;
        // the other kinds follow from the member. None of these fields is required, which lets a
        // test load an object with a single member.
        static const CustomSchema<Sample> s{
            field("text", &Sample::text),
            field("count", &Sample::count, {.load_default = 42}),
            field("flag", &Sample::flag),
            field("when", &Sample::when),
            field<kinds::Url>("link", &Sample::link),
            field("colour", &Sample::colour),
            field("inner", &Sample::inner),
            field("items", &Sample::items),
            field<kinds::List<kinds::Url>>("urls", &Sample::urls),
            field("extra", &Sample::extra),
            field("note", &Sample::note, {.allow_null = true}),
            field("ignored_in_equality", &Sample::ignored_in_equality, {.compared = false}),
        };
        return s;
    }
};

// Has the fields of Inner and adds none, so only the type can make it differ from an Inner with
// the same values.
class Derived : public Record<Derived, Inner> {
public:
    using Record::Record;
    static const CustomSchema<Derived>& schema() {
        static const CustomSchema<Derived> s{Inner::schema(), {}};
        return s;
    }
};

// Returns the messages of a load that must fail, as an object keyed by field name.
Json messages_of(const Json& in) {
    try {
        Sample::load(in);
    } catch (const RecordValidationError& e) {
        return e.messages();
    }
    // FAIL() would not compile here, because it returns without a value and this function has a
    // result.
    ADD_FAILURE() << "no validation error for " << in.dump();
    return {};
}

TEST(RecordLoad, EachKindAcceptsItsForm) {
    const Json in = {
        {"text", "héllo"},
        {"count", -3},
        {"flag", true},
        {"when", "2021-03-04T10:11:12.5+02:00"},
        {"link", "/assets/v1"},
        {"colour", "dark blue"},
        {"inner", {{"label", "a"}, {"weight", 1}}},
        {"items", Json::array({{{"label", "b"}, {"weight", 2}}})},
        {"urls", Json::array({"https://host:8080/x?y=1", "/rel", "/assets/Prüfung"})},
        {"extra", {{"k", Json::array({1, 2})}}},
        {"note", nullptr},
        {"undeclared", "ignored"},
    };
    // The member "undeclared" is in no schema and is skipped without an error.
    const Sample s = Sample::load(in);
    EXPECT_EQ(s.text, "héllo");
    EXPECT_EQ(s.count, -3);
    EXPECT_TRUE(s.flag);
    // The offset is taken off: 10:11:12.5 at +02:00 is 08:11:12.5 in UTC.
    EXPECT_EQ(s.when, at(2021, 3, 4, 8, 11, 12, 500000));
    EXPECT_EQ(s.link, "/assets/v1");
    EXPECT_EQ(s.colour, Colour::DARK_BLUE);
    EXPECT_EQ(s.inner, Inner("a", 1));
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0], Inner("b", 2));
    EXPECT_EQ(s.urls,
              (std::vector<std::string>{"https://host:8080/x?y=1", "/rel", "/assets/Prüfung"}));
    EXPECT_EQ(s.extra, (Json{{"k", Json::array({1, 2})}}));
    EXPECT_FALSE(s.note.has_value());
}

TEST(RecordLoad, MissingMembersTakeLoadDefaultOrConstructorDefault) {
    const Sample s = Sample::load(Json::object());
    EXPECT_EQ(s.text, "preset");
    // A load default beats the constructor's 7. The text field has no load default and keeps what
    // the constructor set.
    EXPECT_EQ(s.count, 42);
    EXPECT_EQ(s.note, std::optional<std::string>("none"));
}

TEST(RecordLoad, WrongValuesFailUnderTheirField) {
    struct Case {
        const char* member;
        Json value;
    };
    // Values are not converted to fit: "5" is no integer, 1 is no truth value, and a number is no
    // date. Null is refused unless the field allows it, and 18446744073709551615 is beyond a
    // signed 64-bit integer.
    const Case cases[] = {
        {"text", 5},
        {"text", nullptr},
        {"count", "5"},
        {"count", 1.5},
        {"count", 18446744073709551615ULL},
        {"flag", 1},
        {"flag", "true"},
        {"when", "2021-03-04"},
        {"when", "2021-02-30T00:00:00Z"},
        {"when", "2021-03-04T25:00:00Z"},
        {"when", "2021-03-04T10:11:12+0"},
        {"when", "2021-03-04T10:11:12Z trailing"},
        {"when", "0001-01-01T00:00:00+01:00"},  // before year 1 in UTC
        {"when", 1614852672},
        {"link", ""},
        {"link", "/a b"},
        {"link", "relative/path"},
        {"link", "http://"},
        {"link", "http://host:port/"},
        {"link", "/tab\there"},
        {"link", "/no-break\u00a0space"},
        {"link", "/ideographic\u3000space"},
        {"colour", "RED"},
        {"colour", 0},
        {"inner", "text"},
        {"inner", Json::array()},
        {"items", Json::object()},
        {"items", Json::array({nullptr})},
        {"urls", Json::array({"/ok", "not a url"})},
        {"extra", Json::array()},
        {"note", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
        const Json errors = messages_of(Json{{c.member, c.value}});
        // Each input has one member and no field is required, so exactly one error, under that
        // member, is expected.
        EXPECT_EQ(errors.size(), 1u) << errors.dump();
        EXPECT_TRUE(errors.contains(c.member)) << errors.dump();
    }
}

TEST(RecordLoad, NestedAndListFailuresAreGatheredUnderTheField) {
    // Four fields fail at once. In "inner" the label is missing while the weight has the wrong
    // type, and both must be reported.
    const Json errors = messages_of({
        {"inner", {{"weight", "heavy"}}},
        {"items", Json::array({{{"label", "ok"}, {"weight", 1}}, {{"label", 2}, {"weight", 1}}})},
        {"urls", Json::array({"/ok", "bad url"})},
        {"flag", "no"},
    });
    // List failures are keyed by position, counted from zero and written as text. The valid
    // elements at position 0 leave no trace.
    EXPECT_EQ(
        errors,
        (Json{
            {"flag", {"Must be true or false."}},
            {"inner", {{"label", {"Required, but missing."}}, {"weight", {"Must be an integer."}}}},
            {"items", {{"1", {{"label", {"Must be text."}}}}}},
            {"urls", {{"1", {"Must be a URL."}}}},
        }));
}

TEST(RecordLoad, TopLevelMustBeAnObjectOrAnArrayOfObjects) {
    // An empty array is refused too: load wants one object, and arrays belong to load_many.
    for (const Json& in : {Json(nullptr), Json(1), Json("x"), Json::array()}) {
        EXPECT_THROW(Inner::load(in), RecordValidationError) << in.dump();
    }
    EXPECT_THROW(Inner::load_many(Json::object()), RecordValidationError);
    try {
        Inner::load_many(Json::array({{{"label", "a"}, {"weight", 1}}, 5, {{"label", "c"}}}));
        FAIL();
    } catch (const RecordValidationError& e) {
        // One bad element fails the whole call, even though element 0 is valid. An element that is
        // not an object has no field to blame, so its message goes under "_schema".
        EXPECT_EQ(e.messages(), (Json{{"1", {{"_schema", {"Must be an object."}}}},
                                      {"2", {{"weight", {"Required, but missing."}}}}}));
    }
    const auto many = Inner::load_many(
        Json::array({{{"label", "a"}, {"weight", 1}}, {{"label", "b"}, {"weight", 2}}}));
    EXPECT_EQ(many, (std::vector<Inner>{Inner("a", 1), Inner("b", 2)}));
}

TEST(RecordLoad, TwoMissingRequiredFieldsAreNamedInOneError) {
    try {
        Inner::load(Json::object());
        FAIL();
    } catch (const RecordValidationError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("label"), std::string::npos) << text;
        EXPECT_NE(text.find("weight"), std::string::npos) << text;
    }
}

TEST(RecordLoad, IntegerBounds) {
    EXPECT_EQ(Inner::load({{"label", "x"}, {"weight", 9223372036854775807LL}}).weight,
              9223372036854775807LL);
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the lowest
    // value cannot be written as one literal.
    EXPECT_EQ(Inner::load({{"label", "x"}, {"weight", -9223372036854775807LL - 1}}).weight,
              -9223372036854775807LL - 1);
    // One more than the largest value must be refused, not wrapped round to a negative number.
    EXPECT_THROW(Inner::load({{"label", "x"}, {"weight", 9223372036854775808ULL}}),
                 RecordValidationError);
}

TEST(DateTimeText, AcceptedForms) {
    // Text without an offset is taken as UTC, and digits beyond microseconds are cut, so
    // .123456789 becomes 123456. Offsets are subtracted: 10:11:12.1 at -0130 gives 11:41:12.1, and
    // 00:30 at +01 falls on the day before.
    const struct {
        const char* text;
        DateTime value;
    } cases[] = {
        {"2021-03-04T10:11:12+00:00", at(2021, 3, 4, 10, 11, 12)},
        {"2021-03-04T10:11:12Z", at(2021, 3, 4, 10, 11, 12)},
        {"2021-03-04t10:11:12z", at(2021, 3, 4, 10, 11, 12)},
        {"2021-03-04 10:11:12", at(2021, 3, 4, 10, 11, 12)},
        {"2021-03-04T10:11", at(2021, 3, 4, 10, 11)},
        {"2021-03-04T10:11:12.123456789Z", at(2021, 3, 4, 10, 11, 12, 123456)},
        {"2021-03-04T10:11:12.1-0130", at(2021, 3, 4, 11, 41, 12, 100000)},
        {"2021-03-04T00:30:00+01", at(2021, 3, 3, 23, 30)},
        {"2024-02-29T12:00:00Z", at(2024, 2, 29, 12)},
        {"9999-12-31T23:59:59.999999Z", at(9999, 12, 31, 23, 59, 59, 999999)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_date_time(c.text), std::optional<DateTime>(c.value)) << c.text;
    }
    // The range is checked after conversion to UTC as well: 23:00 on the last day of 9999 at
    // -01:00 would be midnight in year 10000. A decimal point needs at least one digit after it.
    for (const char* bad :
         {"", "2021-3-4T10:11:12Z", "2023-02-29T00:00:00Z", "2021-03-04T10:11:12.Z",
          "2021-03-04T10:11:12+24:00", "2021-03-04T10:60:00Z", "9999-12-31T23:00:00-01:00",
          "0000-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_date_time(bad).has_value()) << bad;
    }
}

TEST(DateTimeText, WrittenInUtcWithFractionOnlyWhenNeeded) {
    EXPECT_EQ(format_date_time(at(2021, 3, 4, 10, 11, 12)), "2021-03-04T10:11:12+00:00");
    // A fraction that is not zero is written with all six digits, so 5 microseconds become
    // .000005.
    EXPECT_EQ(format_date_time(at(2021, 3, 4, 10, 11, 12, 5)), "2021-03-04T10:11:12.000005+00:00");
    EXPECT_EQ(format_date_time(at(1, 1, 1)), "0001-01-01T00:00:00+00:00");
    // Another zone is written converted to UTC.
    EXPECT_EQ(format_date_time(*parse_date_time("2021-03-04T23:30:00-05:00")),
              "2021-03-05T04:30:00+00:00");
}

TEST(RecordDump, SortedOneLineAsciiText) {
    Sample s;
    s.text = "é\xF0\x9F\x98\x80\"\n";  // é, an emoji (outside the basic plane), quote, line feed
    s.when = at(2021, 3, 4, 10, 11, 12, 250000);
    s.link = "/x";
    s.colour = Colour::DARK_BLUE;
    s.inner = Inner("in", 3);
    s.items = {Inner("z", 1)};
    s.urls = {"/u"};
    // Members are given out of order at both levels, and the expected text has them sorted at
    // both.
    s.extra = Json{{"b", 1}, {"a", Json{{"d", 1}, {"c", 2}}}};
    s.note = std::nullopt;
    EXPECT_EQ(s.dumps(),
              "{\"colour\": \"dark blue\", \"count\": 7, \"extra\": {\"a\": {\"c\": 2, \"d\": 1}, "
              "\"b\": 1}, \"flag\": false, \"ignored_in_equality\": \"\", \"inner\": {\"label\": "
              "\"in\", \"weight\": 3}, \"items\": [{\"label\": \"z\", \"weight\": 1}], \"link\": "
              "\"/x\", \"note\": null, \"text\": \"\\u00e9\\ud83d\\ude00\\\"\\n\", \"urls\": "
              "[\"/u\"], \"when\": \"2021-03-04T10:11:12.250000+00:00\"}");
    // Round trip through the text gives an equal record, and the same text again.
    const Sample back = Sample::load(parse_json(s.dumps()));
    EXPECT_TRUE(back == s) << back.dumps();
    EXPECT_EQ(back.dumps(), s.dumps());
}

TEST(RecordEquality, ComparedFieldsOnlyAndNeverAcrossTypes) {
    Sample a;
    Sample b;
    b.ignored_in_equality = "differs";
    EXPECT_EQ(a, b);
    // The hash must skip the field that is not compared as well. Equal records with unequal hashes
    // would break unordered containers.
    EXPECT_EQ(a.hash(), b.hash());
    b.items = {Inner("x", 1)};
    EXPECT_NE(a, b);
    a.items = {Inner("x", 2)};
    EXPECT_NE(a, b);  // lists compare element by element, nested records field by field
    a.items = {Inner("x", 1)};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());

    // Mappings have no member order, at any depth and inside lists.
    a.extra = Json::parse(R"({"x": 1, "y": {"p": [1, {"q": 1, "r": 2}], "s": 3}})");
    b.extra = Json::parse(R"({"y": {"s": 3, "p": [1, {"r": 2, "q": 1}]}, "x": 1})");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // The members are still the same, but the array "p" has its elements swapped, and order does
    // count in arrays.
    b.extra = Json::parse(R"({"y": {"s": 3, "p": [{"r": 2, "q": 1}, 1]}, "x": 1})");
    EXPECT_NE(a, b);
    b.extra = a.extra;

    const Inner base("same", 1);
    const Derived derived("same", 1);
    // Compared through the common base, where both types and values are seen as the same kind of
    // object; the differing record type must still make them unequal.
    EXPECT_NE(static_cast<const SerializableObject&>(base),
              static_cast<const SerializableObject&>(derived));
    EXPECT_FALSE(base == derived);
    EXPECT_EQ(derived, Derived("same", 1));

    std::unordered_set<Inner, RecordHash> set{Inner("a", 1), Inner("a", 1), Inner("b", 1)};
    // The two equal records fall together, which takes both a matching hash and equality.
    EXPECT_EQ(set.size(), 2u);
}

TEST(RecordFiles, DumpAndLoadThroughFilesAndStreams) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velmora_record_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "inner.json";
    {
        // The block closes the stream, so its text is in the file before the record is written
        // over it.
        std::ofstream longer(path);
        longer << std::string(200, 'x');  // an existing file is emptied first
    }
    // The record is far shorter than the 200 characters already there, so any leftovers would show
    // in the comparison below.
    Inner("ü", 5).dump_to_file_path(path);
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text, "{\"label\": \"\\u00fc\", \"weight\": 5}");
    EXPECT_EQ(Inner::load_from_file_path(path), Inner("ü", 5));

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "many.json") << "[{\"label\": \"a\", \"weight\": 1}]";
    EXPECT_EQ(Inner::load_many_from_file_path(dir / "many.json"),
              std::vector<Inner>{Inner("a", 1)});

    // Text that cannot be parsed gives JsonParseError: a document cut short, a byte sequence that
    // is not UTF-8, and a number too large for a double. Paths that cannot be opened or read give
    // filesystem_error instead.
    std::istringstream broken("{\"label\": ");
    EXPECT_THROW(Inner::load_from_file(broken), JsonParseError);
    std::istringstream bad_utf8("{\"label\": \"\xC3\x28\", \"weight\": 1}");
    EXPECT_THROW(Inner::load_from_file(bad_utf8), JsonParseError);
    std::istringstream huge("{\"label\": \"a\", \"weight\": 1e999}");
    EXPECT_THROW(Inner::load_from_file(huge), JsonParseError);
    EXPECT_THROW(Inner::load_from_file_path(dir / "missing.json"),
                 std::filesystem::filesystem_error);
    EXPECT_THROW(Inner::load_from_file_path(dir), std::filesystem::filesystem_error);
    EXPECT_THROW(Inner("a", 1).dump_to_file_path(dir / "no" / "such.json"),
                 std::filesystem::filesystem_error);
    std::filesystem::remove_all(dir);
}

// A record file that cannot be written whole (here the file size limit stands for a full disk)
// keeps its earlier contents, and a FIFO in place of a record file is refused, not waited on.
TEST(RecordFiles, AFailedWriteKeepsTheEarlierFileAndFifosAreRefused) {
    velmora::testing::TempTree tree;
    const auto path = tree.write(".vam/index.json", "{\"label\": \"old\", \"weight\": 1}");
    // By default this signal ends the process. Once it is ignored, a write past the limit fails
    // with an error that the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again afterwards. The label
    // alone has 4096 characters, four times what the limit lets through.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(Inner(std::string(4096, 'x'), 2).dump_to_file_path(path),
                 std::filesystem::filesystem_error);
    // Restored before anything else is written, since the limit applies to the whole process.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(Inner::load_from_file_path(path), Inner("old", 1));
    // The record file must be the one entry in the folder: a failed write leaves no partial file
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree / ".vam"), {}), 1);

    const auto fifo = tree / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(Inner::load_from_file_path(fifo), std::filesystem::filesystem_error);
}

// Every character outside ASCII is escaped in record text; DEL is ASCII and stays itself.
TEST(RecordText, EscapesExactlyTheCharactersOutsideAscii) {
    // The control character \x01 is ASCII but is escaped all the same, because JSON does not allow
    // it raw inside a string.
    EXPECT_EQ(Inner("a\x7F\xC3\xBC\x01", 1).dumps(),
              "{\"label\": \"a\x7F\\u00fc\\u0001\", \"weight\": 1}");
    EXPECT_EQ(Inner::load(parse_json(Inner("a\x7F", 1).dumps())), Inner("a\x7F", 1));
}

TEST(RecordLoad, DeepNestingIsRefusedNotCrashed) {
    // Each step opens an object and an array, so depth n adds 2n levels, and the enclosing record
    // adds one more.
    const auto nested = [](std::size_t depth) {
        std::string value;
        for (std::size_t i = 0; i < depth; ++i) value += "{\"a\": [";
        value += "1";
        for (std::size_t i = 0; i < depth; ++i) value += "]}";
        return "{\"label\": " + value + ", \"weight\": 1}";
    };
    // Within the limit: an ordinary validation failure of the field.
    try {
        // With an even limit this gives 2 * (MAX_JSON_DEPTH / 2 - 1) + 1 levels, one below the
        // limit. The text parses, and the label then fails because it is an object.
        Inner::load(parse_json(nested(MAX_JSON_DEPTH / 2 - 1)));
        FAIL();
    } catch (const RecordValidationError& e) {
        EXPECT_EQ(e.messages(), (Json{{"label", {"Must be text."}}}));
    }
    // Far beyond it: refused as text, before any value is built.
    EXPECT_THROW(parse_json(nested(100000)), JsonParseError);
    // Nothing closes these brackets, so the text is broken as well as deep; it has to end in the
    // same orderly error.
    EXPECT_THROW(parse_json(std::string(100000, '[')), JsonParseError);
    // Brackets inside strings do not count.
    EXPECT_EQ(parse_json("\"" + std::string(100000, '{') + "\"").get<std::string>().size(),
              100000u);
}

TEST(Problem, Loading) {
    const Problem only_type = Problem::load({{"type", "error/asset/not_found"}});
    // Members left out become empty text, and the status becomes 400. An absent title is thus
    // empty, while a null title, checked below, is no title at all.
    EXPECT_EQ(only_type, Problem("error/asset/not_found", "", "", 400));
    EXPECT_EQ(only_type.title, std::optional<std::string>(""));

    EXPECT_FALSE(Problem::load({{"title", nullptr}}).title.has_value());
    EXPECT_THROW(Problem::load({{"detail", nullptr}}), RecordValidationError);
    EXPECT_THROW(Problem::load({{"status", "500"}}), RecordValidationError);

    EXPECT_EQ(Problem::load({{"type_", "b"}}).type_, "b");
    EXPECT_EQ(Problem::load({{"type", "a"}, {"type_", "b"}}).type_, "b");
    // The spelling "type_" is accepted on input and wins over "type" whichever comes first. Output
    // uses "type".
    EXPECT_EQ(Problem::load({{"type_", "b"}, {"type", "a"}}).type_, "b");

    EXPECT_EQ(Problem("t", std::nullopt, "d", 409).dumps(),
              "{\"detail\": \"d\", \"status\": 409, \"title\": null, \"type\": \"t\"}");
    EXPECT_NE(Problem("t", "x"), Problem("t", "y"));
}

// Sets a variable for the length of a scope, or removes it when the value is null. The destructor
// unsets it, so one case does not leak into the next.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentVariable() { ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
};

TEST(Settings, TryIntEnvironGet) {
    const char* NAME = "VELMORA_RECORD_TEST_INT";
    // An unset variable gives the default of 17. White space around the number and a plus sign are
    // accepted, "007" is read as decimal, and a number too large is held at the maximum instead of
    // failing.
    const struct {
        const char* text;
        long long value;
    } cases[] = {
        {nullptr, 17},     {"5", 5},
        {" -12\t\n", -12}, {"+3", 3},
        {"007", 7},        {"99999999999999999999999", std::numeric_limits<long long>::max()}};
    for (const auto& c : cases) {
        EnvironmentVariable v(NAME, c.text);
        EXPECT_EQ(try_int_environ_get(NAME, 17), c.value) << (c.text ? c.text : "(unset)");
    }
    // A variable that is set but empty is an error, not a reason to use the default. The message
    // quotes the value untrimmed, as the case with a single space shows.
    for (const char* bad : {"yes", "", " ", "1.0", "1 2", "0x10", "-"}) {
        EnvironmentVariable v(NAME, bad);
        try {
            try_int_environ_get(NAME, 0);
            ADD_FAILURE() << bad;
        } catch (const EnvironmentValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Environment variable VELMORA_RECORD_TEST_INT expected to be an "
                                  "integer, actually '") +
                          bad + "'");
        }
    }
}

TEST(Settings, KeycloakEnabledOnlyForOne) {
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {{nullptr, false}, {"1", true},  {" 1 ", true},
                 {"2", false},     {"0", false}, {"18446744073709551617", false}};
    for (const auto& c : cases) {
        EnvironmentVariable v("KEYCLOAK_ENABLED", c.text);
        EXPECT_EQ(read_keycloak_enabled(), c.enabled) << (c.text ? c.text : "(unset)");
    }
    // Text that is no number raises the error instead of counting as disabled, so a mistyped
    // setting is noticed.
    EnvironmentVariable v("KEYCLOAK_ENABLED", "yes");
    try {
        read_keycloak_enabled();
        FAIL();
    } catch (const EnvironmentValueError& e) {
        EXPECT_STREQ(
            e.what(),
            "Environment variable KEYCLOAK_ENABLED expected to be an integer, actually 'yes'");
    }
}

}  // namespace
}  // namespace velmora::assets
