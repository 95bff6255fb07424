// qelcheck: checks a PVSS00qel configuration before the manager runs, draws
// every register's bit map and decodes register dumps offline, all by the
// manager's own rules.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ConfigCheck.h"
#include "Configuration.h"
#include "DatapointSource.h"
#include "DumpDecode.h"
#include "Options.h"
#include "QelVersion.h"
#include "RegisterLayout.h"
#include "Resources.h"
#include "ResultJson.h"
#include "Skeleton.h"
#include "StopSignals.h"
#include "ValueText.h"
#include "net/AuthToken.h"

namespace {

using Json = nlohmann::ordered_json;

// One rule for every command, written out in the usage text.
constexpr int kStatusDone = 0;
constexpr int kStatusFailed = 1;  // a finding or mark of level error, or what was asked failed
constexpr int kMaxManagerNumber = 255;  // the platform's -num range, 0 to 255
constexpr int kDocumentIndent = 2;      // blanks a level in a JSON document

struct ToolOptions {
  std::string project;
  std::string server;
  std::string tokenFile;  // the server's auth token, read from this file
  ManagerSettings settings;
  bool json = false;
  bool merge = false;             // skeleton --merge
  bool diagnostics = false;       // skeleton --diagnostics
  std::string html;               // layout --html FILE
  std::string dump;               // decode --dump LIST
  std::vector<std::string> args;  // the command and its arguments
  // decode, read from the line before anything is opened: the dump of
  // --dump, or the value of LEAF VALUE.
  std::vector<unsigned int> dumpValues;
  unsigned int registerValue = 0;
};

void printUsage(std::ostream& out) {
  out << "usage: qelcheck [--project FILE | --server ADDRESS] [-qel_config NAME]\n"
         "                [-first_ID ID] [-last_ID ID] [-num N] [--json] COMMAND ...\n"
         "\n"
         "Reads the PVSS00qel configuration datapoint and the instance datapoints\n"
         "from a project file or a running dpserver, with the manager's own\n"
         "defaults, naming and parsing rules.\n"
         "\n"
         "Commands:\n"
         "  check                  one line per finding: severity, place, what is\n"
         "                         wrong and what to do; with -num, the manager's\n"
         "                         heartbeat element too\n"
         "  layout [LEAF...] [--html FILE]\n"
         "                         every register's bit map (bits 31 to 0) as text,\n"
         "                         or as one HTML page with an SVG per register\n"
         "  decode --dump LIST     what the manager writes for a register dump, such\n"
         "                         as 1,0x1005,0xA5F0,0 (kind, address, value, spare)\n"
         "  decode LEAF VALUE      what the manager writes when the register of LEAF\n"
         "                         (such as X.Q1.R005) holds VALUE; either decode\n"
         "                         marks the writes that the instances of the id\n"
         "                         range cannot take (missing, refused, converted)\n"
         "  skeleton               the instance datapoint type and datapoints the\n"
         "                         configuration needs, as project-file JSON; with\n"
         "                         -num, the heartbeat datapoint and its type too\n"
         "  skeleton --diagnostics with the diagnostic elements the manager writes\n"
         "                         (.State.Diagnostics, and with -num the heartbeat\n"
         "                         datapoint's Diagnostics)\n"
         "  skeleton --merge       with --project: the whole project with that type\n"
         "                         and the missing instance datapoints added; its\n"
         "                         own entries are kept, and where its own type of\n"
         "                         that name differs, each difference is reported\n"
         "                         (status 1)\n"
         "\n"
         "  --project FILE     read a project file (offline)\n"
         "  --server ADDRESS   read from a dpserver, unix:PATH or tcp:HOST:PORT;\n"
         "                     the default when no project is given: $QEL_SERVER,\n"
         "                     else "
      << defaultServerAddress()
      << "\n"
         "  --token-file FILE  the auth token the server asks for, read from FILE;\n"
         "                     default: $QEL_TOKEN_FILE\n"
         "  -qel_config NAME   the configuration datapoint (default kvQELDefaultConfig)\n"
         "  -first_ID ID       the first instance id, such as V2_01\n"
         "  -last_ID ID        the last instance id\n"
         "  -num N             the manager's number, 0 to 255: its heartbeat is\n"
         "                     PVSS00qel_N.heart_beat\n"
         "  --json             check: JSON lines; layout, decode: one JSON document\n"
         "  --help             this text\n"
         "  --version          the version\n"
         "\n"
         "Exit status, for every command:\n"
         "  0  done: nothing of level error was found\n"
         "  1  failed: check found an error, decode marked a write as an error,\n"
         "     skeleton --merge kept a type that differs, a leaf was not found,\n"
         "     or the datapoints could not be read or the output not written\n"
         "  2  usage: the command line (a malformed server address included)\n"
         "  130, 143  Ctrl-C or SIGTERM, which end a wait for the server at once\n";
}

int usageError(const std::string& message) {
  return reportUsageError("qelcheck", message);
}

int fail(const std::string& message) {
  std::cerr << "qelcheck: " << message << std::endl;
  // A stop signal ends the waits for the server, and whatever failed then.
  return caughtStopSignal() != 0 ? stopStatus() : kStatusFailed;
}

// The reason of the last failed call; the streams set errno but promise
// nothing, so a stream failure without one says so plainly.
std::string systemReason() {
  return errno != 0 ? std::strerror(errno) : "the write failed";
}

// The skeleton is a project file, which the project loader reads back: a
// document of its own kind, dumped as it was built.
std::string dumpJson(const Json& j, int indent = -1) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// What layout and decode print with --json: one document, two blanks a
// level, and a line end.
template <typename Result>
void writeJsonDocument(const Result& result) {
  JsonWriter writer(std::cout, kDocumentIndent);
  to_json(writer, result);
  std::cout << '\n';
}

// Options may stand anywhere on the line. Returns -1 to go on, or the
// status to end with (usage, help, version).
int parseOptions(int argc, char** argv, ToolOptions& options) {
  CommandLine line({{"--project", true},
                    {"--server", true},
                    {"--token-file", true},
                    {"--json", false},
                    {"--html", true},
                    {"--dump", true},
                    {"--merge", false},
                    {"--diagnostics", false},
                    {"-qel_config", true},
                    {"-first_ID", true},
                    {"-last_ID", true},
                    {"-num", true}});
  const int status = line.parseProgramLine(argc, argv, "qelcheck", QEL_VERSION, printUsage);
  if (status >= 0)
    return status;
  options.project = line.value("--project");
  options.json = line.has("--json");
  options.html = line.value("--html");
  options.dump = line.value("--dump");
  options.merge = line.has("--merge");
  options.diagnostics = line.has("--diagnostics");
  options.settings.configName = line.value("-qel_config");
  options.settings.firstIdText = line.value("-first_ID");
  options.settings.lastIdText = line.value("-last_ID");
  options.args = line.arguments();
  if (line.has("-num")) {
    unsigned long long number = 0;
    if (!parseWholeNumber(line.value("-num"), 0, kMaxManagerNumber, number)) {
      return usageError("-num " + line.value("-num") + ": expected a manager number from 0 to " +
                        std::to_string(kMaxManagerNumber));
    }
    options.settings.managerNumber = static_cast<int>(number);
  }
  // The manager keeps each setting in a 128-byte store.
  for (const char* name : {"-qel_config", "-first_ID", "-last_ID"}) {
    if (line.value(name).size() > static_cast<size_t>(HandlerOptions::kMaxSettingLength)) {
      return usageError(std::string(name) + " takes at most " +
                        std::to_string(HandlerOptions::kMaxSettingLength) + " characters");
    }
  }
  if (line.has("--project") && line.has("--server"))
    return usageError("give --project or --server, not both");
  // A project file is read without a server, so a token for one is a mistake
  // of the command line rather than something to ignore.
  if (line.has("--project") && line.has("--token-file"))
    return usageError("--token-file belongs to --server; a project file needs no token");
  if (line.has("--project"))
    return -1;
  ServerChoice server;
  const int serverStatus = readServerChoice(line, "qelcheck", defaultServerAddress(), server);
  options.server = server.address;
  options.tokenFile = server.tokenFile;
  return serverStatus;
}

// `projectText` is set to the file's text for skeleton --merge, which prints
// the project again.
std::unique_ptr<DatapointSource> openSource(const ToolOptions& options, std::string& projectText,
                                            std::string& error) {
  if (options.merge) {
    std::ifstream in(options.project, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      error = "cannot read " + options.project + ": " + systemReason();
      return nullptr;
    }
    projectText = text.str();
    return openProjectText(projectText, options.project, error);
  }
  if (!options.project.empty())
    return openProjectSource(options.project, error);
  std::string token;
  if (!options.tokenFile.empty() && !readAuthTokenFile(options.tokenFile, token, error))
    return nullptr;
  return openServerSource(options.server, token, error);
}

int commandCheck(const Configuration& config, const DpIdentification& ident, bool json) {
  size_t errors = 0;
  size_t warnings = 0;
  // Each finding goes out as it is made: a configuration of many faults
  // gives many lines, and none of them is held.
  checkConfiguration(config, ident, [&](const Finding& f) {
    (f.severity == Severity::kError ? errors : warnings) += 1;
    if (json) {
      JsonWriter line(std::cout);
      to_json(line, f);
      std::cout << '\n';
    } else {
      std::cout << formatFinding(f) << '\n';
    }
  });
  if (!json) {
    std::cout << config.configName << ": " << errors << " error" << (errors == 1 ? "" : "s") << ", "
              << warnings << " warning" << (warnings == 1 ? "" : "s") << '\n';
  }
  return errors > 0 ? kStatusFailed : kStatusDone;
}

int commandLayout(const Configuration& config, const ToolOptions& options) {
  std::vector<const LeafEntry*> leaves;
  for (size_t i = 1; i < options.args.size(); ++i) {
    const LeafEntry* leaf = config.findLeaf(options.args[i]);
    if (leaf == nullptr)
      return fail("no leaf " + options.args[i] + " in " + config.configName);
    leaves.push_back(leaf);
  }
  if (options.args.size() == 1) {
    for (const LeafEntry& leaf : config.leaves)
      leaves.push_back(&leaf);
  }
  std::vector<RegisterPicture> pictures;
  for (const LeafEntry* leaf : leaves)
    pictures.push_back(pictureOf(*leaf));
  if (!options.html.empty()) {
    errno = 0;
    std::ofstream out(options.html, std::ios::binary | std::ios::trunc);
    if (!out)
      return fail("cannot write " + options.html + ": " + systemReason());
    writeHtmlLayout(pictures, "Registers of " + config.configName, out);
    out.close();
    if (!out)
      return fail("cannot write " + options.html + ": " + systemReason());
    return kStatusDone;
  }
  if (options.json) {
    writeJsonDocument(pictures);
    return kStatusDone;
  }
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (i > 0)
      std::cout << '\n';
    writeTextLayout(pictures[i], std::cout);
  }
  return kStatusDone;
}

