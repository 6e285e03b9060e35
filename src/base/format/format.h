// printf-style formatting of the values the system prints.
//
// Verbs: %v (default form), %+v (record fields preceded by their names), %#v (source-like form
// with type and field names, texts quoted), %s, %d, %q (quoted text) and %% (a percent sign).
// Printable: bool, integers, texts, base::Status (its text, or <nil> for OK),
// base::Time, records (base::Record), pointers to records (printed with a leading &),
// std::optional, std::vector (std::vector<uint8_t> as bytes), std::map with text keys and
// base::json::Raw; generic JSON values with base/format/json_value.h.
//
// A verb without a value prints %!v(MISSING); values without a verb are listed after the text
// as %!(EXTRA type=value, ...).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/raw.h"
#include "base/packed_strings.h"
#include "base/reflect.h"
#include "base/status.h"
#include "base/time.h"

namespace base::format {

struct Verb {
  char letter = 'v';
  bool plus = false;   // '+' flag
  bool sharp = false;  // '#' flag
};

// Building blocks for the printers below.
void PrintQuoted(std::string& out, std::string_view s);
void PrintText(std::string& out, std::string_view s, Verb verb);
void PrintInt(std::string& out, int64_t v, Verb verb);
void PrintUint(std::string& out, uint64_t v, Verb verb);
void PrintTime(std::string& out, const Time& t, Verb verb);
void PrintBytes(std::string& out, const std::vector<uint8_t>& v, Verb verb);

// The name %#v prints for a type that format.h does not know; specialised beside the type's
// printer (see json_value.h).
template <class T>
struct ExtraTypeName;

// The name %#v prints for a type.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return sizeof(T) == 8 ? "int64" : "int";
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T) == 8 ? "uint64" : "uint";
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Status>) {
    return "error";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (requires { ExtraTypeName<T>::kName; }) {
    return std::string(ExtraTypeName<T>::kName);
  } else if constexpr (std::is_same_v<T, json::Raw>) {
    return "json.RawMessage";
  } else if constexpr (Record<T>) {
    return std::string(T::kTypeName);
  } else if constexpr (std::is_pointer_v<T>) {
    return "*" + TypeName<std::remove_cv_t<std::remove_pointer_t<T>>>();
  } else {
    return "?";
  }
}

inline void Print(std::string& out, bool v, Verb) { out += v ? "true" : "false"; }
inline void Print(std::string& out, std::string_view v, Verb verb) { PrintText(out, v, verb); }
inline void Print(std::string& out, const std::string& v, Verb verb) { PrintText(out, v, verb); }
inline void Print(std::string& out, const char* v, Verb verb) { PrintText(out, v, verb); }
inline void Print(std::string& out, const Status& s, Verb) {
  out += s.ok() ? "<nil>" : s.message();
}
inline void Print(std::string& out, const Time& t, Verb verb) { PrintTime(out, t, verb); }
inline void Print(std::string& out, const json::Raw& v, Verb verb) {
  PrintText(out, v.text.empty() ? "<nil>" : v.text, Verb{'s'});
  (void)verb;
}
inline void Print(std::string& out, const std::vector<uint8_t>& v, Verb verb) {
  PrintBytes(out, v, verb);
}
// As a std::vector<std::string> prints, with none as a list that was never set.
inline void Print(std::string& out, const PackedStrings& v, Verb verb) {
  if (verb.sharp) out += "[]string";
  out += verb.sharp ? '{' : '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += verb.sharp ? ", " : " ";
    PrintText(out, v[i], verb);
  }
  out += verb.sharp ? '}' : ']';
}
inline void Print(std::string& out, const std::optional<PackedStrings>& v, Verb verb) {
  if (v) return Print(out, *v, verb);
  out += verb.sharp ? "[]string(nil)" : "[]";
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void Print(std::string& out, T v, Verb verb) {
  if constexpr (std::is_signed_v<T>) {
    PrintInt(out, static_cast<int64_t>(v), verb);
  } else {
    PrintUint(out, static_cast<uint64_t>(v), verb);
  }
}

template <Record R>
void Print(std::string& out, const R& r, Verb verb);
template <Record R>
void Print(std::string& out, const R* r, Verb verb);
template <class T>
void Print(std::string& out, const std::vector<T>& v, Verb verb);
template <class T>
void Print(std::string& out, const std::optional<T>& v, Verb verb);
template <class T>
void Print(std::string& out, const std::optional<std::vector<T>>& v, Verb verb);
template <class V>
void Print(std::string& out, const std::map<std::string, V>& v, Verb verb);

template <Record R>
void Print(std::string& out, const R& r, Verb verb) {
  if (verb.sharp) out += R::kTypeName;
  out += '{';
  bool first = true;
  ForEachField<R>([&](const auto& f) {
    if (!first) out += verb.sharp ? ", " : " ";
    first = false;
    if (verb.plus || verb.sharp) {
      out += f.name;
      out += ':';
    }
    Print(out, r.*(f.member), verb);
  });
  out += '}';
}

template <Record R>
void Print(std::string& out, const R* r, Verb verb) {
  if (r == nullptr) {
    out += verb.sharp ? "(*" + std::string(R::kTypeName) + ")(nil)" : "<nil>";
    return;
  }
  out += '&';
  Print(out, *r, verb);
}

template <class T>
void Print(std::string& out, const std::vector<T>& v, Verb verb) {
  if (verb.sharp) out += "[]" + TypeName<T>();
  out += verb.sharp ? '{' : '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += verb.sharp ? ", " : " ";
    Print(out, v[i], verb);
  }
  out += verb.sharp ? '}' : ']';
}

