/*
 * Keeps one session record in an encrypted file and brings sessions from older storage forms over
 * to it. Saving, loading, updating and clearing take the same recursive lock, and the functions
 * named `_locked` expect it to be held. A load tries the session file, then the legacy stores,
 * then the credential entry, and a session found in an older form goes back through save_locked.
 * Reading and writing both get their key from session_key_for, which uses up a key prepared ahead
 * if one is waiting and otherwise derives it on the spot.
 */
#include "services/account/session_store.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <future>
#include <set>
#include <vector>

#include "core/bounded_file.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/user_key.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "platform/xdg_dirs.h"
#include "services/account/oauth_session_crypto.h"
#include "core/text_file.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::oauth_client";
constexpr const char* kFileName = "oauth-session.json";
constexpr const char* kKeyringService = "pixtrove";
constexpr const char* kKeyringUser = "oauth_session_v2";
// A session is a few kilobytes; anything far beyond is not ours.
constexpr std::size_t kStoreFileCap = 1u << 20;
// Objects and arrays count together, so 64 open containers pass and opening the 65th is refused.
constexpr std::size_t kMaxJsonDepth = 64;

using json = nlohmann::json;

// Recursive because update_stored_session runs its callback with the lock held; a callback that
// calls load_session or save_session on the same thread would otherwise deadlock.
std::recursive_mutex& writer_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Stands in until a real store is installed, so callers of credential_store() need no null check
// and the credential step of a load simply finds nothing.
class EmptyCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read_password(const std::string&, const std::string&) override { return std::nullopt; }
  void remove(const std::string&, const std::string&) override {}
};

std::shared_ptr<CredentialStore>& store_slot() {
  static std::shared_ptr<CredentialStore> store = std::make_shared<EmptyCredentialStore>();
  return store;
}

// Parses JSON, refusing duplicate keys at any level and nesting beyond the cap.
Result<json> parse_strict(std::string_view text) {
  // One set of keys per open container. Arrays push an empty set too, so that the pop at either
  // kind of end matches its start.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false, too_deep = false;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::array_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: keys.pop_back(); break;
      case json::parse_event_t::key:
        // Only the innermost object's set is asked: {"a":1,"a":2} is flagged at the second key,
        // while {"a":{"a":1}} passes because the inner object has its own set.
        if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    if (keys.size() > kMaxJsonDepth) too_deep = true;
    // The flag is never reset, so events after the cap are refused as well. What the parser then
    // returns is incomplete, which is why the depth error is tested before the other two.
    return !too_deep;
  };
  // The final false turns exceptions off; a syntax error comes back as a discarded value instead.
  json value = json::parse(text.begin(), text.end(), check, false);
  if (too_deep) return AppError::json("nesting deeper than 64 levels");
  if (value.is_discarded()) return AppError::json("syntax error in the session record");
  if (duplicate) return AppError::json("duplicate key in the session record");
  return value;
}

Result<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return AppError::json(std::string("missing field `") + key + "`");
  if (!it->is_string()) return AppError::json(std::string("invalid type of `") + key + "`: expected a string");
  return it->get<std::string>();
}

Result<std::int64_t> integer_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return AppError::json(std::string("missing field `") + key + "`");
  // The parser keeps non-negative integers as unsigned, so 9223372036854775808 would turn negative
  // if read as signed and is refused here, while 9223372036854775807 passes. A number written as
  // 1.0 is floating point and is refused too.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
    return it->get<std::int64_t>();
  }
  return AppError::json(std::string("invalid type of `") + key + "`: expected a 64-bit integer");
}

std::optional<std::string> optional_json_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  // The value is kept as JSON text, so a string keeps its quotes and stored_session_to_json can
  // parse it back unchanged.
  return it->dump();
}

// The store's session; nothing when its `tokens` is null or absent.
Result<std::optional<StoredSession>> session_from_legacy_store(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return AppError::json("legacy store is not an object");
  auto tokens = parsed->find("tokens");
  if (tokens == parsed->end() || tokens->is_null()) return std::optional<StoredSession>();
  if (!tokens->is_object()) return AppError::json("invalid type of `tokens`");
  // The three required fields match those of stored_session_from_json but use camelCase names; the
  // first one that fails ends the read with its own error.
  auto access = text_member(*tokens, "accessToken");
  if (!access) return access.error();
  auto refresh = text_member(*tokens, "refreshToken");
  if (!refresh) return refresh.error();
  auto expires = integer_member(*tokens, "expiresAt");
  if (!expires) return expires.error();
  return std::optional<StoredSession>(
      StoredSession{*access, *refresh, *expires, optional_json_member(*tokens, "userInfo")});
}

