// The base64 form of terminal input and output.
#include "term/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::term {
namespace {

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x7f", 4), "//4Afw=="},
      {"ls -la\r", "bHMgLWxhDQ=="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(EncodeBase64(in), out);
    auto back = DecodeBase64(out);
    ASSERT_TRUE(back) << out << ": " << back.error().Message();
    EXPECT_EQ(*back, in);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto back = DecodeBase64(EncodeBase64(all.substr(0, n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

TEST(Base64, SkipsLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nYmFy", "foobar"}, {"Zm\r\n9v", "foo"}, {"Zg=\n=", "f"}, {"Zg==\r\n", "f"}, {"\n", ""},
  };
  for (const auto& [in, out] : cases) {
    auto got = DecodeBase64(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, out);
  }
}

TEST(Base64, NamesTheOffendingByte) {
  const std::pair<std::string, int> cases[] = {
      {"Zm9v!mFy", 4},   // not of the alphabet
      {"Zm9vY", 4},      // stops after one symbol of a quantum
      {"Zm9vYg", 4},     // padding missing
      {"Zm9vYmE", 4},    // padding missing
      {"Zg=", 3},        // "==" cut short
      {"Zg=x", 2},       // a symbol where the second "=" belongs
      {"=Zg=", 0},       // padding first
      {"Z===", 1},       // padding after one symbol
      {"Zm8=Zm8=", 4},   // something after the padding
      {"Zm9v Zm9v", 4},  // blanks are not skipped
      {"Zm9v-_", 4},     // the URL alphabet is not accepted
  };
  for (const auto& [in, at] : cases) {
    auto got = DecodeBase64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(at))
        << in;
  }
}

}  // namespace
}  // namespace quelt::term
