#pragma once
// What every record and result row declares besides its fields: its table description, which
// drives the mapper, the JSON form and the GraphQL type alike, and its JSON form.
#include <boost/json/fwd.hpp>

#include "json/writer.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

// Inside the struct `Name`. The JSON members are defined by TOLVANE_RECORD_JSON(Name).
#define TOLVANE_RECORD_METHODS(Name)                                              \
  static const storage::Table<::models::types::Name>& Schema();                   \
  /* JSON object with the fields in declared order. */                            \
  void WriteJSON(json::Writer& w) const;                                          \
  /* Strict reading: a value of the wrong JSON type is refused. */                \
  static storage::Result<::models::types::Name> FromJSON(const boost::json::value& v);

// In namespace models::types, where storage/record_json.hpp is included: the JSON members
// of `Name` through the one reader and writer of records.
#define TOLVANE_RECORD_JSON(Name, ...)                                                        \
  void Name::WriteJSON(json::Writer& w) const { storage::WriteJSONObject(w, *this); }        \
  storage::Result<Name> Name::FromJSON(const boost::json::value& v) {                         \
    return storage::ReadJSONObject<::models::types::Name>(v);                                 \
  }
