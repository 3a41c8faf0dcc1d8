// Settings file: exact bytes written, and what each kind of file loads as.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/files.h"
#include "store/settings.h"
#include "support/test_util.h"

namespace {

using vq::Settings;

// A plain copy of the record, comparable in one assertion.
struct Values {
  // The order of the members matters: Read and the constants below fill them by position, and two
  // swapped booleans would still compile.
  bool real_money, accepted;
  double bet, day_stop, paper_start;
  bool crypto, favorites, closer, parlay;
  // Compares member by member, the dollar amounts exactly.
  bool operator==(const Values&) const = default;
};

// Reads the fields one after another, so the copy is consistent only while no one else writes to
// the settings, as is the case in these tests.
Values Read(const Settings& s) {
  return {s.real_money, s.accepted, s.bet, s.day_stop, s.paper_start,
          s.crypto,     s.favorites, s.closer, s.parlay};
}

// GoogleTest finds this operator because it shares a namespace with Values, and uses it to name
// the fields when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Values& v) {
  return os << "{real_money=" << v.real_money << " accepted=" << v.accepted
            << " bet=" << v.bet << " day_stop=" << v.day_stop
            << " paper_start=" << v.paper_start << " crypto=" << v.crypto
            << " favorites=" << v.favorites << " closer=" << v.closer
            << " parlay=" << v.parlay << "}";
}

// Written out by hand instead of being read from a fresh Settings, so a changed default in the
// program fails the cases that expect these values.
const Values kDefaults{false, false, 10.0, 30.0, 500.0, true, true, true, false};

TEST(Settings, SavedFileHasExactBytes) {
  vqtest::TempDir dir;
  Settings s;
  s.crypto = false;  // the engine card's toggle, followed by a save
  vq::SaveSettings(s);
  // Members come in alphabetical order, indented by one space, whole dollar amounts keep their
  // ".0", and no line break follows the closing brace.
  EXPECT_EQ(vqtest::ReadFile("data/vq_settings.json"),
            "{\n"
            " \"accepted\": false,\n"
            " \"bet\": 10.0,\n"
            " \"closer\": true,\n"
            " \"crypto\": false,\n"
            " \"day_stop\": 30.0,\n"
            " \"favorites\": true,\n"
            " \"paper_start\": 500.0,\n"
            " \"parlay\": false,\n"
            " \"real_money\": false\n"
            "}");
  // The temporary file must be gone once a save is complete.
  EXPECT_FALSE(vqtest::FileExists("data/vq_settings.json.tmp"));
}

// Every value differs from its default. A field left out of the save or the load would come back
// as the default and fail the comparison.
TEST(Settings, SaveThenLoadKeepsEveryField) {
  vqtest::TempDir dir;
  Settings s;
  s.real_money = true;
  s.accepted = true;
  s.bet = 12.5;
  s.day_stop = 0.1;
  s.paper_start = 250.0;
  s.crypto = false;
  s.favorites = false;
  s.closer = false;
  s.parlay = true;
  vq::SaveSettings(s);
  // 0.1 has no exact double value; the file must hold the short text and not a long run of digits.
  EXPECT_NE(vqtest::ReadFile("data/vq_settings.json").find(" \"day_stop\": 0.1,\n"),
            std::string::npos);

  Settings loaded;
  vq::LoadSettings(loaded);
  EXPECT_EQ(Read(loaded), Read(s));
}

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no settings file at all
  Values expected;
};