template <typename Text>
void printMarks(const std::vector<WriteMark>& marks, const char* indent, Text text) {
  for (const WriteMark& mark : marks)
    std::cout << indent << severityName(markSeverity(mark)) << ": " << text(mark) << '\n';
}

// "X.Q1.R005", "X.Q1.R005 and Y.Q1.R005", "A, B and C".
std::string leafList(const std::vector<const LeafEntry*>& leaves) {
  std::string text;
  for (size_t i = 0; i < leaves.size(); ++i) {
    text += i == 0 ? "" : i + 1 == leaves.size() ? " and " : ", ";
    text += leaves[i]->label();
  }
  return text;
}

// `withLeaf`: the writes come from several leaves, so each names its own.
void printParameters(const std::vector<ParameterWrite>& writes, bool withLeaf = false) {
  for (const ParameterWrite& w : writes) {
    std::cout << "  " << w.element << " " << formatWritten(w.write, w.value) << "  ("
              << kindName(writtenKind(w.write)) << ", "
              << (withLeaf ? w.leaf->label() + " " : std::string()) << "record " << w.record->number
              << ")\n";
    printMarks(w.marks, "    ", [&](const WriteMark& m) { return parameterMarkText(m, w.write); });
  }
}

// The note for a range in which no instance datapoint exists to check the
// writes against.
std::string uncheckedNote(const Configuration& config) {
  return "no instance datapoint of the id range exists (" + instancesText(config.instances) +
         "): the writes are checked against none; give -first_ID and -last_ID";
}

