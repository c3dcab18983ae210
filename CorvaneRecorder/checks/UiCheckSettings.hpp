#pragma once
// The settings store of a `--ui-test` run: in memory, seeded once from the user's settings, so the checks that
// switch window settings and the appearance never write the user's file (a run that stops half-way leaves it as
// it was, and a live recorder running meanwhile keeps its own writes).

namespace corvane {

class Settings;

/// The process's scratch store for the interface checks.
Settings& uiCheckSettings();

}  // namespace corvane
