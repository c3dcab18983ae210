/*
 * Program entry point; hands the arguments to CorvaneMain and returns its exit code.
 */
#include "CorvaneRecorder/app/App.hpp"

int main(int argc, char** argv) { return corvane::CorvaneMain::main(argc, argv); }