// Reads decode's dump or value into `options`. Returns -1 to go on, or the
// status of a usage error.
int parseDecodeArguments(ToolOptions& options) {
  std::string problem;
  if (!options.dump.empty()) {
    if (options.args.size() != 1)
      return usageError("decode takes --dump LIST or LEAF VALUE, not both");
    std::unique_ptr<Variable> list = variableFromText(options.dump, DYNUINTEGER_VAR, problem);
    if (list == nullptr)
      return usageError("--dump " + options.dump + ": " + problem);
    const DynVar& dyn = static_cast<const DynVar&>(*list);
    for (unsigned int i = 0; i < dyn.getArrayLength(); ++i)
      options.dumpValues.push_back(static_cast<const UIntegerVar*>(dyn.getAt(i))->getValue());
    return -1;
  }
  if (options.args.size() != 3)
    return usageError("decode needs --dump LIST, or LEAF and VALUE");
  // A register value as a 32-bit pattern, or as a signed integer (its two's
  // complement), since either is how a register is written down.
  std::unique_ptr<Variable> value = variableFromText(options.args[2], BIT32_VAR, problem);
  if (value != nullptr) {
    options.registerValue = static_cast<const Bit32Var&>(*value).getValue();
    return -1;
  }
  std::string ignored;
  value = variableFromText(options.args[2], INTEGER_VAR, ignored);
  if (value == nullptr)
    return usageError("VALUE " + options.args[2] + ": " + problem);
  options.registerValue =
      static_cast<unsigned int>(static_cast<const IntegerVar&>(*value).getValue());
  return -1;
}

