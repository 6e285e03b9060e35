// Decoding of a JSON request body into a record (base::Record).
//
//   notice::model::MessageReq req;
//   base::Status s = base::json::Bind(body, req);  // s.message(): why it failed
//
// One JSON value is read from the body; whatever follows it is ignored. Object members fill the
// fields whose JSON key equals their name, else equals it ignoring ASCII letter case; members
// that match no field are ignored. null leaves a field as it is, except that it empties a list
// and resets an optional. Integer fields take only numbers without fraction or exponent within
// their range, text fields only strings, booleans only true and false, lists only arrays and
// records only objects.
//
// A field of type Raw takes any value as its JSON text, exactly as it stands in the body; one
// of type std::map<std::string, T> takes an object, each member a T (a repeated key keeps its
// last value).
//
// A failure's text: "EOF" for a body holding no value at all, "unexpected EOF" for one that
// ends inside a value, "invalid character 'x' looking for beginning of value" and the like for
// malformed JSON, and for a value of the wrong kind
// "json: cannot unmarshal string into field MessageReq.msg_type_id of type int64".
#pragma once

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/ascii.h"
#include "base/format/format.h"
#include "base/json/raw.h"
#include "base/packed_strings.h"
#include "base/reflect.h"
#include "base/status.h"

namespace base::json {

namespace internal {

// Reads JSON text piece by piece, checking its syntax. Each operation returns false once the
// text is malformed; Err() then tells why, and the reading stops.
class Scanner {
 public:
  enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

  explicit Scanner(std::string_view in) : in_(in) {}

  // Skips white space and tells the kind of the value that starts there.
  bool Peek(Kind& kind);
  // Read the value at hand, of the kind that Peek told.
  bool ReadString(std::string& out);
  bool ReadNumber(std::string_view& raw);
  bool ReadLiteral(Kind kind);  // true, false or null
  // Reads and discards the value at hand, however deeply nested.
  bool Skip();

  // Objects and arrays: Open enters the one at hand. Then NextKey (objects) reads the next
  // member's key and its colon, or sets end at the closing brace; NextElement (arrays) moves to
  // the next element, or sets end at the closing bracket. first: nothing read yet inside.
  void Open() { ++pos_; }
  // Where the reading is; after Peek, the start of the value at hand. Text(from) is the text
  // read since from.
  size_t Pos() const { return pos_; }
  std::string_view Text(size_t from) const { return in_.substr(from, pos_ - from); }
  bool NextKey(bool first, std::string& key, bool& end);
  bool NextElement(bool first, bool& end);

  const Status& Err() const { return err_; }

 private:
  bool fail(std::string text);
  // The character at hand is not what context allows (or the text ended there).
  bool unexpected(std::string_view context);
  void skipSpace();

  std::string_view in_;
  size_t pos_ = 0;
  bool started_ = false;  // a value has begun
  Status err_;
};

// The state of one Bind: the scanner, the path of JSON keys down to the value at hand, and the
// first value of the wrong kind met. Decoding goes on after such a value, so that malformed
// JSON later in the body is still the error reported.
struct Decoder {
  Decoder(std::string_view body, std::string_view typeName) : s(body), typeName(typeName) {}

  void Mismatch(std::string_view value, const std::string& type);
  Status Result() const { return s.Err().ok() ? mismatch : s.Err(); }

  Scanner s;
  std::string_view typeName;  // of the record bound, e.g. http.MessageReq
  std::vector<std::string_view> path;
  Status mismatch;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The type's name in failure texts: int64, string, []string, http.Tag.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, PackedStrings>) {
    return "[]string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else {
    return format::TypeName<T>();
  }
}

template <class T>
bool decode(Decoder& d, T& out);

// The number of R's field that key names: the field named exactly, else the first whose name
// differs only in letter case; -1 for none.
template <Record R>
int fieldNamed(const std::string& key) {
  int exact = -1, folded = -1, i = 0;
  ForEachField<R>([&](const auto& f) {
    if (!f.json.empty()) {
      if (exact < 0 && f.json == key) exact = i;
      if (folded < 0 && base::EqualFold(f.json, key)) folded = i;
    }
    ++i;
  });
  return exact >= 0 ? exact : folded;
}

template <Record R>
bool decodeField(Decoder& d, R& r, int match) {
  bool ok = true;
  int i = 0;
  ForEachField<R>([&](const auto& f) {
    if (i++ != match) return;
    d.path.push_back(f.json);
    ok = decode(d, r.*(f.member));
    d.path.pop_back();
  });
  return ok;
}

// A record without fields: no members beyond the record's own are taken.
struct NoExtras {
  static constexpr std::string_view kTypeName = "";
  static constexpr auto Fields() { return std::tuple{}; }
};

// Members that name no field of r fill extras' fields, when one is named there.
template <Record R, Record E = NoExtras>
bool decodeRecord(Decoder& d, R& r, E* extras = nullptr) {
  d.s.Open();
  std::string key;
  for (bool first = true;; first = false) {
    bool end = false;
    if (!d.s.NextKey(first, key, end)) return false;
    if (end) return true;
    if (int match = fieldNamed<R>(key); match >= 0) {
      if (!decodeField(d, r, match)) return false;
    } else if (int more = extras ? fieldNamed<E>(key) : -1; more >= 0) {
      if (!decodeField(d, *extras, more)) return false;
    } else if (!d.s.Skip()) {
      return false;
    }
  }
}

template <class T>
bool decodeVector(Decoder& d, std::vector<T>& out) {
  out.clear();
  d.s.Open();
  for (bool first = true;; first = false) {
    bool end = false;
    if (!d.s.NextElement(first, end)) return false;
    if (end) return true;
    if (!decode(d, out.emplace_back())) return false;
  }
}

template <class T>
bool decodeMap(Decoder& d, std::map<std::string, T>& out) {
  out.clear();
  d.s.Open();
  std::string key;  // stays as it is while its value is decoded: the path shows it
  for (bool first = true;; first = false) {
    bool end = false;
    if (!d.s.NextKey(first, key, end)) return false;
    if (end) return true;
    T& v = out[key];
    v = T{};
    d.path.push_back(key);
    const bool ok = decode(d, v);
    d.path.pop_back();
    if (!ok) return false;
  }
}

std::string_view kindName(Scanner::Kind kind);

// A list of texts decoded as a std::vector<std::string> is: an element that is null, or no
// text, is an empty text (the latter a mismatch).
bool decodePacked(Decoder& d, PackedStrings& out);

template <class T>
bool decode(Decoder& d, T& out) {
  using Kind = Scanner::Kind;
  Kind kind;
  if (!d.s.Peek(kind)) return false;
  if (kind == Kind::kNull) {
    if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, PackedStrings>) {
      out.clear();
    } else if constexpr (IsOptional<T>::value) {
      out.reset();
    }
    return d.s.ReadLiteral(kind);
  }

