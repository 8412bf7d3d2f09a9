// The text the recorder writes and the replay, the simulation files and the
// tool read back: JSON strings proved by a round trip through nlohmann-json's
// reader, hex both ways, and the SHA-256 of digest recordings against the
// NIST test vectors; and the words from outside that messages quote.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/quoted_text.h"
#include "platform/record/sha256.h"
#include "platform/text_codec.h"

namespace pelk::test {
namespace {

std::string Json(std::string_view value) {
  std::string out;
  text::AppendJsonString(out, value);
  return out;
}

// Every control character, alone and between other text, and the two
// characters JSON escapes besides: what the reader gives back is what was
// written.
TEST(TextCodecTest, EveryJsonEscapeReadsBackAsWritten) {
  std::vector<std::string> values;
  for (int c = 0; c < 0x20; ++c) {
    values.emplace_back(1, static_cast<char>(c));
    values.push_back("a" + std::string(1, static_cast<char>(c)) + "b");
  }
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  values.insert(values.end(), {"\"", "\\", "\\\"", "/", "\x7f", all, "",
                               "\\\\.\\USBSCAN0", "E:\\", "gr\xc3\xbc\xc3\x9f"});
  for (const std::string &value : values) {
    SCOPED_TRACE(nlohmann::json(value).dump());
    const std::string written = Json(value);
    const nlohmann::json read = nlohmann::json::parse(written);
    ASSERT_TRUE(read.is_string());
    EXPECT_EQ(read.get<std::string>(), value);
    // Nothing below 0x20 is left raw in the line.
    for (char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
  }
  EXPECT_EQ(Json(std::string("\0\x1f\"\\", 4)), R"("\u0000\u001f\"\\")");
}

TEST(TextCodecTest, HexEncodesEveryByteAndRefusesWhatIsNotHex) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  std::string hex;
  text::AppendHex(hex, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "FEFF");
  std::string back;
  ASSERT_TRUE(text::ParseHex(hex, back));
  EXPECT_EQ(back, bytes);
  ASSERT_TRUE(text::ParseHex("abCD", back));
  EXPECT_EQ(back, "\xab\xcd");
  for (const char *bad : {"0", "0g", "0x12", " 12", "12 "}) EXPECT_FALSE(text::ParseHex(bad, back)) << bad;
}

// The digests a recording of digests keeps: the FIPS 180-4 examples and the
// NIST byte-oriented short and long messages, across the padding's block
// boundaries (55, 56 and 64 bytes) and a million bytes.
TEST(TextCodecTest, Sha256MatchesTheNistVectors) {
  struct Vector {
    std::string message;
    const char *digest;
  };
  const Vector vectors[] = {
      {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "CF5B16A778AF8380036CE59E7B0492370B249B11E8F07A51AFAC45037AFEE9D1"},
      {std::string("\xbd"), "68325720AABD7C82F30F554B313D0570C95ACCBB7DC4B5AAE11204C08FFE732B"},
      {std::string("\xc9\x8c\x8e\x55"), "7ABC22C0AE5AF26CE93DBB94433A0E0B2E119D014F8E7F65BD56C61CCCCD9504"},
      {std::string(55, '\0'), "02779466CDEC163811D078815C633F21901413081449002F24AA3E80F0B88EF7"},
      {std::string(56, '\0'), "D4817AA5497628E7C77E6B606107042BBBA3130888C5F47A375E6179BE789FBB"},
      {std::string(64, '\0'), "F5A5FD42D16A20302798EF6ED309979B43003D2320D9F0E8EA9831A92759FB4B"},
      {std::string(1000, 'A'), "C2E686823489CED2017F6059B8B239318B6364F6DCD835D0A519105A1EADD6E4"},
      {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
  };
  for (const Vector &v : vectors) {
    SCOPED_TRACE(v.message.size());
    const platform::record::Sha256Digest digest =
        platform::record::Sha256(reinterpret_cast<const std::uint8_t *>(v.message.data()), v.message.size());
    std::string hex;
    text::AppendHex(hex, digest.data(), digest.size());
    EXPECT_EQ(hex, v.digest);
  }
}

// What a reader sees stays as it is; what it cannot see, or what would end
// the quote, becomes an escape, so that a message naming the text stays one
// line and shows every byte.
TEST(QuotedTextTest, PrintableTextStaysAndTheRestIsEscaped) {
  struct Case {
    const char *what;
    std::string text;
    const char *quoted;
  };
  const Case cases[] = {
      {"plain", "E=/dev/sdb", R"("E=/dev/sdb")"},
      {"every printable ASCII character but the quote", " !#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~",
       R"(" !#$%&'()*+,-./09:;<=>?@AZ[\]^_`az{|}~")"},
      {"empty", "", R"("")"},
      {"the quote", "a\"b", R"("a\"b")"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"other controls", std::string("\0\x01\x1b[2J\x1f\x7f", 8), R"("\x00\x01\x1B[2J\x1F\x7F")"},
      {"UTF-8 of two, three and four bytes", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x8c",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x8c\""},
      {"first and last code points of each length", "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\"\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
      {"C1 controls", "\xc2\x80\xc2\x9b", R"("\xC2\x80\xC2\x9B")"},
      {"a lone continuation byte and bytes no UTF-8 has", "\x80\xc0\xc1\xf5\xff", R"("\x80\xC0\xC1\xF5\xFF")"},
      {"overlong", "\xc0\xaf\xe0\x9f\xbf\xf0\x8f\xbf\xbf", R"("\xC0\xAF\xE0\x9F\xBF\xF0\x8F\xBF\xBF")"},
      {"surrogate and past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", R"("\xED\xA0\x80\xF4\x90\x80\x80")"},
      {"cut short, at the end and before ASCII", "\xe2\x82 \xf0\x9f\x94", R"("\xE2\x82 \xF0\x9F\x94")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::Quoted(c.text), c.quoted);
  }
  // The quote that is used is the one escaped; without quotes, none is.
  EXPECT_EQ(text::Quoted("it's \"so\"", '\''), R"('it\'s "so"')");
  EXPECT_EQ(text::Printable("a\"b'c\x1b"), R"(a"b'c\x1B)");
}

// The sequence length is read only within the text given: nothing at all,
// or a lead byte at the very end, is a sequence cut short.
TEST(QuotedTextTest, SequenceLengthStaysInsideTheText) {
  const char bytes[] = "\xe2\x82\xac";
  EXPECT_EQ(text::Utf8SequenceLength(std::string_view()), 0u);
  EXPECT_EQ(text::Utf8SequenceLength(std::string_view(bytes, 0)), 0u);
  EXPECT_EQ(text::Utf8SequenceLength(std::string_view(bytes, 1)), 0u);
  EXPECT_EQ(text::Utf8SequenceLength(std::string_view(bytes, 2)), 0u);
  EXPECT_EQ(text::Utf8SequenceLength(std::string_view(bytes, 3)), 3u);
}

}  // namespace
}  // namespace pelk::test
