// The process entry of the agent: chooses the mode from the command line.
//
//   no argument       -> the service, until stopped (SIGTERM/SIGINT or the server)
//   "dryrun"          -> the connection test
//   "--help", "-h"    -> the usage, exit status 0
//   "--version"       -> the agent version, exit status 0
//   anything else     -> the usage on standard error, exit status 2
#pragma once

namespace tavo::core {

int agent_main(int argc, char** argv);

}  // namespace tavo::core