// Whether a mark of level error stands on any write.
bool anyErrorMark(const std::vector<WriteMark>& marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [](const WriteMark& m) { return markSeverity(m) == Severity::kError; });
}
bool anyErrorMark(const std::vector<ParameterWrite>& writes) {
  return std::any_of(writes.begin(), writes.end(),
                     [](const ParameterWrite& w) { return anyErrorMark(w.marks); });
}

int commandDecode(const Configuration& config, const DpIdentification& ident,
                  const ToolOptions& options) {
  if (!options.dump.empty()) {
    DumpDecode decoded = decodeDump(config, options.dumpValues);
    if (markWrites(config, ident, decoded) == 0)
      decoded.notes.push_back(uncheckedNote(config));
    bool errors = false;
    for (const RegisterWriteOut& reg : decoded.registers)
      errors = errors || anyErrorMark(reg.marks) || anyErrorMark(reg.parameters);
    const int status = errors ? kStatusFailed : kStatusDone;
    if (options.json) {
      writeJsonDocument(decoded);
      return status;
    }
    for (const RegisterWriteOut& reg : decoded.registers) {
      std::cout << reg.element << " " << formatWritten(FieldWrite::kBit32, reg.value);
      if (!reg.leaves.empty())
        std::cout << "  (decoded by " << leafList(reg.leaves) << ")";
      std::cout << '\n';
      printMarks(reg.marks, "  ",
                 [&](const WriteMark& m) { return registerMarkText(m, !reg.leaves.empty()); });
      printParameters(reg.parameters, reg.leaves.size() > 1);
    }
    for (const std::string& note : decoded.notes)
      std::cout << "note: " << note << '\n';
    return status;
  }
  const LeafEntry* leaf = config.findLeaf(options.args[1]);
  if (leaf == nullptr)
    return fail("no leaf " + options.args[1] + " in " + config.configName);
  RegisterDecode decoded;
  decoded.leaf = leaf;
  decoded.value = options.registerValue;
  decoded.parameters = decodeRegister(*leaf, decoded.value);
  if (markWrites(config, ident, decoded.parameters) == 0)
    decoded.notes.push_back(uncheckedNote(config));
  const int status = anyErrorMark(decoded.parameters) ? kStatusFailed : kStatusDone;
  const std::vector<const LeafEntry*> watching = watchingLeaves(config, leaf->registerPath);
  if (watching.size() > 1) {
    decoded.notes.push_back("every change of " + leaf->registerPath + " is decoded by " +
                            leafList(watching) +
                            " in this order: where two write one parameter, the later write stays");
  }
  if (options.json) {
    writeJsonDocument(decoded);
    return status;
  }
  std::cout << leaf->label() << " " << formatWritten(FieldWrite::kBit32, decoded.value) << '\n';
  printParameters(decoded.parameters);
  for (const std::string& note : decoded.notes)
    std::cout << "note: " << note << '\n';
  return status;
}

