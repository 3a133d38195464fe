/*
 * Checks a JSON value against a JSON Schema subset and collects every fault found, rather than
 * stopping at the first. checkSchema builds a Checker over the schema document, which stays the
 * root that "$ref" pointers resolve against. Checker::check walks the keywords of one schema node
 * and recurses into members, items, references and alternatives, extending the JSON pointer
 * `where` as it goes. All faults land in the shared faults_ list. For "oneOf", each alternative is
 * tried in a separate Checker so that its faults stay apart until one set is chosen.
 */
#include "json_schema.h"

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>

namespace kelvane::testing {
namespace {

using nlohmann::json;

// Integers are tested before other numbers, so 3 gives "integer" and 3.5 gives "number".
std::string typeOf(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool hasType(const json& v, const std::string& type) {
  std::string t = typeOf(v);
  // A schema type "number" also accepts an integer, so 3 passes {"type":"number"}, but 3.5 fails
  // {"type":"integer"}.
  return t == type || (type == "number" && t == "integer");
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "é" is 0xC3
// 0xA9; 0xA9 & 0xC0 is 0x80, so the result is 1.
std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class Checker {
 public:
  explicit Checker(const json& root) : root_(root) {}

  // A boolean schema is complete on its own: true accepts anything and false rejects any value. An
  // object schema's keywords are applied one by one, in the order items() yields them.
  void check(const json& schema, const json& v, const std::string& where) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) add(where, "no value is allowed here");
      return;
    }
    for (const auto& [key, rule] : schema.items()) {
      // These keywords carry no rule for the value. Any keyword not listed in this chain becomes a
      // schema fault below.
      if (key == "$schema" || key == "$defs" || key == "title" || key == "description") continue;
      if (key == "$ref") {
        std::string ref = rule.get<std::string>();
        if (!ref.starts_with("#/")) {
          add(where, "schema: unsupported $ref " + ref);
          continue;
        }
        // "#/$defs/x" becomes the pointer "/$defs/x" into the root, and that schema is checked at
        // the same `where`.
        check(root_.at(json::json_pointer(ref.substr(1))), v, where);
      } else if (key == "type") {
        bool ok = false;
        // A single type name is wrapped in an array, so "string" and ["string"] are handled alike.
        for (const auto& t : rule.is_array() ? rule : json::array({rule})) ok = ok || hasType(v, t.get<std::string>());
        if (!ok) add(where, "is " + typeOf(v) + ", not " + rule.dump());
      } else if (key == "enum") {
        if (std::find(rule.begin(), rule.end(), v) == rule.end())
          add(where, v.dump() + " is not one of " + rule.dump());
      } else if (key == "const") {
        if (v != rule) add(where, v.dump() + " is not " + rule.dump());
      } else if (key == "required") {
        // Like the other value keywords, "required" only applies to values of its own kind.
        if (!v.is_object()) continue;
        for (const auto& k : rule)
          if (!v.contains(k.get<std::string>()))
            faults_.push_back({where, "lacks the key \"" + k.get<std::string>() + "\"", k.get<std::string>()});
      } else if (key == "properties" || key == "additionalProperties" || key == "propertyNames") {
        // When "properties" is present, one pass over the members also applies
        // additionalProperties and propertyNames. Skipping those two keys here avoids checking the
        // members twice.
        if (v.is_object() && key == "properties") checkMembers(schema, v, where);
      } else if (key == "items") {
        if (!v.is_array()) continue;
        // Each element is checked against the same schema, at a pointer ending in its index, for
        // example "/tags/2".
        for (std::size_t i = 0; i < v.size(); ++i) check(rule, v[i], where + "/" + std::to_string(i));
      } else if (key == "minItems") {
        if (v.is_array() && v.size() < rule.get<std::size_t>()) add(where, "has fewer than " + rule.dump() + " items");
      } else if (key == "maxItems") {
        if (v.is_array() && v.size() > rule.get<std::size_t>()) add(where, "has more than " + rule.dump() + " items");
      } else if (key == "minLength") {
        // Length is measured in code points, not bytes.
        if (v.is_string() && codePoints(v.get<std::string>()) < rule.get<std::size_t>())
          add(where, "is shorter than " + rule.dump() + " (an empty value must be left out)");
      } else if (key == "minimum") {
        if (v.is_number() && v.get<double>() < rule.get<double>()) add(where, v.dump() + " is below " + rule.dump());
      } else if (key == "maximum") {
        if (v.is_number() && v.get<double>() > rule.get<double>()) add(where, v.dump() + " is above " + rule.dump());
      } else if (key == "pattern") {
        // The pattern may match anywhere in the string, because regex_search is not anchored.
        if (v.is_string() && !std::regex_search(v.get<std::string>(), std::regex(rule.get<std::string>())))
          add(where, v.dump() + " does not match " + rule.get<std::string>());
      } else if (key == "oneOf") {
        // When none matches, the faults of the alternative meant are reported: the one whose
        // type the value has, else the one with the fewest faults.
        int matching = 0;
        // Holds the faults of the best-scoring failing alternative.
        std::vector<SchemaFault> closest;
        std::size_t closestScore = SIZE_MAX;
        for (const auto& alt : rule) {
          // This Checker shares the root, so references inside an alternative still resolve, but
          // its faults stay out of faults_ until chosen.
          Checker sub(root_);
          sub.check(alt, v, where);
          if (sub.faults_.empty()) {
            ++matching;
            continue;
          }
          bool otherType = std::any_of(sub.faults_.begin(), sub.faults_.end(), [&](const SchemaFault& f) {
            return f.where == where && f.what.starts_with("is ");
          });
          // Any fault on the value itself worded "is …" (as a type fault is) adds 1000. For
          // example, a string tried against an object alternative (1 fault, score 1001) and a
          // string alternative failing minLength and pattern (score 1002 or more) is a case where
          // the fault count alone does not decide.
          std::size_t score = sub.faults_.size() + (otherType ? 1000 : 0);
          if (score < closestScore) {
            closestScore = score;
            closest = sub.faults_;
          }
        }
        // When no alternative matches, only the closest one's faults are reported. An empty
        // "oneOf" adds nothing.
        if (matching == 0) faults_.insert(faults_.end(), closest.begin(), closest.end());
        if (matching > 1) add(where, "matches more than one of " + rule.dump());
      } else {
        add(where, "schema: unknown keyword " + key);
      }
    }
    // Members not named under "properties" still meet additionalProperties and propertyNames.
    if (v.is_object() && !schema.contains("properties") &&
        (schema.contains("additionalProperties") || schema.contains("propertyNames")))
      checkMembers(schema, v, where);
  }

