/*
 * Loads an update plug-in from a shared library and wraps its C function table in an Updater.
 * loadUpdater checks the file, the entry symbol, the interface number and the table's fields in
 * turn before it creates the state, and a failure after loading closes the library again. On
 * success the handle stays open, because PluginUpdater goes on calling through the table.
 */
#include "Quillen/core/updater.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace quillen::app {

namespace {

// Owns state_ and gives it back through the plug-in's destroy; a copy would destroy the same state
// twice.
class PluginUpdater final : public Updater {
 public:
  PluginUpdater(const QuillenUpdaterPlugin* plugin, QuillenUpdater* state) : plugin_(plugin), state_(state) {}
  ~PluginUpdater() override { plugin_->destroy(state_); }
  PluginUpdater(const PluginUpdater&) = delete;
  PluginUpdater& operator=(const PluginUpdater&) = delete;

  std::string name() const override { return plugin_->name; }
  bool canCheckForUpdates() override { return plugin_->can_check_for_updates(state_) != 0; }
  void checkForUpdatesInBackground() override { plugin_->check_for_updates_in_background(state_); }
  void checkForUpdates() override { plugin_->check_for_updates(state_); }

 private:
  const QuillenUpdaterPlugin* plugin_;
  QuillenUpdater* state_;
};

}  // namespace

UpdaterLoad loadUpdater(const std::filesystem::path& library) {
  UpdaterLoad load;
  struct stat info {};
  // Any stat failure, not just a missing file, counts as absent and leaves problem empty.
  if (::stat(library.c_str(), &info) != 0) return load;

  // RTLD_NOW makes unresolved functions fail here, with a reason to log, instead of at a later
  // call.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    load.problem = reason ? reason : "the library could not be loaded";
    return load;
  }
  auto entry = reinterpret_cast<QuillenUpdaterEntry>(::dlsym(handle, QUILLEN_UPDATER_ENTRY));
  const QuillenUpdaterPlugin* plugin = entry ? entry() : nullptr;
  if (!plugin) {
    load.problem = library.string() + " has no " + QUILLEN_UPDATER_ENTRY;
  } else if (plugin->abi != QUILLEN_UPDATER_ABI) {
    // The number is compared before the other fields are read, since another interface may lay out
    // the table differently.
    load.problem = library.string() + " speaks updater interface " + std::to_string(plugin->abi) + ", not " +
                   std::to_string(QUILLEN_UPDATER_ABI);
  } else if (!plugin->name || !plugin->create || !plugin->destroy || !plugin->can_check_for_updates ||
             !plugin->check_for_updates_in_background || !plugin->check_for_updates) {
    load.problem = library.string() + " leaves part of the updater interface empty";
  } else if (QuillenUpdater* state = plugin->create()) {
    load.updater = std::make_unique<PluginUpdater>(plugin, state);
    return load;
  } else {
    // The name lies in the library's memory, so it has to be copied before dlclose.
    load.problem = std::string(plugin->name) + " could not start";
  }
  ::dlclose(handle);
  return load;
}

}  // namespace quillen::app
