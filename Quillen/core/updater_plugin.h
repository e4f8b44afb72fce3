/* The interface of an optional update plug-in for the Quillen desktop app.
 *
 * Quillen ships no updater. A packager who has one builds it as a shared object
 * that exports `quillen_updater_plugin` and installs it as
 * <prefix>/lib/quillen/quillen-updater.so; the app loads it with dlopen at launch.
 * Without it, "Check for Updates" stays disabled.
 *
 *   static const QuillenUpdaterPlugin plugin = {
 *     QUILLEN_UPDATER_ABI, "Example Updater",
 *     create, destroy, can_check_for_updates, check_for_updates_in_background, check_for_updates,
 *   };
 *   const QuillenUpdaterPlugin* quillen_updater_plugin(void) { return &plugin; }
 *
 * The app calls every function on its main thread (the GLib main context), never
 * from two threads at once. The plug-in runs its checks and shows its own windows;
 * the app does not see their outcome. Plain C, so any language can provide it.
 */
#ifndef QUILLEN_UPDATER_PLUGIN_H
#define QUILLEN_UPDATER_PLUGIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped on every incompatible change; the app refuses a plug-in of another ABI. */
#define QUILLEN_UPDATER_ABI 1

/* The symbol the app looks up. */
#define QUILLEN_UPDATER_ENTRY "quillen_updater_plugin"

typedef struct QuillenUpdater QuillenUpdater; /* the plug-in's own state; opaque to the app */

typedef struct QuillenUpdaterPlugin {
  int abi;          /* QUILLEN_UPDATER_ABI */
  const char* name; /* the updater's name, for the app's log lines; not NULL */
  /* Makes the updater with its checks started; NULL when it cannot run. */
  QuillenUpdater* (*create)(void);
  /* Ends the updater; called once, at exit. */
  void (*destroy)(QuillenUpdater* updater);
  /* Non-zero when a check may start now. */
  int (*can_check_for_updates)(QuillenUpdater* updater);
  /* Starts a check the user did not ask for (shows nothing unless an update exists). */
  void (*check_for_updates_in_background)(QuillenUpdater* updater);
  /* Starts the check the user asked for (shows its outcome either way). */
  void (*check_for_updates)(QuillenUpdater* updater);
} QuillenUpdaterPlugin;

/* Answers the plug-in's function table, which lives as long as the library is loaded. */
typedef const QuillenUpdaterPlugin* (*QuillenUpdaterEntry)(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLEN_UPDATER_PLUGIN_H */
