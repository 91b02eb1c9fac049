/*
 * Exercises the XML-RPC codec in both directions: values written into request bodies, and response
 * bodies read into values or errors. The round-trip test joins the writer to the reader, while the
 * literal bodies in other tests check one side on its own. Three failures are kept apart:
 * MarshalError for a value that cannot be sent, Fault for a readable fault answer, and
 * ResponseError for an answer that cannot be understood. The nesting limit comes from the JSON
 * code, so changing it there moves the bound tested here.
 */
#include "drive/xmlrpc_codec.h"

#include "common/json_text.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velmora::drive::xmlrpc {
namespace {

// The value part of a request body, re-read as if the peer had answered with it.
Value round_trip(const Value& v) {
    // The slice depends on the writer's layout. The 8 is the length of "<param>\n", so begin lands
    // just after it; if the writer dropped that newline, find would return npos and begin would
    // wrap round to 7. With a single parameter, the last "</param>" is the one that closes it.
    const auto request = render_request("m", {v});
    const auto begin = request.find("<param>\n") + 8;
    const auto end = request.rfind("</param>");
    return parse_response("<methodResponse><params><param>" + request.substr(begin, end - begin) +
                          "</param></params></methodResponse>");
}

TEST(XmlRpcCodec, EveryValueKindSurvivesARoundTrip) {
    // The two large integers are the ends of the 32-bit range. The string with "\r\n" needs its CR
    // written as a character reference, because XML parsers turn a raw CR LF into a plain LF. The
    // binary value gives its length, 10, since a C string would end at the leading zero byte.
    const Value values[] = {
        Value("plain"),
        Value("  spaces kept  "),
        Value(""),
        Value("a < b && c > d \"q\" 'q'\r\nline\tx \xC3\xA9"),
        Value(std::int64_t{-2147483648}),
        Value(2147483647),
        Value(0.1),
        Value(-1e300),
        Value(true),
        Value(false),
        Value(Binary{std::string("\x00\x01\xFF bytes\n", 10)}),
        Value(Binary{}),
        Value(DateTime{"20240102T03:04:05"}),
        Value(Array{}),
        Value(Array{Value(1), Value("x"), Value(Array{Value(false)})}),
        Value(Struct{}),
        // Member order is the sender's, not alphabetical.
        Value(Struct{{"zeta", Value(1)},
                     {"alpha", Value(Struct{{"b", Value(2)}, {"a", Value(3)}})},
                     {"mid", Value(Array{Value(DateTime{"19991231T23:59:59"})})}}),
    };
    for (const auto& v : values) EXPECT_EQ(round_trip(v), v) << render_response(v);
}

TEST(XmlRpcCodec, RequestsRefuseValuesTheProtocolCannotCarry) {
    EXPECT_THROW(render_request("m", {Value(Nil{})}), MarshalError);
    // The nil sits in a struct inside an array, so the writer has to refuse it at depth and not
    // just as a direct parameter.
    EXPECT_THROW(render_request("m", {Value(Array{Value(Struct{{"k", Value(Nil{})}})})}),
                 MarshalError);
    // One past each end of the 32-bit range; the round-trip test accepts the ends themselves.
    EXPECT_THROW(render_request("m", {Value(std::int64_t{2147483648})}), MarshalError);
    EXPECT_THROW(render_request("m", {Value(std::int64_t{-2147483649})}), MarshalError);
}

TEST(XmlRpcCodec, RequestBodyNamesMethodAndParamsInOrder) {
    const auto body = render_request("ExecuteWithTimeout", {Value(10), Value(Binary{"put 1"})});
    // The base64 text is expected on a line of its own, and cHV0IDE= is "put 1" encoded.
    EXPECT_NE(body.find("<methodName>ExecuteWithTimeout</methodName>"), std::string::npos);
    const auto i = body.find("<int>10</int>");
    const auto b = body.find("<base64>\ncHV0IDE=\n</base64>");
    // Both positions must be real before they are compared: a missing base64 element gives npos,
    // the largest value, and the order check would pass.
    ASSERT_NE(i, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(i, b);
}

TEST(XmlRpcCodec, AnswersInThePeersOtherSpellings) {
    struct Case {
        const char* value_xml;
        Value expected;
    };
    // A value without a type element is a string, and string blanks are kept while those around an
    // integer are ignored. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows
    // that i8 is not read by way of a real. Prefixed type names count like plain ones. Where
    // member "a" occurs twice, the later value 3 replaces the first.
    const Case cases[] = {
        {"<value>untyped text</value>", Value("untyped text")},
        {"<value></value>", Value("")},
        {"<value><string/></value>", Value("")},
        {"<value><string> </string></value>", Value(" ")},
        {"<value><string><![CDATA[a<b]]></string></value>", Value("a<b")},
        {"<value><i4> 42 </i4></value>", Value(42)},
        {"<value><i8>9007199254740993</i8></value>", Value(std::int64_t{9007199254740993})},
        {"<value><ex:i8 xmlns:ex='x'>-5</ex:i8></value>", Value(-5)},
        {"<value><double>1e3</double></value>", Value(1000.0)},
        {"<value><boolean>1</boolean></value>", Value(true)},
        {"<value><nil/></value>", Value(Nil{})},
        {"<value><ex:nil xmlns:ex='x'/></value>", Value(Nil{})},
        {"<value><base64>aGVs\nbG8=</base64></value>", Value(Binary{"hello"})},
        {"<value><dateTime.iso8601>2024-01-02T03:04:05Z</dateTime.iso8601></value>",
         Value(DateTime{"2024-01-02T03:04:05Z"})},
        {"<value><struct><member><name>a</name><value>1</value></member>"
         "<member><name>b</name><value><int>2</int></value></member>"
         "<member><name>a</name><value>3</value></member></struct></value>",
         Value(Struct{{"a", Value("3")}, {"b", Value(2)}})},
        {"<value><array><data>\n  <value>x</value>\n</data></array></value>",
         Value(Array{Value("x")})},
    };
    for (const auto& c : cases) {
        const std::string body = std::string(
                                     "<?xml version='1.0'?>\n<methodResponse><params>"
                                     "<param>") +
                                 c.value_xml + "</param></params></methodResponse>";
        EXPECT_EQ(parse_response(body), c.expected) << c.value_xml;
    }
}

TEST(XmlRpcCodec, FaultAnswerBecomesFaultWithItsMessage) {
    const std::string body =
        "<?xml version='1.0'?><methodResponse><fault><value><struct>"
        "<member><name>faultCode</name><value><int>4</int></value></member>"
        "<member><name>faultString</name><value><string>Too many &lt;params&gt;</string></value>"
        "</member></struct></value></fault></methodResponse>";
    // EXPECT_THROW cannot look inside the exception, so the fault is caught by hand, and FAIL
    // covers the case where nothing is thrown.
    try {
        parse_response(body);
        FAIL() << "no fault thrown";
    } catch (const Fault& f) {
        EXPECT_EQ(f.code(), 4);
        EXPECT_EQ(f.fault_string(), "Too many <params>");
        EXPECT_STREQ(f.what(), "Fault 4: 'Too many <params>'");
        // The logged fault body reads back as the same fault.
        EXPECT_THROW(
            {
                try {
                    // The message now holds real angle brackets, so render_fault has to escape
                    // them again for this parse to succeed.
                    parse_response(render_fault(f));
                } catch (const Fault& again) {
                    EXPECT_EQ(again.code(), 4);
                    EXPECT_EQ(again.fault_string(), "Too many <params>");
                    // Rethrown so that the surrounding EXPECT_THROW sees the Fault; swallowing it
                    // here would fail the test.
                    throw;
                }
            },
            Fault);
    }
}

TEST(XmlRpcCodec, MalformedAnswersAreResponseErrors) {
    // The bodies go from text that is not XML, through a wrong root or an absent result, to values
    // that do not fit their type, such as an integer beyond 64 bits or a boolean of 2. The last
    // two are fault answers without a struct or without a faultCode; they must raise
    // ResponseError, not Fault.
    const char* bodies[] = {
        "",
        "not xml at all",
        "<methodResponse><params><param><value><int>1</int></value></param>",  // truncated
        "<methodCall/>",
        "<methodResponse/>",
        "<methodResponse><params/></methodResponse>",
        "<methodResponse><params><param><value><int>x</int></value></param></params>"
        "</methodResponse>",
        "<methodResponse><params><param><value><int>99999999999999999999</int></value>"
        "</param></params></methodResponse>",
        "<methodResponse><params><param><value><boolean>2</boolean></value></param></params>"
        "</methodResponse>",
        "<methodResponse><params><param><value><double>1.5x</double></value></param></params>"
        "</methodResponse>",
        "<methodResponse><params><param><value><blob>1</blob></value></param></params>"
        "</methodResponse>",
        "<methodResponse><params><param><value><struct><member><name>a</name></member>"
        "</struct></value></param></params></methodResponse>",
        "<methodResponse><params><param><value><array><value>1</value></array></value>"
        "</param></params></methodResponse>",
        "<methodResponse><fault><value><string>no struct</string></value></fault>"
        "</methodResponse>",
        "<methodResponse><fault><value><struct><member><name>faultString</name><value>x</value>"
        "</member></struct></value></fault></methodResponse>",
    };
    for (const auto* body : bodies) EXPECT_THROW(parse_response(body), ResponseError) << body;
}

// Arrays and structs nested n deep around an int, as a response body.
std::string nested_answer(std::size_t n, bool structs) {
    // All levels are of one kind, so the closing pieces are identical and can be appended without
    // reversing their order.
    std::string open, close;
    for (std::size_t i = 0; i < n; ++i) {
        open += structs ? "<value><struct><member><name>m</name>" : "<value><array><data>";
        close += structs ? "</member></struct></value>" : "</data></array></value>";
    }
    return "<methodResponse><params><param>" + open + "<value><int>1</int></value>" + close +
           "</param></params></methodResponse>";
}

TEST(XmlRpcCodec, NestingIsBoundedLikeJson) {
    for (const bool structs : {false, true}) {
        // Exactly MAX_JSON_DEPTH containers are accepted and one more is refused; the int in the
        // middle does not count as a level.
        EXPECT_NO_THROW(parse_response(nested_answer(MAX_JSON_DEPTH, structs))) << structs;
        EXPECT_THROW(parse_response(nested_answer(MAX_JSON_DEPTH + 1, structs)), ResponseError)
            << structs;
        // Deep enough to exhaust the stack if every level were read.
        EXPECT_THROW(parse_response(nested_answer(200'000, structs)), ResponseError) << structs;
    }
}

TEST(XmlRpcCodec, TextsThatAreNotUtf8ComeBackValid) {
    // Stray bytes are placed in a member name, a string and a date, since each of these must come
    // back as valid UTF-8. The well-formed \xc3\xa9 has to pass unchanged.
    const std::string body =
        "<methodResponse><params><param><value><struct>"
        "<member><name>k\xff</name><value>caf\xe9 &#xD800; \xc3\xa9</value></member>"
        "<member><name>d</name><value><dateTime.iso8601>2024\x80</dateTime.iso8601></value>"
        "</member></struct></value></param></params></methodResponse>";
    const Value answer = parse_response(body);
    // A lone bad byte becomes one U+FFFD. For the surrogate reference &#xD800; the expected text
    // is whatever to_valid makes of its three-byte form, so the test does not fix the number of
    // replacement characters itself.
    const Value expected(Struct{
        {"k\xEF\xBF\xBD", Value("caf\xEF\xBF\xBD " + utf8::to_valid("\xED\xA0\x80") + " \xc3\xa9")},
        {"d", Value(DateTime{"2024\xEF\xBF\xBD"})}});
    EXPECT_EQ(answer, expected);
}

TEST(XmlRpcCodec, RealsInShortestRoundTripFormWithADecimal) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers gain ".0", and negative zero keeps its sign. The exponent form starts at 1e16
    // and below 0.0001, with a sign and at least two digits: 0.00001 gives "1e-05". In that form
    // no decimal point is added, so 1e16 is "1e+16".
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-7, "1.5e-07"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {123456.789, "123456.789"},
        {-2.5e300, "-2.5e+300"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(real_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace velmora::drive::xmlrpc
