// The owner of the current configuration and of config.json.
//
// Readers get private copies (`Get`); writers change a copy inside
// `Update`, which completes it, validates it and writes the file before
// publishing it. So readers never see a half-made or invalid configuration,
// and the file always equals what is in memory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "config/config.h"
#include "util/error.h"

namespace tq {

// Reads the file (a missing file reads as "{}"), decodes it, refuses a newer
// format version and applies the defaults. No validation, no identity.
// Errors: "<path>: <decoder message>",
// "<path>: config version N is newer than this program supports", or the
// read error.
Result<Config> loadConfigFile(const std::string& path);

// The deep copy that saving and loading would give.
Config clone(const Config& cfg);

class Store {
 public:
  using Observer = std::function<void(const Config& previous, const Config& current)>;
  using Change = std::function<Status(Config&)>;

  // A copy of the current configuration; the caller owns it.
  Config Get() const;

  // Runs change on a copy; on success completes and validates the copy,
  // writes the file and makes the copy current. The change's own error is
  // returned unchanged; a broken rule becomes a user error with the rule's
  // message; a write failure is returned as is. On any failure memory and
  // file stay as they were. Updates are serialised, file writes included;
  // change must not call back into this store.
  Status Update(const Change& change);

  // Loads and validates the file again and makes it current (after another
  // process changed it). Does not write. On failure the current
  // configuration stays.
  Status Reload();

  // Called after each successful Update or Reload, outside the lock, with
  // copies of the previous and the new configuration.
  void SetObserver(Observer observer);

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Store>> openStore(const std::string& path);
  Store(std::string path, Config cfg);

  const std::string path_;
  mutable std::mutex mu_;
  Config cfg_;          // guarded by mu_; replaced whole, never edited in place
  Observer observer_;   // guarded by mu_
};

// Loads the file, generates the server identity on first use, validates
// ("<path>: <rule message>") and writes the completed file back with mode
// 0600 before returning the store.
Result<std::unique_ptr<Store>> openStore(const std::string& path);

}  // namespace tq