  std::vector<SchemaFault> faults_;

 private:
  // A member named under "properties" is checked by that schema only. Other members fall to
  // additionalProperties, and all members' names meet propertyNames.
  void checkMembers(const json& schema, const json& v, const std::string& where) {
    const json empty = json::object();
    const json& props = schema.contains("properties") ? schema["properties"] : empty;
    for (const auto& [name, member] : v.items()) {
      std::string at = where + "/" + name;
      // The name is checked as a JSON string, at the member's own pointer.
      if (schema.contains("propertyNames")) check(schema["propertyNames"], json(name), at);
      if (props.contains(name)) {
        check(props[name], member, at);
      } else if (schema.contains("additionalProperties")) {
        const json& extra = schema["additionalProperties"];
        // false rejects every unnamed member. Any other schema, including true, is applied to the
        // member's value.
        if (extra.is_boolean() && !extra.get<bool>()) {
          add(at, "is not a key of this object");
        } else {
          check(extra, member, at);
        }
      }
    }
  }

  // Faults added here leave missingKey empty.
  void add(const std::string& where, std::string what) { faults_.push_back({where, std::move(what), ""}); }

  // Held by reference, so the schema must outlive the Checker; in checkSchema it is the caller's
  // argument.
  const json& root_;
};

}  // namespace

std::vector<SchemaFault> checkSchema(const nlohmann::json& schema, const nlohmann::json& value) {
  Checker c(schema);
  // "" is the pointer of the whole document.
  c.check(schema, value, "");
  return c.faults_;
}

}  // namespace kelvane::testing
