#include "models/queries/source_queries.hpp"

#include <string_view>

#include "storage/mapper.hpp"

namespace models::queries {

namespace {

// The filter each read of tbl_highlight takes when one source is asked for.
constexpr std::string_view kOneSource = "\"sourceId\" = ?";

// The enclosing highlights' columns, up to their FROM.
constexpr char kEnclosingColumns[] =
    "start AS inner_start,\n"
    "MAX(length) AS inner_length,\n"
    "start + MAX(length) AS inner_end,\n"
    "\"sourceId\" AS \"inner_sourceId\",\n"
    "\"questionId\" AS \"inner_questionId\"\n"
    "FROM\n";

// A highlight starts inside an enclosing one (`a`) of its source and question.
constexpr char kEnclosedBy[] =
    ") AS a\n"
    "WHERE\n"
    "\"sourceId\" = \"inner_sourceId\"\n"
    "AND \"questionId\" = \"inner_questionId\"\n"
    "AND start > inner_start\n"
    "AND start < inner_end\n";

// What both engines' statements share: each source's total of its highlights' lengths, from
// `lengths` (the columns and the FROM of a SELECT grouped here by source and start), minus its
// overlaps, from `overlaps` (the rest of a SELECT of one row per overlapping start). PostgreSQL
// requires a name for every derived table; the SQLite text was written without them.
std::string CodedLengthText(const std::string& lengths, const std::string& overlaps, bool named) {
  auto end = [named](const char* name) { return named ? std::string(") AS ") + name + "\n" : std::string(")\n"); };
  return "\nSELECT\n"
         "total_query.\"sourceId\",\n"
         "CASE WHEN total_query.\"sourceId\" = subtract_query.\"sourceId\"  THEN (total - multicount)\n"
         "ELSE total\n"
         "END AS coded_length\n"
         "FROM\n"
         "(\n"
         "SELECT\n"
         "SUM(length) AS total,\n"
         "\"sourceId\"\n"
         "FROM\n"
         "(\n"
         "SELECT\n" +
         lengths +
         "GROUP BY\n"
         "\"sourceId\",\n"
         "start\n"
         "ORDER BY\n"
         "start\n" +
         end("d") +
         "GROUP BY\n"
         "\"sourceId\"\n"
         ") AS total_query LEFT JOIN\n"
         "(\n"
         "SELECT\n"
         "SUM(norm) AS multicount,\n"
         "\"sourceId\"\n"
         "FROM\n"
         "(\n"
         "SELECT\n"
         "MAX(subtract) AS norm,\n"
         "\"sourceId\"\n"
         "FROM\n"
         "(\n"
         "SELECT\n" +
         overlaps + end("b") +
         "GROUP BY\n"
         "\"sourceId\",\n"
         "\"highlightId\"\n" +
         end("c") +
         "GROUP BY\n"
         "\"sourceId\"\n"
         ") AS subtract_query\n"
         "ON\n"
         "total_query.\"sourceId\" = subtract_query.\"sourceId\"\n";
}

// SQLite and PostgreSQL differ in how the inner highlights are grouped: SQLite groups the
// highlights that start at one position of a source together, whatever their question, and
// keeps the question of the longest; PostgreSQL keeps one group per question. On data where
// highlights of different questions start at one position the two engines may therefore give
// different lengths; each keeps its own.
//
// The overlaps are grouped by source as well as by start and enclosing start: without the
// source, two sources with highlights at the same pair of positions share one group, and all
// but one of them lose that overlap.
//
// For one source, its highlights are read once into `h` (one pass over tbl_highlight, which has
// no index on the source) and the statement works on those alone.
std::string SQLiteText(bool oneSource) {
  const std::string table = oneSource ? "h" : "tbl_highlight";
  const std::string with =
      oneSource ? std::string("\nWITH h AS MATERIALIZED (SELECT \"highlightId\", \"sourceId\", \"questionId\", "
                              "start, length FROM tbl_highlight WHERE ")
                          .append(kOneSource) + ")"
                : "";
  const std::string lengths =
      "\"highlightId\",\n"
      "\"sourceId\",\n"
      "start,\n"
      "MAX(length) AS length,\n"
      "(start + length) AS end\n"
      "FROM\n" +
      table +
      "\n";
  const std::string overlaps =
      "MIN(inner_end - start, length) AS subtract,\n"
      "\"sourceId\",\n"
      "\"inner_highlightId\",\n"
      "\"highlightId\",\n"
      "inner_start,\n"
      "start,\n"
      "inner_end,\n"
      "start + length AS end,\n"
      "inner_length,\n"
      "MAX(length) AS length\n"
      "FROM\n" +
      table +
      ",\n"
      "(\n"
      "SELECT\n"
      "\"highlightId\" AS \"inner_highlightId\",\n" +
      kEnclosingColumns +
      table +
      "\n"
      "GROUP BY\n"
      "\"inner_sourceId\",\n"
      "inner_start\n"
      "ORDER BY\n"
      "inner_start\n" +
      kEnclosedBy +
      "GROUP BY\n"
      "\"sourceId\",\n"
      "start,\n"
      "inner_start\n"
      "ORDER BY\n"
      "start\n";
  return with + CodedLengthText(lengths, overlaps, /*named=*/false);
}

std::string PostgresText(bool oneSource) {
  const std::string where = oneSource ? std::string("WHERE ").append(kOneSource) + "\n" : "";
  const std::string andWhere = oneSource ? std::string("AND ").append(kOneSource) + "\n" : "";
  const std::string lengths =
      "\"sourceId\",\n"
      "start,\n"
      "MAX(length) AS length,\n"
      "(start +  MAX(length)) AS end\n"
      "FROM\n"
      "tbl_highlight\n" +
      where;
  const std::string overlaps =
      "LEAST(inner_end - start, MAX(length)) AS subtract,\n"
      "\"sourceId\",\n"
      "MAX(\"highlightId\") as \"highlightId\",\n"
      "inner_start,\n"
      "start,\n"
      "inner_end,\n"
      "start + MAX(length) AS end,\n"
      "MAX(length) AS length\n"
      "FROM\n"
      "tbl_highlight,\n"
      "(\n"
      "SELECT\n" +
      std::string(kEnclosingColumns) +
      "tbl_highlight\n" +
      where +
      "GROUP BY\n"
      "\"inner_sourceId\",\n"
      "\"inner_questionId\",\n"
      "inner_start\n"
      "ORDER BY\n"
      "inner_start\n" +
      kEnclosedBy +
      andWhere +
      "GROUP BY\n"
      "start,\n"
      "\"sourceId\",\n"
      "inner_start,\n"
      "inner_end\n"
      "ORDER BY\n"
      "start\n";
  return CodedLengthText(lengths, overlaps, /*named=*/true);
}

}  // namespace

std::string SourceCodedLengthSQL(bool offlineDB, bool oneSource) {
  return offlineDB ? SQLiteText(oneSource) : PostgresText(oneSource);
}

storage::Result<std::vector<types::SourceCodedLength>> SourcesCodedRangesLength(storage::Executor& db,
                                                                                bool offlineDB,
                                                                                std::int64_t sourceID) {
  if (sourceID == -1) return storage::Select<types::SourceCodedLength>(db, SourceCodedLengthSQL(offlineDB, false));
  if (offlineDB) return storage::Select<types::SourceCodedLength>(db, SourceCodedLengthSQL(true, true), {sourceID});
  return storage::Select<types::SourceCodedLength>(db, SourceCodedLengthSQL(false, true),
                                                   {sourceID, sourceID, sourceID});
}

}  // namespace models::queries