// A store file must be ours: a regular file of this user, not a link, not huge.
Result<std::string> read_store_file(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so for a link the owner compared is the link's and not its
  // target's. If lstat fails, no verdict is given here and the bounded read below reports the
  // outcome.
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return AppError::io(path.string() + ": owned by another user");
  }
  auto text = read_bounded_regular_file(path, BoundedReadOptions{kStoreFileCap, true});
  if (text && !is_valid_utf8(*text)) return AppError::other("stream did not contain valid UTF-8");
  return text;
}

Result<std::filesystem::path> data_dir() {
  auto dir = resolve_data_dir();
  if (!dir) return AppError::other(dir.error().message());
  return *dir;
}

// The derived key travels with the user key it came from, so session_key_for can tell whether it
// still fits.
struct PreparedKey {
  UserKey user_key{};
  SessionKey session_key{};
};
using PreparedKeyFuture = std::shared_future<std::optional<PreparedKey>>;

// Held only while the slot is filled or emptied, never during a derivation or a wait.
std::mutex& prepared_key_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<PreparedKeyFuture>& prepared_key_slot() {
  static std::optional<PreparedKeyFuture> slot;  // guarded by prepared_key_lock()
  return slot;
}

// The prepared key when it was made from this user key (used once), else a fresh derivation.
SessionKey session_key_for(const UserKey& user_key) {
  std::optional<PreparedKeyFuture> pending;
  {
    std::lock_guard lock(prepared_key_lock());
    // Swapping the future out under the lock means one caller at most gets it; later calls find
    // the slot empty. The wait follows after the lock is released.
    pending.swap(prepared_key_slot());
  }
  if (pending) {
    std::optional<PreparedKey> prepared = pending->get();
    // The user key may have been replaced since the preparation ran. A mismatch, like an empty
    // result, falls through to a fresh derivation.
    if (prepared && CRYPTO_memcmp(prepared->user_key.data(), user_key.data(), user_key.size()) == 0) {
      // Copied out before the wipe on the next line, which clears the session key along with the
      // user key.
      const SessionKey key = prepared->session_key;
      OPENSSL_cleanse(&*prepared, sizeof *prepared);
      return key;
    }
    if (prepared) OPENSSL_cleanse(&*prepared, sizeof *prepared);
  }
  return derive_session_key(user_key);
}

// A missing user key is an error here, whereas save_locked creates one: a new key could not
// decrypt text written under an earlier one.
Result<SessionKey> key_for_reading(const std::filesystem::path& dir) {
  auto key = load_user_key(user_key_path(dir));
  if (!key) return AppError::other(key.error().message());
  if (!key->has_value()) return AppError::other("the user key file is missing");
  return session_key_for(**key);
}

// The caller holds writer_lock(). The directory comes first because the user key lives in it
// beside the session file, and the file is written only after key and encryption have succeeded,
// so a failure in those steps leaves the stored session untouched.
Status save_locked(const StoredSession& session) {
  auto path = session_file_path();
  if (!path) return path.error();
  if (auto made = ensure_private_dir(path->parent_path()); !made) return AppError::other(made.error().message());
  auto user_key = load_or_create_user_key(user_key_path(path->parent_path()));
  if (!user_key) return AppError::other(user_key.error().message());
  auto text = encrypt_session_payload(session_key_for(*user_key), stored_session_to_json(session));
  if (!text) return text.error();
  // The newline is not part of the Base64 text; load_session_file trims it off before decrypting.
  if (auto written = platform::write_file_atomically(*path, *text + "\n"); !written) {
    return AppError::other(written.error().message());
  }
  log::info(kTarget, "OAuth session saved (encrypted) to {}", path->string());
  return Status::success();
}

// A failed write is only logged, because the callers already hold a usable session and return it
// either way.
void persist_migrated(const StoredSession& session) {
  if (auto saved = save_locked(session); !saved) {
    log::warn(kTarget, "Failed to persist migrated OAuth session: {}", saved.error().message());
  }
}

