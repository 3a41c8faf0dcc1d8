// The rules document's schema, through the real programs: a document that
// parses but that the engines could not use (a member of the wrong type, out
// of range, misspelled, naming a sport or coin the document lacks) is refused
// by velquor-vendor check-rules, seal and serve and by velquor-replay --rules,
// with one line per error naming the member's path, and the replay makes no
// output folder. Every rules document the repository ships passes, and
// velquor-vendor rules-schema describes each of its members.
//
// [SECTION] Helpers
// [SECTION] Refused documents
// [SECTION] Accepted documents and the schema's description
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/common.h"
#include "store/recording.h"
#include "support/process_util.h"
#include "support/test_util.h"
#include "velquor_config.h"

using vq::Json;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] Helpers
//-----------------------------------------------------------------------------

std::string SourceFile(const std::string& rel) { return std::string(VELQUOR_SOURCE_DIR) + "/" + rel; }

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran RunProgram(const std::string& program, const std::vector<std::string>& args, const vqtest::TempDir& tmp) {
  std::vector<std::string> argv = {vqtest::BuiltProgram(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  vqtest::SpawnOptions o;
  o.stderr_path = tmp / "stderr.txt";
  Ran r;
  r.out = vqtest::RunCapture(argv, o, &r.code, 30000);
  r.err = vqtest::ReadFile(tmp / "stderr.txt");
  return r;
}

// Each line with `head` before it, each ended by a line break.
std::string Lines(const std::string& head, const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += head + l + "\n";
  return out;
}

// The shipped sandbox rules with one change.
Json SandboxRules(const std::function<void(Json&)>& change) {
  Json doc = Json::parse(vqtest::ReadFile(SourceFile("maker/rules/sandbox_rules.json")));
  change(doc);
  return doc;
}

struct Bad {
  const char* name;
  Json doc;
  std::vector<std::string> errors;  // exactly, in order
};

std::vector<Bad> BadDocuments() {
  return {
      {"closer is a number", SandboxRules([](Json& d) { d["closer"] = 5; }), {"closer: must be an object, not 5"}},
      {"fav is an object", SandboxRules([](Json& d) { d["fav"] = Json::object(); }),
       {"fav: must be an array, not {}"}},
      {"a crypto window of step 0", SandboxRules([](Json& d) { d["crypto"]["rules"]["15m"]["step"] = 0; }),
       {"crypto.rules.15m.step: must be from 1 to 1000000, not 0"}},
      {"a misspelled key", SandboxRules([](Json& d) {
         d["fav_max_opne"] = d["fav_max_open"];
         d.erase("fav_max_open");
       }),
       {"fav_max_opne: unknown member"}},
      {"a count in words", SandboxRules([](Json& d) { d["fav_max_open"] = "four"; }),
       {"fav_max_open: must be a whole number, not \"four\""}},
      {"a price that is not a number", SandboxRules([](Json& d) { d["fav"][1]["lo"] = "x"; }),
       {"fav.1.lo: must be a number, not \"x\""}},
      {"a price in cents", SandboxRules([](Json& d) { d["closer"]["hi"] = 97; }),
       {"closer.hi: must be from 0 to 1, not 97"}},
      {"lo above hi", SandboxRules([](Json& d) { d["crypto"]["lo"] = 0.96; }),
       {"crypto.hi: must be at least lo (0.96), not 0.95"}},
      {"a closer without its sports", SandboxRules([](Json& d) { d["closer"].erase("sports"); }),
       {"closer.sports: missing"}},
      {"a band of a sport the document does not name", SandboxRules([](Json& d) { d["fav"][0]["sport"] = "nba"; }),
       {"fav.0.sport: must be a sport label of \"sports\" (NBA, NFL), not \"nba\""}},
      {"an override of a coin the document does not trade",
       SandboxRules([](Json& d) { d["crypto"]["rules"]["15m"]["coins"]["eth"] = {{"lo", 0.7}}; }),
       {"crypto.rules.15m.coins.eth: not a coin of crypto.coins (btc, xrp)"}},
      {"a window length as text", SandboxRules([](Json& d) { d["crypto"]["rules"]["1h"]["step"] = "60"; }),
       {"crypto.rules.1h.step: must be a whole JSON number, not \"60\""}},
      {"a closer window backwards", SandboxRules([](Json& d) { d["closer"]["sports"]["NFL"] = {215, 175}; }),
       {"closer.sports.NFL.1: must be at least min_minutes (215), not 175"}},
      {"several at once, every one named",
       SandboxRules([](Json& d) {
         d["closer"] = 5;
         d["fav"] = Json::object();
         d["favx"] = 1;
         d["parlay"]["min_legs"] = -1;
         d["crypto"]["vol_cap"] = 0;
       }),
       {"closer: must be an object, not 5", "crypto.vol_cap: must be greater than 0, not 0",
        "fav: must be an array, not {}", "favx: unknown member", "parlay.min_legs: must be at least 2, not -1"}},
  };
}

//-----------------------------------------------------------------------------
// [SECTION] Refused documents
//-----------------------------------------------------------------------------

// Each bad document through check-rules (exit 1), seal (exit 1, no box) and
// the replay (exit 2, no output folder), with the same error lines.
TEST(RulesSchema, EveryToolRefusesABrokenDocumentNamingEachMember) {
  vqtest::TempDir tmp;
  const std::string keys = tmp / "keys";
  vqtest::WriteFile(keys + "/rules_key.b64", std::string(vq::config::kRulesKey) + "\n");
  // A recording to replay: the program's own writer, an answer after its header.
  const std::string recording = tmp / "day.jsonl.zst";
  {
    vq::RecordingFile f(recording);
    ASSERT_TRUE(f.ok());
    f.Header(1748786400000, 1, "UTC");
    f.Answer(1748786401000, "gateway", "/v1/markets/a/book", 200, "{}");
  }

  int n = 0;
  for (const Bad& c : BadDocuments()) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp / ("bad-" + std::to_string(n++) + ".json");
    vqtest::WriteFile(file, c.doc.dump(1));

    Ran check = RunProgram("velquor-vendor", {"check-rules", file}, tmp);
    EXPECT_EQ(check.code, 1);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, Lines(file + ": ", c.errors));

    Ran seal = RunProgram("velquor-vendor", {"seal", file, "--keys", keys, "--allow-development-keys"}, tmp);
    EXPECT_EQ(seal.code, 1);
    EXPECT_EQ(seal.out, "");
    EXPECT_EQ(seal.err, Lines("velquor-vendor: " + file + ": ", c.errors));

    const std::string out = tmp / "replay-out";
    Ran replay = RunProgram("velquor-replay", {recording, "--rules", file, "--out", out}, tmp);
    EXPECT_EQ(replay.code, 2);
    EXPECT_EQ(replay.out, "");
    EXPECT_EQ(replay.err, Lines("velquor-replay: " + file + ": ", c.errors));
    EXPECT_FALSE(std::filesystem::exists(out));
  }

  // The service does not start on a broken document either.
  const std::string file = tmp / "bad-0.json";
  Ran serve = RunProgram("velquor-vendor", {"serve", "--listen", "127.0.0.1:0", "--keys", keys, "--data",
                                            tmp / "data", "--rules", file},
                         tmp);
  EXPECT_EQ(serve.code, 1);
  EXPECT_EQ(serve.err, "velquor-vendor: " + file + ": closer: must be an object, not 5\n");
  EXPECT_EQ(serve.out.find("listening"), std::string::npos);

  // Usage: check-rules takes one file; a file that is not JSON is an error.
  EXPECT_EQ(RunProgram("velquor-vendor", {"check-rules"}, tmp).code, 2);
  vqtest::WriteFile(tmp / "cut.json", "{\"fav\": [");
  Ran cut = RunProgram("velquor-vendor", {"check-rules", tmp / "cut.json"}, tmp);
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.err.rfind(tmp / "cut.json is not valid JSON: ", 0), 0u) << cut.err;
}

