/*
 * Builds the list field that returns the rows of one question and source within a text window;
 * highlights and memos both use it. WindowField takes the entity's reader as a plain function
 * pointer, packs the four arguments into a SourceWindow, and passes it to the reader along with
 * the project's offline flag. All four arguments are declared non-null, yet the resolver still
 * returns null without an error if any of them is missing or not an integer.
 */
#pragma once
// The source-window field that highlights and memos share.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_server/queries/common.hpp"
#include "models/queries/highlight_queries.hpp"

namespace data_server::queries::detail {

// Readers are plain functions, so the resolver captures only this pointer.
template <class T>
using WindowRead = std::vector<T> (*)(storage::Executor&, bool, const models::queries::SourceWindow&);

// `<entity>QueryListWithOffset(questionId, sourceId, sourceOffset, sourceLength)`: the rows of one
// source and question inside the window, cut at its edges, positions relative to its start.
template <class T>
graphql::Field WindowField(std::string name, std::string description, graphql::TypePtr type, WindowRead<T> read) {
  return {.name = std::move(name),
          .type = graphql::ListOf(std::move(type)),
          .args = {{.name = "questionId", .type = graphql::NonNull(graphql::Int())},
                   {.name = "sourceId", .type = graphql::NonNull(graphql::Int())},
                   {.name = "sourceOffset", .type = graphql::NonNull(graphql::Int())},
                   {.name = "sourceLength", .type = graphql::NonNull(graphql::Int())}},
          .description = std::move(description),
          .resolve = [read](const graphql::ResolveParams& p) -> graphql::Result {
            auto questionId = IntArg(p.args, "questionId");
            auto sourceId = IntArg(p.args, "sourceId");
            auto offset = IntArg(p.args, "sourceOffset");
            auto length = IntArg(p.args, "sourceLength");
            if (!questionId || !sourceId || !offset || !length) return graphql::Value();
            auto project = EnvOf(p).Use();
            if (!project) return graphql::Result::Error(kNoProjectOpen);
            models::queries::SourceWindow w{
                .sourceID = *sourceId, .questionID = *questionId, .offset = *offset, .length = *length};
            // The reader returns rows directly, so no read error reaches the client from a window
            // field.
            return graphql::Value::Records(read(*project->db, project->offline, w));
          }};
}

}  // namespace data_server::queries::detail
