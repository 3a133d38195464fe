// A checker for the part of JSON Schema (2020-12) that the contract tests write their schemas
// in. A keyword it does not know is reported as a fault of the schema rather than skipped, so
// a rule written in a schema is never silently left unchecked.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvane::testing {

struct SchemaFault {
  std::string where;  // JSON pointer of the value ("" for the document itself)
  std::string what;
  // The fault is only that the object at `where` lacks the required key `missingKey`.
  std::string missingKey;
};

// Known: type, enum, const, properties, required, additionalProperties, propertyNames, items,
// minItems, maxItems, minLength, minimum, maximum, pattern (ECMAScript, on bytes), oneOf, and
// $ref to "#/$defs/…"; $schema, $defs, title and description are notes.
std::vector<SchemaFault> checkSchema(const nlohmann::json& schema, const nlohmann::json& value);

}  // namespace kelvane::testing
