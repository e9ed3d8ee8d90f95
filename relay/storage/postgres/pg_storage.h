#pragma once

#include <memory>
#include <string_view>

#include "relay/storage/storage.h"

namespace lockwell::relay_server::pg {

// Connects to the PostgreSQL database at url (a libpq URI), brings its schema up to date and
// answers a Storage with a pool of at most options.pool_size connections. Connections that
// break (the server restarted, the network failed) are dropped and replaced on the next
// transaction, so the relay recovers by itself once the server is back.
[[nodiscard]] StorageResult<std::unique_ptr<Storage>> open_postgres(std::string_view url,
                                                                    const StorageOptions& options);

}  // namespace lockwell::relay_server::pg
