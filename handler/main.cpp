#include <iostream>

#include "Options.h"
#include "QELHandler.h"
#include "Resources.h"

int main(int argc, char** argv) {
  Resources::init(argc, argv);
  // The settings live as long as the process: the handler keeps the id texts.
  static HandlerOptions options;
  scanOptions(argc, argv, options, std::cerr);
  // Runs the manager; the process ends inside.
  new QELHandler(options.configName, options.firstIdText, options.lastIdText);
  return 0;
}
