#include "config/store.h"

#include <cerrno>
#include <utility>

#include "config/codec.h"
#include "config/defaults.h"
#include "config/validate.h"
#include "util/fs.h"

namespace tq {
namespace {

constexpr mode_t kConfigMode = 0600;

Status save(const std::string& path, const Config& cfg) {
  return writeFileAtomic(path, std::string_view(configText(cfg)), kConfigMode);
}

}  // namespace

Result<Config> loadConfigFile(const std::string& path) {
  std::string text;
  if (Result<std::string> data = readFile(path); data) {
    text = std::move(*data);
  } else if (data.error().sysErrno() == ENOENT) {
    text = "{}";  // a missing file is an empty configuration
  } else {
    return fail(data.error());
  }

  Result<Config> cfg = parseConfigText(text);
  if (!cfg) return fail(wrapf(cfg.error(), "{}", path));
  if (cfg->version > kConfigVersion) {
    return fail(errorf("{}: config version {} is newer than this program supports", path, cfg->version));
  }
  applyDefaults(*cfg);
  return cfg;
}

Config clone(const Config& cfg) {
  // A copy by value is deep. The one thing saving drops is the record of
  // format version 1, so the copy drops it too and equals a save and load.
  Config copy = cfg;
  copy.admin.reset();
  return copy;
}

Store::Store(std::string path, Config cfg) : path_(std::move(path)), cfg_(std::move(cfg)) {}

Result<std::unique_ptr<Store>> openStore(const std::string& path) {
  Result<Config> cfg = loadConfigFile(path);
  if (!cfg) return fail(cfg.error());
  if (Result<bool> generated = initServer(*cfg); !generated) return fail(generated.error());
  if (Status valid = validate(*cfg); !valid) return fail(wrapf(valid.error(), "{}", path));

  // Written back at once: the file is then complete, upgraded and carries
  // the generated identity even if the service never changes anything.
  if (Status saved = save(path, *cfg); !saved) return fail(saved.error());
  return std::unique_ptr<Store>(new Store(path, clone(*cfg)));
}

Config Store::Get() const {
  std::lock_guard lock(mu_);
  return clone(cfg_);
}

Status Store::Update(const Change& change) {
  Config previous;
  Config current;
  Observer observer;
  {
    // Held across the file write, so the file is written in the same order
    // as the changes are made in memory.
    std::lock_guard lock(mu_);
    Config next = clone(cfg_);
    if (Status changed = change(next); !changed) return changed;
    applyDefaults(next);
    if (Status valid = validate(next); !valid) return fail(userError(valid.error().message()));
    if (Status saved = save(path_, next); !saved) return saved;
    if (observer_) {
      observer = observer_;
      previous = clone(cfg_);
      current = clone(next);
    }
    cfg_ = std::move(next);
  }
  if (observer) observer(previous, current);
  return {};
}

Status Store::Reload() {
  Result<Config> loaded = loadConfigFile(path_);
  if (!loaded) return fail(loaded.error());
  if (Status valid = validate(*loaded); !valid) return valid;

  Config previous;
  Config current;
  Observer observer;
  {
    std::lock_guard lock(mu_);
    if (observer_) {
      observer = observer_;
      previous = clone(cfg_);
      current = clone(*loaded);
    }
    cfg_ = std::move(*loaded);
  }
  if (observer) observer(previous, current);
  return {};
}

void Store::SetObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

}  // namespace tq
