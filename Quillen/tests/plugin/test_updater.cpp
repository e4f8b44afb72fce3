// A small update plug-in for the loader's tests: it counts the calls it gets, and the
// test reads the counts through `quillen_test_updater_calls`; with
// QUILLEN_TEST_UPDATER_LOG set it also appends each call's name to that file, for
// tests of the whole program. TEST_UPDATER_ABI and TEST_UPDATER_CREATES let one
// source make the broken variants too.
#include <cstdio>
#include <cstdlib>

#include "Quillen/core/updater_plugin.h"

namespace {

struct Calls {
  int create, destroy, canCheck, background, userInitiated;
  int mayCheck;  // what can_check_for_updates answers
};
Calls calls{};
QuillenUpdater* const token = reinterpret_cast<QuillenUpdater*>(&calls);

void note(const char* call) {
  const char* log = std::getenv("QUILLEN_TEST_UPDATER_LOG");
  if (!log) return;
  if (FILE* file = std::fopen(log, "a")) {
    std::fprintf(file, "%s\n", call);
    std::fclose(file);
  }
}

QuillenUpdater* create() {
  ++calls.create;
  if (std::getenv("QUILLEN_TEST_UPDATER_LOG")) calls.mayCheck = 1;
  note("create");
  return TEST_UPDATER_CREATES ? token : nullptr;
}
void destroy(QuillenUpdater*) { ++calls.destroy; }
int canCheck(QuillenUpdater*) {
  ++calls.canCheck;
  return calls.mayCheck;
}
void background(QuillenUpdater*) {
  ++calls.background;
  note("background check");
}
void userInitiated(QuillenUpdater*) {
  ++calls.userInitiated;
  note("user check");
}

const QuillenUpdaterPlugin plugin = {TEST_UPDATER_ABI, "Test Updater", create,       destroy,
                                     canCheck,         background,     userInitiated};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuillenUpdaterPlugin* quillen_updater_plugin(void) {
  return &plugin;
}
extern "C" __attribute__((visibility("default"))) int* quillen_test_updater_calls(void) { return &calls.create; }