template <class T>
void Print(std::string& out, const std::optional<T>& v, Verb verb) {
  if (v) {
    Print(out, *v, verb);
  } else if (verb.sharp) {
    out += "(" + TypeName<T>() + ")(nil)";
  } else {
    out += "<nil>";
  }
}

template <class T>
void Print(std::string& out, const std::optional<std::vector<T>>& v, Verb verb) {
  if (v) {
    Print(out, *v, verb);
  } else {
    out += verb.sharp ? "[]" + TypeName<T>() + "(nil)" : "[]";
  }
}

template <class V>
void Print(std::string& out, const std::map<std::string, V>& v, Verb verb) {
  out += verb.sharp ? "map[string]" + TypeName<V>() + "{" : "map[";
  bool first = true;
  for (const auto& [k, x] : v) {
    if (!first) out += verb.sharp ? ", " : " ";
    first = false;
    Print(out, k, verb);
    out += ':';
    Print(out, x, verb);
  }
  out += verb.sharp ? '}' : ']';
}

// One value handed to the formatting engine.
struct Arg {
  const void* value;
  void (*print)(std::string& out, const void* value, Verb verb);
  bool text;  // a text value: Sprint puts no space next to it
  std::string (*type)();
};

// Arrays are taken only when they hold text (a string literal, a char buffer), and are read no
// further than their first NUL or their end, whichever comes first. Any other array does not
// compile: it would otherwise be taken for a C string.
template <class T>
requires(!std::is_array_v<T> || std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) Arg
    MakeArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    return Arg{static_cast<const void*>(&v),
               [](std::string& out, const void* p, Verb verb) {
                 const char* text = *static_cast<const T*>(p);
                 Print(out, std::string_view(text, strnlen(text, std::extent_v<T>)), verb);
               },
               true, [] { return std::string("string"); }};
  } else {
    return Arg{static_cast<const void*>(&v),
               [](std::string& out, const void* p, Verb verb) {
                 Print(out, *static_cast<const D*>(p), verb);
               },
               std::is_convertible_v<D, std::string_view>, [] { return TypeName<D>(); }};
  }
}

std::string Format(std::string_view format, const Arg* args, size_t count);
std::string Concat(const Arg* args, size_t count);

// The format filled with the values.
template <class... A>
std::string Sprintf(std::string_view format, const A&... values) {
  std::array<Arg, sizeof...(A)> args{MakeArg(values)...};
  return Format(format, args.data(), args.size());
}

// The values in their default form one after another, with a space between two neighbours
// when neither of them is text.
template <class... A>
std::string Sprint(const A&... values) {
  std::array<Arg, sizeof...(A)> args{MakeArg(values)...};
  return Concat(args.data(), args.size());
}

}  // namespace base::format
