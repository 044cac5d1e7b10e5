/*
 * Holds the defining queries of the project views as raw strings and lists them under their view
 * names.
 */
#include "models/views.hpp"

namespace models {

namespace {

// Every highlight with its brenk's color; the INNER JOIN drops highlights whose brenk row is
// missing.
constexpr std::string_view kHighlight = R"(
	SELECT
		t1.*,
		t2.color
	FROM
		tbl_highlight t1
		INNER JOIN tbl_brenk t2 ON t1."brenkId"=t2."brenkId"
)";

// Each LEFT JOIN can multiply rows: a highlight appears once per group membership of its brenk
// times each metadata row of its source, or once with NULLs where none exist. The highlight's and
// brenk's author and timestamp get aliases so they can be told apart.
constexpr std::string_view kHighlightQuery = R"(
	SELECT
		t1.*,
		t1.author AS "highlightAuthor",
		t2.author AS "brenkAuthor",
		t3.level,
		t4."keyId",
		t4."valueId",
		t5.value,
		t1.timestamp AS "highlightDate",
		t2.timestamp AS "brenkDate",
		t6.title AS "sourceTitle",
		t2.color
	FROM
		tbl_highlight AS t1
		LEFT JOIN tbl_brenk AS t2 ON t1."brenkId" = t2."brenkId"
		LEFT JOIN tbl_level_brenk AS t3 ON t1."brenkId" = t3."brenkId"
		LEFT JOIN tbl_source_metadata AS t4 ON t1."sourceId" = t4."sourceId"
		LEFT JOIN tbl_source_metadata_value AS t5 ON t4."valueId" = t5."valueId"
		LEFT JOIN tbl_source AS t6 ON t1."sourceId" = t6."sourceId"
)";

// Pairs each highlight t1 with every other highlight t2 on the same source and question whose
// range meets it, e.g. t1 at start 10, length 5 and t2 at start 12, length 10 pass the second test
// since 15 > 12 and 10 <= 22.
constexpr std::string_view kHighlightOverlap = R"(
	SELECT
		t1."highlightId" AS "mainHighlightId",
		t2.*,
		t2.start + t2.length AS end
	FROM
		tbl_highlight AS t1,
		(
			SELECT
				*
			FROM
				tbl_highlight
		) AS t2
	WHERE
		(
			t1."highlightId" != t2."highlightId"
			AND t1."sourceId" = t2."sourceId"
			AND t1."questionId" = t2."questionId"
			AND
			(
				(
					t1.start >= t2.start
					AND t1.start < (t2.start + t2.length)
				)
				OR (
					t1.start + t1.length > t2.start
					AND t1.start <= (t2.start + t2.length)
				)
			)
		)
)";

// Per metadata key, the number of distinct sources that carry any value of it.
constexpr std::string_view kMetadataKeyOccurrences = R"(
	SELECT
		t1."keyId",
		t2.key,
		COUNT (DISTINCT t1."sourceId") AS "sourcesOccurrences"
	FROM
		tbl_source_metadata t1
		INNER JOIN tbl_source_metadata_key t2 ON t1."keyId" = t2."keyId"
	GROUP BY
		t1."keyId",
		t2.key
)";

// One row per metadata value with the total of sources, the rows using that value and the rows
// using its key; the INNER JOIN leaves out values whose key has no source metadata row.
constexpr std::string_view kMetadataOverview = R"(
	SELECT
		t1.*,
		t2.key,
		(
			SELECT
				COUNT(*)
			FROM
				tbl_source
		) AS "sourcesCount",
		(
			SELECT
				COUNT(*)
			FROM
				tbl_source_metadata AS t3
			WHERE
				t1."valueId" = t3."valueId"
		) AS "valueOccurrences",
		(
			SELECT
				COUNT(*)
			FROM
				tbl_source_metadata AS t3
			WHERE
				t3."keyId" = t1."keyId"
		) AS "keyOccurrences",
		t4."sourcesOccurrences"
	FROM
		tbl_source_metadata_value AS t1
		LEFT JOIN tbl_source_metadata_key AS t2 ON t1."keyId" = t2."keyId"
		INNER JOIN v_metadata_key_occurrences AS t4 ON t1."keyId" = t4."keyId"
)";

// Each brenk with its children and grandchildren through parentBrenkId, -1 where there are none:
// brenk 1 with a childless child 2 gives (1, 2, -1), a childless brenk 3 gives (3, -1, -1); every
// brenk appears as q0.
constexpr std::string_view kBrenkHierarchy = R"(
	SELECT
		q0,
		COALESCE(q1,-1) AS q1,
		COALESCE(g2."brenkId", -1) AS q2
	FROM
		(
			SELECT
				g0."brenkId" AS q0,
				g1."brenkId" AS q1
			FROM tbl_brenk AS g0
			LEFT JOIN tbl_brenk AS g1 ON g0."brenkId" = g1."parentBrenkId"
		) AS f
		LEFT JOIN tbl_brenk AS g2 ON f.q1 = g2."parentBrenkId"
)";

}  // namespace

const std::array<ViewDefinition, 6> kProjectViews = {{
    {"v_highlight", kHighlight},
    {"v_highlight_query", kHighlightQuery},
    {"v_highlight_overlap", kHighlightOverlap},
    {"v_metadata_key_occurrences", kMetadataKeyOccurrences},
    {"v_metadata_overview", kMetadataOverview},
    {"v_brenk_hierarchy", kBrenkHierarchy},
}};

}  // namespace models
