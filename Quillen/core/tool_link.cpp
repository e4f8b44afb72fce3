/*
 * Shows the page where the command line tool is linked and makes the link at a place the user
 * chooses. An install goes from the check of the tool through the save panel to makeLink, which
 * reports "cliResult" and, on success, sends the "cli" state again. The chosen path is kept in the
 * user defaults, where showCommandLineTool looks for it.
 */
#include "Quillen/core/tool_link.h"

#include "common/paths.h"

namespace quillen::app {

CommandLineToolLink::CommandLineToolLink(ViewController& controller, common::UserDefaults& defaults,
                                         const Bundle& bundle, Logger& logger, SavePanel& savePanel)
    : places(commandLineToolPlaces(bundle.prefix, common::homeFolder())),
      controller_(controller),
      defaults_(defaults),
      logger_(logger),
      savePanel_(savePanel) {
  // Without a home folder the panel's settings keep their default starting folder.
  if (auto home = common::homeFolder()) panelSettings.startingFolder = *home / ".local" / "bin";
}

CommandLineToolLink::~CommandLineToolLink() { *alive_ = false; }

void CommandLineToolLink::plugInto(PageFeatures& features) {
  // Both closures hold a plain `this`, so the features must not be called once this object is
  // gone.
  features.showCommandLineTool = [this] { showCommandLineTool(); };
  features.installCommandLineTool = [this] { installCommandLineTool(); };
}

void CommandLineToolLink::showCommandLineTool() {
  std::optional<std::string> stored;
  // A stored value that isn't a string counts as none.
  if (auto value = defaults_.value(storedLinkKey); value && value->is_string()) stored = value->get<std::string>();
  controller_.call("cli", commandLineToolState(places, stored));
}

void CommandLineToolLink::installCommandLineTool() {
  if (!isExecutableFile(places.tool)) {
    const LinkOutcome outcome = missingToolOutcome();
    controller_.call("cliResult", {{"ok", outcome.ok}, {"message", outcome.message}});
    return;
  }
  if (!savePanel_.hasWindow()) return;
  std::weak_ptr<bool> alive = alive_;
  savePanel_.choose(panelSettings, [this, alive](std::optional<std::filesystem::path> chosen) {
    // A cancelled panel gives no path and the page hears nothing. The weak pointer covers an
    // answer that arrives after this object's end.
    if (chosen && !alive.expired()) makeLink(*chosen);
  });
}

void CommandLineToolLink::makeLink(const std::filesystem::path& at) {
  const LinkOutcome outcome = makeCommandLineToolLink(places, at);
  if (!outcome.logLine.empty()) logger_.log(outcome.logLine);
  if (outcome.ok) {
    defaults_.assign({{storedLinkKey, at.string()}});
    try {
      defaults_.save();
    } catch (const std::exception& failure) {
      // The link exists; only its memory for a later launch is lost.
      logger_.log(std::string("Quillen: couldn't save the settings: ") + failure.what());
    }
  }
  controller_.call("cliResult", {{"ok", outcome.ok}, {"message", outcome.message}});
  // Sent after the result, and only on success, as a failed attempt stores no new path.
  if (outcome.ok) showCommandLineTool();
}

}  // namespace quillen::app
