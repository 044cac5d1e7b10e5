#pragma once
// The fourteen record kinds of a project, listed once. Everything that walks all records
// (migration, snapshot lists and their JSON keys, identifier counters, GraphQL object types)
// is generated from this list, so a kind cannot be forgotten in one of them.
//
// TOLVANE_RECORD_KINDS(RECORD, NUMBERED) calls, in migration and snapshot order:
//   RECORD(Type, ListMember, "snapshot_key")            records without a numeric identifier
//   NUMBERED(Type, ListMember, "snapshot_key", counter) records with one: `counter` is the
//                                                       position of its identifier counter
// Type is the record struct in models::types and also the name of its GraphQL object type;
// ListMember is its list in `models::TolvaneProject`; the snapshot key is that list's JSON key.
// Counter positions follow the order in which the counters are printed, not this list's.
// A macro that takes `(Type, ListMember, key, ...)` serves as both arguments.
#define TOLVANE_RECORD_KINDS(RECORD, NUMBERED)                                  \
  NUMBERED(Highlight, Highlights, "highlights", 0)                              \
  NUMBERED(GroupBrenk, GroupBrenks, "group_brenks", 2)                          \
  NUMBERED(Group, Groups, "groups", 3)                                          \
  NUMBERED(Memo, Memos, "memos", 4)                                             \
  RECORD(Preference, Preferences, "preferences")                                \
  NUMBERED(QuestionAnswer, QuestionAnswers, "question_answers", 7)              \
  NUMBERED(Question, Questions, "questions", 6)                                 \
  RECORD(BrenkShortcutKey, BrenkShortcutKeys, "brenk_shortcut_keys")            \
  NUMBERED(Brenk, Brenks, "brenks", 1)                                          \
  NUMBERED(Source, Sources, "sources", 5)                                       \
  NUMBERED(SourceMetadata, SourceMetadatas, "source_metadatas", 8)              \
  NUMBERED(SourceMetadataKey, SourceMetadataKeys, "source_metadata_keys", 9)    \
  NUMBERED(SourceMetadataValue, SourceMetadataValues, "source_metadata_values", 10) \
  NUMBERED(ChatMessage, ChatMessages, "chat_messages", 11)

// An argument of TOLVANE_RECORD_KINDS for the kinds to leave out.
#define TOLVANE_SKIP_RECORD_KIND(...)