// Step of the load that reads oauth-session.json itself; nothing means go on.
std::optional<StoredSession> load_session_file(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and goes on to
  // read_store_file instead of passing for a missing file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  auto text = read_store_file(path);
  if (!text) {
    log::warn(kTarget, "Failed to read oauth-session.json: {}", text.error().message());
    return std::nullopt;
  }
  const std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  // A placeholder, since a Result must hold something; both branches below overwrite it.
  Result<StoredSession> session = AppError::other("");
  // The Base64 alphabet has no '{', so the first character is enough to tell a plain JSON record
  // from an encrypted one.
  if (trimmed.front() == '{') {
    log::info(kTarget, "Found plain-text OAuth session — will migrate to encrypted storage");
    session = stored_session_from_json(trimmed);
    // The plain file is replaced only once its content has parsed, and the encrypted text goes to
    // the same path.
    if (session) persist_migrated(*session);
  } else {
    auto key = key_for_reading(path.parent_path());
    // If the key could not be had, its error is carried through both steps, so the warning below
    // names the first cause.
    auto plain = key ? decrypt_session_payload(*key, trimmed) : Result<std::string>(key.error());
    session = plain ? stored_session_from_json(*plain) : Result<StoredSession>(plain.error());
  }
  // A broken session file is not an error for the caller: load_locked goes on to the older stores.
  if (!session) {
    log::warn(kTarget, "Failed to read oauth-session.json: {}", session.error().message());
    return std::nullopt;
  }
  log::info(kTarget, "Loaded OAuth session from storage");
  return std::move(session).value();
}

// The legacy stores: an unreadable one ends the load with its error.
Result<std::optional<StoredSession>> load_legacy_stores(const std::filesystem::path& dir) {
  for (const auto& candidate : legacy_token_store_paths()) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) continue;
    log::info(kTarget, "Found legacy Electron OAuth store — migrating from {}", candidate.string());
    auto text = read_store_file(candidate);
    if (!text) return AppError::other(text.error().message());
    auto key = key_for_reading(dir);
    auto plain = key ? decrypt_session_payload(*key, *text) : Result<std::string>(key.error());
    // The decrypted bytes are checked before parsing, and bad ones turn the success into an error,
    // so this store is logged and skipped like one that failed to decrypt.
    if (plain && !is_valid_utf8(*plain)) plain = AppError::other("electron oauth store utf8: invalid UTF-8");
    auto session = plain ? session_from_legacy_store(*plain) : Result<std::optional<StoredSession>>(plain.error());
    if (!session) {
      log::warn(kTarget, "Failed to read legacy Electron OAuth store: {}", session.error().message());
      continue;
    }
    if (!session->has_value()) {
      log::warn(kTarget, "Legacy Electron OAuth store had no tokens");
      continue;
    }
    // The legacy file stays where it is. Once this save succeeds, later loads find the session
    // file first and do not get this far; clear_session_storage removes the old file.
    persist_migrated(**session);
    log::info(kTarget, "Loaded OAuth session from storage");
    return std::move(session).value();
  }
  return std::optional<StoredSession>();
}

// An entry that does not parse stays in the store and counts as no session.
std::optional<StoredSession> load_credential_entry() {
  auto password = credential_store().read_password(kKeyringService, kKeyringUser);
  if (!password) return std::nullopt;
  log::info(kTarget, "Found legacy keyring OAuth session — migrating to encrypted file");
  auto session = stored_session_from_json(*password);
  if (!session) return std::nullopt;
  credential_store().remove(kKeyringService, kKeyringUser);
  persist_migrated(*session);
  log::info(kTarget, "Loaded OAuth session from storage");
  return std::move(session).value();
}

// The caller holds writer_lock(), since each of the three sources may lead to a save. The first
// source that yields a session wins.
Result<std::optional<StoredSession>> load_locked() {
  auto path = session_file_path();
  if (!path) return path.error();
  log::debug(kTarget, "Looking for OAuth session at: {}", path->string());
  if (auto session = load_session_file(*path)) return std::optional<StoredSession>(std::move(*session));
  auto legacy = load_legacy_stores(path->parent_path());
  // Returns for two cases at once, an error or a session found; only a clean "nothing" lets the
  // credential entry be tried.
  if (!legacy || legacy->has_value()) return legacy;
  if (auto session = load_credential_entry()) return std::optional<StoredSession>(std::move(*session));
  log::info(kTarget, "No OAuth session found");
  return std::optional<StoredSession>();
}

}  // namespace

