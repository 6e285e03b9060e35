// Field declarations of records. Each record declares its fields once, in order, with the JSON
// key and the column of each; JSON writing, JSON binding, row mapping and printf-style printing
// all walk that one declaration.
//
//   struct Tag {
//     std::string Value;
//     std::string Color;
//     static constexpr std::string_view kTypeName = "http.Tag";
//     static constexpr auto Fields() {
//       return std::tuple{base::Field{"Value", "value", "", &Tag::Value},
//                         base::Field{"Color", "color", "", &Tag::Color}};
//     }
//   };
//
// A stored record marks the columns the table fills itself (base::Column::kAutoID,
// base::Column::kCreatedAt).
#pragma once

#include <concepts>
#include <string_view>
#include <tuple>

namespace base {

// What the table does for a column on insert.
enum class Column {
  kPlain,      // written as it is
  kAutoID,     // left out while 0, so that the table assigns it; the assigned id is written back
  kCreatedAt,  // set to the current time when still the zero time
};

template <class C, class T>
struct Field {
  std::string_view name;    // the field's name, as printed by %+v and %#v
  std::string_view json;    // JSON key; empty: the field takes no part in JSON
  std::string_view column;  // column name; empty: the field is not mapped to a column
  T C::*member;
  Column role = Column::kPlain;

  using Class = C;
  using Type = T;
};

template <class C, class T>
Field(const char*, const char*, const char*, T C::*) -> Field<C, T>;
template <class C, class T>
Field(const char*, const char*, const char*, T C::*, Column) -> Field<C, T>;

// A record: a type that declares kTypeName (package-qualified, as %#v prints it) and Fields().
template <class T>
concept Record = requires {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  T::Fields();
};

// Calls f(field) for each declared field of R, in declaration order.
template <Record R, class F>
constexpr void ForEachField(F&& f) {
  std::apply([&](const auto&... fields) { (f(fields), ...); }, R::Fields());
}

}  // namespace base
