#include <iostream>

#include "Options.h"
#include "QELHandler.h"
#include "QelVersion.h"
#include "Resources.h"

int main(int argc, char** argv) {
  Resources::init(argc, argv);
  // The settings live as long as the process: the handler keeps the id texts.
  static HandlerOptions options;
  scanOptions(argc, argv, options, std::cerr);
  if (options.helpAsked) {
    printManagerUsage(std::cout);
    return 0;
  }
  if (options.versionAsked) {
    std::cout << "PVSS00qel " << QEL_VERSION << std::endl;
    return 0;
  }
  // Runs the manager; the process ends inside.
  new QELHandler(options.configName, options.firstIdText, options.lastIdText);
  return 0;
}
