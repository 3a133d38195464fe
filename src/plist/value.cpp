/*
 * Maps a Value's variant onto Kind and gives lenient reads. Each accessor yields null and each as*
 * conversion a default (0, empty, false) when the stored kind differs. Arrays and dicts sit behind
 * shared pointers, so equality compares what they point to rather than the pointers.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "plist/plist.h"

namespace kelvane::plist {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Real: return "real";
    case Kind::String: return "string";
    case Kind::Data: return "data";
    case Kind::Date: return "date";
    case Kind::Array: return "array";
    case Kind::Dict: return "dict";
  }
  return "unknown";
}

Value::Value(const std::vector<std::string>& list) {
  Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  v_ = std::make_shared<Array>(std::move(a));
}

Kind Value::kind() const {
  // The variant's alternatives are listed in the order of Kind.
  static_assert(std::variant_size_v<decltype(v_)> == static_cast<std::size_t>(Kind::Dict) + 1);
  // This holds only while the variant's alternatives stay in Kind's order; the static_assert
  // checks just their count.
  return static_cast<Kind>(v_.index());
}

const Array* Value::array() const {
  const auto* p = std::get_if<std::shared_ptr<Array>>(&v_);
  return p ? p->get() : nullptr;
}

const Dict* Value::dict() const {
  const auto* p = std::get_if<std::shared_ptr<Dict>>(&v_);
  return p ? p->get() : nullptr;
}

namespace {

// Truncation toward zero; values that no 64-bit integer can hold saturate (NaN reads as 0)
// instead of being converted with undefined behaviour.
std::int64_t truncateReal(double d) {
  if (std::isnan(d)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  // 2^63 is exactly representable, and every double at or above it exceeds INT64_MAX, so comparing
  // against it avoids INT64_MAX rounding up to 2^63.
  if (d >= limit) return std::numeric_limits<std::int64_t>::max();
  if (d < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t Value::asInt() const {
  if (const auto* i = int64()) return *i;
  // A Uint above INT64_MAX wraps through the cast; 2^63 reads as INT64_MIN.
  if (const auto* u = uint64()) return static_cast<std::int64_t>(*u);
  if (const auto* d = real()) return truncateReal(*d);
  return 0;
}

std::string Value::asString() const {
  if (const auto* s = string()) return *s;
  return {};
}

std::string Value::asBytes(bool withString) const {
  if (const auto* d = data()) return d->bytes;
  if (withString)
    if (const auto* s = string()) return *s;
  return {};
}

bool Value::asBool() const {
  if (const auto* b = boolean()) return *b;
  return false;
}

const Value& Value::operator[](const std::string& key) const {
  // Missing keys and non-dict values all get this one shared empty Value, so the reference stays
  // valid after the call.
  static const Value none;
  const Dict* d = dict();
  if (!d) return none;
  auto it = d->find(key);
  return it == d->end() ? none : it->second;
}

bool Value::operator==(const Value& o) const {
  if (v_.index() != o.v_.index()) return false;
  switch (kind()) {
    // Compared by bit pattern, so a NaN equals itself and 0.0 differs from -0.0, unlike double's
    // ==.
    case Kind::Real: return std::bit_cast<std::uint64_t>(*real()) == std::bit_cast<std::uint64_t>(*o.real());
    case Kind::Array: return *array() == *o.array();
    case Kind::Dict: return *dict() == *o.dict();
    default: return v_ == o.v_;
  }
}

}  // namespace kelvane::plist