std::string stored_session_to_json(const StoredSession& session) {
  json object = json::object();  // std::map keys: written in alphabetical order
  object["access_token"] = session.access_token;
  object["expires_at"] = session.expires_at;
  object["refresh_token"] = session.refresh_token;
  // user_info is embedded as JSON and not as a quoted string: the text {"id":7} is written as
  // "user_info":{"id":7}. Text that does not parse becomes null on the next line, so it cannot
  // stop the tokens from being saved.
  object["user_info"] = session.user_info ? json::parse(*session.user_info, nullptr, false) : json(nullptr);
  if (object["user_info"].is_discarded()) object["user_info"] = nullptr;
  // An indent of -1 gives one compact line, and the replace handler substitutes invalid UTF-8
  // where dump would otherwise throw.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Plain files, decrypted payloads and the credential entry are all read here and so obey the same
// rules. Only types are checked: empty tokens and a negative expires_at are accepted.
Result<StoredSession> stored_session_from_json(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return AppError::json("the session record is not an object");
  auto access = text_member(*parsed, "access_token");
  if (!access) return access.error();
  auto refresh = text_member(*parsed, "refresh_token");
  if (!refresh) return refresh.error();
  auto expires = integer_member(*parsed, "expires_at");
  if (!expires) return expires.error();
  return StoredSession{*access, *refresh, *expires, optional_json_member(*parsed, "user_info")};
}

Result<std::filesystem::path> session_file_path() {
  auto dir = data_dir();
  if (!dir) return dir.error();
  return *dir / kFileName;
}

Status save_session(const StoredSession& session) {
  std::lock_guard lock(writer_lock());
  return save_locked(session);
}

std::function<void()> begin_session_key_preparation() {
  // Shared because std::function needs a copyable target and a promise can only be moved.
  auto promise = std::make_shared<std::promise<std::optional<PreparedKey>>>();
  {
    std::lock_guard lock(prepared_key_lock());
    // The slot is filled before this function returns, so a load that starts afterwards waits for
    // the result even if the worker has not begun.
    prepared_key_slot() = promise->get_future().share();
  }
  // Must be run exactly once: session_key_for blocks until the promise is set, and setting it
  // twice throws. It must not take writer_lock(), because a load waiting for this key is holding
  // that lock.
  return [promise] {
    std::optional<PreparedKey> prepared;
    try {
      std::error_code ec;
      auto path = session_file_path();
      if (path && std::filesystem::exists(*path, ec)) {
        auto user_key = load_user_key(user_key_path(path->parent_path()));
        if (user_key && user_key->has_value()) prepared = PreparedKey{**user_key, derive_session_key(**user_key)};
      }
    } catch (...) {
      prepared.reset();  // a waiting load derives the key itself
    }
    // Reached on each path, with an empty value when there was nothing to derive or something
    // threw, so a waiting load is released.
    promise->set_value(prepared);
    if (prepared) OPENSSL_cleanse(&*prepared, sizeof *prepared);
  };
}

Result<std::optional<StoredSession>> load_session() {
  // Loads may migrate (and so write); they take the writer lock like every writer.
  std::lock_guard lock(writer_lock());
  return load_locked();
}

// `change` runs with the lock held, so no other save can slip in between the read and the write.
// It is not called when the load fails, and an empty answer counts as success.
Status update_stored_session(const SessionChange& change) {
  std::lock_guard lock(writer_lock());
  auto loaded = load_locked();
  if (!loaded) return loaded.error();
  auto next = change(std::move(*loaded));
  if (!next) return Status::success();
  return save_locked(*next);
}

Status clear_session_storage() {
  std::lock_guard lock(writer_lock());
  std::error_code ec;
  // The error code overload keeps missing files and failed deletions from throwing, and without a
  // session path the other places are still cleared. The user key file is not touched.
  if (auto path = session_file_path()) std::filesystem::remove(*path, ec);
  credential_store().remove(kKeyringService, kKeyringUser);
  for (const auto& legacy : legacy_token_store_paths()) std::filesystem::remove(legacy, ec);
  log::info(kTarget, "OAuth session cleared from data directory");
  return Status::success();
}

CredentialStore& credential_store() { return *store_slot(); }
// The slot gives up its share of the old store, so references taken from credential_store()
// earlier must not be used afterwards unless someone else keeps that store alive.
void set_credential_store(std::shared_ptr<CredentialStore> store) { store_slot() = std::move(store); }

// A base directory that is not available adds nothing, so the list may be empty. Order matters:
// load_legacy_stores stops at the first store that yields a session.
std::vector<std::filesystem::path> legacy_token_store_paths() {
  std::vector<std::filesystem::path> paths;
  if (auto config = platform::xdg_config_home()) {
    paths.push_back(*config / "pixtrove.app" / "oauth-tokens.json");
    paths.push_back(*config / "pixtrove" / "oauth-tokens.json");
  }
  if (auto program_data = platform::absolute_env_dir("PROGRAMDATA")) {
    paths.push_back(*program_data / "pixtrove.app" / "oauth-tokens.json");
    paths.push_back(*program_data / "pixtrove" / "oauth-tokens.json");
  }
  return paths;
}

}  // namespace pixtrove
