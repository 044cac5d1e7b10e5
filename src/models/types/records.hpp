#pragma once
// The fourteen entity records of a project and helpers over all of them.
#include <type_traits>

#include "models/types/brenk.hpp"
#include "models/types/brenk_shortcut_key.hpp"
#include "models/types/chat_message.hpp"
#include "models/types/group.hpp"
#include "models/types/group_brenk.hpp"
#include "models/types/highlight.hpp"
#include "models/types/memo.hpp"
#include "models/types/preference.hpp"
#include "models/types/question.hpp"
#include "models/types/question_answer.hpp"
#include "models/types/record_kinds.hpp"
#include "models/types/result_rows.hpp"
#include "models/types/source.hpp"
#include "models/types/source_metadata.hpp"
#include "models/types/source_metadata_key.hpp"
#include "models/types/source_metadata_value.hpp"
#include "storage/connection.hpp"
#include "storage/result.hpp"

namespace models::types {

// Calls fn(std::type_identity<R>{}) for each record type R in migration order (the order of
// TOLVANE_RECORD_KINDS).
template <class Fn>
void ForEachRecordType(Fn&& fn) {
#define TOLVANE_VISIT_RECORD_(Type, ...) fn(std::type_identity<Type>{});
  TOLVANE_RECORD_KINDS(TOLVANE_VISIT_RECORD_, TOLVANE_VISIT_RECORD_)
#undef TOLVANE_VISIT_RECORD_
}

// Creates missing tables and adds missing columns for the fourteen records, in the order
// above. Every table is tried; the first failure is returned.
storage::Result<void> MigrateAll(storage::Executor& db);

}  // namespace models::types
