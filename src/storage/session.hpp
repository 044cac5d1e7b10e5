#pragma once
// Internal: a database handle pinned to one transaction (see Transaction).
#include "storage/connection.hpp"

namespace storage::detail {

class Session : public Executor {
 public:
  // Ends the transaction; the handle is released when the session is destroyed.
  virtual Result<void> CommitTx() = 0;
  virtual Result<void> RollbackTx() = 0;
  // See Transaction::Lost.
  virtual bool Lost() const { return false; }
};

// Error text of a statement that cannot run because the handle was closed.
inline Error ClosedError() { return Error("sql: database is closed", Error::Code::kConnection); }

}  // namespace storage::detail
