// KeyStore: where the account's refresh token is kept, as one secret text
// (the `StoredSecret` JSON).
//
// Two modes, fixed at construction:
// - file store: only the private file `account.secret` in the data
//   directory (written through `paths::write_private`, mode 0600);
// - credential store: an item of the system's credential store, keyed by the
//   account name ("account:{host id}"), with the same file as the fallback
//   whenever the credential store cannot be used.
// Linux has no credential store the core uses, so `make` always gives the
// file store there; the credential-store mode runs behind the small
// `CredentialStore` interface (tests give it an in-memory store).
//
// Failures returned are the file's own ("reading {path}: ...", "writing
// {path}: ...", "removing {path}: ..."); a failing credential store never
// fails `get` or `set` (it is logged at warn level, "OS keychain
// unavailable; using file fallback" or "OS keychain unavailable; storing
// refresh token in a 0600 file", and the file is used instead). `clear`
// counts a missing item or file as success and returns any other failure of
// either.
//
// No lock: the file is replaced by a rename, so a concurrent reader sees the
// old or the new text. Every call blocks its thread for the file or
// credential-store operation: call it off the io threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kelvo::account {

// The operations the credential-store mode needs, each on the item of the
// given account name.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's text; nothing when there is no item; a failure otherwise.
  virtual Result<std::optional<std::string>> read(const std::string& account) = 0;
  // Creates the item or replaces its text.
  virtual Result<void> write(const std::string& account, const std::string& text) = 0;
  // Deletes the item; false when there was none.
  virtual Result<bool> remove(const std::string& account) = 0;
};

struct KeyStore {
  std::string account;  // "account:" followed by the host id
  std::filesystem::path data_dir;
  bool file_backed = true;
  // Set exactly in the credential-store mode.
  std::shared_ptr<CredentialStore> credentials;

  // The store of this system: the file store (see above). `file_store` and
  // `KELVO_KEYSTORE=file` ask for it explicitly.
  static KeyStore make(std::string account, std::filesystem::path data_dir, bool file_store);
  // The credential-store mode over `credentials`, unless `file_store` or
  // `KELVO_KEYSTORE=file` (exactly) selects the file store.
  static KeyStore with_credentials(std::string account, std::filesystem::path data_dir, bool file_store,
                                   std::shared_ptr<CredentialStore> credentials);

  std::filesystem::path file() const { return data_dir / "account.secret"; }

  // The secret, or nothing when none is stored. A file holding only blanks
  // gives the empty text.
  Result<std::optional<std::string>> get() const;
  Result<void> set(const std::string& text) const;
  Result<void> clear() const;
};

}  // namespace kelvo::account
