// Property lists: the value model shared by every device message, IPA metadata and pair
// records; the XML writer (the program never writes the binary form); and the two readers
// behind decodePlist (XML and "bplist00").
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace kelvane::plist {

class Value;
using Array = std::vector<Value>;
using Dict = std::map<std::string, Value>;  // keys unique; the writer sorts them byte-wise

// An instant with nanosecond resolution: nanoseconds since 1970-01-01T00:00:00Z.
struct Date {
  std::int64_t unixNanos = 0;
  bool operator==(const Date&) const = default;
};

// Raw bytes (the data kind), kept apart from text.
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};

enum class Kind { None, Bool, Int, Uint, Real, String, Data, Date, Array, Dict };

// The name printed for a kind in error messages ("dict", "array", "string", …).
const char* kindName(Kind k);

class Value {
 public:
  Value() = default;  // none
  Value(bool b) : v_(b) {}
  // Integers of any width: signed ones and unsigned ones of up to 32 bits hold the signed kind,
  // 64-bit unsigned ones the unsigned kind. One template rather than an overload per type, so
  // that long and long long both work whichever of them std::int64_t is on the platform.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) {
    if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::uint64_t))
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Dict d) : v_(std::make_shared<Dict>(std::move(d))) {}
  // A list of strings is written exactly like an array of strings.
  Value(const std::vector<std::string>& list);

  Kind kind() const;
  bool isNone() const { return kind() == Kind::None; }

  // The reading conventions of every consumer of decoded messages:
  // a number from the signed, unsigned (bits reinterpreted) or real (truncated) kinds, else 0;
  std::int64_t asInt() const;
  // text of the string kind, else "";
  std::string asString() const;
  // bytes of the data kind, else "" (withString: the string kind's bytes too, for pair records);
  std::string asBytes(bool withString = false) const;
  // the boolean, else false.
  bool asBool() const;

  // Exact accessors: nullptr when the value is of another kind.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const std::int64_t* int64() const { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* uint64() const { return std::get_if<std::uint64_t>(&v_); }
  const double* real() const { return std::get_if<double>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Data* data() const { return std::get_if<Data>(&v_); }
  const Date* date() const { return std::get_if<Date>(&v_); }
  const Array* array() const;
  const Dict* dict() const;

  // Dictionary lookup; a missing key (or a value that is not a dictionary) yields none.
  const Value& operator[](const std::string& key) const;

  // Deep equality (reals compare bit-exactly so that NaN equals itself).
  bool operator==(const Value& o) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Data, Date,
               std::shared_ptr<Array>, std::shared_ptr<Dict>>
      v_;
};

// The complete XML document for `value`.
[[nodiscard]] Result<std::string> encodePlist(const Value& value);
// Appends the element for one value to `out`; fails only for an unsupported kind.
[[nodiscard]] Status writePlistValue(std::string& out, const Value& value);

// Reads a property list: "bplist00" input goes to the binary reader, everything else to XML.
[[nodiscard]] Result<Value> decodePlist(std::string_view bytes);
// As decodePlist, requiring a dictionary at the top ("plist: top level is %T, want dict").
[[nodiscard]] Result<Dict> decodePlistDict(std::string_view bytes);

// Lenient about markup (see xml_tokenizer.h); more than 64 levels of nesting fail.
[[nodiscard]] Result<Value> decodeXMLPlist(std::string_view bytes);
// More than 512 levels of nesting fail, and so does a document whose shared objects would
// expand to far more than its own size (roughly 64 times, plus a few MiB).
[[nodiscard]] Result<Value> decodeBinaryPlist(std::string_view bytes);

}  // namespace kelvane::plist