//-----------------------------------------------------------------------------
// [SECTION] Accepted documents and the schema's description
//-----------------------------------------------------------------------------

// The shipped rules (and the fuzzer's copy of them) pass, as do the forms the
// readers take: numbers as decimal text, bands from before a game's start,
// caps of 0, an empty document.
TEST(RulesSchema, TheShippedRulesAndEveryFormTheReadersTakePass) {
  vqtest::TempDir tmp;
  std::vector<std::string> files = {SourceFile("maker/rules/sandbox_rules.json"),
                                    SourceFile("fuzz/corpus/rules_readers/sandbox_rules.json")};
  const Json forms[] = {
      Json::object(),
      Json::parse(R"({"slip": 0.01, "sports": [["nba", "NBA"]]})"),
      SandboxRules([](Json& d) {
        d["slip"] = "0.01";
        d["fav_max_open"] = " 4 ";
        d["closer"]["max_open"] = 0;
        d["fav"][0]["min_minutes"] = -10000;
        d["sports"].push_back({"", "ANY"});
        d["crypto"]["rules"]["15m"]["coins"]["btc"] = {{"a", 1}, {"b", 2}, {"z", 2}, {"lo", "0.7"}};
        d["crypto"]["max_open"] = 4.0;
      }),
  };
  for (const Json& doc : forms) {
    files.push_back(tmp / ("form-" + std::to_string(files.size()) + ".json"));
    vqtest::WriteFile(files.back(), doc.dump());
  }
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Ran r = RunProgram("velquor-vendor", {"check-rules", file}, tmp);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, file + ": the rules are valid\n");
    EXPECT_EQ(r.err, "");
  }
}

