#pragma once

namespace zarn::app {

// Parses the command line, builds the Core on the main queue and runs it until the process ends.
int runMain(int argc, char** argv);

}  // namespace zarn::app
