/*
 * Compares the JSON writer's output with exact texts: floats, string literals and nested
 * containers. Floats are written with as few digits as will read back to the same value, and a
 * value JSON cannot express marks the whole writer as failed.
 */
#include "base/json_writer.h"
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FloatText, ShortestTextInPlainOrExponentForm) {
  struct Case {
    float value;
    const char* text;
  };
  // Plain notation runs from 1e-6 to below 1e21, with an exponent outside it. Neighbouring floats
  // near 123456792 lie 8 apart, so the shorter 123456790 still reads back as the same value.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.15f, "1.15"},
      {102.1f, "102.1"},
      {100.0f, "100"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-2.5f, "-2.5"},
      {1e-6f, "0.000001"},
      {9.99e-7f, "9.99e-7"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {-1.5e-7f, "-1.5e-7"},
      {1e21f, "1e+21"},
      {1e20f, "100000000000000000000"},
      {123456792.0f, "123456790"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quolva::float_text(c.value), c.text) << "value " << c.value;
  }
}

TEST(FloatText, TextReadsBackAsTheSameFloat) {
  // All of these lie in the range for plain notation, hence the check for no e. 16777217 is
  // already rounded to 16777216 when it becomes a float.
  for (float v : {0.3f, 1.0f / 3, 16777217.0f, 7.0e-6f, 2.0e20f, 99999.99f}) {
    const std::string text = quolva::float_text(v);
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
  }
}

TEST(StringLiteral, EscapesWhatJsonAndHtmlScriptsNeed) {
  struct Case {
    std::string in;
    const char* out;
  };
  // The explicit length 3 keeps the zero byte, at which the string would otherwise end. Invalid or
  // cut-off UTF-8 passes through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"</script>&", R"("\u003c/script\u003e\u0026")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"ğü€😀", "\"ğü€😀\""},
      {"\xff\xfe", "\"\xff\xfe\""},
      {"\xe2\x80", "\"\xe2\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quolva::json::string_literal(c.in), c.out) << c.in;
  }
}

TEST(Writer, NestsContainersWithCommasOnlyBetweenMembers) {
  quolva::json::Writer w;
  // 5000000000 does not fit in 32 bits, and the empty containers check that no stray comma
  // appears.
  w.begin_object()
      .key("a").value(int32_t{1})
      .key("b").begin_array().value("x").value(true).null().begin_object().end_object().end_array()
      .key("c").begin_object().key("d").value(0.1f).key("e").value(int64_t{5000000000}).end_object()
      .key("f").raw(R"([1,2])")
      .key("g").begin_array().end_array()
      .end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"a":1,"b":["x",true,null,{}],"c":{"d":0.1,"e":5000000000},"f":[1,2],"g":[]})");
}

TEST(Writer, NonFiniteFloatMarksWriterFailedAndWritesNull) {
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    quolva::json::Writer w;
    // A good value after the bad one shows that writing goes on and the text stays well formed,
    // but ok() does not recover.
    w.begin_array().value(1.5f).value(bad).value(2.5f).end_array();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.str(), "[1.5,null,2.5]");
  }
}

}  // namespace