// The loader takes the fields in a fixed order, starting with real_money, accepted, bet, day_stop,
// paper_start and crypto, whatever their order in the file. An absent field is passed over, but
// one of the wrong type ends the load: earlier fields keep the file's values, later ones the
// defaults.
TEST(Settings, LoadStopsAtFirstFailureAndKeepsWhatItHas) {
  Values only_parlay = kDefaults;
  only_parlay.parlay = true;

  // The file's day_stop of 5 comes after the bad bet in reading order, so 30 stays.
  Values bet_string = kDefaults;  // real_money and accepted come from the file
  bet_string.real_money = true;
  bet_string.accepted = true;

  // JSON whole numbers are accepted for dollar amounts; text, booleans and null are not.
  Values whole_numbers = kDefaults;
  whole_numbers.bet = 25.0;
  whole_numbers.day_stop = 5.0;
  whole_numbers.paper_start = 1000.0;

  // The file also says "closer": false, but that is read after the failing crypto and so closer
  // stays on.
  Values crypto_number = kDefaults;  // loaded up to paper_start, crypto on stays
  crypto_number.accepted = true;
  crypto_number.bet = 3.0;
  crypto_number.day_stop = 4.0;
  crypto_number.paper_start = 100.0;

  Values all_set{true, true, 7.25, 15.0, 321.5, false, false, false, true};

  const std::string full =
      R"({"accepted":true,"bet":7.25,"closer":false,"crypto":false,"day_stop":15,)"
      R"("favorites":false,"paper_start":321.5,"parlay":true,"real_money":true,"extra":[1]})";

  const LoadCase cases[] = {
      {"missing file", std::nullopt, kDefaults},
      {"empty file", "", kDefaults},
      {"not JSON", "{\"bet\": 20.0,", kDefaults},
      {"JSON array", "[{\"bet\": 20.0}]", kDefaults},
      {"JSON string", "\"bet\"", kDefaults},
      {"only parlay", "{\"parlay\": true}", only_parlay},
      {"bet as string",
       R"({"real_money":true,"accepted":true,"bet":"20","day_stop":5,"crypto":false,"parlay":true})",
       bet_string},
      {"bet as boolean", R"({"real_money":true,"accepted":true,"bet":true,"day_stop":5})",
       bet_string},
      {"bet as null", R"({"real_money":true,"accepted":true,"bet":null,"day_stop":5})",
       bet_string},
      {"integers for dollars", R"({"bet":25,"day_stop":5,"paper_start":1000})", whole_numbers},
      {"number for a boolean",
       R"({"accepted":true,"bet":3,"day_stop":4.0,"paper_start":100,"crypto":0,"closer":false})",
       crypto_number},
      {"real_money as 1", R"({"real_money":1,"accepted":true,"parlay":true})", kDefaults},
      {"every member set, unknown member ignored", full, all_set},
  };

  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no case can load the file of the one before.
    vqtest::TempDir dir;
    // An absent file and an empty one are separate cases: nullopt writes nothing, "" writes a file
    // of no bytes.
    if (c.file) vqtest::WriteFile("data/vq_settings.json", *c.file);
    Settings s;
    vq::LoadSettings(s);
    EXPECT_EQ(Read(s), c.expected);
  }
}

TEST(Settings, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  vqtest::TempDir dir;
  vqtest::WriteFile("data/vq_settings.json", R"({"bet": 42.0, "accepted": true})");
  vqtest::WriteFile("data/vq_settings.json.tmp", "{\"bet\": 9");  // an interrupted save
  Settings s;
  vq::LoadSettings(s);
  EXPECT_EQ(s.bet.load(), 42.0);
  EXPECT_TRUE(s.accepted.load());

  // The save has to get past the leftover temporary file, not merely ignore it as the load does.
  s.bet = 43.0;
  vq::SaveSettings(s);
  EXPECT_FALSE(vqtest::FileExists("data/vq_settings.json.tmp"));
  Settings again;
  vq::LoadSettings(again);
  EXPECT_EQ(again.bet.load(), 43.0);
}

TEST(Files, WriteFileAtomicCreatesFolderAndReplaces) {
  vqtest::TempDir dir;
  // Neither a nor a/b exists yet.
  EXPECT_TRUE(vq::WriteFileAtomic("a/b/c.txt", "one"));
  // The length is given because the text holds a zero byte, where a plain C string would end: 3 +
  // 1 + 5 + 1 = 10 bytes.
  const std::string binary("two\0bytes\xff", 10);
  EXPECT_TRUE(vq::WriteFileAtomic("a/b/c.txt", binary));
  EXPECT_EQ(vq::ReadWholeFile("a/b/c.txt"), binary);
  EXPECT_FALSE(vqtest::FileExists("a/b/c.txt.tmp"));
  // A missing file reads as empty text, so the result alone does not tell it from an empty file.
  EXPECT_EQ(vq::ReadWholeFile("missing.txt"), "");
  // DataDir also creates the folder: nothing in this test has written to data before the check
  // that follows.
  EXPECT_EQ(vq::DataDir(), "data");
  EXPECT_TRUE(vqtest::FileExists("data"));
}

TEST(Files, WriteFileAtomicFailureLeavesOldFile) {
  vqtest::TempDir dir;
  ASSERT_TRUE(vq::WriteFileAtomic("data/x.json", "old"));
  // The temporary name is taken by a folder: the write cannot start.
  vqtest::WriteFile("data/x.json.tmp/blocker", "");
  // The new text goes to the temporary name first, so a failure there is reported before the old
  // file has been touched.
  EXPECT_FALSE(vq::WriteFileAtomic("data/x.json", "new"));
  EXPECT_EQ(vq::ReadWholeFile("data/x.json"), "old");
}

}  // namespace
