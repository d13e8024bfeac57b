#pragma once
// The signed-in session on disk: oauth-session.json in the data directory, one
// line of Base64(IV ‖ AES-256-CBC(compact JSON)), written atomically with mode
// 0600. Loading migrates a plain-JSON file, the earlier generation's
// oauth-tokens.json stores and a credential-store entry, once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

struct StoredSession {
  std::string access_token;
  std::string refresh_token;  // empty: none
  std::int64_t expires_at = 0;  // ms since the Unix epoch
  std::optional<std::string> user_info;  // JSON text; nothing for none or null
};

// Compact JSON, keys sorted, user_info always present (null for none).
std::string stored_session_to_json(const StoredSession& session);
// The four keys as given (others ignored); a duplicate key, a missing key, text
// that is not text or an expires_at that is not a 64-bit integer is an error.
Result<StoredSession> stored_session_from_json(std::string_view text);

Result<std::filesystem::path> session_file_path();
Status save_session(const StoredSession& session);
Result<std::optional<StoredSession>> load_session();
// Deletes the file, the credential entry and the legacy stores (so a later load
// does not sign the old account back in); never fails.
Status clear_session_storage();

// The start derives the session key ahead: call this on the starting thread, then run
// the returned work on a worker. The first load or save with the same user key waits
// for that key and takes it instead of deriving it again (the derivation is made
// slow on purpose). Without a stored session or a user key nothing is derived.
std::function<void()> begin_session_key_preparation();

// Read-modify-write of the stored session under the one writer lock: `change` gets
// the stored session (nothing when there is none) and answers what to save (nothing:
// save nothing).
using SessionChange = std::function<std::optional<StoredSession>(std::optional<StoredSession>)>;
Status update_stored_session(const SessionChange& change);

// The earlier generation's credential entry (service "pixtrove", user
// "oauth_session_v2"): read once for migration, deleted after it, never written.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> read_password(const std::string& service, const std::string& user) = 0;
  virtual void remove(const std::string& service, const std::string& user) = 0;
};
// The store in use; by default one that holds no entries.
CredentialStore& credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

// Where oauth-tokens.json stores of the earlier generation are looked for, in order.
std::vector<std::filesystem::path> legacy_token_store_paths();

}  // namespace pixtrove
