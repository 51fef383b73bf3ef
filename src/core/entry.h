// The process entry of the agent: chooses the mode from the command line.
//
//   no argument  -> the service, until stopped (SIGTERM/SIGINT or the server)
//   "dryrun"     -> the connection test
//   other        -> nothing; the process ends
#pragma once

namespace tavo::core {

int agent_main(int argc, char** argv);

}  // namespace tavo::core
