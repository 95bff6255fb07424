// dpserver: the stand-in data and event manager. Loads a project file and
// serves its datapoints to manager processes and clients until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "DpServer.h"
#include "ProjectFile.h"
#include "Resources.h"

namespace {

DpServer* runningServer = nullptr;

void onSignal(int) {
  if (runningServer != nullptr)
    runningServer->stop();
}

void printUsage(std::ostream& out) {
  out << "usage: dpserver --project FILE [--listen ADDRESS] [--max-output BYTES]\n"
         "\n"
         "Serves the datapoints of a project file to manager processes (such as\n"
         "PVSS00qel) and clients (such as dpctl) until SIGINT or SIGTERM.\n"
         "\n"
         "  --project FILE      the project: types and datapoints, as JSON\n"
         "  --listen ADDRESS    unix:PATH or tcp:HOST:PORT (a TCP address without a\n"
         "                      host binds to 127.0.0.1); default: "
      << defaultServerAddress()
      << "\n"
         "  --max-output BYTES  output queued for one peer before it is disconnected\n"
         "                      as too slow (default "
      << DpServer::kDefaultMaxQueuedOutput
      << ")\n"
         "  --help              this text\n";
}

int usageError(const std::string& message) {
  std::cerr << "dpserver: " << message << " (see dpserver --help)" << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string project;
  std::string address = defaultServerAddress();
  DpServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(std::cout);
      return 0;
    }
    if (arg == "--project" || arg == "--listen" || arg == "--max-output") {
      if (i + 1 >= argc)
        return usageError(arg + " needs a value");
      std::string value = argv[++i];
      if (arg == "--project") {
        project = value;
      } else if (arg == "--listen") {
        address = value;
      } else {
        char* end = nullptr;
        unsigned long long bytes = std::strtoull(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || bytes < 1024) {
          return usageError("--max-output needs a number of bytes, at least 1024");
        }
        options.maxQueuedOutput = static_cast<size_t>(bytes);
      }
      continue;
    }
    return usageError("unknown argument \"" + arg + "\"");
  }
  if (project.empty())
    return usageError("--project FILE is required");

  std::string error;
  std::unique_ptr<DpEngine> engine = loadProjectFile(project, error);
  if (engine == nullptr) {
    std::cerr << "dpserver: " << error << std::endl;
    return 1;
  }
  DpServer server(*engine, options);
  if (!server.listen(address, error)) {
    std::cerr << "dpserver: " << error << std::endl;
    return 1;
  }
  runningServer = &server;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const DpIdentification& ident = engine->identification();
  std::cout << "dpserver: serving " << project << " (system " << ident.getSystemName() << ", "
            << ident.types().size() << " types, " << ident.datapoints().size() << " datapoints) at "
            << server.boundAddress() << std::endl;
  server.run();
  runningServer = nullptr;
  std::cout << "dpserver: stopped" << std::endl;
  return 0;
}
