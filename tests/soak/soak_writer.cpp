// soak_writer: the other party of the soak runs. Reads lines "NAME VALUE"
// from standard input and writes each value (read as dpctl reads it) to
// its leaf as soon as the line arrives, over one connection, so that the
// caller sets the rate. At the end of the input it waits until the server
// has applied every write and prints "wrote N".
//
// usage: soak_writer --server ADDRESS
//
// Status 0, or 1 with one line on standard error when a name or value is
// refused or the connection is lost.
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ValueText.h"
#include "net/DpRemoteClient.h"

namespace {

constexpr long long kAnswerTimeoutUs = 10 * 1000 * 1000;

int fail(const std::string& message) {
  std::cerr << "soak_writer: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--server") != 0) {
    std::cerr << "usage: soak_writer --server ADDRESS" << std::endl;
    return 2;
  }
  std::string error;
  std::unique_ptr<DpRemoteClient> client = DpRemoteClient::connect(argv[2], "soak_writer", error);
  if (client == nullptr)
    return fail(error);
  struct Leaf {
    DpIdentifier id;
    VariableType kind = NO_VAR;
  };
  std::map<std::string, Leaf> leaves;  // resolved once per name
  long long written = 0;
  DpIdentifier last;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos)
      return fail("a line is NAME VALUE: " + shownText(line));
    const std::string name = line.substr(0, blank);
    auto it = leaves.find(name);
    if (it == leaves.end()) {
      Leaf leaf;
      if (!client->resolveLeaf(name, leaf.id, leaf.kind, error))
        return fail(error);
      it = leaves.emplace(name, leaf).first;
    }
    std::string problem;
    std::unique_ptr<Variable> value =
        variableFromText(line.substr(blank + 1), it->second.kind, problem);
    if (value == nullptr)
      return fail(name + ": " + problem);
    if (client->set(it->second.id, *value) != 1 || !client->flush(kAnswerTimeoutUs))
      return fail("connection to dpserver lost: " + client->lostReason());
    last = it->second.id;
    ++written;
  }
  // The server handles one connection's frames in order: once this read is
  // answered, every write before it has been applied.
  if (written > 0) {
    std::vector<std::unique_ptr<Variable>> values;
    if (!client->get({last}, values, kAnswerTimeoutUs, error))
      return fail(error);
  }
  std::cout << "wrote " << written << std::endl;
  return 0;
}