int commandSkeleton(const Configuration& config, const DpIdentification& ident,
                    const std::string& projectText, bool diagnostics) {
  std::vector<std::string> skipped;
  std::vector<std::string> conflicts;
  Json out;
  if (projectText.empty()) {
    out = skeletonOf(config, skipped, diagnostics);
  } else {
    // The loader has read this text already, within its nesting limit.
    out = mergeSkeleton(Json::parse(projectText), config, ident, skipped, conflicts, diagnostics);
  }
  std::cout << dumpJson(out, 2) << '\n';
  for (const std::string& line : skipped)
    std::cerr << "qelcheck: skeleton leaves out " << line << std::endl;
  for (const std::string& line : conflicts)
    std::cerr << "qelcheck: skeleton --merge keeps " << line << std::endl;
  return conflicts.empty() ? kStatusDone : kStatusFailed;
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions options;
  const int status = parseOptions(argc, argv, options);
  if (status >= 0)
    return status;
  if (options.args.empty())
    return usageError("no COMMAND given");
  const std::string command = options.args[0];
  if (command == "help") {
    printUsage(std::cout);
    return kStatusDone;
  }
  if (command != "check" && command != "layout" && command != "decode" && command != "skeleton")
    return usageError("unknown command \"" + command + "\"");
  if ((command == "check" || command == "skeleton") && options.args.size() > 1)
    return usageError(command + " takes no arguments");
  if (!options.html.empty() && command != "layout")
    return usageError("--html belongs to layout");
  if (!options.dump.empty() && command != "decode")
    return usageError("--dump belongs to decode");
  if (options.merge && command != "skeleton")
    return usageError("--merge belongs to skeleton");
  if (options.diagnostics && command != "skeleton")
    return usageError("--diagnostics belongs to skeleton");
  if (options.merge && options.project.empty())
    return usageError("skeleton --merge needs --project");
  if (command == "decode") {
    const int decodeStatus = parseDecodeArguments(options);
    if (decodeStatus >= 0)
      return decodeStatus;
  }

  std::string error;
  std::string projectText;
  // Only the reads of a server wait; what follows them is plain work, which
  // Ctrl-C ends as it ends any program.
  const bool fromServer = options.project.empty();
  if (fromServer)
    catchStopSignals();
  std::unique_ptr<DatapointSource> source = openSource(options, projectText, error);
  if (source == nullptr)
    return fail(error);
  Configuration config;
  if (!loadConfiguration(*source, options.settings, config, error))
    return fail(error);
  if (fromServer) {
    releaseStopSignals();
    if (caughtStopSignal() != 0)
      return fail("stopped while reading from dpserver at " + options.server);
  }
  int result = kStatusDone;
  if (command == "check") {
    result = commandCheck(config, source->identification(), options.json);
  } else if (!config.exists()) {
    result = fail("the configuration datapoint " + config.configName + " does not exist");
  } else if (command == "layout") {
    result = commandLayout(config, options);
  } else if (command == "decode") {
    result = commandDecode(config, source->identification(), options);
  } else {
    result = commandSkeleton(config, source->identification(), projectText, options.diagnostics);
  }
  errno = 0;
  std::cout.flush();
  // Output that was not all written is no result, whatever was found.
  if (!std::cout)
    return fail("cannot write the output: " + systemReason());
  return result;
}
