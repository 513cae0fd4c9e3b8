/*
 * Reads, writes and deletes one secret text, deciding on each call between a credential store and
 * a private file. The methods test the `credentials` pointer, not `file_backed`, so the factories
 * must keep the two in agreement. `get` and `set` fall through to the file when the credential
 * store gives no result, and `clear` therefore has to cover both places.
 */
#include "core/account/key_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/env.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "core/log/log.h"
#include "core/paths/write_private.h"

namespace kelvo::account {

namespace fs = std::filesystem;

namespace {

bool file_asked(bool file_store) { return file_store || env_text("KELVO_KEYSTORE") == "file"; }

// Keeps "no file" (an empty optional) apart from "cannot read it" (a failure), so a permission
// problem is not taken for a missing secret.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  // Plain descriptors: a stream would throw on a folder in the file's place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno).context("reading " + path.string());
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A folder in the file's place opens without error and fails here, on the first read.
    if (n < 0) return os_error(errno).context("reading " + path.string());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a multi-byte character may be split between two 4096-byte
  // reads.
  if (!is_valid_utf8(text)) return Error("not UTF-8 text").context("reading " + path.string());
  return std::optional<std::string>(std::string(trim_white_space(text)));
}

Result<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error(ec.message()).context("removing " + path.string());
  }
  return ok();
}

}  // namespace

KeyStore KeyStore::make(std::string account, fs::path data_dir, bool) {
  // No credential store on this system: the file store whatever was asked.
  KeyStore k;
  k.account = std::move(account);
  k.data_dir = std::move(data_dir);
  k.file_backed = true;
  return k;
}

KeyStore KeyStore::with_credentials(std::string account, fs::path data_dir, bool file_store,
                                    std::shared_ptr<CredentialStore> credentials) {
  KeyStore k;
  k.account = std::move(account);
  k.data_dir = std::move(data_dir);
  // A null `credentials` also selects the file, so credential mode always has a store to call.
  k.file_backed = file_asked(file_store) || !credentials;
  if (!k.file_backed) k.credentials = std::move(credentials);
  return k;
}

Result<std::optional<std::string>> KeyStore::get() const {
  if (credentials) {
    auto item = credentials->read(account);
    // A missing item is not logged but still leads to the file, where an earlier `set` may have
    // put the secret while the credential store was failing. An item with empty text counts as
    // found.
    if (item && *item) return item;
    if (!item) {
      log::warn(log::kCore, "OS keychain unavailable; using file fallback", {{"error", item.error().message()}});
    }
  }
  return read_file(file());
}

Result<void> KeyStore::set(const std::string& text) const {
  if (credentials) {
    auto written = credentials->write(account, text);
    if (written) {
      // No stale copy stays behind; a failure here changes nothing.
      std::error_code ignored;
      // If it stayed, `get` would return this older secret whenever the credential store later
      // failed to read.
      fs::remove(file(), ignored);
      return ok();
    }
    log::warn(log::kCore, "OS keychain unavailable; storing refresh token in a 0600 file",
              {{"error", written.error().message()}});
  }
  return paths::write_private(file(), text);
}

Result<void> KeyStore::clear() const {
  if (credentials) {
    // A missing item is what clearing wants; any other failure would leave
    // the secret behind while sign-out reports success.
    auto removed = credentials->remove(account);
    // Tests for failure, not for the returned value: `false` (no item) goes on to the file. A
    // failure returns before the file is touched.
    if (!removed) return std::move(removed).error().context("removing the credential-store item");
  }
  // Needed in credential mode too, because `set` may have fallen back to the file.
  return remove_file(file());
}

}  // namespace kelvo::account
