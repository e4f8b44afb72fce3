// A small update plug-in for the loader's tests: it counts the calls it gets, and the
// test reads the counts through `quillen_test_updater_calls`. TEST_UPDATER_ABI and
// TEST_UPDATER_CREATES let one source make the broken variants too.
#include "Quillen/core/updater_plugin.h"

namespace {

struct Calls {
  int create, destroy, canCheck, background, userInitiated;
  int mayCheck;  // what can_check_for_updates answers
};
Calls calls{};
QuillenUpdater* const token = reinterpret_cast<QuillenUpdater*>(&calls);

QuillenUpdater* create() {
  ++calls.create;
  return TEST_UPDATER_CREATES ? token : nullptr;
}
void destroy(QuillenUpdater*) { ++calls.destroy; }
int canCheck(QuillenUpdater*) {
  ++calls.canCheck;
  return calls.mayCheck;
}
void background(QuillenUpdater*) { ++calls.background; }
void userInitiated(QuillenUpdater*) { ++calls.userInitiated; }

const QuillenUpdaterPlugin plugin = {TEST_UPDATER_ABI, "Test Updater", create, destroy, canCheck, background,
                                     userInitiated};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuillenUpdaterPlugin* quillen_updater_plugin(void) {
  return &plugin;
}
extern "C" __attribute__((visibility("default"))) int* quillen_test_updater_calls(void) { return &calls.create; }
