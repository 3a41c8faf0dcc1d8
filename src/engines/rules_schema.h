// The rules document's schema: every member the readers of engines/rules.h
// and the engines take, its type and its range, written once. A document is
// held against it before it is used: velquor-replay --rules, and the maker's
// tools before anything is sealed (velquor-vendor check-rules, seal, serve).
//
// This file and rules_schema.cpp need nothing but the JSON library, so the
// maker's service builds them in without the rest of the program.
#pragma once

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/common.h"

namespace vq {

enum class RulesType {
  kObject,  // the members listed; any other member is refused
  kMap,     // members of any name, each value of the element's type
  kArray,   // any number of elements of the element's type
  kTuple,   // an array of exactly the elements listed
  kNumber,  // a JSON number, or decimal text unless strict
  kText,
};

// Where a value (text) or a member name (map) must come from.
enum class RulesNames {
  kAny,
  kSportLabel,  // a label of the top-level "sports" pairs
  kCoin,        // a member name of "crypto"."coins"
};

struct RulesNode {
  std::string name;  // member name; for elements of an array or map: what one is
  RulesType type = RulesType::kObject;
  std::string about;  // what the member is for, one line
  bool required = false;

  // kNumber: the range, a whole number, a JSON number only (no text), the
  // readers' default (NaN: none).
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool above_min = false;  // min itself is refused
  bool whole = false;
  bool strict = false;
  double fallback = std::numeric_limits<double>::quiet_NaN();

  bool not_empty = false;                  // kText
  RulesNames names = RulesNames::kAny;     // kText: the value; kMap: each member name
  std::vector<RulesNode> members;          // kObject: the members; kTuple: the elements
  std::vector<RulesNode> element;          // kMap, kArray: one node, each value
  // kObject and kTuple: (low, high) member names or element indices, low <= high
  // when both are present and valid.
  std::vector<std::pair<std::string, std::string>> ordered;
};

// The schema's root: the whole document.
const RulesNode& RulesSchema();

// Every way `doc` departs from the schema, in a stable order; empty when it
// conforms. Each error starts with the member's path, members joined by "."
// and elements by their index ("fav.0.lo: must be from 0 to 1, not 1.5",
// "favx: unknown member"); errors of the whole document start with "the document".
std::vector<std::string> CheckRulesDocument(const Json& doc);

// The schema as a JSON description, for tools that build or sweep rules
// documents: each node {"type", "about", ...} with its range, default, members
// ("members" by name, "elements" of a tuple in order, "element" of an array or map).
Json RulesSchemaJson();

}  // namespace vq
