// The JSON Schema subset that tests/api/state_schema.json uses, checked in JavaScript (the
// C++ contract test has its own copy in tests/support/json_schema.cpp): every fault as
// "where: what".
"use strict";

const typeOf = (v) => v === null ? "null" : Array.isArray(v) ? "array" : Number.isInteger(v) ? "integer" : typeof v;
const hasType = (v, t) => typeOf(v) === t || (t === "number" && typeof v === "number");
const at = (root, ref) => ref.slice(2).split("/").reduce((o, k) => o[k.replace(/~1/g, "/").replace(/~0/g, "~")], root);

function check(root, schema, v, where, out) {
  if (typeof schema === "boolean") { if (!schema) out.push(where + ": no value is allowed here"); return; }
  for (const [key, rule] of Object.entries(schema)) {
    switch (key) {
      case "$schema": case "$defs": case "title": case "description": case "properties": case "additionalProperties": case "propertyNames": break;
      case "$ref": check(root, at(root, rule), v, where, out); break;
      case "type": if (![].concat(rule).some((t) => hasType(v, t))) out.push(`${where}: is ${typeOf(v)}, not ${JSON.stringify(rule)}`); break;
      case "enum": if (!rule.some((x) => JSON.stringify(x) === JSON.stringify(v))) out.push(`${where}: ${JSON.stringify(v)} is not one of ${JSON.stringify(rule)}`); break;
      case "const": if (JSON.stringify(rule) !== JSON.stringify(v)) out.push(`${where}: ${JSON.stringify(v)} is not ${JSON.stringify(rule)}`); break;
      case "required": if (typeOf(v) === "object") for (const k of rule) if (!(k in v)) out.push(`${where}: lacks the key "${k}"`); break;
      case "items": if (Array.isArray(v)) v.forEach((x, i) => check(root, rule, x, where + "/" + i, out)); break;
      case "minItems": if (Array.isArray(v) && v.length < rule) out.push(`${where}: has fewer than ${rule} items`); break;
      case "maxItems": if (Array.isArray(v) && v.length > rule) out.push(`${where}: has more than ${rule} items`); break;
      case "minLength": if (typeof v === "string" && [...v].length < rule) out.push(`${where}: is shorter than ${rule} (an empty value must be left out)`); break;
      case "minimum": if (typeof v === "number" && v < rule) out.push(`${where}: ${v} is below ${rule}`); break;
      case "maximum": if (typeof v === "number" && v > rule) out.push(`${where}: ${v} is above ${rule}`); break;
      case "pattern": if (typeof v === "string" && !new RegExp(rule, "u").test(v)) out.push(`${where}: ${JSON.stringify(v)} does not match ${rule}`); break;
      case "oneOf": {
        const runs = rule.map((alt) => { const f = []; check(root, alt, v, where, f); return f; });
        const matching = runs.filter((f) => !f.length).length;
        if (!matching) out.push(...runs.reduce((a, b) => (b.length < a.length ? b : a)));
        if (matching > 1) out.push(`${where}: matches more than one of ${JSON.stringify(rule)}`);
        break;
      }
      default: out.push(`${where}: schema: unknown keyword ${key}`);
    }
  }
  if (typeOf(v) === "object" && ("properties" in schema || "additionalProperties" in schema || "propertyNames" in schema)) {
    const props = schema.properties || {};
    for (const [name, member] of Object.entries(v)) {
      const w = where + "/" + name;
      if (schema.propertyNames) check(root, schema.propertyNames, name, w, out);
      if (name in props) check(root, props[name], member, w, out);
      else if (schema.additionalProperties === false) out.push(`${w}: is not a key of this object`);
      else if (schema.additionalProperties !== undefined) check(root, schema.additionalProperties, member, w, out);
    }
  }
}

function checkSchema(schema, value) {
  const out = [];
  check(schema, schema, value, "", out);
  return out;
}

module.exports = { checkSchema };
