#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/writer.h"

namespace kelvo::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

TEST(WriterStringTest, EscapesExactlyTheControlBytesQuoteAndBackslash) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nfeed", R"("line\nfeed")"},
      {std::string("\x08\x09\x0a\x0c\x0d", 5), R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"a/b\x7f", "\"a/b\x7f\""},  // slash and DEL are copied
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(WriterStringTest, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xff", R},                                   // never a lead byte
      {"a\xc3", "a" + R},                            // cut short at the end
      {"\xe2\x82" "x", R + "x"},                     // cut short inside: one replacement
      {"\xc0\xaf", R + R},                           // overlong lead
      {"\xe0\x80\x80", R + R + R},                   // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},                   // encoded surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\xf0\x9f\x98", R},                           // four-byte form cut short
      {"ok\x80\xbfok", "ok" + R + R + "ok"},         // stray continuation bytes
      {"\xe2\x86\x92\xe2\x86", "\xe2\x86\x92" + R},  // valid, then cut
  };
  for (const auto& c : cases) {
    std::string out = escaped(c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"");
    // Whatever the bytes, the output is valid JSON.
    boost::system::error_code ec;
    auto v = boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
}

TEST(WriterNumberTest, IntegersInTheirOwnWidth) {
  std::string out;
  append_int(out, -1);
  out += ' ';
  append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  append_uint(out, 0);
  EXPECT_EQ(out, "-1 -9223372036854775808 18446744073709551615 0");
}

TEST(WriterNumberTest, DoublesShortestRoundTripAndNonFiniteAsNull) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.1, "0.1"},   {1.5, "1.5"},   {-2.25, "-2.25"},
      {100.0, "100"}, {1e21, "1e+21"}, {0.0123, "0.0123"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  for (double d : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, 123456.789e10}) {
    std::string out;
    append_double(out, d);
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, d) << out;
    EXPECT_EQ(out.find('E'), std::string::npos);
  }
}

TEST(WriterTest, PlacesCommasAndColonsInNestedContainers) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.string("x");
  w.end_array();
  w.key("b");
  w.null();
  w.key("c");
  w.boolean(false);
  w.end_object();
  EXPECT_EQ(out, R"({"a":[1,{},[],"x"],"b":null,"c":false})");
}

TEST(WriterTest, AnyValueHasObjectKeysInByteOrderAtEveryDepth) {
  auto v = boost::json::parse(R"({"b":1,"a":{"z":[{"y":2,"x":1}],"B":true},"\u00e9":0,"Z":null,"aa":1.5})");
  std::string out;
  Writer w(out);
  w.value(v);
  EXPECT_EQ(out,
            "{\"Z\":null,\"a\":{\"B\":true,\"z\":[{\"x\":1,\"y\":2}]},\"aa\":1.5,\"b\":1,\"\xc3\xa9\":0}");
}

TEST(WriterTest, AnyValueRepairsBrokenTextAndWritesLargeIntegers) {
  boost::json::value v = boost::json::object{
      {"s", boost::json::string("bad\xff")},
      {"u", std::numeric_limits<std::uint64_t>::max()},
      {"n", -5},
      {"d", std::nan("")},
  };
  std::string out;
  Writer(out).value(v);
  EXPECT_EQ(out, "{\"d\":null,\"n\":-5,\"s\":\"bad\xef\xbf\xbd\",\"u\":18446744073709551615}");
}

TEST(WriterTest, IndentedStyleUsesTwoSpacesPerLevel) {
  auto v = boost::json::parse(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})");
  std::string out;
  Writer w(out, Style::Indented);
  w.value(v);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"d\": \"x\"\n"
            "}");
}

}  // namespace
}  // namespace kelvo::json
