#pragma once
// A connection that fails its N-th statement, for proving that an operation broken off at any
// point leaves nothing half-written and reports the failure. Statements run on the connection
// itself and inside its transactions count alike; BEGIN and COMMIT count too, since a commit
// that fails must be reported as much as an insert that fails. The injected failure happens
// before the wrapped handle sees the statement, as a lost connection or a full disk would.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "storage/connection.hpp"
#include "storage/session.hpp"

namespace testdb {

// Counts statements and says when one must fail. Shared by a connection and its transactions.
class FaultPlan {
 public:
  // fail_at 0: nothing fails, only counted.
  explicit FaultPlan(int fail_at = 0) : fail_at_(fail_at) {}

  // The text of the injected failure, so that a test can tell it from a real one.
  static constexpr std::string_view kMessage = "injected fault";

  // True when this statement is the one that fails (counted either way); it is then kept.
  bool Next(std::string_view sql) {
    if (++count_ != fail_at_) return false;
    failed_sql_ = std::string(sql);
    return true;
  }
  int Count() const { return count_; }
  bool Fired() const { return fail_at_ > 0 && count_ >= fail_at_; }
  // The text of the statement that was failed.
  const std::string& FailedStatement() const { return failed_sql_; }

  static storage::Error Failure(std::string_view sql) {
    return storage::Error(std::string(kMessage) + ": " + std::string(sql.substr(0, 60)),
                          storage::Error::Code::kConnection);
  }

 private:
  std::atomic<int> count_{0};
  int fail_at_;
  std::string failed_sql_;
};

namespace detail {

class FaultySession final : public storage::detail::Session {
 public:
  FaultySession(storage::Transaction inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  storage::Dialect GetDialect() const override { return inner_.GetDialect(); }
  storage::Result<std::int64_t> ExecRefs(std::string_view sql,
                                         std::span<const storage::ValueRef> args) override {
    if (plan_->Next(sql)) return FaultPlan::Failure(sql);
    return inner_.ExecRefs(sql, args);
  }
  storage::Result<void> EachRow(std::string_view sql, std::span<const storage::ValueRef> args,
                                storage::RowHandler& rows) override {
    if (plan_->Next(sql)) return FaultPlan::Failure(sql);
    return inner_.EachRow(sql, args, rows);
  }
  storage::Result<void> CommitTx() override {
    // A commit that does not happen leaves the transaction to be rolled back when it ends.
    if (plan_->Next("COMMIT")) return FaultPlan::Failure("COMMIT");
    return inner_.Commit();
  }
  storage::Result<void> RollbackTx() override { return inner_.Rollback(); }

 private:
  storage::Transaction inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace detail

class FaultyConnection final : public storage::Connection {
 public:
  FaultyConnection(std::shared_ptr<storage::Connection> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  storage::Dialect GetDialect() const override { return inner_->GetDialect(); }
  storage::Result<std::int64_t> ExecRefs(std::string_view sql,
                                         std::span<const storage::ValueRef> args) override {
    if (plan_->Next(sql)) return FaultPlan::Failure(sql);
    return inner_->ExecRefs(sql, args);
  }
  storage::Result<void> EachRow(std::string_view sql, std::span<const storage::ValueRef> args,
                                storage::RowHandler& rows) override {
    if (plan_->Next(sql)) return FaultPlan::Failure(sql);
    return inner_->EachRow(sql, args, rows);
  }
  storage::Result<storage::Transaction> Begin() override {
    if (plan_->Next("BEGIN")) return FaultPlan::Failure("BEGIN");
    auto tx = inner_->Begin();
    if (!tx) return tx.error();
    return storage::Transaction(std::make_unique<detail::FaultySession>(std::move(*tx), plan_));
  }
  storage::Result<void> Close() override { return inner_->Close(); }
  bool IsClosed() const override { return inner_->IsClosed(); }

 private:
  std::shared_ptr<storage::Connection> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace testdb
