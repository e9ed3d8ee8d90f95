#pragma once

#include <functional>
#include <memory>

#include "relay/storage/postgres/pg_db.h"
#include "relay/storage/storage.h"

namespace lockwell::relay_server::pg {

// Hands a connection back to its pool once its transaction is over; a null pointer means the
// connection was closed (its state was unknown) and its slot is free again.
using GiveBack = std::function<void(std::unique_ptr<Connection>)>;

// A Transaction over a connection whose BEGIN is sent (begin_with_next) or has run; read_only
// when it began READ ONLY. Destroying it without a commit rolls back; either way the
// connection goes to give_back. holds_write_lock: the session took kTakeWriteLock before the
// transaction began; it is released once the transaction has ended (or, when that fails, with
// the connection, which is then closed).
std::unique_ptr<Transaction> make_transaction(std::unique_ptr<Connection> connection,
                                              bool read_only, bool holds_write_lock,
                                              GiveBack give_back);

}  // namespace lockwell::relay_server::pg