  std::string_view raw;  // of a number that does not fit an integer field
  if constexpr (std::is_same_v<T, bool>) {
    if (kind == Kind::kTrue || kind == Kind::kFalse) {
      out = kind == Kind::kTrue;
      return d.s.ReadLiteral(kind);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (kind == Kind::kNumber) {
      if (!d.s.ReadNumber(raw)) return false;
      T v{};
      auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec == std::errc() && end == raw.data() + raw.size()) {
        out = v;
      } else {
        d.Mismatch("number " + std::string(raw), typeName<T>());
      }
      return true;
    }
  } else if constexpr (std::is_same_v<T, Raw>) {
    const size_t start = d.s.Pos();
    if (!d.s.Skip()) return false;
    out.text = std::string(d.s.Text(start));
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind == Kind::kString) {
      out.clear();
      return d.s.ReadString(out);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return decode(d, *out);
  } else if constexpr (IsVector<T>::value) {
    if (kind == Kind::kArray) return decodeVector(d, out);
  } else if constexpr (IsMap<T>::value) {
    if (kind == Kind::kObject) return decodeMap(d, out);
  } else if constexpr (std::is_same_v<T, PackedStrings>) {
    if (kind == Kind::kArray) return decodePacked(d, out);
  } else if constexpr (Record<T>) {
    if (kind == Kind::kObject) return decodeRecord(d, out);
  } else {
    static_assert(sizeof(T) == 0, "the binder cannot fill a field of this type");
  }
  d.Mismatch(kindName(kind), typeName<T>());
  return d.s.Skip();
}

}  // namespace internal

// Decodes the first JSON value of body into record; see the top of this file.
template <Record R>
Status Bind(std::string_view body, R& record) {
  internal::Decoder d(body, R::kTypeName);
  internal::decode(d, record);
  return d.Result();
}

// The same, for a body that is an object; its members that name no field of record fill the
// fields of extras, a record of members kept apart (say, out of record's log line). A body of
// another kind is decoded as Bind decodes it, extras untouched.
template <Record R, Record E>
Status Bind(std::string_view body, R& record, E& extras) {
  internal::Decoder d(body, R::kTypeName);
  internal::Scanner::Kind kind;
  if (d.s.Peek(kind) && kind == internal::Scanner::Kind::kObject) {
    internal::decodeRecord(d, record, &extras);
  } else {
    internal::decode(d, record);
  }
  return d.Result();
}

// Decodes a JSON array of records one element at a time, each into record (emptied first),
// calling each(i) once element i is in it: a list of any length takes one record's memory.
// each's error ends the list and is the result. null is an empty list; any other value that
// is no array fails as Bind fails for a []R, and an element that is not what R takes (or is
// malformed) fails with Bind's text led by "[i]: ".
template <Record R, class F>
Status BindEach(std::string_view array, R& record, F&& each) {
  using Kind = internal::Scanner::Kind;
  internal::Decoder d(array, R::kTypeName);
  Kind kind;
  if (!d.s.Peek(kind)) return d.Result();
  if (kind == Kind::kNull) return {};
  if (kind != Kind::kArray) {
    d.Mismatch(internal::kindName(kind), "[]" + internal::typeName<R>());
    return d.Result();
  }
  d.s.Open();
  for (size_t i = 0;; ++i) {
    bool end = false;
    if (!d.s.NextElement(i == 0, end)) return d.Result();
    if (end) return {};
    record = R{};
    internal::decode(d, record);
    if (base::Status err = d.Result(); !err.ok()) {
      return Status(err.code(), "[" + std::to_string(i) + "]: " + err.message());
    }
    if (Status err = each(i); !err.ok()) return err;
  }
}

}  // namespace base::json