// Finds the schema node of every member of `doc` in the description, with
// the JSON type it says; counts the numbers and texts reached.
void Describe(const Json& node, const Json& value, const std::string& path, int& leaves) {
  SCOPED_TRACE(path);
  ASSERT_TRUE(node.is_object());
  const std::string type = node.at("type");
  ASSERT_FALSE(node.value("about", "").empty());
  if (type == "object") {
    ASSERT_TRUE(value.is_object());
    for (auto it = value.begin(); it != value.end(); ++it) {
      ASSERT_TRUE(node.at("members").contains(it.key())) << it.key();
      Describe(node["members"][it.key()], it.value(), path + "." + it.key(), leaves);
    }
  } else if (type == "map") {
    ASSERT_TRUE(value.is_object());
    for (auto it = value.begin(); it != value.end(); ++it)
      Describe(node.at("element"), it.value(), path + "." + it.key(), leaves);
  } else if (type == "array") {
    ASSERT_TRUE(value.is_array());
    for (const Json& e : value) Describe(node.at("element"), e, path + ".*", leaves);
  } else if (type == "tuple") {
    ASSERT_TRUE(value.is_array());
    ASSERT_EQ(node.at("elements").size(), value.size());
    for (size_t i = 0; i < value.size(); ++i) Describe(node["elements"][i], value[i], path + "." + std::to_string(i), leaves);
  } else {
    EXPECT_EQ(type, value.is_number() ? "number" : value.is_string() ? "text" : "?");
    ++leaves;
  }
}

// rules-schema prints a description in which every member of the shipped
// rules is found with its type, for tools that build or sweep documents.
TEST(RulesSchema, TheDescriptionCoversEveryMemberOfTheShippedRules) {
  vqtest::TempDir tmp;
  Ran r = RunProgram("velquor-vendor", {"rules-schema"}, tmp);
  ASSERT_EQ(r.code, 0) << r.err;
  const Json schema = Json::parse(r.out);
  int leaves = 0;
  Describe(schema, Json::parse(vqtest::ReadFile(SourceFile("maker/rules/sandbox_rules.json"))), "", leaves);
  EXPECT_GE(leaves, 60);
  const Json& step = schema.at("members").at("crypto").at("members").at("rules").at("element").at("members").at("step");
  EXPECT_EQ(step.at("required"), true);
  EXPECT_EQ(step.at("strict"), true);
  EXPECT_EQ(step.at("whole"), true);
  EXPECT_EQ(step.at("min"), 1);
  EXPECT_EQ(schema.at("members").at("fav_max_open").at("default"), 4);
  EXPECT_EQ(schema.at("members").at("fav").at("element").at("members").at("sport").at("value_from"), "sports labels");
}

}  // namespace
